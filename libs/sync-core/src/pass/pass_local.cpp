// The local side of a pass: the scan, local identities by path (node rows, then provisional ids),
// content hashes (reused when size, time and change time match the row, else computed on the
// blocking pool in parallel), and the two diffs against the last synced state.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "apply/local_fs.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/rt/task_handle.hpp"
#include "darsk/rt/text.hpp"
#include "darsk/rt/uuid.hpp"
#include "darsk/sync/disk/content_hash.hpp"
#include "darsk/sync/model/nfc.hpp"
#include "pass/pass_internal.hpp"

namespace darsk::sync::detail {
namespace {

namespace fs = std::filesystem;

std::size_t depth_of(std::string_view path) {
  return path.empty() ? 0 : static_cast<std::size_t>(std::ranges::count(path, '/')) + 1;
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return c < 0x80; });
}

struct HashOutcome {
  std::optional<std::string> hash;
  std::string error;  // why the file could not be read, when hash is absent
};

HashOutcome hash_one(FileSystem& fsys, const fs::path& root, const std::string& rel) {
  // Read from the root's descriptor down, through the engine's FileSystem as every disk call: a
  // folder swapped for a link since the scan must not lead the read out of the root.
  auto hashed = hash_file(fsys, RootedPath{root, rel});
  if (!hashed && !is_ascii(rel)) {
    if (auto real = stored_rel_path(fsys, root, rel)) {
      hashed = hash_file(fsys, RootedPath{root, std::move(*real)});
    }
  }
  if (hashed) return {std::move(*hashed), {}};
  return {std::nullopt, hashed.error().message()};
}

struct HashWork {
  std::shared_ptr<FileSystem> fsys;
  fs::path root;
  std::vector<std::string> paths;
  std::vector<HashOutcome> outcomes;
  std::atomic<std::size_t> next{0};
  std::vector<std::string> join_errors;  // one slot per worker
};

// Up to kHashWorkers blocking jobs take the files one by one; results land in the files' own
// slots, so their order is the entries' order whatever finishes first.
constexpr std::size_t kHashWorkers = 4;

boost::asio::awaitable<void> hash_worker(rt::Runtime& runtime, std::shared_ptr<HashWork> work,
                                         std::size_t slot) {
  auto body = [work] {
    for (;;) {
      const std::size_t i = work->next.fetch_add(1);
      if (i >= work->paths.size()) return;
      work->outcomes[i] = hash_one(*work->fsys, work->root, work->paths[i]);
    }
  };
  auto joined = co_await rt::spawn_blocking(runtime, std::move(body));
  if (!joined) work->join_errors[slot] = std::move(joined.error().message);
}

boost::asio::awaitable<SyncResult<std::vector<HashOutcome>>> hash_files(
    rt::Runtime& runtime, std::shared_ptr<FileSystem> fsys, const fs::path& root,
    std::vector<std::string> paths) {
  if (paths.empty()) co_return std::vector<HashOutcome>{};
  auto work = std::make_shared<HashWork>();
  work->fsys = std::move(fsys);
  work->root = root;
  work->outcomes.resize(paths.size());
  work->paths = std::move(paths);
  const std::size_t workers = std::min(kHashWorkers, work->paths.size());
  work->join_errors.resize(workers);
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<rt::TaskHandle> handles;
  for (std::size_t slot = 0; slot < workers; ++slot) {
    handles.push_back(rt::spawn_task(executor, hash_worker(runtime, work, slot)));
  }
  for (const rt::TaskHandle& handle : handles) co_await handle.wait();
  for (std::string& error : work->join_errors) {
    if (!error.empty()) co_return std::unexpected(SyncError::join(std::move(error)));
  }
  co_return std::move(work->outcomes);
}

using StatsByPath = std::unordered_map<std::string, FileStatPair>;

