// The local handlers of the apply step: folder creation, download, move, deletion and conflict
// copy on the disk under the sync root, each followed by its node row and map entries.
//
// A user's item is never replaced or removed unless it is verifiably the one the plan means:
// renames refuse an occupied destination, a download replaces only the unchanged file it
// updates, and a deletion trashes only what the scan saw there.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "apply/apply_handlers.hpp"
#include "apply/local_fs.hpp"
#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/rt/uuid.hpp"
#include "darsk/sync/disk/content_hash.hpp"
#include "darsk/sync/disk/exclusion.hpp"
#include "darsk/sync/model/nfc.hpp"
#include "darsk/sync/watch/echo.hpp"
#include "disk/folder_traits.hpp"
#include "pass/local_stat.hpp"
#include "pass/pass_steps.hpp"

namespace darsk::sync {
namespace detail {
namespace {

namespace fs = std::filesystem;

// SHA-256 of no bytes.
constexpr std::string_view kEmptyContentHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Placing a download re-checks its target when another item slipped in; this bounds the loop.
constexpr int kMaxPlaceAttempts = 3;

// A FileSystem call that returns only an error code, on the blocking pool.
template <class Body>
ApplyTask<> disk(SyncEngine& engine, Body body) {
  auto ec = co_await blocking(engine, std::move(body));
  if (!ec) co_return std::unexpected(std::move(ec.error()));
  if (*ec) co_return std::unexpected(IoError::from(*ec));
  co_return MirrorResult<void>{};
}

ApplyTask<> create_folders(SyncEngine& engine, RootedPath path) {
  auto body = [fsys = engine.fs, path = std::move(path)] { return fsys->create_folders(path); };
  co_return co_await disk(engine, std::move(body));
}

void record(ApplyContext& cx, std::string_view rel_path, ExpectedLocalState state) {
  if (cx.watch_state.echo) record_expected_state(*cx.watch_state.echo, rel_path, state);
}

// The disk may refuse to make or move an item at its place: a name it cannot hold (characters
// or a length; some FUSE file systems answer "no such file" for it), or a folder the user may not
// write to (read-only, another user's, a read-only file system). The item waits and is named, and
// the rest of the pass goes on; the cursor stays, so the change is read again.
bool denied(int os_code) { return os_code == EACCES || os_code == EPERM || os_code == EROFS; }

// A name's characters or length; "no such file" may be that too, or a folder gone meanwhile.
bool name_refused(int os_code) {
  return os_code == EINVAL || os_code == ENAMETOOLONG || os_code == EILSEQ;
}

bool refused_here(const MirrorError& error, bool names_too = true) {
  const auto* io = std::get_if<IoError>(&error.value);
  if (io == nullptr) return false;
  if (denied(io->os_code)) return true;
  return names_too && (name_refused(io->os_code) || io->os_code == ENOENT);
}

template <class T>
bool refused_here(const MirrorResult<T>& made, bool names_too = true) {
  return !made && refused_here(made.error(), names_too);
}

OpOutcome skip_refused(const std::string& rel_path, const MirrorError& error) {
  const auto& io = std::get<IoError>(error.value);
  return skipped(rel_path,
                 denied(io.os_code) ? SkipReason::FolderNotWritable : SkipReason::NameRefused,
                 io.text());
}

template <class T>
OpOutcome skip_refused(const std::string& rel_path, const MirrorResult<T>& made) {
  return skip_refused(rel_path, made.error());
}

// A name the file system cannot hold stays refused as long as the name and the file system do,
// so that version is remembered and not fetched again. A write right can be mended at any time:
// tried again. "No such file" (how some FUSE file systems refuse a name) counts as the name's
// only while the folder it was to go in is still there.
OpTask skip_refused_download(ApplyContext& cx, const PlanOp::DownloadFile& op,
                             const RootedPath& folder, const MirrorResult<void>& placed) {
  OpOutcome skip = skip_refused(op.rel_path, placed);
  const int code = std::get<IoError>(placed.error().value).os_code;
  bool by_name = name_refused(code);
  if (code == ENOENT) {
    auto body = [fsys = cx.sync_engine.fs, folder] { return fsys->lstat(folder); };
    auto there = co_await blocking(cx.sync_engine, std::move(body));
    by_name = there && *there && (*there)->type == FileStat::Type::Folder;
  }
  if (by_name) {
    cx.sync_engine.refused_downloads.insert_or_assign(
        op.id, RefusedDownload{cx.sync_root / op.rel_path, op.content_hash,
                               std::get<ItemSkip>(skip).detail});
  }
  co_return skip;
}

// The earlier skip when the same version was refused at the same place before: skipped again,
// unfetched.
std::optional<ItemSkip> refused_before(ApplyContext& cx, const PlanOp::DownloadFile& op) {
  auto& earlier = cx.sync_engine.refused_downloads;
  const auto it = earlier.find(op.id);
  if (it == earlier.end()) return std::nullopt;
  if (it->second.target != cx.sync_root / op.rel_path ||
      it->second.content_hash != op.content_hash || !op.content_hash) {
    earlier.erase(it);
    return std::nullopt;
  }
  return ItemSkip{op.rel_path, SkipReason::NameRefused, it->second.reason};
}

// Whether the disk's state of a file is the one the scan saw.
bool as_scanned(const FileStatPair& scanned, const FileStat& now) {
  return scanned.size == now.size && static_cast<FileTimeNs>(scanned.mtime_ns) == now.mtime_ns &&
         static_cast<FileTimeNs>(scanned.ctime_ns) == now.ctime_ns;
}

ExpectedLocalState expected_of(const std::optional<FileStatPair>& stat) {
  if (!stat) return ExpectedLocalState::absent();
  return ExpectedLocalState::present(stat->size, static_cast<FileTimeNs>(stat->mtime_ns));
}

NodeRow node_row(std::string remote_id, NodeKind kind) {
  NodeRow row;
  row.workspace_id = std::string(kWorkspaceId);
  row.remote_id = std::move(remote_id);
  row.kind = kind;
  return row;
}

// Whether `rel_path` still holds what this pass's scan saw as item `id`. The item is judged
// where this pass's moves have put it: `rel_path` must be the path the moves applied so far left
// it at (the scan's path when none moved it), the scan's stats are those of its scan-time path,
// and the disk is looked at where it is now. The disk must have a folder for a folder, or a
// regular file of the scanned size, time and change time for a file (a save may keep the first
// two). A changed, replaced or unscanned item does not.
ApplyTask<bool> still_as_scanned(ApplyContext& cx, const ItemId& id, const std::string& rel_path) {
  auto node = cx.local_tree.find(id);
  if (node == cx.local_tree.end()) co_return false;
  auto scanned_at = resolve_path(cx.local_tree, id);
  if (!scanned_at) co_return false;
  auto moved_to = cx.path_by_id.find(id);
  const std::string& expected = moved_to != cx.path_by_id.end() ? moved_to->second : *scanned_at;
  if (expected != rel_path) co_return false;
  auto body = [fsys = cx.sync_engine.fs, item = RootedPath{cx.sync_root, rel_path}] {
    return fsys->lstat(item);
  };
  auto stat = co_await blocking(cx.sync_engine, std::move(body));
  if (!stat) co_return std::unexpected(std::move(stat.error()));
  if (!*stat) {
    const std::error_code ec = stat->error();
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      co_return false;
    }
    co_return std::unexpected(IoError::from(ec));
  }
  if (node->second.is_folder) co_return (*stat)->type == FileStat::Type::Folder;
  if ((*stat)->type != FileStat::Type::Regular) co_return false;
  auto scanned = cx.scanned_stats.find(*scanned_at);
  co_return scanned != cx.scanned_stats.end() && as_scanned(scanned->second, **stat);
}

// After the engine renamed the file `id`, found as the scan saw it just before (`before`), the
// scan's entry takes the change time the rename gave it, unless the file changed otherwise.
boost::asio::awaitable<void> note_own_rename(ApplyContext& cx, const ItemId& id,
                                             const std::optional<FileStatPair>& before,
                                             RootedPath now_at) {
  if (!before) co_return;
  auto scanned_at = resolve_path(cx.local_tree, id);
  if (!scanned_at) co_return;
  auto scanned = cx.scanned_stats.find(*scanned_at);
  if (scanned == cx.scanned_stats.end() || scanned->second != *before) co_return;
  const std::optional<FileStatPair> after =
      co_await stat_local_file(*cx.sync_engine.runtime, cx.sync_engine.fs, std::move(now_at));
  if (after && after->size == before->size && after->mtime_ns == before->mtime_ns) {
    scanned->second.ctime_ns = after->ctime_ns;
  }
  co_return;
}

// Whether the file's size and times can tell a save from the synced version: not where the file
// system keeps no change time of its own (exFAT gives the last-write time), nor where the change
// time lies before the last-write time (a clock set back since, or a time set ahead), so that a
// save keeping both can go unseen.
bool times_tell(const ApplyContext& cx, const FileStatPair& scanned) {
  return cx.sync_engine.traits().own_change_time && scanned.ctime_ns >= scanned.mtime_ns;
}

// The file at `rel_path` as a download of `id` may replace it: the state checked there, and where
// its size and times cannot tell a save from the synced version, the synced content it must
// still have. The file that comes out of its place is judged by these (keep_came_out).
struct Replaceable {
  FileStat stat;
  std::optional<std::string> content_hash;
};

// The file at `rel_path` when a download of `id` may replace it: it is that synced file,
// unedited since the last sync (the scan's hash is the baseline's) and unchanged since the scan.
// None otherwise.
ApplyTask<std::optional<Replaceable>> replaceable(ApplyContext& cx, const ItemId& id,
                                                  const std::string& rel_path) {
  auto local = cx.local_tree.find(id);
  auto base = cx.baseline_tree.find(id);
  if (local == cx.local_tree.end() || base == cx.baseline_tree.end()) co_return std::nullopt;
  const auto& local_content = local->second.content;
  const auto& base_content = base->second.content;
  if (!local_content || !base_content || !local_content->content_hash ||
      local_content->content_hash != base_content->content_hash) {
    co_return std::nullopt;
  }
  auto same = co_await still_as_scanned(cx, id, rel_path);
  if (!same) co_return std::unexpected(std::move(same.error()));
  if (!*same) co_return std::nullopt;
  auto body = [fsys = cx.sync_engine.fs, item = RootedPath{cx.sync_root, rel_path}] {
    return fsys->lstat(item);
  };
  auto stat = co_await blocking(cx.sync_engine, std::move(body));
  if (!stat) co_return std::unexpected(std::move(stat.error()));
  if (!*stat) {
    if (stat->error() == std::errc::no_such_file_or_directory) co_return std::nullopt;
    co_return std::unexpected(IoError::from(stat->error()));
  }
  // The state kept for the check after the exchange must itself be the scan's: a save between
  // the two looks would otherwise pass for the synced file. The scan saw the file at its
  // scan-time path, which a move earlier in this pass may have changed.
  auto scanned_at = resolve_path(cx.local_tree, id);
  if (!scanned_at) co_return std::nullopt;
  auto scanned_entry = cx.scanned_stats.find(*scanned_at);
  if (scanned_entry == cx.scanned_stats.end()) co_return std::nullopt;
  const FileStatPair& scanned = scanned_entry->second;
  if ((*stat)->type != FileStat::Type::Regular || !as_scanned(scanned, **stat)) {
    co_return std::nullopt;
  }
  Replaceable out{**stat, std::nullopt};
  if (!times_tell(cx, scanned)) out.content_hash = base_content->content_hash;
  co_return out;
}

// "{stem} (copie en conflit {date}).{ext}" for a local file moved aside by a download; the
// rename then picks a free variant of it.
std::string aside_name(std::string_view name) {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{today};
  const std::string date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                                       static_cast<unsigned>(ymd.month()),
                                       static_cast<unsigned>(ymd.day()));
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return fit_name(name, fmt::format(" (copie en conflit {})", date));
  }
  return fit_name(name.substr(0, dot),
                  fmt::format(" (copie en conflit {}).{}", date, name.substr(dot + 1)));
}

