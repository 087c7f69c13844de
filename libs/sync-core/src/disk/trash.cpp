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

GioTrashFileSystem::GioTrashFileSystem(std::shared_ptr<FileSystem> inner)
    : inner_(std::move(inner)) {}

std::error_code GioTrashFileSystem::trash(const std::filesystem::path& path) {
  return gio_trash(path);
}

std::error_code GioTrashFileSystem::rename_no_replace(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  return inner_->rename_no_replace(from, to);
}
std::error_code GioTrashFileSystem::rename_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  return inner_->rename_replace(from, to);
}
std::error_code GioTrashFileSystem::sync_file(File& file) { return inner_->sync_file(file); }
std::error_code GioTrashFileSystem::sync_folder(const std::filesystem::path& folder) {
  return inner_->sync_folder(folder);
}
std::expected<FileStat, std::error_code> GioTrashFileSystem::stat(
    const std::filesystem::path& path) {
  return inner_->stat(path);
}
std::expected<FileStat, std::error_code> GioTrashFileSystem::lstat(
    const std::filesystem::path& path) {
  return inner_->lstat(path);
}
std::expected<File, std::error_code> GioTrashFileSystem::open_read(
    const std::filesystem::path& path) {
  return inner_->open_read(path);
}
std::expected<File, std::error_code> GioTrashFileSystem::open_write(
    const std::filesystem::path& path, OpenMode mode) {
  return inner_->open_write(path, mode);
}
std::error_code GioTrashFileSystem::create_folders(const std::filesystem::path& path) {
  return inner_->create_folders(path);
}

std::shared_ptr<FileSystem> make_desktop_file_system() {
  return std::make_shared<GioTrashFileSystem>(std::make_shared<PosixFileSystem>());
}

}  // namespace darsk::sync