// stats_by_path on the blocking pool.
boost::asio::awaitable<void> stats_into(rt::Runtime& runtime, const std::vector<ScanEntry>& entries,
                                        std::shared_ptr<std::optional<rt::JoinResult<StatsByPath>>> result) {
  auto body = [&entries] { return stats_by_path(entries); };
  *result = co_await rt::spawn_blocking(runtime, std::move(body));
}

boost::asio::awaitable<void> scan_into(
    rt::Runtime& runtime, fs::path root,
    std::shared_ptr<std::optional<rt::JoinResult<ScanResult>>> result) {
  auto body = [root = std::move(root)] { return scan_tree(root); };
  *result = co_await rt::spawn_blocking(runtime, std::move(body));
}

// A row stored while its file was saved during the upload has no size, which the baseline reads
// as 0: its content is known by the hash alone. The size goes with that hash on whichever side
// still has it, so that the side with the same content shows no change and a save made during
// the upload is an edit here only, not a conflict with the engine's own upload.
void take_sizes_by_hash(ItemTree& baseline, const std::vector<NodeRow>& rows,
                        const ItemTree& local, const ItemTree& remote) {
  for (const NodeRow& row : rows) {
    if (row.kind != NodeKind::file || row.local_size || !row.content_hash) continue;
    auto base = baseline.find(ItemId(row.remote_id));
    if (base == baseline.end() || !base->second.content) continue;
    for (const ItemTree* side : {&remote, &local}) {
      auto node = side->find(base->first);
      if (node == side->end() || !node->second.content ||
          node->second.content->content_hash != row.content_hash) {
        continue;
      }
      base->second.content->size = node->second.content->size;
      break;
    }
  }
}

}  // namespace

void pass_notice(std::string_view line) {
  std::string text = "darsk-sync-core: ";
  text += line;
  text += '\n';
  std::fputs(text.c_str(), stderr);
}

bool is_under(std::string_view path, std::string_view unreadable) {
  if (unreadable.empty()) return true;
  if (!path.starts_with(unreadable)) return false;
  return path.size() == unreadable.size() || path[unreadable.size()] == '/';
}

std::unordered_map<std::string, FileStatPair> stats_by_path(const std::vector<ScanEntry>& entries) {
  std::unordered_map<std::string, FileStatPair> stats;
  stats.reserve(entries.size());
  for (const ScanEntry& entry : entries) {
    if (entry.is_dir) continue;
    stats.insert_or_assign(entry.rel_path,
                           FileStatPair{entry.size, static_cast<__int128>(entry.mtime_ns),
                                        static_cast<__int128>(entry.ctime_ns)});
  }
  return stats;
}

ScanJob start_scan(rt::Runtime& runtime, const boost::asio::any_io_executor& executor,
                   const fs::path& sync_root) {
  ScanJob job;
  job.result = std::make_shared<std::optional<rt::JoinResult<ScanResult>>>();
  job.task = rt::spawn_task(executor, scan_into(runtime, sync_root, job.result));
  return job;
}

boost::asio::awaitable<SyncResult<ScanResult>> finish_scan(ScanJob job) {
  co_await job.task.wait();
  if (!*job.result) co_return std::unexpected(SyncError::join("the scan ended without a result"));
  auto& scanned = **job.result;
  if (!scanned) co_return std::unexpected(SyncError::join(std::move(scanned.error().message)));
  co_return std::move(*scanned);
}

