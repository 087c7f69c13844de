// hash_file against the machine's own SHA-256 limits, both measured in the same run: `openssl
// speed -evp sha256` on 64 KiB blocks (the size hash_file reads with; openssl times it in CPU
// seconds of one core) and `openssl dgst -sha256` of the same file in the page cache (which reads
// and hashes on one thread, as hash_file does below kHashSplitMinSize). Cases: one file in the
// page cache, one file read from a cold cache, several files hashed at once as a sync pass does,
// and single files in the page cache from 4 KiB to 64 MiB, where the per-call cost of the walk
// from the root shows.
//
// Counters of each case:
//   bytes_per_second       throughput over wall time
//   cpu_s_per_GB           CPU time of the whole process per GB hashed
//   cpu_per_wall           CPU seconds per wall second: above 1 a second thread works beside
//                          the hashing one (hash_file's helper from kHashSplitMinSize on; the
//                          concurrent case runs 4 hashes)
//   of_sha256_limit        throughput / openssl speed's (per thread in the concurrent case)
//   of_openssl_dgst        throughput / openssl dgst's on the same cached file
//   cpu_of_sha256_limit    openssl speed's CPU s per GB / ours: the same ratio measured in CPU
//                          time, which a busy machine disturbs far less than wall time
//   cpu_of_openssl_dgst    the same against openssl dgst's CPU time
//   caller_cpu_of_sha256_limit  openssl speed's CPU s per GB / the calling thread's own: the
//                          pace the hash keeps on an idle machine while the helper keeps up,
//                          the figure a loaded machine disturbs least (BM_HashFile only)
//   openssl_cpu_s_per_GB   openssl speed's CPU s per GB, dgst_cpu_s_per_GB openssl dgst's
//
// Run pinned, with the machine's load noted:
//   uptime; taskset -c 2-7 build/bench/hash_bench --benchmark_filter='BM_HashFile/cold:0'
// By hand, for a file F in the page cache (cat F >/dev/null first):
//   taskset -c 2-7 openssl speed -evp sha256 -bytes 65536 -seconds 3
//   /usr/bin/time -f '%e s wall, %U+%S s CPU' taskset -c 2-7 openssl dgst -sha256 F
//
// Figures, 17 Dec 2026, 8-core EPYC with SHA extensions (512 KiB L2 a core), load average 4-7
// from other builds, a 512 MiB file in the page cache (BM_HashFile/cold:0), twelve runs of this
// code alternating with the one-thread loop before it, pinned to cores 2-7 or to 4,5: 1.32-1.38
// GB/s at 1.08-1.19 CPU s per wall s (0.73-0.81 CPU s per GB), 0.90-0.98 of openssl speed (64
// KiB, 0.63-0.67 CPU s per GB), most runs 0.92-0.94. The one-thread loop: 1.21-1.28 GB/s at 1.00
// CPU s per wall s (0.73-0.77 CPU s per GB), 0.84-0.91 of openssl speed, the copy out of the page
// cache (about 0.15 s per GB) adding to the digest's time. Split, the caller copies half of the
// file and hashes all of it; the helper's copies of the other half, its read-ahead hints (about
// 0.02 s per GB) and its wake-ups, one a chunk, are the CPU time above 1. The relay before both,
// which copied every chunk on the second thread, reached 0.91-0.99 of openssl speed at 1.16-1.20
// CPU s per wall s (1.21-1.23 on a quiet machine). Four files at once (BM_HashFilesAtOnce/cold:0):
// 4.95 GB/s at 4.50 CPU s per wall s, against 3.92 GB/s at 3.17 for the one-thread loop in the
// same minutes. An 8 MiB file, the smallest split: 5.9 ms against 6.3, the thread's start
// included. A 4 KiB file takes 25-27 us as before, looked at, then opened, each time walking from
// its folder through the FileSystem (15 system calls), against 10 and 15 us for opening it by its
// path alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "darsk/sync/disk/content_hash.hpp"
#include "darsk/testing/temp_dir.hpp"

namespace {

constexpr std::size_t kFileSize = std::size_t{512} << 20;
constexpr int kConcurrentFiles = 4;

std::vector<std::filesystem::path> g_files;
double g_limit_bytes_per_second = 0;

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }
// The calling thread's alone: the hash's critical path, which sets its pace on an idle machine
// when the helper keeps up.
double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }

