// What an idle daemon costs: a daemon over a small synced tree, its timer period 60 s, measured
// over a window (60 s by default; DARSK_IDLE_WINDOW_S sets another) for the process's CPU time and
// its wake-ups (voluntary context switches of all its threads, from getrusage), with no file
// event, with a few watcher events (files edited during the window), and with the watcher off.
//
// The fake drive runs in a child process forked before any thread exists, so that its server
// threads are not counted. Counters are per window; `cycles` is the number of sync cycles the
// daemon ran in it, `waking_threads` how many of the daemon process's threads woke at all and
// `top_thread_wakeups` the wake-ups of the busiest one.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "daemon/daemon_options.hpp"
#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/testing/fake_drive.hpp"
#include "darsk/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace darsk;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 5;
constexpr int kFilesPerFolder = 10;
constexpr int kEventsInWindow = 3;
// Long enough for the watcher to settle the first sync's own writes (debounce, then settle).
constexpr auto kSettle = std::chrono::seconds(8);

std::string g_base_url;

std::chrono::seconds window() {
  const char* text = std::getenv("DARSK_IDLE_WINDOW_S");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

// The fake drive in a child process: it seeds the tree, writes its base URL to `out` and serves
// until `in` reaches its end (the parent exited or closed it).
[[noreturn]] void serve_drive(int out, int in) {
  {
    testing::FakeDrive fake;
    for (int f = 0; f < kFolders; ++f) {
      const auto folder = fake.add_folder(std::nullopt, "folder-" + std::to_string(f));
      for (int i = 0; i < kFilesPerFolder; ++i) {
        fake.add_file(folder.id, "file-" + std::to_string(i) + ".txt",
                      std::string(100 + 37 * i, static_cast<char>('a' + f)));
      }
    }
    const std::string line = fake.base_url() + "\n";
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
    char byte = 0;
    while (::read(in, &byte, 1) > 0) {
    }
  }
  _exit(0);
}

struct Usage {
  double cpu_s = 0;
  long voluntary = 0;
  long involuntary = 0;
  std::map<std::string, long> per_thread;  // voluntary switches by thread id
};

Usage usage_now() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  Usage u;
  u.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  u.voluntary = ru.ru_nvcsw;
  u.involuntary = ru.ru_nivcsw;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        u.per_thread[task.path().filename().string()] = std::stol(line.substr(24));
      }
    }
  }
  return u;
}

boost::asio::awaitable<bool> wait_for_sync(sync::EventReceiver& events) {
  for (;;) {
    auto event = co_await events.receive();
    if (!event) co_return false;
    if (std::holds_alternative<sync::DaemonEvent::WorkspaceSynced>(event->value)) co_return true;
  }
}

enum class Mode { NoEvents, FewEvents, NoWatcher };

void run_idle(benchmark::State& state, Mode mode) {
  for (auto _ : state) {
    state.PauseTiming();
    rt::Runtime runtime;  // the application's default sizes
    testing::TempDir dir;
    const fs::path root = dir.path() / "Drive";
    sync::DaemonConfig config{
        .sync_root = root,
        .store_path = dir.path() / "state.db",
        .device_label = "Velka Desktop",
        .poll_interval = std::chrono::seconds(60),
        .api = std::make_shared<api::ApiClient>(
            g_base_url, std::make_shared<api::InMemoryTokenSource>(std::string("test-token")))};
    sync::DaemonOptions options;
    if (mode == Mode::NoWatcher) {
      options.start_watcher = [](rt::Runtime&, const fs::path& path, auto, auto) {
        return std::expected<sync::WatchHandle, sync::WatcherError>(
            std::unexpected(sync::WatcherError{sync::WatcherError::Kind::Io, ENOSYS, path.string()}));
      };
    }
    sync::DaemonHandle daemon = sync::start_daemon(runtime, config, std::move(options));
    sync::EventReceiver events = daemon.subscribe();
    rt::block_on(runtime, daemon.sync_now());
    const bool synced = rt::block_on(runtime, wait_for_sync(events));
    if (!synced || !fs::exists(root / "folder-0/file-0.txt")) {
      state.SkipWithError("the first sync did not complete");
      rt::block_on(runtime, daemon.shutdown());
      return;
    }
    std::this_thread::sleep_for(kSettle);
    while (events.try_receive()) {
    }

    const auto span = window();
    const Usage before = usage_now();
    const auto start = Clock::now();
    state.ResumeTiming();
    if (mode == Mode::FewEvents) {
      for (int e = 1; e <= kEventsInWindow; ++e) {
        std::this_thread::sleep_until(start + span * e / (kEventsInWindow + 1));
        std::ofstream(root / ("folder-" + std::to_string(e) + "/file-0.txt"), std::ios::app)
            << " edited " << e;
      }
    }
    std::this_thread::sleep_until(start + span);
    state.PauseTiming();
    const Usage after = usage_now();

    int cycles = 0;
    while (auto event = events.try_receive()) {
      cycles += std::holds_alternative<sync::DaemonEvent::WorkspaceSynced>(event->value) ? 1 : 0;
    }
    long waking = 0;
    long top = 0;
    for (const auto& [tid, count] : after.per_thread) {
      const auto was = before.per_thread.find(tid);
      const long delta = count - (was == before.per_thread.end() ? 0 : was->second);
      waking += delta > 0 ? 1 : 0;
      top = std::max(top, delta);
    }
    state.counters["window_s"] = static_cast<double>(span.count());
    state.counters["cpu_ms"] = (after.cpu_s - before.cpu_s) * 1e3;
    state.counters["wakeups"] = static_cast<double>(after.voluntary - before.voluntary);
    state.counters["involuntary"] = static_cast<double>(after.involuntary - before.involuntary);
    state.counters["cycles"] = cycles;
    state.counters["threads"] = static_cast<double>(after.per_thread.size());
    state.counters["waking_threads"] = static_cast<double>(waking);
    state.counters["top_thread_wakeups"] = static_cast<double>(top);
    rt::block_on(runtime, daemon.shutdown());
    state.ResumeTiming();
  }
}

void BM_IdleDaemon(benchmark::State& state) { run_idle(state, Mode::NoEvents); }
void BM_IdleDaemonFewEvents(benchmark::State& state) { run_idle(state, Mode::FewEvents); }
void BM_IdleDaemonNoWatcher(benchmark::State& state) { run_idle(state, Mode::NoWatcher); }
BENCHMARK(BM_IdleDaemon)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleDaemonFewEvents)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleDaemonNoWatcher)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the child gets a copy of a process with one thread.
  int to_parent[2];
  int to_child[2];
  if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    serve_drive(to_parent[1], to_child[0]);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  std::string line;
  char c = 0;
  while (::read(to_parent[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(to_parent[0]);
  if (line.empty()) return 1;
  g_base_url = line;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}
