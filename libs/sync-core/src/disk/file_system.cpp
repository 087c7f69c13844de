// The POSIX file system, the forwarding base of its decorators and the fault-injecting one.
#include "darsk/sync/disk/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace darsk::sync {
namespace {

std::error_code errno_code(int err) { return {err, std::generic_category()}; }
std::error_code last_error() { return errno_code(errno); }

FileStat stat_of(const struct stat& st) {
  FileStat out;
  if (S_ISREG(st.st_mode)) {
    out.type = FileStat::Type::Regular;
    out.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    out.type = FileStat::Type::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    out.type = FileStat::Type::Symlink;
  }
  out.mtime_ns = file_time_ns(st);
  return out;
}

std::expected<File, std::error_code> open_file(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd, path);
}

}  // namespace

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { close(); }

std::error_code File::close() {
  if (fd_ < 0) return {};
  // Never retried: after EINTR the descriptor is already closed on Linux.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? std::error_code() : last_error();
}

std::expected<std::size_t, std::error_code> File::read_some(std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::error_code File::write_all(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code PosixFileSystem::rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return last_error();
  }
  return {};
}

std::error_code PosixFileSystem::rename_replace(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code PosixFileSystem::sync_file(File& file) {
  return ::fsync(file.fd()) == 0 ? std::error_code() : last_error();
}

std::error_code PosixFileSystem::sync_folder(const std::filesystem::path& folder) {
  auto dir = open_file(folder, O_RDONLY | O_DIRECTORY);
  if (!dir) return dir.error();
  if (::fsync(dir->fd()) != 0) return last_error();
  return dir->close();
}

std::error_code PosixFileSystem::trash(const std::filesystem::path&) {
  return std::make_error_code(std::errc::function_not_supported);
}

std::expected<FileStat, std::error_code> PosixFileSystem::stat(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return stat_of(st);
}

std::expected<FileStat, std::error_code> PosixFileSystem::lstat(
    const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return stat_of(st);
}

std::expected<File, std::error_code> PosixFileSystem::open_read(
    const std::filesystem::path& path) {
  return open_file(path, O_RDONLY);
}

std::expected<File, std::error_code> PosixFileSystem::open_write(const std::filesystem::path& path,
                                                                 OpenMode mode) {
  const int how = mode == OpenMode::CreateNew ? O_CREAT | O_EXCL : O_CREAT | O_TRUNC;
  return open_file(path, O_WRONLY | how);
}

std::error_code PosixFileSystem::create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return ec;
  // create_directories reports an existing non-folder at the end of the path as success on some
  // library versions; the caller needs a folder.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return errno_code(ENOTDIR);
  return {};
}

std::error_code ForwardingFileSystem::intercept(FsOp, const std::filesystem::path&,
                                                const std::filesystem::path&) {
  return {};
}

std::error_code ForwardingFileSystem::rename_no_replace(const std::filesystem::path& from,
                                                        const std::filesystem::path& to) {
  if (auto ec = intercept(FsOp::RenameNoReplace, from, to)) return ec;
  return inner_.rename_no_replace(from, to);
}

std::error_code ForwardingFileSystem::rename_replace(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
  if (auto ec = intercept(FsOp::RenameReplace, from, to)) return ec;
  return inner_.rename_replace(from, to);
}

std::error_code ForwardingFileSystem::sync_file(File& file) {
  if (auto ec = intercept(FsOp::SyncFile, file.path(), {})) return ec;
  return inner_.sync_file(file);
}

std::error_code ForwardingFileSystem::sync_folder(const std::filesystem::path& folder) {
  if (auto ec = intercept(FsOp::SyncFolder, folder, {})) return ec;
  return inner_.sync_folder(folder);
}

std::error_code ForwardingFileSystem::trash(const std::filesystem::path& path) {
  if (auto ec = intercept(FsOp::Trash, path, {})) return ec;
  return inner_.trash(path);
}

std::expected<FileStat, std::error_code> ForwardingFileSystem::stat(
    const std::filesystem::path& path) {
  if (auto ec = intercept(FsOp::Stat, path, {})) return std::unexpected(ec);
  return inner_.stat(path);
}

std::expected<FileStat, std::error_code> ForwardingFileSystem::lstat(
    const std::filesystem::path& path) {
  if (auto ec = intercept(FsOp::Lstat, path, {})) return std::unexpected(ec);
  return inner_.lstat(path);
}

std::expected<File, std::error_code> ForwardingFileSystem::open_read(
    const std::filesystem::path& path) {
  if (auto ec = intercept(FsOp::OpenRead, path, {})) return std::unexpected(ec);
  return inner_.open_read(path);
}

std::expected<File, std::error_code> ForwardingFileSystem::open_write(
    const std::filesystem::path& path, OpenMode mode) {
  if (auto ec = intercept(FsOp::OpenWrite, path, {})) return std::unexpected(ec);
  return inner_.open_write(path, mode);
}

std::error_code ForwardingFileSystem::create_folders(const std::filesystem::path& path) {
  if (auto ec = intercept(FsOp::CreateFolders, path, {})) return ec;
  return inner_.create_folders(path);
}

void FaultyFileSystem::add_fault(FsFault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back({std::move(fault), 0});
}

void FaultyFileSystem::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::size_t FaultyFileSystem::faults_fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

std::error_code FaultyFileSystem::intercept(FsOp op, const std::filesystem::path& a,
                                            const std::filesystem::path& b) {
  std::lock_guard lock(mutex_);
  for (Planned& planned : faults_) {
    const FsFault& f = planned.fault;
    if (f.op != op) continue;
    const bool matches = f.path_contains.empty() ||
                         a.native().find(f.path_contains) != std::string::npos ||
                         b.native().find(f.path_contains) != std::string::npos;
    if (!matches) continue;
    ++planned.seen;
    if (f.nth == 0 || planned.seen == f.nth) {
      ++fired_;
      return errno_code(f.error);
    }
  }
  return {};
}

}  // namespace darsk::sync