// Bytes per second that `openssl speed` reaches for SHA-256 on 64 KiB blocks, in CPU time of one
// core; 0 on failure.
double openssl_sha256_limit() {
  FILE* pipe = ::popen("openssl speed -evp sha256 -bytes 65536 -seconds 3 -mr 2>/dev/null", "r");
  if (pipe == nullptr) return 0;
  double limit = 0;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // Machine-readable form: +F:<index>:sha256:<bytes per second>
    const std::string text(line);
    if (text.rfind("+F:", 0) == 0) limit = std::stod(text.substr(text.rfind(':') + 1));
  }
  ::pclose(pipe);
  return limit;
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// `openssl dgst -sha256` of a file in the page cache: its wall and CPU seconds per GB, the best
// of three runs (the least disturbed by the machine's other work); none on failure.
struct DgstCost {
  double wall_s_per_gb = 0;
  double cpu_s_per_gb = 0;
};
DgstCost openssl_dgst_cost(const std::filesystem::path& file) {
  const std::string command = "openssl dgst -sha256 '" + file.string() + "' >/dev/null 2>&1";
  DgstCost best;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = children_cpu_seconds();
    if (std::system(command.c_str()) != 0) return {};
    const double cpu = children_cpu_seconds() - cpu_start;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double gb = static_cast<double>(kFileSize) / 1e9;
    if (best.wall_s_per_gb == 0 || wall / gb < best.wall_s_per_gb) best.wall_s_per_gb = wall / gb;
    if (best.cpu_s_per_gb == 0 || cpu / gb < best.cpu_s_per_gb) best.cpu_s_per_gb = cpu / gb;
  }
  return best;
}

DgstCost g_dgst;

