// The POSIX file system, the forwarding base of its decorators and the fault-injecting one.
#include "darsk/sync/disk/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace darsk::sync {
namespace {

std::error_code errno_code(int err) { return {err, std::generic_category()}; }
std::error_code last_error() { return errno_code(errno); }

FileStat stat_of(const struct stat& st) {
  FileStat out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISREG(st.st_mode)) {
    out.type = FileStat::Type::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    out.type = FileStat::Type::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    out.type = FileStat::Type::Symlink;
  }
  out.mtime_ns = file_time_ns(st);
  out.ctime_ns = file_time_ns(st.st_ctim);
  out.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  return out;
}

// The mount a descriptor's item lies on: by mount id where the kernel reports one (so a bind
// mount of the same file system counts as another mount), else by device.
struct MountOf {
  bool has_id = false;
  std::uint64_t id = 0;
  dev_t device = 0;

  bool same_as(const MountOf& other) const {
    if (has_id && other.has_id) return id == other.id;
    return device == other.device;
  }
};

std::expected<MountOf, std::error_code> mount_of(int fd) {
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0) return std::unexpected(last_error());
  MountOf out;
  out.has_id = (sx.stx_mask & STATX_MNT_ID) != 0;
  out.id = sx.stx_mnt_id;
  out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  return out;
}

// The components of a root-relative path; "." and ".." would lead elsewhere than the path says.
std::expected<std::vector<std::string_view>, std::error_code> components_of(std::string_view rel) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string_view part = rel.substr(start, slash - start);
    if (part == "." || part == "..") return std::unexpected(errno_code(EINVAL));
    if (!part.empty()) parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

// The error for `name` in `folder` that failed to open as a folder without following a link: a
// link is ELOOP, whatever O_DIRECTORY made the open say.
std::error_code not_a_folder(int folder, const std::string& name, std::error_code open_error) {
  if (open_error != std::errc::not_a_directory && open_error != std::errc::too_many_symbolic_link_levels) {
    return open_error;
  }
  struct stat st{};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return errno_code(ELOOP);
  }
  return open_error;
}

struct OpenRoot {
  File fd;  // taken over by walk
  // Read when first needed: a walk the kernel does in one call checks the mounts itself.
  std::optional<MountOf> mount;
};

std::expected<OpenRoot, std::error_code> open_root(const std::filesystem::path& root) {
  File fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), root);
  if (!fd.is_open()) return std::unexpected(last_error());
  return OpenRoot{std::move(fd), std::nullopt};
}