// An id for a local item the engine makes: made before the item is moved, as without one the
// file is better left where it is.
MirrorResult<ItemId> new_copy_id() {
  auto fresh = rt::new_uuid_v4();
  if (!fresh) return std::unexpected(IoError::other(std::move(fresh.error())));
  return ItemId(std::move(*fresh));
}

// Registers a file the engine moved to `copy_path` as a new local item, for upload.
ApplyTask<> register_copy(ApplyContext& cx, const std::string& copy_path, const ItemId& copy_id) {
  auto pending =
      co_await cx.sync_engine.store.upsert_local_pending(kWorkspaceId, copy_path, copy_id.str());
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  cx.path_by_id.insert_or_assign(copy_id, copy_path);
  cx.summary.conflicts += 1;
  cx.another_pass = true;
  co_return MirrorResult<void>{};
}

// Whether the item found at `rel_path` is stored under another name that only a file system
// folding letter case takes for this one ("Readme.txt" found for "README.txt"): it is another
// item then, the user's or a synced one, and no conflict copy of the download's.
ApplyTask<bool> found_by_folded_name(ApplyContext& cx, const std::string& rel_path) {
  if (!cx.sync_engine.traits().folds_case) co_return false;
  auto body = [fsys = cx.sync_engine.fs, folder = RootedPath{cx.sync_root, parent_rel(rel_path)}] {
    return fsys->list_folder(folder);
  };
  auto names = co_await blocking(cx.sync_engine, std::move(body));
  if (!names) co_return std::unexpected(std::move(names.error()));
  if (!*names) co_return std::unexpected(IoError::from(names->error()));
  const std::string wanted = to_nfc(file_name_of(rel_path));
  co_return std::ranges::none_of(**names,
                                 [&](const std::string& name) { return to_nfc(name) == wanted; });
}

