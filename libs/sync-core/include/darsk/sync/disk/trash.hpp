// The desktop's trash (recycle bin) for the engine's local deletions: the freedesktop trash,
// reached through GIO.
//
// GioTrashFileSystem decorates another FileSystem: its `trash` moves the item into the user's
// trash (files/ and info/ with a .trashinfo under $XDG_DATA_HOME/Trash, or the volume's
// .Trash-$UID); every other call goes to the inner file system unchanged. A symbolic link is
// trashed itself, never its target. GIO moves by full path, so the folders above the item are
// walked from the root first: a link or another mount on the way refuses the move (ELOOP, EXDEV). Any GIO error is reported as an error code (the engine then
// falls back to its own trash folder), never thrown.
//
// GLib reads the XDG folders once, at its first use in the process: a program (or test) that
// points XDG_DATA_HOME elsewhere must do so before anything calls GLib.
//
// Calling rules and thread safety: as FileSystem's (blocking; any thread; no state of its own).
#pragma once

#include <filesystem>
#include <memory>
#include <system_error>

#include "darsk/sync/disk/file_system.hpp"

namespace darsk::sync {

// Moves `path` to the trash with g_file_trash. The GIO error becomes the nearest errno value
// (ENOENT, EACCES, ENOTSUP, ...; EIO for the rest).
std::error_code gio_trash(const std::filesystem::path& path);

class GioTrashFileSystem final : public ForwardingFileSystem {
 public:
  explicit GioTrashFileSystem(std::shared_ptr<FileSystem> inner);

  std::error_code trash(const RootedPath& path) override;

 private:
  // Keeps the inner file system the base forwards to alive.
  std::shared_ptr<FileSystem> owned_;
};

// The file system a daemon gives its engine: the POSIX one with the desktop's trash.
std::shared_ptr<FileSystem> make_desktop_file_system();

}  // namespace darsk::sync
