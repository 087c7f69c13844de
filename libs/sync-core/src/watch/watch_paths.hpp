// What the watch task reads of a path: its state on disk, and its root-relative text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "darsk/sync/watch/echo.hpp"
#include "darsk/sync/disk/file_time.hpp"

namespace darsk::sync {

// Absent, or present with size and last-write time. Links are followed; a path whose metadata
// cannot be read counts as absent, so a removed file and an unreadable one look alike.
struct PathState {
  bool present = false;
  std::uint64_t size = 0;
  FileTimeNs mtime_ns = 0;
  friend bool operator==(const PathState&, const PathState&) = default;
};

// Blocking: one stat.
PathState read_path_state(const std::string& path);

// True when the engine expected exactly this state.
bool is_echo(const std::optional<ExpectedLocalState>& expected, const PathState& actual);

// The part of `path` below `root`, compared component by component ("//" and "." components
// ignored), each component in NFC (invalid UTF-8 replaced by U+FFFD) and joined by "/"; the root
// itself gives the empty text.
// Nothing when `path` does not lie at or below `root`. "\" is an ordinary character.
std::optional<std::string> root_relative(std::string_view root, std::string_view path);

}  // namespace darsk::sync
