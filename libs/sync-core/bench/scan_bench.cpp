// scan_tree of 100,000 files in 1,000 folders against `find ROOT -printf '%s %T@\n'` on the same
// tree, timed in turn in every iteration so both see the same cache and load. The counter
// of_find is the scan's time as a multiple of find's; cpu_of_find the same for the CPU time each
// spent (user and system), which a machine busy with other work disturbs less than the wall time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "darsk/sync/disk/scan.hpp"
#include "darsk/testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTopFolders = 10;
constexpr int kSubFoldersEach = 99;  // 10 + 10 * 99 = 1,000 folders
constexpr int kFilesPerFolder = 100;  // 100,000 files

fs::path g_root;
std::size_t g_expected_entries = 0;

void make_tree(const fs::path& root) {
  fs::create_directory(root);
  const std::string content(1024, 'x');
  const auto fill = [&](const fs::path& folder) {
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::ofstream out(folder / ("file-" + std::to_string(f) + ".txt"), std::ios::binary);
      out.write(content.data(), f * 7 % 1024);
    }
    g_expected_entries += kFilesPerFolder + 1;
  };
  for (int t = 0; t < kTopFolders; ++t) {
    const fs::path top = root / ("top-" + std::to_string(t));
    fs::create_directory(top);
    for (int s = 0; s < kSubFoldersEach; ++s) {
      const fs::path sub = top / ("Folder " + std::to_string(s));
      fs::create_directory(sub);
      fill(sub);
    }
    fill(top);
  }
}

double cpu_seconds(const rusage& usage) {
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double thread_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return cpu_seconds(usage);
}

struct Run {
  double wall = -1;  // below 0: failed
  double cpu = 0;
};

// The time find takes to print every entry's size and time to /dev/null, and its CPU time.
Run time_find() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string root = g_root.string();
  std::string format = "%s %T@\n";
  char find[] = "find";
  char printf_flag[] = "-printf";
  char* argv[] = {find, root.data(), printf_flag, format.data(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  int status = -1;
  rusage usage{};
  if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) == 0) {
    ::wait4(pid, &status, 0, &usage);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) return {};
  return {seconds, cpu_seconds(usage)};
}

void BM_ScanTreeAgainstFind(benchmark::State& state) {
  double scan_total = 0;
  double find_total = 0;
  double scan_cpu_total = 0;
  double find_cpu_total = 0;
  for (auto _ : state) {
    const Run find = time_find();
    if (find.wall < 0) {
      state.SkipWithError("find failed");
      return;
    }
    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    darsk::sync::ScanResult result = darsk::sync::scan_tree(g_root);
    const double scan_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    scan_cpu_total += thread_cpu_seconds() - cpu_start;
    if (result.entries.size() != g_expected_entries || !result.unreadable.empty()) {
      state.SkipWithError("the scan did not list the whole tree");
      return;
    }
    benchmark::DoNotOptimize(result);
    state.SetIterationTime(scan_seconds);
    scan_total += scan_seconds;
    find_total += find.wall;
    find_cpu_total += find.cpu;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["find_ms"] = find_total / n * 1e3;
  state.counters["of_find"] = scan_total / find_total;
  state.counters["cpu_of_find"] = scan_cpu_total / find_cpu_total;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * g_expected_entries));
}
BENCHMARK(BM_ScanTreeAgainstFind)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  darsk::testing::TempDir dir;
  g_root = dir.path() / "tree";
  make_tree(g_root);
  // Both start from a warm cache.
  (void)time_find();
  (void)darsk::sync::scan_tree(g_root);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