// Moves the item at `rel_path` aside under a free conflict-copy name and registers it as a new
// local item, so that nothing of the user's is lost when the download takes its place. False,
// and nothing moved, when the item there is another one found by its folded name.
ApplyTask<bool> move_aside(ApplyContext& cx, const std::string& rel_path) {
  auto folded = co_await found_by_folded_name(cx, rel_path);
  if (!folded) co_return std::unexpected(std::move(folded.error()));
  if (*folded) co_return false;
  const RootedPath source{cx.sync_root, rel_path};
  const auto state =
      expected_of(co_await stat_local_file(*cx.sync_engine.runtime, cx.sync_engine.fs, source));
  const std::function<void(const std::string&)> note = [&](const std::string& candidate) {
    record(cx, candidate, state);
  };
  auto copy_id = new_copy_id();
  if (!copy_id) co_return std::unexpected(std::move(copy_id.error()));
  const std::string folder = parent_rel(rel_path);
  const std::string name = aside_name(file_name_of(rel_path));
  auto chosen = co_await rename_to_free_name(cx, rel_path, folder, name, note);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  auto registered = co_await register_copy(cx, *chosen, *copy_id);
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  co_return true;
}

// Whether the file that came out of its place is still the one checked there: one file (its
// inode), of the size and last-write time checked. A save that landed in between is another file
// or another size or time; the rename of the exchange itself moves the change time on.
bool same_file(const FileStat& checked, const FileStat& now) {
  return now.type == FileStat::Type::Regular && now.inode == checked.inode &&
         now.size == checked.size && now.mtime_ns == checked.mtime_ns;
}

