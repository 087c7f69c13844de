// What the watch task reads of a path: its state on disk, and its root-relative text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "darsk/sync/disk/file_system.hpp"
#include "darsk/sync/disk/file_time.hpp"
#include "darsk/sync/watch/echo.hpp"

namespace darsk::sync {

// Absent, or present with size and last-write time: the item's own, a link's as the link's,
// never what it points to. A path whose metadata cannot be read counts as absent, so a removed
// file and an unreadable one look alike; so does a path below a link or in another mount, which
// the engine never reaches either.
struct PathState {
  bool present = false;
  std::uint64_t size = 0;
  FileTimeNs mtime_ns = 0;
  friend bool operator==(const PathState&, const PathState&) = default;
};

// Blocking: the state of the full path `path` below `root`, read through `fs` from the root down
// as the engine reads it (FileSystem::lstat). A path outside the root counts as absent.
PathState read_path_state(FileSystem& fs, std::string_view root, std::string_view path);

// True when the engine expected exactly this state.
bool is_echo(const std::optional<ExpectedLocalState>& expected, const PathState& actual);

// The part of `path` below `root`, compared component by component ("//" and "." components
// ignored), each component in NFC (invalid UTF-8 replaced by U+FFFD) and joined by "/"; the root
// itself gives the empty text.
// Nothing when `path` does not lie at or below `root`. "\" is an ordinary character.
std::optional<std::string> root_relative(std::string_view root, std::string_view path);

// As root_relative, with each component as found on disk (not normalised, not replaced): the
// path to open below the root.
std::optional<std::string> on_disk_relative(std::string_view root, std::string_view path);

}  // namespace darsk::sync
