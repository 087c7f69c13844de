// Plans one pass over a drive of 100,000 items with a realistic mix of changes on both sides, and
// over one of 200,000 with as many changes again: the plan's growth from one to the other is
// compared with that of copying its inputs (BM_CopyPlanInputs), which is linear in the drive.
//
// Reported per plan call: wall time (Google Benchmark), the planner's peak heap above what was
// allocated before the call (every operator new/delete of the process is counted, by the
// allocator's usable size), the number of allocations, the length of the plan, and the
// process's peak resident set (getrusage ru_maxrss, which includes the trees built here).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "darsk/rt/text.hpp"
#include "darsk/sync/model/moves.hpp"
#include "darsk/sync/model/planner.hpp"

namespace {

std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_peak_bytes{0};
std::atomic<std::int64_t> g_allocations{0};

void* counted_alloc(std::size_t size, std::size_t align) {
  void* p = align > alignof(std::max_align_t)
                ? std::aligned_alloc(align, (size + align - 1) / align * align)
                : std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const auto bytes = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t live = g_live_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::int64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                         std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size, 0); }
void* operator new[](std::size_t size) { return counted_alloc(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return counted_alloc(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return counted_alloc(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace darsk::sync {
namespace {

using In = PlanInput;

// Side 0 is the service, side 1 the local folder.
In moved(int side, const ItemId& id, std::optional<std::string> name, ParentChange parent) {
  if (side == 0) return {In::RemoteMoved{id, std::move(name), std::move(parent)}};
  return {In::LocalMoved{id, std::move(name), std::move(parent)}};
}
In created(int side, const ItemId& id) {
  return side == 0 ? In{In::RemoteCreated{id}} : In{In::LocalCreated{id}};
}
In deleted(int side, const ItemId& id) {
  return side == 0 ? In{In::RemoteDeleted{id}} : In{In::LocalDeleted{id}};
}

std::string hash_of(std::uint64_t n) {
  std::string h(64, '0');
  for (int i = 63; i >= 0 && n; --i, n >>= 4) h[static_cast<std::size_t>(i)] = rt::hex_digit(n);
  return h;
}

// A service-style id: fixed width, so byte order is numeric order.
ItemId node_id(std::size_t n) {
  std::string s = std::to_string(n);
  return ItemId("n" + std::string(8 - s.size(), '0') + s);
}

struct Scenario {
  ItemTree local;
  ItemTree remote;
  std::vector<PlanInput> inputs;
};

// 100,000 synced items: 5,000 folders up to five levels deep, 95,000 files spread over them.
// Then, on each side, about 1% content edits, 0.5% new files in a few new nested folders, 0.2%
// moves and renames (with some swaps), 0.3% deletions (single files and two whole subtrees),
// plus 50 edit conflicts and 20 delete-against-edit items each way: about 5% of the items. A
// drive of another size has folders and changes in the same proportions.
Scenario make_scenario(std::size_t items) {
  const std::size_t kFolders = items / 20;
  const std::size_t kItems = items;
  const int scale = static_cast<int>(items / 100'000);
  std::mt19937_64 rng(7);
  Scenario s;
  ItemTree base;
  base.reserve(kItems);
  for (std::size_t i = 0; i < kFolders; ++i) {
    TreeNode node{node_id(i), "folder " + std::to_string(i), std::nullopt, std::nullopt, true};
    if (i >= 20) node.parent = node_id(i / 5 - 3);  // levels of about five folders per parent
    insert_tree_node(base, std::move(node));
  }
  for (std::size_t i = kFolders; i < kItems; ++i) {
    insert_tree_node(base, TreeNode{node_id(i), "file " + std::to_string(i) + ".dat",
                                    node_id(rng() % kFolders), FileContent{hash_of(i), i * 37},
                                    false});
  }
  // Two whole subtrees are deleted, one on each side; nothing else touches them.
  std::vector<ItemId> subtree[2];
  std::unordered_set<ItemId> reserved;
  for (const auto& [id, node] : base) {
    for (std::optional<ItemId> up = id; up; up = base.at(*up).parent) {
      const int side = *up == node_id(4000) ? 0 : *up == node_id(4500) ? 1 : -1;
      if (side >= 0) {
        subtree[side].push_back(id);
        reserved.insert(id);
        break;
      }
    }
  }
  s.local = base;
  s.remote = base;

  std::vector<std::size_t> files(kItems - kFolders);
  std::iota(files.begin(), files.end(), kFolders);
  std::shuffle(files.begin(), files.end(), rng);
  std::size_t next = 0;
  auto take = [&] {
    while (reserved.contains(node_id(files[next]))) ++next;
    return files[next++];
  };
  auto random_folder = [&] {
    ItemId folder = node_id(rng() % kFolders);
    while (reserved.contains(folder)) folder = node_id(rng() % kFolders);
    return folder;
  };
  std::vector<std::pair<ItemId, In>> records;
  auto add = [&](ItemId id, In input) { records.emplace_back(std::move(id), std::move(input)); };

  for (int k = 0; k < 1000 * scale; ++k) {
    const ItemId id = node_id(take());
    s.remote.at(id).content = FileContent{hash_of(rng()), 4096};
    add(id, {In::RemoteContentChanged{id, s.remote.at(id).content->content_hash, 4096}});
  }
  for (int k = 0; k < 1000 * scale; ++k) {
    const ItemId id = node_id(take());
    s.local.at(id).content = FileContent{hash_of(rng()), 8192};
    add(id, {In::LocalContentChanged{id, s.local.at(id).content->content_hash, 8192}});
  }
  for (int k = 0; k < 50 * scale; ++k) {
    const ItemId id = node_id(take());
    s.local.at(id).content = FileContent{hash_of(rng()), 10};
    s.remote.at(id).content = FileContent{hash_of(rng()), 20};
    add(id, {In::EditedOnBoth{id, ItemId("c" + std::to_string(k)), "conflict copy " +
                              std::to_string(k) + ".dat", s.remote.at(id).content->content_hash,
                              20}});
  }
  // New on one side: ten nested folders a side, 500 files in them and elsewhere.
  for (int side = 0; side < 2; ++side) {
    ItemTree& tree = side == 0 ? s.remote : s.local;
    const std::string prefix = side == 0 ? "r" : "00000000-0000-4000-8000-00000000000";
    std::optional<ItemId> parent;
    for (int k = 0; k < 10; ++k) {
      ItemId id(prefix + "f" + std::to_string(k));
      insert_tree_node(tree, {id, "new folder " + std::to_string(k), parent, std::nullopt, true});
      if (k % 3 != 2) parent = id;
      add(id, created(side, id));
    }
    for (int k = 0; k < 500 * scale; ++k) {
      ItemId id(prefix + "n" + std::to_string(k));
      std::optional<ItemId> where = k % 2 ? std::optional<ItemId>(ItemId(prefix + "f" +
                                                                         std::to_string(k % 10)))
                                          : std::optional<ItemId>(random_folder());
      insert_tree_node(tree, {id, "new " + std::to_string(k), where, FileContent{hash_of(k), 1},
                              false});
      add(id, created(side, id));
    }
  }
  // Moves and renames: 180 a side, plus ten swaps of names a side.
  for (int side = 0; side < 2; ++side) {
    ItemTree& tree = side == 0 ? s.remote : s.local;
    for (int k = 0; k < 180 * scale; ++k) {
      const ItemId id = node_id(take());
      TreeNode& node = tree.at(id);
      std::optional<std::string> name;
      ParentChange parent;
      if (k % 2 == 0) name = node.name = "renamed " + std::to_string(k) + node.name;
      if (k % 3 == 0) {
        node.parent = random_folder();
        parent = ParentChange::under(*node.parent);
      }
      if (!name && parent.is_unchanged()) name = node.name = node.name + " (moved)";
      add(id, moved(side, id, name, parent));
    }
    for (int k = 0; k < 10; ++k) {
      const ItemId a = node_id(take());
      const ItemId b = node_id(take());
      tree.at(b).parent = tree.at(a).parent;
      if (side == 0) s.local.at(b).parent = tree.at(a).parent;
      else s.remote.at(b).parent = tree.at(a).parent;
      std::swap(tree.at(a).name, tree.at(b).name);
      for (const ItemId* id : {&a, &b}) {
        const std::string& name = tree.at(*id).name;
        add(*id, moved(side, *id, name, {}));
      }
    }
  }
  // Deletions: 300 single files a side, and one whole subtree a side. A deleted item is gone
  // from the side that deleted it.
  for (int side = 0; side < 2; ++side) {
    ItemTree& tree = side == 0 ? s.remote : s.local;
    std::vector<ItemId> gone = subtree[side];
    for (int k = 0; k < 300 * scale; ++k) gone.push_back(node_id(take()));
    for (const ItemId& id : gone) {
      tree.erase(id);
      add(id, deleted(side, id));
    }
  }
  for (int k = 0; k < 20 * scale; ++k) {
    const ItemId gone_locally = node_id(take());
    s.remote.at(gone_locally).content = FileContent{hash_of(rng()), 3};
    add(gone_locally, {In::DeletedLocallyEditedRemotely{gone_locally}});
    s.local.erase(gone_locally);
    const ItemId gone_remotely = node_id(take());
    s.local.at(gone_remotely).content = FileContent{hash_of(rng()), 5};
    s.remote.erase(gone_remotely);
    add(gone_remotely, {In::DeletedRemotelyEditedLocally{gone_remotely}});
  }
  // The engine hands the records over grouped by item, in id order.
  std::ranges::stable_sort(records, [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [id, input] : records) s.inputs.push_back(std::move(input));
  return s;
}

// What a plan's growth is compared with: copying what it is given, which grows with the drive.
void BM_CopyPlanInputs(benchmark::State& state) {
  const Scenario scenario = make_scenario(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Scenario copy = scenario;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyPlanInputs)->ArgName("items")->Arg(100'000)->Arg(200'000)
    ->Unit(benchmark::kMillisecond);

void BM_Plan(benchmark::State& state) {
  const Scenario scenario = make_scenario(static_cast<std::size_t>(state.range(0)));
  std::size_t ops = 0;
  std::size_t temp_renames = 0;
  std::int64_t peak_above_start = 0;
  std::int64_t allocations = 0;
  for (auto _ : state) {
    const std::int64_t start_bytes = g_live_bytes.load();
    g_peak_bytes.store(start_bytes);
    const std::int64_t start_allocations = g_allocations.load();
    auto result = plan(scenario.inputs, scenario.local, scenario.remote);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    ops = result->size();
    temp_renames = static_cast<std::size_t>(std::ranges::count_if(*result, [](const PlanOp& op) {
      const auto* m = std::get_if<PlanOp::MoveLocal>(&op.kind);
      const auto* r = std::get_if<PlanOp::MoveRemote>(&op.kind);
      const auto& name = m ? m->new_name : r ? r->new_name : std::nullopt;
      return name && name->starts_with(kTempNamePrefix);
    }));
    peak_above_start = std::max(peak_above_start, g_peak_bytes.load() - start_bytes);
    allocations = g_allocations.load() - start_allocations;
    benchmark::DoNotOptimize(result);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["items"] = static_cast<double>(scenario.local.size());
  state.counters["inputs"] = static_cast<double>(scenario.inputs.size());
  state.counters["plan_ops"] = static_cast<double>(ops);
  state.counters["temp_renames"] = static_cast<double>(temp_renames);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak_above_start) / (1024.0 * 1024.0);
  state.counters["allocs"] = static_cast<double>(allocations);
  state.counters["max_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Plan)->ArgName("items")->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

// A large reorganisation on one side: 10,000 renames in 100 folders, a fifth of them in swaps
// and three-item rings, the rest in chains that must run back to front.
void BM_OrderMoves10k(benchmark::State& state) {
  std::vector<MoveRequest> requests;
  for (std::size_t k = 0; k < 10'000; ++k) {
    const ItemId folder = node_id(k % 100);
    const std::size_t slot = k / 100;  // 0..99 within the folder
    std::string cur = "item " + std::to_string(slot);
    std::string next;
    if (slot < 10) {
      next = "item " + std::to_string(slot ^ 1);  // swaps
    } else if (slot < 19) {
      next = "item " + std::to_string(10 + (slot - 10 + 1) % 9);  // rings of nine
    } else {
      next = "item " + std::to_string(slot + 1);  // chain: each takes the next one's place
    }
    requests.push_back({node_id(100 + k), folder, std::move(cur), std::move(next), {}});
  }
  std::size_t steps = 0;
  for (auto _ : state) {
    auto result = order_moves(requests);
    steps = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["requests"] = static_cast<double>(requests.size());
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_OrderMoves10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace darsk::sync

BENCHMARK_MAIN();