// The file that came out of `rel_path` when a download took its place, now at `came_out`: removed
// when it is the synced version checked there (the service and the row hold it), else moved
// aside beside the download as a conflict copy and registered for upload. Where times cannot
// tell, its content decides: the one read of it this takes.
ApplyTask<> keep_came_out(ApplyContext& cx, const std::string& rel_path, const RootedPath& came_out,
                          const Replaceable& checked) {
  auto body = [fsys = cx.sync_engine.fs, came_out, checked]()
      -> std::expected<std::pair<FileStat, bool>, std::error_code> {
    auto now = fsys->lstat(came_out);
    if (!now) return std::unexpected(now.error());
    if (!checked.content_hash) return std::pair(*now, same_file(checked.stat, *now));
    auto hashed = hash_file(*fsys, came_out);
    return std::pair(*now, now->type == FileStat::Type::Regular && hashed &&
                               *hashed == *checked.content_hash);
  };
  auto judged = co_await blocking(cx.sync_engine, std::move(body));
  if (!judged) co_return std::unexpected(std::move(judged.error()));
  if (!*judged) co_return std::unexpected(IoError::from(judged->error()));
  const auto& [now, synced] = **judged;
  if (synced) {
    co_await drop_temp(cx.sync_engine, came_out);
    co_return MirrorResult<void>{};
  }
  const ExpectedLocalState state = ExpectedLocalState::present(now.size, now.mtime_ns);
  const std::function<void(const std::string&)> note = [&](const std::string& candidate) {
    record(cx, candidate, state);
  };
  auto copy_id = new_copy_id();
  if (!copy_id) co_return std::unexpected(std::move(copy_id.error()));
  auto chosen = co_await rename_to_free_name(cx, came_out.rel, parent_rel(rel_path),
                                             aside_name(file_name_of(rel_path)), note);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  co_return co_await register_copy(cx, *chosen, *copy_id);
}

// A name in the engine's folder for a file that came out of its place: never one the start-up
// sweep of stale downloads takes, as after a crash it may be the user's.
std::string hidden_name() {
  return fmt::format("{}/{}-{}.replaced", kTempFolderName, static_cast<std::uint32_t>(::getpid()),
                     next_temp_number());
}

enum class Placing {
  Placed,
  Gone,   // the file checked there went away meanwhile: placed as a new file instead
  Taken,  // a file took the emptied place before the download: the download waits
};

// Puts the verified download `temp` at `rel_path` over the synced file checked there, in one
// step that keeps whatever file it displaces: the two are exchanged, or, where the file system
// has no exchange, the file there is first renamed to a hidden name in the engine's folder and
// the download renamed into the emptied place without replacing anything. What came out is
// dropped when it is the file checked (the synced version), else it is a save that landed after
// the check and is moved aside as a conflict copy. The download takes the replaced file's mode.
ApplyTask<Placing> exchange_and_check(ApplyContext& cx, const std::string& rel_path,
                                      const RootedPath& temp, const Replaceable& checked) {
  SyncEngine& engine = cx.sync_engine;
  const RootedPath target{cx.sync_root, rel_path};
  const std::uint32_t mode = checked.stat.mode & 0777u;
  auto moded = co_await blocking(engine, [fsys = engine.fs, temp, mode] {
    return fsys->set_mode(temp, mode);
  });
  if (!moded) co_return std::unexpected(std::move(moded.error()));
  if (*moded && !modes_unsupported(*moded)) co_return std::unexpected(IoError::from(*moded));

  RootedPath came_out = temp;
  auto exchanged = co_await blocking(engine, [fsys = engine.fs, temp, target] {
    return fsys->rename_exchange(temp, target);
  });
  if (!exchanged) co_return std::unexpected(std::move(exchanged.error()));
  if (*exchanged == std::errc::no_such_file_or_directory) co_return Placing::Gone;
  if (*exchanged == std::errc::invalid_argument || *exchanged == std::errc::not_supported ||
      *exchanged == std::errc::function_not_supported) {
    came_out = RootedPath{cx.sync_root, hidden_name()};
    auto hidden = co_await blocking(engine, [fsys = engine.fs, target, came_out] {
      return fsys->rename_no_replace(target, came_out);
    });
    if (!hidden) co_return std::unexpected(std::move(hidden.error()));
    if (*hidden == std::errc::no_such_file_or_directory) co_return Placing::Gone;
    if (*hidden) co_return std::unexpected(IoError::from(*hidden));
    auto placed = co_await blocking(engine, [fsys = engine.fs, temp, target] {
      return fsys->rename_no_replace(temp, target);
    });
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    if (*placed && *placed != std::errc::file_exists) {
      // Put back what was there, so that the user's file is where it was.
      co_await blocking(engine, [fsys = engine.fs, target, came_out] {
        return fsys->rename_no_replace(came_out, target);
      });
      co_return std::unexpected(IoError::from(*placed));
    }
    if (*placed) {
      // A save took the emptied place: it stays, and the file that came out is judged below.
      auto kept = co_await keep_came_out(cx, rel_path, came_out, checked);
      if (!kept) co_return std::unexpected(std::move(kept.error()));
      co_return Placing::Taken;
    }
  } else if (*exchanged) {
    co_return std::unexpected(IoError::from(*exchanged));
  }
  auto kept = co_await keep_came_out(cx, rel_path, came_out, checked);
  if (!kept && came_out.rel == temp.rel) {
    // What came out holds the temporary name, which the caller and the start-up sweep remove,
    // and may be the user's: it goes back to its place, or else takes a name neither touches.
    const RootedPath spared{cx.sync_root, hidden_name()};
    co_await blocking(engine, [fsys = engine.fs, temp, target, spared] {
      if (!fsys->rename_exchange(temp, target)) return std::error_code();
      return fsys->rename_no_replace(temp, spared);
    });
  }
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  co_return Placing::Placed;
}

