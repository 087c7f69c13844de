// What the pass and cycle benchmarks share: a sync folder on the real disk, a real store file, the
// fake drive service over HTTP on 127.0.0.1, and the engine that joins them. A synced drive has
// every item on disk and on record; a fresh one has files only on disk.
#pragma once

#include <sys/vfs.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/rt/utf8.hpp"
#include "darsk/sync/disk/content_hash.hpp"
#include "darsk/sync/disk/file_system.hpp"
#include "darsk/sync/disk/scan.hpp"
#include "darsk/testing/fake_drive.hpp"
#include "darsk/testing/temp_dir.hpp"
#include "engine/sync_engine.hpp"

namespace darsk::sync::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Folders `top` wide at the root, each with `sub` folders of its own; every folder holds `files`.
struct TreeShape {
  int top = 10;
  int sub = 99;
  int files = 100;

  int folder_count() const { return top * (sub + 1); }
  int file_count() const { return folder_count() * files; }
};

// One item of a tree as it is created: its place, and for a file its bytes.
struct PlannedItem {
  std::string rel_path;
  std::optional<std::string> parent_rel;  // none: at the root
  std::string name;
  bool is_folder = false;
  std::string content;
};

// Folders before their content. `content(n)` gives the bytes of the n-th file.
template <class Content>
std::vector<PlannedItem> plan_tree(const TreeShape& shape, Content content) {
  std::vector<PlannedItem> items;
  items.reserve(static_cast<std::size_t>(shape.folder_count() + shape.file_count()));
  int n = 0;
  const auto folder = [&](std::optional<std::string> parent, std::string name) {
    std::string rel = parent ? *parent + "/" + name : name;
    items.push_back({rel, std::move(parent), std::move(name), true, {}});
    for (int f = 0; f < shape.files; ++f) {
      std::string file = "file-" + std::to_string(f) + ".txt";
      items.push_back({rel + "/" + file, rel, std::move(file), false, content(n++)});
    }
    return rel;
  };
  for (int t = 0; t < shape.top; ++t) {
    const std::string top = folder(std::nullopt, "top-" + std::to_string(t));
    for (int s = 0; s < shape.sub; ++s) folder(top, "Folder " + std::to_string(s));
  }
  return items;
}

inline void write_tree(const fs::path& root, const std::vector<PlannedItem>& items) {
  fs::create_directories(root);
  for (const PlannedItem& item : items) {
    if (item.is_folder) {
      fs::create_directory(root / item.rel_path);
    } else {
      std::ofstream out(root / item.rel_path, std::ios::binary);
      out.write(item.content.data(), static_cast<std::streamsize>(item.content.size()));
      if (!out) {
        std::fprintf(stderr, "could not write %s\n", item.rel_path.c_str());
        std::abort();
      }
    }
  }
}

// A tree in memory or on a tmpfs would make the disk work look free.
inline void warn_unless_on_disk(const fs::path& path) {
  struct statfs info {};
  constexpr long kTmpfsMagic = 0x01021994;
  if (::statfs(path.c_str(), &info) == 0 && info.f_type == kTmpfsMagic) {
    std::fprintf(stderr, "warning: %s is on a tmpfs, not on the disk\n", path.c_str());
  }
}

template <class T>
T block_on_or_die(rt::Runtime& runtime, boost::asio::awaitable<T> task, const char* what) {
  T result = rt::block_on(runtime, std::move(task));
  if (!result) {
    std::fprintf(stderr, "set-up failed: %s\n", what);
    std::abort();
  }
  return result;
}

// The ids of the items on record only start above this.
inline constexpr std::size_t kRecordOnlyIdBase = 100'000'000;

// A store, a fake service and an engine over one sync folder. The folder and the store file lie
// in a temporary folder on the disk.
class BenchDrive {
 public:
  BenchDrive() : root_(dir_.path() / "Drive") {
    warn_unless_on_disk(dir_.path());
    fs::create_directories(root_);
    reset_service();
  }

