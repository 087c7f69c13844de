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
#include "darsk/sync/daemon/daemon_channels.hpp"
#include "engine/cycle.hpp"

namespace darsk::sync::bench {
namespace {

void BM_NoChangeCycle(benchmark::State& state) {
  BenchDrive& drive = synced_drive();
  StatusCell status;
  EventSender events = rt::make_broadcast<DaemonEvent>(kEventSlots);
  double scan_total = 0;
  double cycle_total = 0;
  for (auto _ : state) {
    const std::optional<TimedScan> scan = timed_full_scan(state, drive);
    if (!scan) return;

    EventReceiver receiver = events.subscribe();
    const auto start = Clock::now();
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
    scan_total += scan->seconds;
    cycle_total += cycle_seconds;
  }
  count_beside_scan(state, drive, scan_total, "cycle_ms", cycle_total);
}
BENCHMARK(BM_NoChangeCycle)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(5);

}  // namespace
}  // namespace darsk::sync::bench

int main(int argc, char** argv) {
  return darsk::sync::bench::run_benchmarks(argc, argv,
                                            [] { darsk::sync::bench::g_synced.reset(); });
}