boost::asio::awaitable<SyncResult<LocalSide>> read_local_side(SyncEngine& engine,
                                                              const fs::path& sync_root,
                                                              DirtySet::Taken dirty_marks,
                                                              const SyncedState& synced,
                                                              const ItemTree& remote,
                                                              ScanResult scan) {
  LocalSide local;
  local.scan = std::move(scan);
  // The dirty set only forces hashing. After a watcher overflow every file counts as dirty:
  // changes lost in it are found by hashing.
  const DirtySet::Paths dirty = std::move(dirty_marks.paths);
  const bool all_dirty = dirty_marks.all_dirty;
  if (!all_dirty && dirty.empty()) {
    if (auto as_rows = co_await local_side_as_rows(engine, synced, local.scan)) {
      co_return std::move(*as_rows);
    }
  }

  // An entry finds its row by path: the scan sees no identity, so a local rename or move reads
  // as a deletion and a creation, unless it is a folder's that its content gives away.
  std::unordered_map<std::string_view, const NodeRow*> row_by_path;
  row_by_path.reserve(synced.rows.size());
  for (const NodeRow& row : synced.rows) row_by_path.insert_or_assign(row.rel_path, &row);
  std::unordered_map<std::string_view, const NodeRow*> moved_rows;

  // Folders before their content, so that each entry finds its parent's id already made.
  // Bucketed by depth, which keeps the scan's order within one depth as a stable sort would,
  // with each path's depth counted once.
  std::vector<const ScanEntry*> ordered(local.scan.entries.size());
  {
    std::vector<std::size_t> depths;
    depths.reserve(local.scan.entries.size());
    std::vector<std::size_t> starts;
    for (const ScanEntry& entry : local.scan.entries) {
      const std::size_t depth = depth_of(entry.rel_path);
      if (depth + 2 > starts.size()) starts.resize(depth + 2, 0);
      ++starts[depth + 1];
      depths.push_back(depth);
    }
    for (std::size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
    for (std::size_t i = 0; i < depths.size(); ++i) {
      ordered[starts[depths[i]]++] = &local.scan.entries[i];
    }
  }

  // Service items new since the last sync, by path: a local item without a row at the same path
  // is the same item created on both sides (a first sync into a filled folder, an upload whose
  // answer was lost). It takes the service's id, so that the decisions see both creations of one
  // item instead of a download that would land on the local file.
  // A row is an entry's only while both are of one kind: a file where a folder was (or the other
  // way round) is a new item, and the old one is gone.
  auto row_of = [&](const ScanEntry& entry) -> const NodeRow* {
    auto found = row_by_path.find(entry.rel_path);
    if (found == row_by_path.end()) {
      if (auto moved = moved_rows.find(entry.rel_path); moved != moved_rows.end()) {
        return moved->second;
      }
      return nullptr;
    }
    return (found->second->kind == NodeKind::folder) == entry.is_dir ? found->second : nullptr;
  };
  const bool any_without_row =
      std::ranges::any_of(ordered, [&](const ScanEntry* e) { return row_of(*e) == nullptr; });
  // Moved files, kept apart: each is taken for moved only once its content is hashed.
  std::unordered_map<std::string_view, const NodeRow*> moved_files;
  if (any_without_row) {
    moved_rows = rows_of_moved_folders(synced.rows, row_by_path, local.scan, synced.tree, remote);
    moved_files = rows_of_moved_files(synced.rows, row_by_path, local.scan, synced.tree, remote,
                                      moved_rows);
    for (const auto& [path, row] : moved_files) moved_rows.emplace(path, row);
  }
  std::unordered_map<std::string, ItemId> remote_new_by_path;
  // Where the file system folds case, a folder "docs" here and the service's new "Docs" are one
  // place: its folders by the path in NFC with its letters folded.
  std::unordered_map<std::string, ItemId> remote_new_by_folded_path;
  std::unordered_map<std::string, std::string> pending;
  if (any_without_row) {
    for (const auto& [id, node] : remote) {
      if (synced.tree.contains(id)) continue;
      auto path = resolve_path(remote, id);
      if (!path) continue;
      if (engine.traits().folds_case && node.is_folder) {
        auto [it, inserted] =
            remote_new_by_folded_path.try_emplace(rt::ascii_lower(to_nfc(*path)), id);
        if (!inserted) it->second = ItemId();
      }
      auto [it, inserted] = remote_new_by_path.try_emplace(std::move(*path), id);
      if (!inserted) it->second = ItemId();  // two service items at one path: pair neither
    }
    auto stored = co_await engine.store.list_local_pending(kWorkspaceId);
    if (!stored) co_return std::unexpected(SyncError(std::move(stored.error())));
    for (auto& [path, id] : *stored) pending.insert_or_assign(std::move(path), std::move(id));
  }

  // Identities and nodes. Which files need hashing is decided here, and all of them are hashed
  // together below, so that the blocking pool reads several at once.
  std::vector<std::pair<std::string, std::string>> new_pending;
  std::vector<std::string> to_hash;
  std::vector<ItemId> to_hash_ids;
  local.id_by_local_path.reserve(ordered.size());
  local.tree.reserve(ordered.size());
  // The files' stats by path need nothing of the loop below and are built beside it: on a large
  // drive each of the two costs tens of milliseconds. The scan's entries stay as they are until
  // the job is waited for, which every way out of the loop does.
  auto stats_result = std::make_shared<std::optional<rt::JoinResult<StatsByPath>>>();
  rt::TaskHandle stats_task = rt::spawn_task(
      co_await boost::asio::this_coro::executor,
      stats_into(*engine.runtime, local.scan.entries, stats_result));
  std::optional<std::string> id_failure;
  // Siblings follow each other in `ordered`: the last parent's lookup serves them all.
  std::string_view last_parent_path;
  std::optional<ItemId> last_parent;
  bool have_last_parent = false;
  for (const ScanEntry* entry : ordered) {
    const std::string& path = entry->rel_path;
    const std::size_t slash = path.rfind('/');
    const std::string_view parent_path =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    if (!have_last_parent || parent_path != last_parent_path) {
      last_parent.reset();
      if (!parent_path.empty()) {
        if (auto p = local.id_by_local_path.find(std::string(parent_path));
            p != local.id_by_local_path.end()) {
          last_parent = p->second;
        }
      }
      last_parent_path = parent_path;
      have_last_parent = true;
    }
    std::optional<ItemId> parent = last_parent;
    std::string name(file_name_of(path));

    ItemId id;
    const NodeRow* row = row_of(*entry);
    if (row != nullptr) {
      id = ItemId(row->remote_id);
    } else if (auto paired = remote_new_by_path.find(path);
               paired != remote_new_by_path.end() && !paired->second.str().empty() &&
               remote.at(paired->second).is_folder == entry->is_dir &&
               remote.at(paired->second).parent == parent &&
               remote.at(paired->second).name == name) {
      id = paired->second;
    } else if (auto folded = remote_new_by_folded_path.find(rt::ascii_lower(path));
               entry->is_dir && folded != remote_new_by_folded_path.end() &&
               !folded->second.str().empty() && remote.at(folded->second).is_folder &&
               remote.at(folded->second).parent == parent) {
      // One folder made on both sides: the service's name wins, and the local folder is renamed
      // to it. Files keep to their own names; a twin of one is held back by its name.
      id = folded->second;
    } else if (auto stored = pending.find(path); stored != pending.end()) {
      id = ItemId(stored->second);
      local.provisional_ids.insert(id);
    } else {
      auto fresh = rt::new_uuid_v4();
      if (!fresh) {
        id_failure = std::move(fresh.error());
        break;
      }
      id = ItemId(std::move(*fresh));
      new_pending.emplace_back(path, id.str());
      local.provisional_ids.insert(id);
    }

    TreeNode node;
    node.id = id;
    node.name = std::move(name);
    node.parent = std::move(parent);
    node.is_folder = entry->is_dir;
    if (!entry->is_dir) {
      node.content = FileContent{std::nullopt, entry->size};
      const bool is_dirty = all_dirty || (!dirty.empty() && dirty.contains(path));
      const bool row_matches = row != nullptr && row->content_hash && row->local_size &&
                               row->local_mtime_ns &&
                               *row->local_size == static_cast<std::int64_t>(entry->size) &&
                               *row->local_mtime_ns == static_cast<__int128>(entry->mtime_ns);
      // A save can keep size and time (a copy or an unpacked archive that keeps times, a time
      // set back, a coarse clock), never the change time: a file whose change time moved is
      // hashed again. Equal content then only refreshes the row (a change of mode, a new link);
      // a row stored without one is judged as before until it is written again.
      const bool status_unchanged =
          !row_matches || !row->local_ctime_ns ||
          *row->local_ctime_ns == static_cast<__int128>(entry->ctime_ns);
      if (!is_dirty && row_matches && status_unchanged && !moved_files.contains(path)) {
        node.content->content_hash = row->content_hash;
      } else {
        to_hash.push_back(path);
        to_hash_ids.push_back(id);
      }
    }
    insert_tree_node(local.tree, std::move(node));
    local.id_by_local_path.insert_or_assign(path, std::move(id));
  }
  co_await stats_task.wait();
  if (id_failure) co_return std::unexpected(SyncError(IoError::other(std::move(*id_failure))));
  if (!*stats_result) co_return std::unexpected(SyncError::join("the stats job ended without a result"));
  if (!**stats_result) {
    co_return std::unexpected(SyncError::join(std::move((**stats_result).error().message)));
  }
  local.scanned_stats = std::move(***stats_result);
  if (auto stored = co_await engine.store.upsert_local_pending_many(kWorkspaceId,
                                                                    std::move(new_pending));
      !stored) {
    co_return std::unexpected(SyncError(std::move(stored.error())));
  }

  auto hashes = co_await hash_files(*engine.runtime, engine.fs, sync_root, to_hash);
  if (!hashes) co_return std::unexpected(std::move(hashes.error()));
  // A file that cannot be read this pass (no access, gone since the scan) is treated like a place
  // the scan could not read: left out of the local tree, its deletion held back. One such file
  // must not stop the sync of all the others.
  // Places the scan could not read, and names it had to pass over, are named to the user.
  const std::size_t skipped_before = local.skipped_items.size();
  for (const std::string& path : local.scan.unreadable) {
    if (path.empty()) continue;  // the root: the pass reports it as a whole
    local.skipped_items.push_back({path, "could not be read this pass"});
  }
  for (const std::string& path : local.scan.clashing) {
    local.skipped_items.push_back(
        {path, "another local item has the same name, written in another Unicode form"});
  }
  // Left out of the scan for its name: like a place it could not read, nothing of it is taken
  // for deleted (an earlier version may have synced a name with a backslash).
  for (const std::string& path : local.scan.misnamed) {
    local.skipped_items.push_back(
        {path, file_name_of(path).contains('\\')
                   ? "the name holds a backslash, which the service takes for a separator"
                   : "the name is not valid UTF-8, as the service's names must be"});
    local.scan.unreadable.push_back(path);
  }
  std::unordered_set<std::string> unreadable_files;
  for (std::size_t i = 0; i < to_hash.size(); ++i) {
    HashOutcome& outcome = (*hashes)[i];
    if (outcome.hash) {
      local.tree.at(to_hash_ids[i]).content->content_hash = std::move(outcome.hash);
      continue;
    }
    if (unreadable_files.empty()) {
      pass_notice("could not read " + to_hash[i] + " this pass: " + outcome.error);
    }
    local.skipped_items.push_back({to_hash[i], "could not be read this pass: " + outcome.error});
    local.tree.erase(to_hash_ids[i]);
    local.id_by_local_path.erase(to_hash[i]);
    local.scanned_stats.erase(to_hash[i]);
    local.scan.unreadable.push_back(to_hash[i]);
    unreadable_files.insert(to_hash[i]);
  }
  // A moved file whose content is not its row's is a new file after all (a copy that kept
  // another's time), and the row's file is gone.
  for (const auto& [path, row] : moved_files) {
    auto at = local.id_by_local_path.find(std::string(path));
    if (at == local.id_by_local_path.end()) continue;  // unreadable, left out above
    auto node = local.tree.find(at->second);
    if (node == local.tree.end() || node->second.content->content_hash == row->content_hash) {
      continue;
    }
    auto fresh = rt::new_uuid_v4();
    if (!fresh) co_return std::unexpected(SyncError(IoError::other(std::move(fresh.error()))));
    TreeNode renamed = std::move(node->second);
    local.tree.erase(node);
    renamed.id = ItemId(std::move(*fresh));
    if (auto stored = co_await engine.store.upsert_local_pending(kWorkspaceId, at->first,
                                                                 renamed.id.str());
        !stored) {
      co_return std::unexpected(SyncError(std::move(stored.error())));
    }
    at->second = renamed.id;
    local.provisional_ids.insert(renamed.id);
    insert_tree_node(local.tree, std::move(renamed));
  }
  local.held_back += local.skipped_items.size() - skipped_before;
  if (unreadable_files.size() > 1) {
    pass_notice(fmt::format("{} more files could not be read this pass", unreadable_files.size() - 1));
  }
  if (!unreadable_files.empty()) {
    std::erase_if(local.scan.entries,
                  [&](const ScanEntry& e) { return unreadable_files.contains(e.rel_path); });
  }

  // A link or another mount inside the root is no place of the sync's: what the service has
  // there is held back like what lies below a place the scan could not read, and nothing the
  // last sync had there is deleted for being absent.
  local.scan.unreadable.insert(local.scan.unreadable.end(), local.scan.foreign.begin(),
                             local.scan.foreign.end());

  co_return local;
}

PassChanges diff_sides(ItemTree baseline, const std::vector<NodeRow>& rows, const LocalSide& local,
                       const ItemTree& remote, const std::vector<ItemId>* remote_touched) {
  PassChanges changes;
  take_sizes_by_hash(baseline, rows, local.tree, remote);
  // A local side made from the rows is the baseline less the rows not found.
  if (local.as_rows) {
    TreeChange gone;
    gone.existed = gone.removed = true;
    for (const ItemId& id : local.rows_not_found) changes.local.insert_or_assign(id, gone);
  } else {
    changes.local = diff_trees(baseline, local.tree);
  }
  // An item the scan could not see below a place it could not read is not known to be gone.
  if (!local.scan.unreadable.empty()) {
    std::unordered_map<ItemId, const std::string*> stored_path;
    stored_path.reserve(rows.size());
    for (const NodeRow& row : rows) stored_path.insert_or_assign(ItemId(row.remote_id), &row.rel_path);
    std::vector<std::pair<std::string, ItemId>> held;
    for (const auto& [id, change] : changes.local) {
      if (!change.removed) continue;
      auto path = stored_path.find(id);
      if (path == stored_path.end()) continue;
      for (const std::string& u : local.scan.unreadable) {
        if (is_under(*path->second, u)) {
          held.emplace_back(*path->second, id);
          break;
        }
      }
    }
    // One line for them all: a folder not read may hold thousands.
    if (!held.empty()) {
      std::ranges::sort(held);
      pass_notice(fmt::format("suppressing {} local deletions, {} first: not fully scanned "
                              "this pass", held.size(), held.front().first));
    }
    for (const auto& [path, id] : held) {
      changes.local.erase(id);
      ++changes.suppressed_deletions;
    }
  }

  if (remote_touched != nullptr) {
    // Elsewhere the service's tree is the baseline itself (the sizes taken above change no node
    // that both trees share unchanged), and diffing the two trees in full cost a lookup per
    // item: the touched ids alone are compared.
    ItemTree older;
    ItemTree newer;
    for (const ItemId& id : *remote_touched) {
      if (auto node = baseline.find(id); node != baseline.end()) older.insert_or_assign(id, node->second);
      if (auto node = remote.find(id); node != remote.end()) newer.insert_or_assign(id, node->second);
    }
    changes.remote = diff_trees(older, newer);
  } else {
    changes.remote = diff_trees(baseline, remote);
  }
  changes.baseline = std::move(baseline);
  return changes;
}

}  // namespace darsk::sync::detail