// Whether the disk's answer to making a folder says another item is in the way.
bool way_blocked(const MirrorResult<void>& made) {
  if (made) return false;
  const auto* io = std::get_if<IoError>(&made.error().value);
  return io != nullptr && (io->os_code == ENOTDIR || io->os_code == EEXIST);
}

// A regular file where the folder at `folder_rel`, or one above it, must be (a new file here, a
// new folder of that name there): it is moved aside as a conflict copy, which the next pass
// uploads, as a download moves aside what it would replace. True when one was moved; a link or
// anything else in the way stays, and the folder waits.
ApplyTask<bool> clear_way(ApplyContext& cx, const std::string& folder_rel) {
  std::string prefix;
  for (std::string_view rest = folder_rel; !rest.empty();) {
    const auto slash = rest.find('/');
    // The names as the path holds them: join_rel would compose them.
    const std::string_view name = rest.substr(0, slash);
    prefix = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    auto body = [fsys = cx.sync_engine.fs, item = RootedPath{cx.sync_root, prefix}] {
      return fsys->lstat(item);
    };
    auto stat = co_await blocking(cx.sync_engine, std::move(body));
    if (!stat) co_return std::unexpected(std::move(stat.error()));
    if (!*stat) co_return false;
    if ((*stat)->type == FileStat::Type::Folder) continue;
    if ((*stat)->type != FileStat::Type::Regular) co_return false;
    auto aside = co_await move_aside(cx, prefix);
    if (!aside) co_return std::unexpected(std::move(aside.error()));
    co_return true;
  }
  co_return false;
}

// Makes the folder at `folder_rel` with its ancestors; a file in the way goes aside first.
ApplyTask<> make_folder_way(ApplyContext& cx, const std::string& folder_rel) {
  auto made = co_await create_folders(cx.sync_engine, RootedPath{cx.sync_root, folder_rel});
  if (!way_blocked(made)) co_return made;
  auto cleared = co_await clear_way(cx, folder_rel);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  if (!*cleared) co_return made;
  co_return co_await create_folders(cx.sync_engine, RootedPath{cx.sync_root, folder_rel});
}

// Puts the verified temporary file at `rel_path`. Only the unchanged file the download updates
// is replaced, and only through exchange_and_check; any other item there is moved aside first.
// The skip when the download cannot take the place this pass (a save took it meanwhile, or the
// name is another item's but for letter case); none once placed.
ApplyTask<std::optional<ItemSkip>> place_download(ApplyContext& cx, const ItemId& id, const std::string& rel_path,
                               const RootedPath& temp) {
  const RootedPath target{cx.sync_root, rel_path};
  for (int attempt = 0; attempt < kMaxPlaceAttempts; ++attempt) {
    auto exists = co_await path_exists(cx.sync_engine, target);
    if (!exists) co_return std::unexpected(std::move(exists.error()));
    if (*exists) {
      auto checked = co_await replaceable(cx, id, rel_path);
      if (!checked) co_return std::unexpected(std::move(checked.error()));
      if (*checked) {
        auto placed = co_await exchange_and_check(cx, rel_path, temp, **checked);
        if (!placed) co_return std::unexpected(std::move(placed.error()));
        if (*placed == Placing::Gone) continue;
        if (*placed == Placing::Taken) {
          cx.another_pass = true;
          co_return ItemSkip{rel_path, SkipReason::NameTaken,
                             "saved here while the download was placed"};
        }
        co_return std::nullopt;
      }
      auto aside = co_await move_aside(cx, rel_path);
      if (!aside) co_return std::unexpected(std::move(aside.error()));
      if (!*aside) {
        co_return ItemSkip{rel_path, SkipReason::NameTaken,
                           "another local item has this name but for letter case, which this "
                           "folder's file system does not tell apart"};
      }
    }
    auto body = [fsys = cx.sync_engine.fs, temp, target] {
      return fsys->rename_no_replace(temp, target);
    };
    auto placed = co_await blocking(cx.sync_engine, std::move(body));
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    if (!*placed) co_return std::nullopt;
    if (*placed != std::errc::file_exists) co_return std::unexpected(IoError::from(*placed));
    // Something appeared at the target since the test: look at it again.
  }
  co_return std::unexpected(IoError::from_os(EEXIST));
}

// The item's folder flag as this pass knows it, trees in order of trust; unknown counts as a file.
bool is_folder_in_trees(const ApplyContext& cx, const ItemId& id) {
  for (const ItemTree* tree : {&cx.local_tree, &cx.remote_tree, &cx.baseline_tree}) {
    if (auto it = tree->find(id); it != tree->end()) return it->second.is_folder;
  }
  return false;
}

