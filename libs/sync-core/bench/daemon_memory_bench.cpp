// The daemon's memory over many cycles: one daemon, wired as the program starts it (its own store
// connection, the real watcher, the operating system's disk), runs 30 no-change cycles over
// 100,000 small synced files in 1,000 folders, one SyncNow after another, in a process whose
// heaps are bounded as the program's are (limit_heap_arenas). The process's peak
// resident size (VmHWM) is read after the first cycle and after the thirtieth; the peak is reset
// (clear_refs "5") once the set-up is done and its freed memory given back, so only the daemon
// counts. peak_ratio is the thirtieth cycle's peak as a multiple of the first's; cycle_ms is the
// mean time of cycles 2 to 30, first_cycle_ms the first's.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bench_fixture.hpp"
#include "daemon/daemon_options.hpp"
#include "darsk/rt/task_handle.hpp"
#include "darsk/sync/daemon/daemon.hpp"
#include "darsk/sync/daemon/daemon_channels.hpp"
#include "darsk/sync/daemon/daemon_handle.hpp"

namespace darsk::sync::bench {
namespace {

constexpr int kCycles = 30;

// The process's peak resident size in MiB, or -1 when /proc does not tell it.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Sends SyncNow and waits for the cycle's end; the failure's message, or none.
boost::asio::awaitable<std::optional<std::string>> one_cycle(const CommandSender& commands,
                                                             EventReceiver& events) {
  if (!co_await commands.send(DaemonCommand::SyncNow{})) co_return "the daemon ended";
  for (;;) {
    auto event = co_await events.receive();
    if (!event) {
      if (event.error().kind == rt::BroadcastErrorKind::lagged) continue;
      co_return "the daemon's events ended";
    }
    if (auto* synced = std::get_if<DaemonEvent::WorkspaceSynced>(&event->value)) {
      if (!(synced->summary == SyncSummary{})) co_return "the cycle found something to do";
      co_return std::nullopt;
    }
    if (auto* failed = std::get_if<DaemonEvent::Error>(&event->value)) co_return failed->message;
  }
}

std::optional<std::string> run_one_cycle(rt::Runtime& runtime, const CommandSender& commands,
                                         EventReceiver& events) {
  return rt::block_on(runtime, one_cycle(commands, events));
}

void BM_DaemonCycleMemory(benchmark::State& state) {
  BenchDrive& drive = synced_drive();
  const DaemonConfig config{.sync_root = drive.root(),
                            .store_path = drive.store_path(),
                            .device_label = "Bench Desktop",
                            .poll_interval = std::chrono::hours(1),
                            .api = drive.engine().api};
  for (auto _ : state) {
    DaemonChannels channels = make_daemon_channels();
    EventReceiver events = channels.events.subscribe();
    const CommandSender commands = channels.commands;
    rt::TaskHandle task = rt::spawn_task(
        drive.runtime().executor(),
        run_daemon(drive.runtime(), config, std::move(channels.daemon), DaemonOptions{}));
    DaemonHandle handle(std::move(channels.commands), std::move(channels.events),
                        std::move(channels.status), std::move(task));

    // The set-up's memory is the fixture's, not the daemon's.
    (void)::malloc_trim(0);
    if (!reset_peak_rss()) {
      state.SkipWithError("the peak resident size cannot be reset");
      return;
    }
    double first_seconds = 0;
    double later_seconds = 0;
    double peak_first = 0;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
      const auto start = Clock::now();
      if (auto failed = run_one_cycle(drive.runtime(), commands, events)) {
        state.SkipWithError(("the cycle failed: " + *failed).c_str());
        rt::block_on(drive.runtime(), handle.shutdown());
        return;
      }
      const double seconds = seconds_since(start);
      if (cycle == 1) {
        first_seconds = seconds;
        peak_first = peak_rss_mib();
      } else {
        later_seconds += seconds;
      }
    }
    const double peak_last = peak_rss_mib();
    rt::block_on(drive.runtime(), handle.shutdown());
    state.SetIterationTime(first_seconds + later_seconds);
    state.counters["peak_1_MiB"] = peak_first;
    state.counters["peak_30_MiB"] = peak_last;
    state.counters["peak_ratio"] = peak_last / peak_first;
    state.counters["first_cycle_ms"] = first_seconds * 1e3;
    state.counters["cycle_ms"] = later_seconds / (kCycles - 1) * 1e3;
  }
}
BENCHMARK(BM_DaemonCycleMemory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace darsk::sync::bench

int main(int argc, char** argv) {
  // As the program's main does, before any thread starts; --unbounded-heaps measures without it.
  const bool unbounded = argc > 1 && std::string_view(argv[argc - 1]) == "--unbounded-heaps";
  if (unbounded) {
    --argc;
  } else {
    darsk::sync::limit_heap_arenas();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The drive ends before the statics it uses.
  darsk::sync::bench::g_synced.reset();
  return 0;
}
