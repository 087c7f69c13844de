// What a sync folder's file system does with letter case and change times: found out once per
// folder, by trying, since neither the mount options nor the file system's type tell it reliably
// (FUSE hides the type, and a case-insensitive folder can sit on a case-sensitive disk).
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "darsk/sync/disk/file_system.hpp"

namespace darsk::sync {

struct FolderTraits {
  std::filesystem::path root;  // the sync folder these were found for
  // "notes.txt" and "NOTES.txt" name one item there (exFAT, FAT, some shares).
  bool folds_case = false;
  // The file system keeps a status-change time of its own. exFAT gives the last-write time
  // there, to the second: a save that keeps size and time then shows in nothing but the content.
  bool own_change_time = true;
};

// Makes a probe file in the engine's temporary folder (created 0700 when missing), looks up its
// name in the other letter case, sets its last-write time back an hour and reads the change time
// that leaves, then removes it. Blocking.
std::expected<FolderTraits, std::error_code> probe_folder_traits(
    FileSystem& fs, const std::filesystem::path& root);

}  // namespace darsk::sync

namespace darsk::sync {

// A mode the file system cannot hold or set (exFAT's are fixed at mount): no failure, as there
// is none of the user's to keep.
bool modes_unsupported(const std::error_code& ec);

// Creates one of the engine's own folders at the sync root (".darsk-tmp", ".darsk/trash") and
// any missing parents, and makes each of them 0700: they hold other people's downloads on their
// way in and the user's trashed files. A file system without modes (exFAT) keeps its own.
std::error_code create_engine_folder(FileSystem& fs, const RootedPath& folder);

}  // namespace darsk::sync