// Whether every file below the folder at `rel_path` is one this pass's scan saw there, of the
// size, time and change time it saw: the trash takes a folder whole, and must not take along a file saved or
// made since the scan. What the scan passes over by name (litter, temporary files, the engine's
// own folders) and what is neither file nor folder go with the folder, as they always did. An
// entry that cannot be read cannot be vouched for.
// The files below the folder now at `rel_path`, which the scan saw at `scanned_at`, are each as
// the scan saw them.
ApplyTask<bool> files_below_as_scanned(ApplyContext& cx, const std::string& rel_path,
                                       const std::string& scanned_at) {
  auto body = [fsys = cx.sync_engine.fs, root = cx.sync_root, rel_path, scanned_at,
               stats = &cx.scanned_stats] {
    struct Folder {
      std::string on_disk;  // the names as stored
      std::string key;      // the scan's form of the path, each name in NFC
    };
    std::vector<Folder> pending{{rel_path, scanned_at}};
    while (!pending.empty()) {
      const Folder folder = std::move(pending.back());
      pending.pop_back();
      // Each folder's items and their states in one listing, read from its own descriptor:
      // a path walked from the root for each file cost most of the folder's trash.
      auto entries = fsys->list_folder_stats(RootedPath{root, folder.on_disk});
      if (!entries) {
        if (entries.error() == std::errc::no_such_file_or_directory) continue;
        return false;
      }
      for (const FolderEntryStat& entry : *entries) {
        if (is_excluded_name(entry.name)) continue;
        const FileStat& stat = entry.stat;
        if (stat.type == FileStat::Type::Folder) {
          pending.push_back(
              {folder.on_disk + "/" + entry.name, folder.key + "/" + to_nfc(entry.name)});
        } else if (stat.type == FileStat::Type::Regular) {
          auto scanned = stats->find(folder.key + "/" + to_nfc(entry.name));
          if (scanned == stats->end() || !as_scanned(scanned->second, stat)) return false;
        }
      }
    }
    return true;
  };
  auto same = co_await blocking(cx.sync_engine, std::move(body));
  if (!same) co_return std::unexpected(std::move(same.error()));
  co_return *same;
}

}  // namespace

OpTask apply_create_local_folder(ApplyContext& cx, const PlanOp::CreateLocalFolder& op) {
  std::string parent_path;
  if (op.parent) {
    if (auto it = cx.path_by_id.find(*op.parent); it != cx.path_by_id.end()) {
      parent_path = it->second;
    }
  }
  const std::string folder_path = join_rel(parent_path, op.name);
  auto made = co_await make_folder_way(cx, folder_path);
  if (refused_here(made)) {
    // Its content is still placed below this path, and is refused there in turn, never made
    // elsewhere.
    cx.path_by_id.insert_or_assign(op.id, folder_path);
    co_return skip_refused(folder_path, made);
  }
  if (!made) co_return std::unexpected(std::move(made.error()));

  cx.path_by_id.insert_or_assign(op.id, folder_path);
  cx.folder_id_by_path.insert_or_assign(folder_path, op.id);

  NodeRow row = node_row(op.id.str(), NodeKind::folder);
  if (op.parent) row.parent_remote_id = op.parent->str();
  row.name = op.name;
  row.rel_path = folder_path;
  if (auto it = cx.remote_etags.find(op.id); it != cx.remote_etags.end()) row.etag = it->second;
  auto stored = co_await cx.sync_engine.store.upsert_node(std::move(row));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  cx.summary.downloaded += 1;
  co_return applied();
}

OpTask apply_download_file(ApplyContext& cx, const PlanOp::DownloadFile& op) {
  // A change may leave the size out, which reads as 0: only the size of empty content known as
  // such bounds the download then.
  std::optional<std::uint64_t> announced;
  if (op.size > 0 || op.content_hash == kEmptyContentHash) announced = op.size;
  if (auto before = refused_before(cx, op)) co_return *before;
  // The folder first: one the disk refuses costs no transfer.
  const RootedPath folder{cx.sync_root, parent_rel(op.rel_path)};
  auto parent = co_await make_folder_way(cx, parent_rel(op.rel_path));
  if (!parent) {
    if (refused_here(parent)) co_return skip_refused(op.rel_path, parent);
    co_return std::unexpected(std::move(parent.error()));
  }
  auto written =
      co_await write_via_temp_file(cx.sync_engine, cx.sync_root, op.id.str(), announced);
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (written->overlong) co_return skipped(op.rel_path, SkipReason::ContentMismatch);

  // Bytes of the listed hash are the listed content, whatever size the listing gave; the size
  // decides only when there is no hash to check.
  const bool as_listed = op.content_hash ? written->digest == *op.content_hash
                                         : !announced || written->size == *announced;
  if (!as_listed) {
    co_await drop_temp(cx.sync_engine, written->temp);
    co_return skipped(op.rel_path, SkipReason::ContentMismatch);
  }

  auto placed = co_await place_download(cx, op.id, op.rel_path, written->temp);
  if (!placed) {
    co_await drop_temp(cx.sync_engine, written->temp);
    MirrorResult<void> failed = std::unexpected(std::move(placed.error()));
    if (refused_here(failed)) co_return co_await skip_refused_download(cx, op, folder, failed);
    co_return std::unexpected(std::move(failed.error()));
  }
  if (*placed) {
    // The file there stays as it is, and the download waits.
    co_await drop_temp(cx.sync_engine, written->temp);
    co_return std::move(**placed);
  }
  // The rename survives a power loss only once its folder is on the disk.
  auto sync_body = [fsys = cx.sync_engine.fs, folder] { return fsys->sync_folder(folder); };
  auto synced = co_await disk(cx.sync_engine, std::move(sync_body));
  if (!synced) co_return std::unexpected(std::move(synced.error()));

  const LocalStat stat = co_await stat_local_path(*cx.sync_engine.runtime, cx.sync_engine.fs,
                                                  RootedPath{cx.sync_root, op.rel_path});
  record(cx, op.rel_path,
         ExpectedLocalState::present(stat.size.value_or(0),
                                     static_cast<FileTimeNs>(stat.mtime_ns.value_or(0))));

  NodeRow row = node_row(op.id.str(), NodeKind::file);
  if (auto node = cx.remote_tree.find(op.id); node != cx.remote_tree.end()) {
    row.name = node->second.name;
    if (node->second.parent) row.parent_remote_id = node->second.parent->str();
  } else {
    row.name = std::string(file_name_of(op.rel_path));
  }
  row.rel_path = op.rel_path;
  // The digest of what was written, also when the listing gave no hash: a row without one
  // would read as changed on both sides at every pass.
  row.content_hash = written->digest;
  auto etag = cx.remote_etags.find(op.id);
  row.etag = etag != cx.remote_etags.end() ? etag->second : written->head.etag;
  if (stat.size) row.local_size = static_cast<std::int64_t>(*stat.size);
  row.local_mtime_ns = stat.mtime_ns;
  // Read after the rename and the folder's sync, the engine's last change of the file: the
  // download itself never reads as a change of its status.
  row.local_ctime_ns = stat.ctime_ns;
  auto stored = co_await cx.sync_engine.store.upsert_node(std::move(row));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  cx.summary.downloaded += 1;
  co_return applied();
}

