// The freedesktop trash through GIO.
#include "darsk/sync/disk/trash.hpp"

#include <gio/gio.h>

#include <cerrno>
#include <utility>

namespace darsk::sync {
namespace {

int errno_of(const GError* error) {
  if (error == nullptr || error->domain != G_IO_ERROR) return EIO;
  switch (error->code) {
    case G_IO_ERROR_NOT_FOUND: return ENOENT;
    case G_IO_ERROR_PERMISSION_DENIED: return EACCES;
    case G_IO_ERROR_NOT_SUPPORTED: return ENOTSUP;
    case G_IO_ERROR_NO_SPACE: return ENOSPC;
    case G_IO_ERROR_READ_ONLY: return EROFS;
    case G_IO_ERROR_CANCELLED: return ECANCELED;
    default: return EIO;
  }
}

}  // namespace

std::error_code gio_trash(const std::filesystem::path& path) {
  // g_file_trash on a local path renames the directory entry itself into the trash, so a
  // symbolic link goes there as a link and its target stays where it is.
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return {};
  const int code = errno_of(error);
  g_clear_error(&error);
  return {code, std::generic_category()};
}

// The base is set up before the member: it takes the reference while `inner` still holds it.
GioTrashFileSystem::GioTrashFileSystem(std::shared_ptr<FileSystem> inner)
    : ForwardingFileSystem(*inner), owned_(std::move(inner)) {}

std::error_code GioTrashFileSystem::trash(const RootedPath& path) {
  const auto slash = path.rel.rfind('/');
  const RootedPath parent{path.root, slash == std::string::npos ? std::string() : path.rel.substr(0, slash)};
  if (auto folder = open_folder_beneath(parent, false); !folder) return folder.error();
  return gio_trash(path.full());
}

std::shared_ptr<FileSystem> make_desktop_file_system() {
  return std::make_shared<GioTrashFileSystem>(std::make_shared<PosixFileSystem>());
}

}  // namespace darsk::sync
