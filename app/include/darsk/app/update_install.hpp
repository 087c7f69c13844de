// Installing a verified update over the running executable.
//
// Invariants (so that a crash or a failure at any point leaves a runnable program):
// - the new bytes go to a temporary file in the executable's own folder, created readable and
//   writable by the owner only; it takes the executable's permission bits only once all bytes
//   are written, and it is flushed to disk before it is renamed over the executable;
// - the rename is the single step that switches versions: before it the old executable is
//   untouched, after it the new one is complete; the folder is flushed afterwards;
// - on any failure the temporary file is removed and the executable is left as it was.
// A symbolic link is followed: its target is replaced, the link stays.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "darsk/app/update_signature.hpp"

namespace darsk::app {

// Fails (with a text naming the step and the system's reason) when the executable is missing,
// not a regular file, not writable by this process, or its folder does not take a new file.
std::expected<void, std::string> install_update(const VerifiedUpdate& update,
                                                const std::filesystem::path& executable);

}  // namespace darsk::app