OpTask apply_move_local(ApplyContext& cx, const PlanOp::MoveLocal& op) {
  const RootedPath source{cx.sync_root, op.from_path};
  std::string parent_path;
  switch (op.new_parent.kind) {
    case ParentChange::Kind::Unchanged: parent_path = parent_rel(op.from_path); break;
    case ParentChange::Kind::ToRoot: break;
    case ParentChange::Kind::Under:
      if (auto it = cx.path_by_id.find(op.new_parent.parent); it != cx.path_by_id.end()) {
        parent_path = it->second;
      }
      break;
  }
  const std::string name = op.new_name ? *op.new_name : std::string(file_name_of(op.from_path));
  const std::string target_path = join_rel(parent_path, name);

  auto parent = co_await create_folders(cx.sync_engine, RootedPath{cx.sync_root, parent_path});
  if (refused_here(parent)) co_return skip_refused(target_path, parent);
  if (!parent) co_return std::unexpected(std::move(parent.error()));
  const std::optional<FileStatPair> before =
      co_await stat_local_file(*cx.sync_engine.runtime, cx.sync_engine.fs, source);
  record(cx, op.from_path, ExpectedLocalState::absent());
  record(cx, target_path, expected_of(before));

  const RootedPath from{cx.sync_root, op.from_path};
  auto exists = co_await path_exists(cx.sync_engine, from);
  if (!exists) co_return std::unexpected(std::move(exists.error()));
  if (*exists) {
    // Never onto an occupied path: what is there is not the plan's to replace.
    auto move_body = [fsys = cx.sync_engine.fs, from, to = RootedPath{cx.sync_root, target_path}] {
      return fsys->rename_no_replace(from, to);
    };
    auto moved = co_await blocking(cx.sync_engine, std::move(move_body));
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    if (*moved == std::errc::file_exists) {
      // Taken since the scan: this item waits, the others go on, and the change is read again.
      co_return skipped(target_path, SkipReason::NameTaken);
    }
    if (*moved) {
      MirrorResult<void> failed = std::unexpected(IoError::from(*moved));
      if (refused_here(failed)) co_return skip_refused(target_path, failed);
      co_return std::unexpected(std::move(failed.error()));
    }
    // The rename gave a file as the scan saw it a new change time: it is the engine's, so a
    // download or deletion of the file later in the pass still finds it as scanned.
    co_await note_own_rename(cx, op.id, before, RootedPath{cx.sync_root, target_path});
  }

  const bool is_folder = is_folder_in_trees(cx, op.id);

  auto row = co_await cx.sync_engine.store.get_node(kWorkspaceId, op.id.str());
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (*row) {
    NodeRow updated = std::move(**row);
    updated.rel_path = target_path;
    if (op.new_name) updated.name = *op.new_name;
    if (op.new_parent.kind == ParentChange::Kind::ToRoot) {
      updated.parent_remote_id.reset();
    } else if (op.new_parent.kind == ParentChange::Kind::Under) {
      updated.parent_remote_id = remap_item_id(cx, op.new_parent.parent).str();
    }
    // The service's move gave the item a new tag: the next rename, move or deletion sent for it
    // names that one, or it would be refused for ever. A file whose content the service changed
    // too keeps its tag until that content is here, so that an upload never passes over it.
    if (auto tag = cx.remote_etags.find(op.id); tag != cx.remote_etags.end()) {
      auto listed = cx.remote_tree.find(op.id);
      const bool same_content =
          listed != cx.remote_tree.end() &&
          (listed->second.is_folder ||
           (listed->second.content && listed->second.content->content_hash == updated.content_hash));
      if (same_content) updated.etag = tag->second;
    }
    auto stored = co_await cx.sync_engine.store.upsert_node(std::move(updated));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  } else if (is_folder) {
    // A folder made on both sides under names one letter case apart, paired on a file system
    // that folds case: renamed here to the service's name, it is synced from now on.
    NodeRow made = node_row(op.id.str(), NodeKind::folder);
    made.name = name;
    made.rel_path = target_path;
    if (auto node = cx.remote_tree.find(op.id); node != cx.remote_tree.end() && node->second.parent) {
      made.parent_remote_id = node->second.parent->str();
    }
    if (auto it = cx.remote_etags.find(op.id); it != cx.remote_etags.end()) made.etag = it->second;
    auto stored = co_await cx.sync_engine.store.upsert_node(std::move(made));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }
  cx.path_by_id.insert_or_assign(op.id, target_path);

  if (is_folder) {
    cx.folder_id_by_path.erase(op.from_path);
    cx.folder_id_by_path.insert_or_assign(target_path, op.id);
    // The rows below follow in one statement, which reports each row's new path.
    auto moved = co_await cx.sync_engine.store.move_nodes_below(kWorkspaceId, op.from_path,
                                                                target_path);
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    for (const PathRow& below : *moved) {
      ItemId below_id(below.remote_id);
      if (below.kind == NodeKind::folder) {
        cx.folder_id_by_path.erase(op.from_path + below.rel_path.substr(target_path.size()));
        cx.folder_id_by_path.insert_or_assign(below.rel_path, below_id);
      }
      cx.path_by_id.insert_or_assign(std::move(below_id), below.rel_path);
    }
  }
  cx.summary.moved += 1;
  co_return applied();
}