  // A new store file and a new, empty fake service: nothing synced on either side.
  void reset_service() {
    engine_.store = Store();
    engine_.api.reset();
    fake_.reset();
    fake_ = std::make_unique<testing::FakeDrive>();
    engine_.runtime = &runtime_;
    engine_.api = std::make_shared<api::ApiClient>(
        fake_->base_url(), std::make_shared<api::InMemoryTokenSource>(std::string("test-token")));
    store_path_ = dir_.path() / ("state-" + std::to_string(++stores_) + ".db");
    engine_.store = *block_on_or_die(runtime_, open_store(runtime_, store_path_), "open the store");
    engine_.fs = std::make_shared<PosixFileSystem>();
    block_on_or_die(runtime_,
                    engine_.store.upsert_workspace(kWorkspaceId, kWorkspaceName,
                                                   rt::utf8_lossy(root_.native())),
                    "record the workspace");
  }

  // Every item on disk only.
  void make_local(const std::vector<PlannedItem>& items) {
    write_tree(root_, items);
    entries_ = items.size();
  }

  // Every item on disk and on record as synced, with ids and tags in the service's own form, and
  // the cursor at the service's newest change: a pass finds nothing to do and an empty change page.
  // The service's own side holds only the items at or below `held` (a root-relative path; empty:
  // none), recorded with the ids it gave them. A no-change pass asks it for nothing but that page,
  // and the fake's name check walks all its nodes, so seeding it with 100,000 items would take a
  // quarter of an hour.
  void make_synced(const std::vector<PlannedItem>& items, std::string_view held = {}) {
    make_local(items);
    std::vector<PlannedItem> on_service;
    std::vector<NodeRow> rows;
    rows.reserve(items.size());
    const std::unordered_map<std::string, const ScanEntry*> stat = stat_by_path();
    std::unordered_map<std::string, std::string> id_of;  // rel_path -> remote id
    id_of.reserve(items.size());
    for (const PlannedItem& item : items) {
      if (is_at_or_below(item.rel_path, held)) {
        on_service.push_back(item);
        continue;
      }
      // Far above the ids the fake gives ("n1", "n2", ...), so that none is given twice.
      const std::string n = std::to_string(kRecordOnlyIdBase + rows.size() + 1);
      std::optional<std::string> parent;
      if (item.parent_rel) parent = id_of.at(*item.parent_rel);
      rows.push_back(synced_row(item, "n" + n, std::move(parent), "e" + n, stat));
      id_of.emplace(item.rel_path, rows.back().remote_id);
    }
    block_on_or_die(runtime_, engine_.store.upsert_nodes(std::move(rows)), "write the rows");
    if (!on_service.empty()) record_on_service(on_service, stat);
    mark_changes_seen();
  }

  // Puts `items` (folders before their content, on disk already, nothing of them on record; a
  // parent outside them is the root) on the service and records them as synced with its ids.
  void seed_on_service(const std::vector<PlannedItem>& items) {
    record_on_service(items, stat_by_path());
    mark_changes_seen();
  }

  static bool is_at_or_below(std::string_view path, std::string_view folder) {
    return !folder.empty() && path.starts_with(folder) &&
           (path.size() == folder.size() || path[folder.size()] == '/');
  }

  rt::Runtime& runtime() { return runtime_; }
  SyncEngine& engine() { return engine_; }
  testing::FakeDrive& fake() { return *fake_; }
  const fs::path& root() const { return root_; }
  const fs::path& store_path() const { return store_path_; }  // the engine's store file
  std::size_t entries() const { return entries_; }  // files and folders in the tree

 private:
  std::unordered_map<std::string, const ScanEntry*> stat_by_path() {
    scan_ = scan_tree(root_);
    std::unordered_map<std::string, const ScanEntry*> stat;
    stat.reserve(scan_.entries.size());
    for (const ScanEntry& entry : scan_.entries) stat.emplace(entry.rel_path, &entry);
    return stat;
  }

  static NodeRow synced_row(const PlannedItem& item, std::string id,
                            std::optional<std::string> parent, std::string etag,
                            const std::unordered_map<std::string, const ScanEntry*>& stat) {
    NodeRow row{std::string(kWorkspaceId), std::move(id),
                item.is_folder ? NodeKind::folder : NodeKind::file, std::move(parent), item.name,
                item.rel_path, std::nullopt, std::move(etag), std::nullopt, std::nullopt,
                std::nullopt};
    if (!item.is_folder) {
      const ScanEntry& entry = *stat.at(item.rel_path);
      row.content_hash = sha256_hex(item.content);
      row.local_size = static_cast<std::int64_t>(entry.size);
      row.local_mtime_ns = static_cast<__int128>(entry.mtime_ns);
      row.local_ctime_ns = static_cast<__int128>(entry.ctime_ns);
    }
    return row;
  }

