// Local file stats: the size, last-write time and status-change time of a local file as node rows
// keep them (`local_size`, `local_mtime_ns`, `local_ctime_ns`), so that a later pass can tell a
// changed file without hashing it. The change time catches a save that kept the other two (a copy
// that keeps times, a time set back, a coarse clock): no program can set it back.
//
// Neither operation ever fails: a path whose metadata cannot be read (missing, no access, a
// blocking task that did not complete) yields absent values, and a node row built from them makes
// the next pass hash the file again. The item is read through the engine's FileSystem, below the
// root: a link is reported as itself, never followed, and one on the way yields absent values. The
// kind of item is not checked, so a folder yields what its metadata reports.
//
// The asynchronous forms run their one metadata query on the runtime's blocking pool; they share
// no state, and any number may run at once. The Runtime must outlive the operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "darsk/sync/disk/file_system.hpp"

namespace darsk::rt {
class Runtime;
}

namespace darsk::sync {

// The file stat pair: size in bytes and file time (nanoseconds since 1970-01-01 UTC, 0 for any
// earlier time), with the status-change time beside them in the same unit.
struct FileStatPair {
  std::uint64_t size = 0;
  __int128 mtime_ns = 0;
  __int128 ctime_ns = 0;

  friend bool operator==(const FileStatPair&, const FileStatPair&) = default;
};

struct LocalStat {
  std::optional<std::uint64_t> size;
  std::optional<std::string> file_id;  // always absent: the node row's file_id stays NULL
  std::optional<__int128> mtime_ns;
  std::optional<__int128> ctime_ns;

  friend bool operator==(const LocalStat&, const LocalStat&) = default;
};

// The blocking bodies.
std::optional<FileStatPair> read_file_stat(FileSystem& fs, const RootedPath& path);
LocalStat read_path_stat(FileSystem& fs, const RootedPath& path);

boost::asio::awaitable<std::optional<FileStatPair>> stat_local_file(
    rt::Runtime& runtime, std::shared_ptr<FileSystem> fs, RootedPath path);
boost::asio::awaitable<LocalStat> stat_local_path(rt::Runtime& runtime,
                                                  std::shared_ptr<FileSystem> fs, RootedPath path);

}  // namespace darsk::sync