OpTask apply_delete_local(ApplyContext& cx, const PlanOp::DeleteLocal& op) {
  auto exists = co_await path_exists(cx.sync_engine, RootedPath{cx.sync_root, op.rel_path});
  if (!exists) co_return std::unexpected(std::move(exists.error()));
  if (*exists) {
    // Trash only the item the plan means: another item moved here earlier in the pass, or a file
    // the user changed since the scan, stays; the next pass looks again.
    auto same = co_await still_as_scanned(cx, op.id, op.rel_path);
    if (!same) co_return std::unexpected(std::move(same.error()));
    if (*same && is_folder_in_trees(cx, op.id)) {
      // still_as_scanned found the scan-time path.
      const std::string scanned_at = resolve_path(cx.local_tree, op.id).value_or(op.rel_path);
      same = co_await files_below_as_scanned(cx, op.rel_path, scanned_at);
      if (!same) co_return std::unexpected(std::move(same.error()));
    }
    if (!*same) {
      cx.another_pass = true;
      co_return skipped(op.rel_path, SkipReason::ChangedSinceScan);
    }
  }

  record(cx, op.rel_path, ExpectedLocalState::absent());
  auto trashed = co_await trash_local_item(cx.sync_engine, cx.sync_root, op.rel_path);
  if (!trashed && std::holds_alternative<MirrorError::TrashFailed>(trashed.error().value)) {
    // Neither the trash nor our own took it (a folder the user may not write to): it stays, with
    // its row, and is named; the service's deletion is read again.
    co_return skipped(op.rel_path, SkipReason::NotTrashable);
  }
  if (!trashed) co_return std::unexpected(std::move(trashed.error()));

  auto removed = co_await cx.sync_engine.store.remove_node(kWorkspaceId, op.id.str());
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  // Only a folder has rows below it. Each counts as deleted, as when the items go one by one.
  std::size_t below_count = 0;
  if (is_folder_in_trees(cx, op.id)) {
    auto below = co_await remove_rows_below(cx, op.rel_path);
    if (!below) co_return std::unexpected(std::move(below.error()));
    below_count = *below;
  }
  cx.path_by_id.erase(op.id);
  cx.folder_id_by_path.erase(op.rel_path);
  cx.summary.deleted += 1 + below_count;
  co_return applied();
}

OpTask apply_conflict_copy(ApplyContext& cx, const PlanOp::ConflictCopy& op) {
  const RootedPath source{cx.sync_root, op.rel_path};
  const auto state =
      expected_of(co_await stat_local_file(*cx.sync_engine.runtime, cx.sync_engine.fs, source));
  record(cx, op.rel_path, ExpectedLocalState::absent());
  // An earlier copy of the same day may hold the name: take the next free one, never replace.
  const std::function<void(const std::string&)> note = [&](const std::string& candidate) {
    record(cx, candidate, state);
  };
  const std::string folder = parent_rel(op.rel_path);
  auto chosen = co_await rename_to_free_name(cx, op.rel_path, folder, op.copy_name, note);
  // Its name is the user's file's, which the disk holds: only a folder closed to writing stops it.
  if (refused_here(chosen, /*names_too=*/false)) {
    // The user's version stays where it is, and so does the copy's upload; the download that
    // would replace it finds it edited and waits too.
    cx.held_copies.insert(op.copy_id);
    co_return skip_refused(op.rel_path, chosen);
  }
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));

  auto pending = co_await cx.sync_engine.store.upsert_local_pending(kWorkspaceId, *chosen, op.copy_id.str());
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  // The upload of the copy that follows reads the path actually chosen from here.
  cx.path_by_id.insert_or_assign(op.copy_id, *chosen);
  cx.summary.conflicts += 1;
  co_return applied();
}

}  // namespace detail
}  // namespace darsk::sync