// Walks `parts` down from the open root, each folder opened relative to the one above it without
// following a link and checked to be on the root's mount; with `create`, a missing folder is made.
// Without `create` the kernel does it in one call where it can (openat2).
// Takes the root's descriptor over (only its mount is needed afterwards): the walk is on every
// call's path, and a copy would cost two more system calls each time.
std::expected<File, std::error_code> walk(OpenRoot& root,
                                                  std::span<const std::string_view> parts,
                                                  bool create) {
  File current = std::move(root.fd);
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (!create && !parts.empty()) {
    // The same walk in one system call where the kernel has it: no link followed (ELOOP), no
    // mount crossed (EXDEV), nothing resolved above the root.
    std::string joined(parts.front());
    for (const std::string_view part : parts.subspan(1)) {
      joined += '/';
      joined += part;
    }
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
    long fd = 0;
    do {
      fd = ::syscall(SYS_openat2, current.fd(), joined.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return File(static_cast<int>(fd), {});
    // Not offered here (an older kernel, a sandbox's filter), or a rename raced the lookup:
    // folder by folder instead.
    if (errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG &&
        errno != EAGAIN) {
      return std::unexpected(last_error());
    }
  }
  if (!parts.empty() && !root.mount) {
    auto mount = mount_of(current.fd());
    if (!mount) return std::unexpected(mount.error());
    root.mount = *mount;
  }
  for (const std::string_view part : parts) {
    const std::string name(part);
    int next = ::openat(current.fd(), name.c_str(), kFlags);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.fd(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(last_error());
      }
      next = ::openat(current.fd(), name.c_str(), kFlags);
    }
    if (next < 0) return std::unexpected(not_a_folder(current.fd(), name, last_error()));
    File opened(next, {});
    auto mount = mount_of(opened.fd());
    if (!mount) return std::unexpected(mount.error());
    if (!mount->same_as(*root.mount)) return std::unexpected(errno_code(EXDEV));
    current = std::move(opened);
  }
  return current;
}

// The open folder holding an item, and the item's name in it (empty for the root itself).
struct ParentBeneath {
  OpenRoot root;
  File folder;
  std::string name;
};

std::expected<ParentBeneath, std::error_code> parent_beneath(const RootedPath& path, bool create) {
  auto parts = components_of(path.rel);
  if (!parts) return std::unexpected(parts.error());
  auto root = open_root(path.root);
  if (!root) return std::unexpected(root.error());
  std::string name;
  if (!parts->empty()) {
    name = std::string(parts->back());
    parts->pop_back();
  }
  auto folder = walk(*root, *parts, create);
  if (!folder) return std::unexpected(folder.error());
  return ParentBeneath{std::move(*root), std::move(*folder), std::move(name)};
}

// Opens the item itself in its folder, never through a link, and only on the root's mount (a
// file can be a mount point too).
std::expected<File, std::error_code> open_beneath(const RootedPath& path, int flags) {
  auto parent = parent_beneath(path, false);
  if (!parent) return std::unexpected(parent.error());
  if (parent->name.empty()) return std::unexpected(errno_code(EISDIR));
  int fd;
  do {
    fd = ::openat(parent->folder.fd(), parent->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  File file(fd, path.full());
  // The folder is on the root's mount, however it was reached.
  auto root_mount = parent->root.mount ? std::expected<MountOf, std::error_code>(*parent->root.mount)
                                       : mount_of(parent->folder.fd());
  if (!root_mount) return std::unexpected(root_mount.error());
  auto mount = mount_of(file.fd());
  if (!mount) return std::unexpected(mount.error());
  if (!mount->same_as(*root_mount)) return std::unexpected(errno_code(EXDEV));
  return file;
}

// Whether the folder lists an entry of exactly this name.
bool lists_name(int dir, const char* name) {
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return true;  // unknown: taken
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return true;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::string_view(entry->d_name) == name) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

// Whether a taken target name is only the source's own name written in another case, on a file
// system that folds case: "notes.txt" renamed to "Notes.txt" there finds "notes.txt" itself in
// the way. The folder must not list the target's exact name (else it is another entry), and the
// two names must be the same item: one inode, or (where the file system gives each name looked up
// an inode of its own) names equal but for ASCII case, with one kind, size and time.
bool same_entry(int from_dir, const char* from_name, int to_dir, const char* to_name) {
  struct stat from_folder {}, to_folder {}, from {}, to {};
  if (::fstat(from_dir, &from_folder) != 0 || ::fstat(to_dir, &to_folder) != 0 ||
      ::fstatat(from_dir, from_name, &from, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstatat(to_dir, to_name, &to, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (from_folder.st_dev != to_folder.st_dev || from_folder.st_ino != to_folder.st_ino ||
      from.st_dev != to.st_dev || lists_name(to_dir, to_name)) {
    return false;
  }
  if (from.st_ino == to.st_ino) return true;
  return ::strcasecmp(from_name, to_name) == 0 &&
         (from.st_mode & S_IFMT) == (to.st_mode & S_IFMT) && from.st_size == to.st_size &&
         from.st_mtim.tv_sec == to.st_mtim.tv_sec && from.st_mtim.tv_nsec == to.st_mtim.tv_nsec;
}

std::error_code rename_beneath(const RootedPath& from, const RootedPath& to, unsigned flags) {
  auto source = parent_beneath(from, false);
  if (!source) return source.error();
  auto target = parent_beneath(to, false);
  if (!target) return target.error();
  if (source->name.empty() || target->name.empty()) return errno_code(EBUSY);
  const int from_dir = source->folder.fd();
  const int to_dir = target->folder.fd();
  const char* from_name = source->name.c_str();
  const char* to_name = target->name.c_str();
  if (::renameat2(from_dir, from_name, to_dir, to_name, flags) == 0) return {};
  const int refused = errno;
  if ((flags & RENAME_NOREPLACE) == 0) return errno_code(refused);
  const auto plain_rename = [&] {
    return ::renameat(from_dir, from_name, to_dir, to_name) == 0 ? std::error_code()
                                                                 : last_error();
  };
  // The checks below call the system again: the error to return is kept before them.
  const auto taken = [&] {
    return same_entry(from_dir, from_name, to_dir, to_name) ? plain_rename()
                                                            : errno_code(EEXIST);
  };
  if (refused == EEXIST) return taken();
  if (refused != EINVAL) return errno_code(refused);
  // Some file systems (FUSE ones, network shares) refuse the flag itself. A hard link fails on
  // a taken name as atomically; where links are refused too (folders, FAT-like file systems),
  // the name is looked at just before a plain rename, which leaves a window of one call.
  if (::linkat(from_dir, from_name, to_dir, to_name, 0) == 0) {
    return ::unlinkat(from_dir, from_name, 0) == 0 ? std::error_code() : last_error();
  }
  if (errno == EEXIST) return taken();
  struct stat st {};
  if (::fstatat(to_dir, to_name, &st, AT_SYMLINK_NOFOLLOW) == 0) return taken();
  if (errno != ENOENT) return last_error();
  return plain_rename();
}

}  // namespace

std::filesystem::path RootedPath::full() const {
  return rel.empty() ? root : root / rel;
}

std::expected<File, std::error_code> open_folder_beneath(const RootedPath& folder, bool create) {
  auto parts = components_of(folder.rel);
  if (!parts) return std::unexpected(parts.error());
  auto root = open_root(folder.root);
  if (!root) return std::unexpected(root.error());
  auto opened = walk(*root, *parts, create);
  if (!opened) return std::unexpected(opened.error());
  return File(opened->release(), folder.full());
}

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

std::expected<std::size_t, std::error_code> File::read_some_at(std::span<std::byte> buffer,
                                                              std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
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

std::error_code PosixFileSystem::rename_no_replace(const RootedPath& from, const RootedPath& to) {
  return rename_beneath(from, to, RENAME_NOREPLACE);
}

std::error_code PosixFileSystem::rename_replace(const RootedPath& from, const RootedPath& to) {
  return rename_beneath(from, to, 0);
}

std::error_code PosixFileSystem::rename_exchange(const RootedPath& from, const RootedPath& to) {
  return rename_beneath(from, to, RENAME_EXCHANGE);
}

std::error_code PosixFileSystem::set_mode(const RootedPath& path, std::uint32_t mode) {
  auto parent = parent_beneath(path, false);
  if (!parent) return parent.error();
  const int rc = parent->name.empty()
                     ? ::fchmod(parent->folder.fd(), static_cast<mode_t>(mode))
                     : ::fchmodat(parent->folder.fd(), parent->name.c_str(),
                                  static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? std::error_code() : last_error();
}

std::error_code PosixFileSystem::sync_file(File& file) {
  return ::fsync(file.fd()) == 0 ? std::error_code() : last_error();
}

std::error_code PosixFileSystem::sync_folder(const RootedPath& folder) {
  auto dir = open_folder_beneath(folder, false);
  if (!dir) return dir.error();
  if (::fsync(dir->fd()) != 0) return last_error();
  return dir->close();
}

std::error_code PosixFileSystem::trash(const RootedPath&) {
  return std::make_error_code(std::errc::function_not_supported);
}

std::expected<FileStat, std::error_code> PosixFileSystem::stat(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return stat_of(st);
}

std::expected<FileStat, std::error_code> PosixFileSystem::lstat(const RootedPath& path) {
  auto parent = parent_beneath(path, false);
  if (!parent) return std::unexpected(parent.error());
  struct stat st{};
  const int rc = parent->name.empty()
                     ? ::fstat(parent->folder.fd(), &st)
                     : ::fstatat(parent->folder.fd(), parent->name.c_str(), &st,
                                 AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return std::unexpected(last_error());
  return stat_of(st);
}

std::expected<File, std::error_code> PosixFileSystem::open_read(const RootedPath& path) {
  auto file = open_beneath(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return file;
  // O_NONBLOCK only kept the open from waiting on a FIFO; a regular file's reads must not fail
  // with EAGAIN (a network or FUSE file system may honour the flag).
  const int status = ::fcntl(file->fd(), F_GETFL);
  if (status < 0 || ::fcntl(file->fd(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(last_error());
  }
  return file;
}

std::expected<File, std::error_code> PosixFileSystem::open_write(const RootedPath& path,
                                                                 OpenMode mode) {
  const int how = mode == OpenMode::CreateNew ? O_CREAT | O_EXCL : O_CREAT | O_TRUNC;
  return open_beneath(path, O_WRONLY | how);
}

std::error_code PosixFileSystem::create_folders(const RootedPath& path) {
  if (path.rel.empty()) {
    // The root itself, by its path: it may be reached through links.
    std::error_code ec;
    std::filesystem::create_directories(path.root, ec);
    if (ec) return ec;
    // create_directories reports an existing non-folder at the end of the path as success on
    // some library versions; the caller needs a folder.
    struct stat st{};
    if (::stat(path.root.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return errno_code(ENOTDIR);
    return {};
  }
  auto folder = open_folder_beneath(path, true);
  return folder ? std::error_code() : folder.error();
}

std::expected<std::size_t, std::error_code> PosixFileSystem::read(File& file,
                                                                  std::span<std::byte> buffer) {
  return file.read_some(buffer);
}

std::expected<std::size_t, std::error_code> PosixFileSystem::read_at(File& file,
                                                                     std::span<std::byte> buffer,
                                                                     std::uint64_t offset) {
  return file.read_some_at(buffer, offset);
}

std::error_code PosixFileSystem::write(File& file, std::span<const std::byte> bytes) {
  return file.write_all(bytes);
}

std::expected<FileStat, std::error_code> PosixFileSystem::stat_file(File& file) {
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(last_error());
  return stat_of(st);
}

void PosixFileSystem::read_ahead(File& file, std::uint64_t offset, std::uint64_t length) {
  (void)::posix_fadvise(file.fd(), static_cast<off_t>(offset), static_cast<off_t>(length),
                        POSIX_FADV_WILLNEED);
}

std::error_code PosixFileSystem::remove(const RootedPath& path) {
  auto parent = parent_beneath(path, false);
  if (!parent) return parent.error();
  if (parent->name.empty()) return errno_code(EBUSY);
  if (::unlinkat(parent->folder.fd(), parent->name.c_str(), 0) == 0) return {};
  if (errno != EISDIR) return last_error();
  if (::unlinkat(parent->folder.fd(), parent->name.c_str(), AT_REMOVEDIR) != 0) {
    return last_error();
  }
  return {};
}

namespace {

// Lists the folder beneath the root, "." and ".." left out: `each` is given the open folder's
// descriptor and every entry, and its error ends the listing.
template <class Each>
std::error_code for_each_entry(const RootedPath& folder, Each each) {
  auto opened = open_folder_beneath(folder, false);
  if (!opened) return opened.error();
  // fdopendir takes the descriptor over: closedir closes it.
  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(opened->fd()));
  if (!dir) return last_error();
  const int fd = opened->release();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) return errno != 0 ? last_error() : std::error_code();
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (std::error_code ec = each(fd, *entry)) return ec;
  }
}

}  // namespace

std::expected<std::vector<std::string>, std::error_code> PosixFileSystem::list_folder(
    const RootedPath& folder) {
  std::vector<std::string> names;
  auto listed = for_each_entry(folder, [&](int, const dirent& entry) {
    names.emplace_back(entry.d_name);
    return std::error_code();
  });
  if (listed) return std::unexpected(listed);
  return names;
}

std::expected<std::vector<FolderEntry>, std::error_code> PosixFileSystem::list_folder_entries(
    const RootedPath& folder) {
  std::vector<FolderEntry> entries;
  auto listed = for_each_entry(folder, [&](int fd, const dirent& entry) {
    FileStat::Type type = FileStat::Type::Other;
    switch (entry.d_type) {
      case DT_REG:
        type = FileStat::Type::Regular;
        break;
      case DT_DIR:
        type = FileStat::Type::Folder;
        break;
      case DT_LNK:
        type = FileStat::Type::Symlink;
        break;
      case DT_UNKNOWN: {
        // Some file systems leave the type out of their listings.
        struct stat st{};
        if (::fstatat(fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = stat_of(st).type;
        break;
      }
      default:
        break;
    }
    entries.push_back({std::string(entry.d_name), type});
    return std::error_code();
  });
  if (listed) return std::unexpected(listed);
  return entries;
}

std::expected<std::vector<FolderEntry>, std::error_code> FileSystem::list_folder_entries(
    const RootedPath& folder) {
  auto names = list_folder(folder);
  if (!names) return std::unexpected(names.error());
  std::vector<FolderEntry> entries;
  entries.reserve(names->size());
  const std::string prefix = folder.rel.empty() ? std::string() : folder.rel + "/";
  for (std::string& name : *names) {
    auto st = lstat(RootedPath{folder.root, prefix + name});
    entries.push_back({std::move(name), st ? st->type : FileStat::Type::Other});
  }
  return entries;
}

std::expected<std::vector<FolderEntryStat>, std::error_code> FileSystem::list_folder_stats(
    const RootedPath& folder) {
  auto names = list_folder(folder);
  if (!names) return std::unexpected(names.error());
  std::vector<FolderEntryStat> entries;
  entries.reserve(names->size());
  for (std::string& name : *names) {
    auto st = lstat(RootedPath{folder.root, folder.rel.empty() ? name : folder.rel + "/" + name});
    if (!st) {
      if (st.error() == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(st.error());
    }
    entries.push_back({std::move(name), *st});
  }
  return entries;
}

std::expected<std::vector<FolderEntryStat>, std::error_code> PosixFileSystem::list_folder_stats(
    const RootedPath& folder) {
  std::vector<FolderEntryStat> entries;
  auto listed = for_each_entry(folder, [&](int fd, const dirent& entry) {
    struct stat st{};
    if (::fstatat(fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? std::error_code() : last_error();
    }
    entries.push_back({std::string(entry.d_name), stat_of(st)});
    return std::error_code();
  });
  if (listed) return std::unexpected(listed);
  return entries;
}

std::error_code ForwardingFileSystem::intercept(FsOp, const std::filesystem::path&,
                                                const std::filesystem::path&) {
  return {};
}

std::error_code ForwardingFileSystem::rename_no_replace(const RootedPath& from,
                                                        const RootedPath& to) {
  if (auto ec = intercept(FsOp::RenameNoReplace, from.full(), to.full())) return ec;
  return inner_.rename_no_replace(from, to);
}

std::error_code ForwardingFileSystem::rename_replace(const RootedPath& from, const RootedPath& to) {
  if (auto ec = intercept(FsOp::RenameReplace, from.full(), to.full())) return ec;
  return inner_.rename_replace(from, to);
}

std::error_code ForwardingFileSystem::rename_exchange(const RootedPath& from,
                                                      const RootedPath& to) {
  if (auto ec = intercept(FsOp::RenameExchange, from.full(), to.full())) return ec;
  return inner_.rename_exchange(from, to);
}

std::error_code ForwardingFileSystem::set_mode(const RootedPath& path, std::uint32_t mode) {
  if (auto ec = intercept(FsOp::SetMode, path.full(), {})) return ec;
  return inner_.set_mode(path, mode);
}

std::error_code ForwardingFileSystem::sync_file(File& file) {
  if (auto ec = intercept(FsOp::SyncFile, file.path(), {})) return ec;
  return inner_.sync_file(file);
}

std::error_code ForwardingFileSystem::sync_folder(const RootedPath& folder) {
  if (auto ec = intercept(FsOp::SyncFolder, folder.full(), {})) return ec;
  return inner_.sync_folder(folder);
}

std::error_code ForwardingFileSystem::trash(const RootedPath& path) {
  if (auto ec = intercept(FsOp::Trash, path.full(), {})) return ec;
  return inner_.trash(path);
}

std::expected<FileStat, std::error_code> ForwardingFileSystem::stat(
    const std::filesystem::path& path) {
  if (auto ec = intercept(FsOp::Stat, path, {})) return std::unexpected(ec);
  return inner_.stat(path);
}

std::expected<FileStat, std::error_code> ForwardingFileSystem::lstat(const RootedPath& path) {
  if (auto ec = intercept(FsOp::Lstat, path.full(), {})) return std::unexpected(ec);
  return inner_.lstat(path);
}

std::expected<File, std::error_code> ForwardingFileSystem::open_read(const RootedPath& path) {
  if (auto ec = intercept(FsOp::OpenRead, path.full(), {})) return std::unexpected(ec);
  return inner_.open_read(path);
}

std::expected<File, std::error_code> ForwardingFileSystem::open_write(const RootedPath& path,
                                                                      OpenMode mode) {
  if (auto ec = intercept(FsOp::OpenWrite, path.full(), {})) return std::unexpected(ec);
  return inner_.open_write(path, mode);
}

std::error_code ForwardingFileSystem::create_folders(const RootedPath& path) {
  if (auto ec = intercept(FsOp::CreateFolders, path.full(), {})) return ec;
  return inner_.create_folders(path);
}

std::expected<std::size_t, std::error_code> ForwardingFileSystem::read(
    File& file, std::span<std::byte> buffer) {
  if (auto ec = intercept(FsOp::Read, file.path(), {})) return std::unexpected(ec);
  return inner_.read(file, buffer);
}

std::expected<std::size_t, std::error_code> ForwardingFileSystem::read_at(
    File& file, std::span<std::byte> buffer, std::uint64_t offset) {
  if (auto ec = intercept(FsOp::Read, file.path(), {})) return std::unexpected(ec);
  return inner_.read_at(file, buffer, offset);
}

std::error_code ForwardingFileSystem::write(File& file, std::span<const std::byte> bytes) {
  if (auto ec = intercept(FsOp::Write, file.path(), {})) return ec;
  return inner_.write(file, bytes);
}

std::expected<FileStat, std::error_code> ForwardingFileSystem::stat_file(File& file) {
  if (auto ec = intercept(FsOp::StatFile, file.path(), {})) return std::unexpected(ec);
  return inner_.stat_file(file);
}

void ForwardingFileSystem::read_ahead(File& file, std::uint64_t offset, std::uint64_t length) {
  inner_.read_ahead(file, offset, length);
}

std::error_code ForwardingFileSystem::remove(const RootedPath& path) {
  if (auto ec = intercept(FsOp::Remove, path.full(), {})) return ec;
  return inner_.remove(path);
}

std::expected<std::vector<std::string>, std::error_code> ForwardingFileSystem::list_folder(
    const RootedPath& folder) {
  if (auto ec = intercept(FsOp::ListFolder, folder.full(), {})) return std::unexpected(ec);
  return inner_.list_folder(folder);
}

std::expected<std::vector<FolderEntry>, std::error_code> ForwardingFileSystem::list_folder_entries(
    const RootedPath& folder) {
  if (auto ec = intercept(FsOp::ListFolder, folder.full(), {})) return std::unexpected(ec);
  return inner_.list_folder_entries(folder);
}

std::expected<std::vector<FolderEntryStat>, std::error_code> ForwardingFileSystem::list_folder_stats(
    const RootedPath& folder) {
  if (auto ec = intercept(FsOp::ListFolderStats, folder.full(), {})) return std::unexpected(ec);
  return inner_.list_folder_stats(folder);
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
