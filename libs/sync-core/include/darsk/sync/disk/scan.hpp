// The local scan: every file and folder below the sync root with its size and last-write time,
// and the places whose state the scan failed to read.
//
// The scan passes over the engine's own folders (".darsk-tmp", ".darsk"), the desktop's litter
// (desktop.ini, .DS_Store, Thumbs.db in any letter case), partial downloads and temporary files
// (extensions crdownload, part, tmp in any letter case), names that are not valid UTF-8, symbolic
// links (never followed), files and folders on another mount than the root's (never entered) and
// anything that is neither a regular file nor a folder. It never opens a file's content.
//
// scan_tree is plain blocking code without shared state; the engine runs it on the blocking worker
// pool, and any number of scans may run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "darsk/sync/disk/file_time.hpp"

namespace darsk::sync {

struct ScanEntry {
  std::string rel_path;  // root-relative, each component in NFC, joined with "/"
  bool is_dir = false;
  std::uint64_t size = 0;  // 0 for a folder
  FileTimeNs mtime_ns = 0;
  // The file's identity on disk; the scan always leaves it absent.
  std::optional<std::string> file_id;
  FileTimeNs ctime_ns = 0;  // the status-change time, as FileStat::ctime_ns

  friend bool operator==(const ScanEntry&, const ScanEntry&) = default;
};

struct ScanResult {
  // Depth-first pre-order: a folder before its content, siblings by the bytes of their names as
  // found on disk.
  std::vector<ScanEntry> entries;
  // Root-relative paths whose state this scan failed to establish; a folder stands for its whole
  // subtree and the empty text for the whole sync root. Nothing at or below them may be taken as
  // deleted for being absent from `entries`.
  std::vector<std::string> unreadable;
  // Root-relative paths (NFC, invalid UTF-8 replaced by U+FFFD) of the entries passed over, for
  // display: litter and temporary names, names that are not UTF-8, links and anything neither a
  // file nor a folder; the engine's own folders are not listed. Nothing below them is listed.
  std::vector<std::string> skipped;
  // Root-relative paths (NFC) that two or more entries of one folder map to, their names
  // differing only in normal form ("été" composed and decomposed). The entry whose name is in
  // NFC, else the first by bytes, is listed there; the others are left out.
  std::vector<std::string> clashing;
  // Root-relative paths (NFC) of the links and of the files and folders on another mount than the
  // root's (mount points inside the root), also in `skipped`: names the sync does not own. Nothing
  // may be written at or through them, and what the last sync had there is not deleted for being
  // absent from `entries`.
  std::vector<std::string> foreign;
  // Root-relative paths, as in `skipped` (where they are too), of the entries whose names no
  // service item can carry: not UTF-8, or holding a backslash. Nothing below them is listed.
  std::vector<std::string> misnamed;
};

// Scans the folder tree at `sync_root`, which need not be canonical. Never fails: every problem
// is recorded in the result.
ScanResult scan_tree(const std::filesystem::path& sync_root);

}  // namespace darsk::sync
