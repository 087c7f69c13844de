// hash_file throughput on a 1 GiB file (in the page cache after it is written) against the
// machine's own SHA-256 limit, measured in the same run with `openssl speed` on 64 KiB blocks.
// The counter of_sha256_limit is hash_file's throughput as a fraction of that limit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "darsk/sync/disk/content_hash.hpp"
#include "darsk/testing/temp_dir.hpp"

namespace {

constexpr std::size_t kFileSize = std::size_t{1} << 30;

std::filesystem::path g_file;
double g_limit_bytes_per_second = 0;
double g_hash_bytes_per_second = 0;

// Bytes per second that `openssl speed` reaches for SHA-256 on 64 KiB blocks; 0 on failure.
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

void write_test_file(const std::filesystem::path& path) {
  std::vector<char> chunk(1 << 20);
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  std::ofstream out(path, std::ios::binary);
  for (std::size_t written = 0; written < kFileSize; written += chunk.size()) {
    for (char& c : chunk) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      c = static_cast<char>(state >> 56);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

void BM_HashFile1GiB(benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto hash = darsk::sync::hash_file(g_file);
    if (!hash) {
      state.SkipWithError(hash.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(hash);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_hash_bytes_per_second = static_cast<double>(state.iterations() * kFileSize) / seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  if (g_limit_bytes_per_second > 0) {
    state.counters["of_sha256_limit"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kFileSize) /
                               g_limit_bytes_per_second,
                           benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_HashFile1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  darsk::testing::TempDir dir;
  g_file = dir.path() / "one-gib";
  write_test_file(g_file);
  (void)darsk::sync::hash_file(g_file);  // warm the page cache

  g_limit_bytes_per_second = openssl_sha256_limit();
  benchmark::AddCustomContext("openssl_sha256_64k_bytes_per_s",
                              std::to_string(g_limit_bytes_per_second));
  benchmark::RunSpecifiedBenchmarks();
  const double after = openssl_sha256_limit();
  // The limit drifts with the machine's load; the mean of both sides of the run is the fairer one.
  const double limit = (g_limit_bytes_per_second + after) / 2;
  std::printf("openssl speed -evp sha256 (64 KiB): %.0f MB/s before, %.0f MB/s after\n",
              g_limit_bytes_per_second / 1e6, after / 1e6);
  if (limit > 0) {
    std::printf("hash_file: %.0f MB/s, %.1f %% of the mean limit\n", g_hash_bytes_per_second / 1e6,
                100 * g_hash_bytes_per_second / limit);
  }
  benchmark::Shutdown();
  return 0;
}
