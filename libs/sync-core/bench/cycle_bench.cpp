// A whole sync cycle with nothing to do, as the daemon's timer runs it: the status, the sync root
// and the workspace row, the journal replay, the pass against the fake service on 127.0.0.1 (an
// empty change page) and the end-of-cycle events, over 100,000 small synced files in 1,000
// folders with their rows in a store file on disk. Beside it scan_tree of the same tree, timed in
// turn in every iteration; of_scan is the cycle's time as a multiple of the scan's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bench_fixture.hpp"
#include "darsk/sync/engine/cycle.hpp"
#include "darsk/sync/engine/daemon_channels.hpp"

namespace darsk::sync::bench {
namespace {

std::unique_ptr<BenchDrive> g_synced;

BenchDrive& synced_drive() {
  if (!g_synced) g_synced = make_small_synced_drive();
  return *g_synced;
}

void BM_NoChangeCycle(benchmark::State& state) {
  BenchDrive& drive = synced_drive();
  StatusCell status;
  EventSender events = rt::make_broadcast<DaemonEvent>(kEventSlots);
  double scan_total = 0;
  double cycle_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    ScanResult scan = scan_tree(drive.root());
    const double scan_seconds = seconds_since(start);
    if (scan.entries.size() != drive.entries() || !scan.unreadable.empty()) {
      state.SkipWithError("the scan did not list the whole tree");
      return;
    }
    benchmark::DoNotOptimize(scan);

    EventReceiver receiver = events.subscribe();
    start = Clock::now();
    rt::block_on(drive.runtime(), run_sync_cycle(drive.engine(), drive.root(), "Bench Desktop",
                                                 WatchState{}, status, events));
    const double cycle_seconds = seconds_since(start);
    std::optional<SyncSummary> summary;
    std::string error;
    while (auto event = receiver.try_receive()) {
      if (auto* synced = std::get_if<DaemonEvent::WorkspaceSynced>(&event->value)) {
        summary = synced->summary;
      } else if (auto* failed = std::get_if<DaemonEvent::Error>(&event->value)) {
        error = failed->message;
      }
    }
    if (!error.empty() || !summary || read_status(status) != SyncStatus::idle()) {
      state.SkipWithError(("the cycle failed: " + error).c_str());
      return;
    }
    if (!(*summary == SyncSummary{})) {
      state.SkipWithError("the cycle found something to do");
      return;
    }
    state.SetIterationTime(cycle_seconds);
    scan_total += scan_seconds;
    cycle_total += cycle_seconds;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["scan_ms"] = scan_total / n * 1e3;
  state.counters["cycle_ms"] = cycle_total / n * 1e3;
  state.counters["of_scan"] = cycle_total / scan_total;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * drive.entries()));
}
BENCHMARK(BM_NoChangeCycle)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(5);

}  // namespace
}  // namespace darsk::sync::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The drive ends before the statics it uses.
  darsk::sync::bench::g_synced.reset();
  return 0;
}
