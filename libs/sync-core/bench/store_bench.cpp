// Upserting and listing the node rows of a large drive (100,000 items) through the store, one
// awaited operation after another, as a sync pass does.
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <cstdlib>
#include <string>

#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/sync/store/store.hpp"
#include "darsk/testing/temp_dir.hpp"

namespace darsk::sync {
namespace {

constexpr int kRows = 100'000;

// Builds row i; the parent is i / 100, so each folder holds 100 rows. For i = 12345 the path is
// "folder-123/file-12345.txt" and the size is 4096 + 12345 = 16441.
NodeRow node(int i) {
  const std::string n = std::to_string(i);
  return NodeRow{"drive",
                 "remote-" + n,
                 NodeKind::file,
                 "folder-" + std::to_string(i / 100),
                 "file-" + n + ".txt",
                 "folder-" + std::to_string(i / 100) + "/file-" + n + ".txt",
                 std::string(64, 'a'),
                 "etag-" + n,
                 std::nullopt,
                 4096 + i,
                 static_cast<__int128>(1'700'000'000'000'000'000) + i};
}

// Awaits each upsert before starting the next, as a sync pass does, and returns false at the first
// failure.
boost::asio::awaitable<bool> upsert_all(Store store) {
  for (int i = 0; i < kRows; ++i) {
    auto r = co_await store.upsert_node(node(i));
    if (!r) co_return false;
  }
  co_return true;
}

// Aborts rather than skipping, since there is no benchmark state here to report the error through.
Store open_or_die(rt::Runtime& runtime, const std::filesystem::path& path) {
  auto store = rt::block_on(runtime, open_store(runtime, path));
  if (!store) std::abort();
  return std::move(*store);
}

void BM_UpsertNodes(benchmark::State& state) {
  rt::Runtime runtime;
  for (auto _ : state) {
    // Making the directory and opening a fresh store are left out of the timing, so every
    // iteration times only the 100,000 upserts into an empty store.
    state.PauseTiming();
    darsk::testing::TempDir dir;
    Store store = open_or_die(runtime, dir.path() / "sync.db");
    state.ResumeTiming();
    if (!rt::block_on(runtime, upsert_all(store))) state.SkipWithError("upsert failed");
  }
  // Counting one item per row makes the reported rate rows per second.
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_UpsertNodes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListNodes(benchmark::State& state) {
  rt::Runtime runtime;
  darsk::testing::TempDir dir;
  Store store = open_or_die(runtime, dir.path() / "sync.db");
  // The store is filled once, so every iteration lists the same 100,000 rows of "drive".
  if (!rt::block_on(runtime, upsert_all(store))) state.SkipWithError("upsert failed");
  for (auto _ : state) {
    auto rows = rt::block_on(runtime, store.list_nodes("drive"));
    if (!rows || rows->size() != kRows) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ListNodes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace darsk::sync

BENCHMARK_MAIN();