  void record_on_service(const std::vector<PlannedItem>& items,
                         const std::unordered_map<std::string, const ScanEntry*>& stat) {
    std::unordered_map<std::string, std::string> id_of;
    std::vector<NodeRow> rows;
    rows.reserve(items.size());
    for (const PlannedItem& item : items) {
      std::optional<std::string> parent;
      if (item.parent_rel) {
        if (auto it = id_of.find(*item.parent_rel); it != id_of.end()) parent = it->second;
      }
      const testing::FakeNode node = item.is_folder
                                         ? fake_->add_folder(parent, item.name)
                                         : fake_->add_file(parent, item.name, item.content);
      if (node.id.empty()) {
        std::fprintf(stderr, "set-up failed: the service refused %s\n", item.rel_path.c_str());
        std::abort();
      }
      id_of.emplace(item.rel_path, node.id);
      rows.push_back(synced_row(item, node.id, std::move(parent), node.etag, stat));
    }
    block_on_or_die(runtime_, engine_.store.upsert_nodes(std::move(rows)), "write the rows");
  }

  // The cursor at the service's newest change.
  void mark_changes_seen() {
    const std::string cursor = std::to_string(fake_->latest_cursor());
    block_on_or_die(runtime_, engine_.store.set_cursor(kWorkspaceId, std::string_view(cursor)),
                    "store the cursor");
  }

  rt::Runtime runtime_;
  testing::TempDir dir_;
  fs::path root_;
  fs::path store_path_;
  std::unique_ptr<testing::FakeDrive> fake_;
  SyncEngine engine_;
  ScanResult scan_;  // the last set-up scan, which the rows' sizes and times come from
  int stores_ = 0;
  std::size_t entries_ = 0;
};

// Small files (1 to 64 bytes), each with its own bytes.
inline std::string small_content(int n) {
  std::string text = "file " + std::to_string(n) + " ";
  text.resize(static_cast<std::size_t>(1 + n % 64), '.');
  return text;
}

// The tree of both no-change benchmarks: 100,000 small files in 1,000 folders, all synced, in the
// page cache as after any recent scan. Made on first use; the benchmark's main ends it
// (g_synced.reset()) before the statics it uses.
inline std::unique_ptr<BenchDrive> g_synced;

inline BenchDrive& synced_drive() {
  if (!g_synced) {
    g_synced = std::make_unique<BenchDrive>();
    g_synced->make_synced(plan_tree(TreeShape{}, small_content));
    (void)scan_tree(g_synced->root());
  }
  return *g_synced;
}

// scan_tree of the whole drive, timed, beside the step a no-change benchmark measures.
struct TimedScan {
  ScanResult result;
  double seconds = 0;
};

// None, with the benchmark skipped, when the scan did not list the whole tree. The caller keeps
// the result until its step has run, so that the step runs with the scan's memory still held.
inline std::optional<TimedScan> timed_full_scan(benchmark::State& state, const BenchDrive& drive) {
  const auto start = Clock::now();
  std::optional<TimedScan> scan(std::in_place, scan_tree(drive.root()));
  scan->seconds = seconds_since(start);
  if (scan->result.entries.size() != drive.entries() || !scan->result.unreadable.empty()) {
    state.SkipWithError("the scan did not list the whole tree");
    return std::nullopt;
  }
  benchmark::DoNotOptimize(scan->result);
  return scan;
}

// The counters of a no-change benchmark: the scan's and the step's mean times (the step's under
// `step_ms`), the step as a multiple of the scan, and the items of the tree per iteration.
inline void count_beside_scan(benchmark::State& state, const BenchDrive& drive, double scan_total,
                              const char* step_ms, double step_total) {
  const double n = static_cast<double>(state.iterations());
  state.counters["scan_ms"] = scan_total / n * 1e3;
  state.counters[step_ms] = step_total / n * 1e3;
  state.counters["of_scan"] = step_total / scan_total;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * drive.entries()));
}

// The main of a benchmark program whose drives live in statics: runs the benchmarks, then
// `end_drives`, so that the drives end before the statics they use.
template <class EndDrives>
int run_benchmarks(int argc, char** argv, EndDrives end_drives) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  end_drives();
  return 0;
}

}  // namespace darsk::sync::bench
