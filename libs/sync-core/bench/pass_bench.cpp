// Sync passes against the fake service on 127.0.0.1, each beside the disk work it cannot do
// without, timed in turn in every iteration so that both see the same cache and load:
//
// BM_NoChangePass: 100,000 small synced files in 1,000 folders, rows in a store file on disk, an
// empty change page. Beside it scan_tree of the same tree; of_scan is the pass's time as a
// multiple of the scan's.
//
// BM_FirstPass: 10,000 new local files of 100 KiB in 100 folders, nothing on the service or on
// record, so the pass hashes every file, records a provisional id for each and uploads them all.
// Beside it scan_tree of the tree and hash_file of every file one after another (scan_hash_ms).
// The pass is timed in its two steps: deciding (scan, ids, hashing, plan: decide_ms) and carrying
// out (the uploads and their rows: upload_ms). of_scan_hash is the whole pass as a multiple of
// the reference, decide_of_scan_hash the deciding step alone, upload_share the uploads' share.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_fixture.hpp"
#include "pass/pass.hpp"
#include "pass/pass_steps.hpp"

namespace darsk::sync::bench {
namespace {

const std::string kDeviceLabel = "Bench Desktop";

void BM_NoChangePass(benchmark::State& state) {
  BenchDrive& drive = synced_drive();
  double scan_total = 0;
  double pass_total = 0;
  for (auto _ : state) {
    const std::optional<TimedScan> scan = timed_full_scan(state, drive);
    if (!scan) return;

    const auto start = Clock::now();
    auto outcome = rt::block_on(drive.runtime(),
                                run_sync_pass(drive.engine(), drive.root(), kDeviceLabel, WatchState{}));
    const double pass_seconds = seconds_since(start);
    if (!outcome) {
      state.SkipWithError(("the pass failed: " + outcome.error().message()).c_str());
      return;
    }
    if (!(outcome->summary == SyncSummary{}) || outcome->another_pass) {
      state.SkipWithError("the pass found something to do");
      return;
    }
    state.SetIterationTime(pass_seconds);
    scan_total += scan->seconds;
    pass_total += pass_seconds;
  }
  count_beside_scan(state, drive, scan_total, "pass_ms", pass_total);
}
BENCHMARK(BM_NoChangePass)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(5);

constexpr TreeShape kNewShape{.top = 10, .sub = 9, .files = 100};  // 100 folders, 10,000 files
constexpr std::size_t kNewFileSize = 100 * 1024;

std::unique_ptr<BenchDrive> g_fresh;

// Bytes that differ from file to file, so that no two share a hash.
std::string new_content(int n) {
  std::string bytes(kNewFileSize, '\0');
  std::uint64_t state = 0x9e3779b97f4a7c15u * static_cast<std::uint64_t>(n + 1);
  for (char& c : bytes) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    c = static_cast<char>(state >> 56);
  }
  return bytes;
}

BenchDrive& fresh_drive() {
  if (!g_fresh) {
    g_fresh = std::make_unique<BenchDrive>();
    g_fresh->make_local(plan_tree(kNewShape, new_content));
    (void)scan_tree(g_fresh->root());
  }
  return *g_fresh;
}

// scan_tree, then every file hashed in turn; false when a file could not be read.
bool scan_and_hash(const fs::path& root, std::size_t expected_entries) {
  ScanResult scan = scan_tree(root);
  if (scan.entries.size() != expected_entries || !scan.unreadable.empty()) return false;
  for (const ScanEntry& entry : scan.entries) {
    if (entry.is_dir) continue;
    auto hash = hash_file(root / entry.rel_path);
    if (!hash) return false;
    benchmark::DoNotOptimize(hash);
  }
  return true;
}

void BM_FirstPass(benchmark::State& state) {
  BenchDrive& drive = fresh_drive();
  double reference_total = 0;
  double decide_total = 0;
  double upload_total = 0;
  for (auto _ : state) {
    drive.reset_service();  // a new store and an empty service: nothing synced yet

    auto start = Clock::now();
    if (!scan_and_hash(drive.root(), drive.entries())) {
      state.SkipWithError("the scan or a hash failed");
      return;
    }
    const double reference_seconds = seconds_since(start);

    start = Clock::now();
    auto plan = rt::block_on(drive.runtime(), prepare_sync_pass(drive.engine(), drive.root(),
                                                                kDeviceLabel, WatchState{}));
    const double decide_seconds = seconds_since(start);
    if (!plan) {
      state.SkipWithError(("deciding failed: " + plan.error().message()).c_str());
      return;
    }
    start = Clock::now();
    auto outcome = rt::block_on(drive.runtime(),
                                apply_sync_pass(drive.engine(), drive.root(), WatchState{}, *plan));
    const double upload_seconds = seconds_since(start);
    if (!outcome) {
      state.SkipWithError(("the pass failed: " + outcome.error().message()).c_str());
      return;
    }
    if (!(outcome->summary == SyncSummary{.uploaded = drive.entries()})) {
      state.SkipWithError("the pass did not upload every item");
      return;
    }
    state.SetIterationTime(decide_seconds + upload_seconds);
    reference_total += reference_seconds;
    decide_total += decide_seconds;
    upload_total += upload_seconds;
  }
  const double n = static_cast<double>(state.iterations());
  const double pass_total = decide_total + upload_total;
  state.counters["scan_hash_ms"] = reference_total / n * 1e3;
  state.counters["decide_ms"] = decide_total / n * 1e3;
  state.counters["upload_ms"] = upload_total / n * 1e3;
  state.counters["of_scan_hash"] = pass_total / reference_total;
  state.counters["decide_of_scan_hash"] = decide_total / reference_total;
  state.counters["upload_share"] = upload_total / pass_total;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          kNewShape.file_count() * static_cast<std::int64_t>(kNewFileSize));
}
BENCHMARK(BM_FirstPass)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace darsk::sync::bench

int main(int argc, char** argv) {
  return darsk::sync::bench::run_benchmarks(argc, argv, [] {
    darsk::sync::bench::g_synced.reset();
    darsk::sync::bench::g_fresh.reset();
  });
}