void write_test_file(const std::filesystem::path& path, std::uint64_t seed) {
  std::vector<char> chunk(1 << 20);
  std::uint64_t state = seed;
  std::ofstream out(path, std::ios::binary);
  for (std::size_t written = 0; written < kFileSize; written += chunk.size()) {
    for (char& c : chunk) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      c = static_cast<char>(state >> 56);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

// Empties the page cache of the files: all caches when permitted, else the files' own pages.
void drop_caches() {
  ::sync();
  if (std::FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w")) {
    const bool dropped = std::fputs("3\n", f) >= 0;
    if (std::fclose(f) == 0 && dropped) return;
  }
  for (const auto& file : g_files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

void warm_caches() {
  for (const auto& file : g_files) (void)darsk::sync::hash_file(file);
}

bool hash_one(benchmark::State& state, const std::filesystem::path& file) {
  auto hash = darsk::sync::hash_file(file);
  if (!hash) {
    state.SkipWithError(hash.error().message().c_str());
    return false;
  }
  benchmark::DoNotOptimize(hash);
  return true;
}

void report(benchmark::State& state, double bytes, double wall, double cpu, int threads) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double cpu_s_per_gb = cpu / (bytes / 1e9);
  state.counters["cpu_s_per_GB"] = cpu_s_per_gb;
  state.counters["cpu_per_wall"] = cpu / wall;
  const double per_thread = bytes / wall / threads;
  if (g_limit_bytes_per_second > 0) {
    state.counters["of_sha256_limit"] = per_thread / g_limit_bytes_per_second;
    state.counters["openssl_cpu_s_per_GB"] = 1e9 / g_limit_bytes_per_second;
    state.counters["cpu_of_sha256_limit"] = 1e9 / g_limit_bytes_per_second / cpu_s_per_gb;
  }
  if (g_dgst.wall_s_per_gb > 0) {
    state.counters["of_openssl_dgst"] = per_thread / (1e9 / g_dgst.wall_s_per_gb);
    state.counters["dgst_cpu_s_per_GB"] = g_dgst.cpu_s_per_gb;
    state.counters["cpu_of_openssl_dgst"] = g_dgst.cpu_s_per_gb / cpu_s_per_gb;
  }
}

// Wall and process CPU time, summed over a benchmark's iterations.
struct Timed {
  double wall = 0;
  double cpu = 0;
  double caller_cpu = 0;  // of the benchmark's own thread
};

// Runs `hash` once an iteration and sums the time it takes; with `cold`, each run starts from an
// empty page cache, emptied outside the timing. None when a run failed (the benchmark is skipped).
template <class Hash>
std::optional<Timed> time_runs(benchmark::State& state, bool cold, Hash hash) {
  Timed timed;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      drop_caches();
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    const double caller_start = thread_cpu_seconds();
    if (!hash()) return std::nullopt;
    timed.caller_cpu += thread_cpu_seconds() - caller_start;
    timed.cpu += process_cpu_seconds() - cpu_start;
    timed.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return timed;
}

// The runs of the whole-file benchmarks: from the page cache (cold:0) and from the disk (cold:1).
void whole_files(benchmark::internal::Benchmark* b) {
  b->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
}

// One file after another, each from a cold cache (cold) or from the page cache.
void BM_HashFile(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  if (!cold) warm_caches();
  const auto timed = time_runs(state, cold, [&] { return hash_one(state, g_files.front()); });
  if (!timed) return;
  const double bytes = static_cast<double>(state.iterations() * kFileSize);
  report(state, bytes, timed->wall, timed->cpu, 1);
  if (g_limit_bytes_per_second > 0 && timed->caller_cpu > 0) {
    state.counters["caller_cpu_of_sha256_limit"] =
        1e9 / g_limit_bytes_per_second / (timed->caller_cpu / (bytes / 1e9));
  }
}
BENCHMARK(BM_HashFile)->Apply(whole_files);

// kConcurrentFiles files hashed at once on as many threads, as the pass's blocking pool does.
void BM_HashFilesAtOnce(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  if (!cold) warm_caches();
  const auto timed = time_runs(state, cold, [&] {
    std::vector<std::thread> threads;
    for (const auto& file : g_files) {
      threads.emplace_back([&state, file] { (void)hash_one(state, file); });
    }
    for (auto& t : threads) t.join();
    return true;  // a failed file skips the benchmark from its thread
  });
  if (!timed) return;
  report(state, static_cast<double>(state.iterations() * kFileSize * g_files.size()), timed->wall,
         timed->cpu, kConcurrentFiles);
}
BENCHMARK(BM_HashFilesAtOnce)->Apply(whole_files);

// One file of range(0) KiB in the page cache, hashed again and again.
void BM_HashFileOfSize(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * 1024;
  const std::filesystem::path file = g_files.front().parent_path() / "sized";
  {
    std::ifstream in(g_files.front(), std::ios::binary);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<char> bytes(size);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    out.write(bytes.data(), static_cast<std::streamsize>(size));
  }
  (void)darsk::sync::hash_file(file);
  const auto timed = time_runs(state, /*cold=*/false, [&] { return hash_one(state, file); });
  if (!timed) return;
  report(state, static_cast<double>(state.iterations() * size), timed->wall, timed->cpu, 1);
  std::filesystem::remove(file);
}
BENCHMARK(BM_HashFileOfSize)
    ->ArgName("KiB")
    ->Arg(4)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(8 * 1024)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  darsk::testing::TempDir dir;
  for (int i = 0; i < kConcurrentFiles; ++i) {
    g_files.push_back(dir.path() / ("file-" + std::to_string(i)));
    write_test_file(g_files.back(), 0x9e3779b97f4a7c15u + static_cast<std::uint64_t>(i));
  }

  g_limit_bytes_per_second = openssl_sha256_limit();
  warm_caches();
  g_dgst = openssl_dgst_cost(g_files.front());
  benchmark::AddCustomContext("openssl_sha256_64k_bytes_per_s",
                              std::to_string(g_limit_bytes_per_second));
  benchmark::AddCustomContext("openssl_dgst_cached_wall_s_per_GB",
                              std::to_string(g_dgst.wall_s_per_gb));
  benchmark::RunSpecifiedBenchmarks();
  const double after = openssl_sha256_limit();
  const DgstCost dgst_after = openssl_dgst_cost(g_files.front());
  std::printf("openssl speed -evp sha256 (64 KiB): %.0f MB/s before, %.0f MB/s after "
              "(%.3f CPU s per GB after)\n",
              g_limit_bytes_per_second / 1e6, after / 1e6, after > 0 ? 1e9 / after : 0.0);
  std::printf("openssl dgst -sha256 of the cached file: %.3f / %.3f wall s per GB, "
              "%.3f / %.3f CPU s per GB, before / after\n",
              g_dgst.wall_s_per_gb, dgst_after.wall_s_per_gb, g_dgst.cpu_s_per_gb,
              dgst_after.cpu_s_per_gb);
  benchmark::Shutdown();
  return 0;
}
