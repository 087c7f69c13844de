// The disk steps of the local handlers: existence tests, the temporary download file, the trash
// and its fallback, and renames onto free names. Every disk call goes through the engine's
// FileSystem on the runtime's blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "apply/apply_handlers.hpp"
#include "darsk/api/drive_api.hpp"
#include "darsk/rt/spawn_blocking.hpp"

namespace darsk::sync::detail {

inline constexpr std::string_view kTempFolderName = ".darsk-tmp";
inline constexpr std::string_view kInternalFolderName = ".darsk";
inline constexpr std::string_view kInternalTrashName = "trash";

// Runs `body` on the runtime's blocking pool, where every disk call of the engine belongs; a
// body that could not be run or threw is a Join error.
template <class Body>
auto blocking(SyncEngine& engine, Body body)
    -> boost::asio::awaitable<MirrorResult<std::invoke_result_t<Body&&>>> {
  auto result = co_await rt::spawn_blocking(*engine.runtime, std::move(body));
  if (!result) co_return std::unexpected(MirrorError::join(std::move(result.error().message)));
  co_return std::move(*result);
}

// The root-relative path of the item at `rel` as its names are stored on disk. The scan gives
// every component in NFC; a name stored otherwise is found by listing its folder for the entry
// whose NFC form matches. None when no such item is found. Blocking: lists folders.
std::optional<std::string> stored_rel_path(FileSystem& fs, const std::filesystem::path& root,
                                           std::string_view rel);

// True when an item is at `path` (a symbolic link counts itself, dangling or not). Only "no such
// file" and "not a folder" on the way mean absent; any other failure is an Io error (a link or
// another mount on the way among them), so a caller never takes an unreadable item, or one that
// is not the root's, for a missing one.
ApplyTask<bool> path_exists(SyncEngine& engine, RootedPath path);

// A download written and flushed to its temporary file, not yet placed.
struct TempDownload {
  RootedPath temp;  // in .darsk-tmp under the sync root
  std::string digest;          // SHA-256 hex of the bytes written
  api::DownloadedHead head;
  std::uint64_t size = 0;      // bytes written
  // The answer went on past the announced size: the transfer was stopped there and the
  // temporary file removed (`temp` is empty).
  bool overlong = false;
};

// Streams the content of `node_id` into a new temporary file "{pid}-{n}.tmp" in .darsk-tmp
// (created on demand; n from the process-wide counter), hashing it as it arrives, then flushes
// the file to the disk and closes it. The body goes from the HTTP client's thread into a bounded
// chain (a few MiB), which is written out block by block through the FileSystem on the blocking
// pool; while the chain is full, the transfer is paused. The service's failure is Api, the
// disk's Io (a failed write also ends the transfer); on either, and on a cancellation (which
// ends with the transfer's error), the temporary file is removed again. With an announced size,
// no more than that is written.
ApplyTask<TempDownload> write_via_temp_file(SyncEngine& engine,
                                            const std::filesystem::path& sync_root,
                                            std::string node_id,
                                            std::optional<std::uint64_t> announced_size);

// The next value of the process-wide temporary-name counter (from 0, never reset).
std::uint64_t next_temp_number();

// Removes the engine's own temporary file outright (it never held a user's data), relative to its
// folder opened from the root; a failure is ignored, the file is only litter then.
boost::asio::awaitable<void> drop_temp(SyncEngine& engine, RootedPath temp);

// Moves the item at root-relative `item` to the desktop's trash, or, when that fails, into
// .darsk/trash. Nothing to do when the item is gone. Both failing: TrashFailed with the item's
// path, the item left in place.
ApplyTask<> trash_local_item(SyncEngine& engine, const std::filesystem::path& sync_root,
                             const std::string& item);

// Renames the item at root-relative `item` into .darsk/trash under "{uuid}-{final component}"
// ("unnamed" when it has none).
ApplyTask<> relocate_to_internal_trash(SyncEngine& engine, const std::filesystem::path& sync_root,
                                       const std::string& item);

// Removes the rows of everything below the folder at `rel_path` and their entries in the
// context's path maps: once a folder is gone, rows below it would be stale. One statement for
// all of them. Result: how many rows went.
ApplyTask<std::size_t> remove_rows_below(ApplyContext& cx, const std::string& rel_path);

// `name` with " {n}" before its extension (the text after a last "." that is not its first
// character); n 1 gives the name itself.
std::string numbered_name(std::string_view name, unsigned n);

// Renames the item at root-relative `source` to `name` in the folder `folder_rel`, or, when that name is taken
// on disk, in either tree of the pass or by an earlier operation of the pass, to the first free
// "{stem} 2{ext}", "{stem} 3{ext}"... The rename never replaces anything. `before_rename` runs
// with each candidate's rel_path just before its rename is tried (to record the expected state).
// Result: the rel_path chosen.
ApplyTask<std::string> rename_to_free_name(
    ApplyContext& cx, const std::string& source, std::string_view folder_rel,
    std::string_view name, const std::function<void(const std::string&)>& before_rename);

}  // namespace darsk::sync::detail
