// File-system helpers for the application's own data: private folders and whole-file replacement.
//
// replace_file_atomically keeps these invariants:
//   - the new content is written to a fresh temporary file in the target's folder, so the rename
//     never crosses file systems;
//   - the temporary file is flushed to disk (fsync) before the rename, so after a crash the
//     target holds either the complete old content or the complete new content, never a prefix;
//   - the folder is flushed after the rename, so the new name survives a power loss;
//   - on any failure the temporary file is removed and the target is untouched.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace darsk::app::detail {

// Creates `dir` and its missing parents, each new folder with mode 0700. An existing folder is
// left as it is.
std::error_code create_private_directories(const std::filesystem::path& dir);

std::error_code replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The system's description of `ec`, then " (os error N)".
std::string os_error_text(const std::error_code& ec);

}  // namespace darsk::app::detail
