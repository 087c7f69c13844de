// The engine's one seam to the local file system: every rename, read, write, fsync, removal,
// trash, stat, open, listing and folder creation the engine makes on the sync root goes through a
// FileSystem, so tests can make any chosen call fail (FaultyFileSystem) and the platform code
// stays in one place.
//
// Nothing outside the root is reached: every call but `stat` names its item as a RootedPath, and
// the POSIX implementation walks from the root's own descriptor, opening each folder on the way
// relative to its parent with O_NOFOLLOW and checking that it is on the root's mount (in one
// openat2 call where the kernel offers it, with the same rules). A link on the
// way fails the call with ELOOP, a folder of another mount (a mount point inside the root) with
// EXDEV; the item itself is never followed either (O_NOFOLLOW, renameat2, AT_SYMLINK_NOFOLLOW).
// Only the root may be reached through links: it is opened by its path.
//
// Errors are values: each call returns the operating system's error code (std::generic_category
// errno values from the POSIX implementation); nothing throws except std::bad_alloc.
//
// Calling rules: every member blocks on disk I/O; the engine calls them on the runtime's blocking
// pool (spawn_blocking), never on an asynchronous worker.
//
// Thread safety: PosixFileSystem and ForwardingFileSystem have no state of their own and may be
// used from any number of threads at once (a decorator as far as its inner one may);
// FaultyFileSystem guards its fault list with a mutex. A File is owned by one thread at a time,
// except that read_at, which leaves the file offset alone, may be called on it from several
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "darsk/sync/disk/file_time.hpp"

namespace darsk::sync {

// A place inside the sync root: the root as the engine holds it and the root-relative path below
// it, components joined with "/" (empty: the root itself).
struct RootedPath {
  std::filesystem::path root;
  std::string rel;

  // root / rel, for messages, the trash and fault matching; never opened as such.
  std::filesystem::path full() const;
};

// The kinds of call, for fault injection.
enum class FsOp {
  RenameNoReplace,
  RenameReplace,
  RenameExchange,
  SetMode,
  SyncFile,
  SyncFolder,
  Trash,
  Stat,
  Lstat,
  OpenRead,
  OpenWrite,
  CreateFolders,
  Read,  // read and read_at alike
  Write,
  StatFile,
  Remove,
  ListFolder,
  ListFolderStats,
};

struct FileStat {
  enum class Type { Regular, Folder, Symlink, Other };
  Type type = Type::Other;
  std::uint64_t size = 0;  // st_size, whatever the type: the watcher compares folders' too
  FileTimeNs mtime_ns = 0;
  // The status-change time (st_ctim; the change time on Windows): moved on by every write and
  // metadata change and never set back by a program, so a save that keeps size and last-write
  // time still shows in it.
  FileTimeNs ctime_ns = 0;
  std::uint32_t mode = 0;   // the permission bits (st_mode & 07777)
  std::uint64_t inode = 0;  // st_ino: which file a name holds, across renames
};

// One name of a folder listing with its item's own type: a link is a Symlink, never followed;
// Other also when the type could not be read (the item gone since the listing, say).
struct FolderEntry {
  std::string name;
  FileStat::Type type = FileStat::Type::Other;
  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

// One item of a folder listing with its own state.
struct FolderEntryStat {
  std::string name;
  FileStat stat;
};

// An open file: owns its descriptor and closes it when dropped.
class File {
 public:
  File() = default;
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  // The path the file was opened under.
  const std::filesystem::path& path() const noexcept { return path_; }

  // Reads up to `buffer.size()` bytes; 0 at the end of the file. Retries on EINTR.
  std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer);
  // The same from `offset` on, without moving the file offset (pread).
  std::expected<std::size_t, std::error_code> read_some_at(std::span<std::byte> buffer,
                                                           std::uint64_t offset);
  // Writes all of `bytes`, or fails with the error that stopped it.
  std::error_code write_all(std::span<const std::byte> bytes);
  // Closes now and reports the close's error, which a dropped File cannot.
  std::error_code close();
  // Gives the descriptor up to the caller, who closes it.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

enum class OpenMode {
  CreateNew,  // the file must not exist yet (O_EXCL: a link in its place is not followed)
  Truncate,   // created when missing, emptied when present
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Renames `from` to `to`, refusing with EEXIST when `to` exists (atomically: no check-then-act
  // window in which another writer's file could be replaced).
  virtual std::error_code rename_no_replace(const RootedPath& from, const RootedPath& to) = 0;
  // Renames `from` to `to`, atomically replacing a file at `to`: for placing a download once its
  // content has been verified and synced.
  virtual std::error_code rename_replace(const RootedPath& from, const RootedPath& to) = 0;
  // Swaps the items at `from` and `to` atomically, both of which must exist (ENOENT otherwise):
  // a download takes a file's place and the file that was there comes out whole, whatever it is
  // by then. EINVAL where the file system has no exchange (FUSE ones, FAT-like ones).
  virtual std::error_code rename_exchange(const RootedPath& from, const RootedPath& to) = 0;
  // Sets the item's permission bits; a link is not followed.
  virtual std::error_code set_mode(const RootedPath& path, std::uint32_t mode) = 0;
  // Flushes the file's data and metadata to the device.
  virtual std::error_code sync_file(File& file) = 0;
  // Flushes a folder, so that the renames and creations in it survive a power loss.
  virtual std::error_code sync_folder(const RootedPath& folder) = 0;
  // Moves the item to the desktop's trash. Not provided by every implementation: those fail with
  // std::errc::function_not_supported, which the engine maps to its own fallback.
  virtual std::error_code trash(const RootedPath& path) = 0;
  // The state of the item at an absolute path, following links: for the sync root itself.
  virtual std::expected<FileStat, std::error_code> stat(const std::filesystem::path& path) = 0;
  // The item's own state; a link is reported as one, never followed.
  virtual std::expected<FileStat, std::error_code> lstat(const RootedPath& path) = 0;
  // Opens for reading; a link is not followed (ELOOP), and a FIFO's open does not wait for a
  // writer. The caller checks what was opened.
  virtual std::expected<File, std::error_code> open_read(const RootedPath& path) = 0;
  virtual std::expected<File, std::error_code> open_write(const RootedPath& path,
                                                          OpenMode mode) = 0;
  // Creates the folder and any missing parents; an existing folder is no error, an existing
  // item of another type is. With an empty `rel` the root itself is made, by its path.
  virtual std::error_code create_folders(const RootedPath& path) = 0;
  // Reads up to `buffer.size()` bytes from the open file; 0 at its end.
  virtual std::expected<std::size_t, std::error_code> read(File& file,
                                                           std::span<std::byte> buffer) = 0;
  // Reads up to `buffer.size()` bytes from `offset` on, leaving the file offset where it was; 0
  // at or past the end. Several threads may read one File this way at once.
  virtual std::expected<std::size_t, std::error_code> read_at(File& file,
                                                              std::span<std::byte> buffer,
                                                              std::uint64_t offset) = 0;
  // Writes all of `bytes` to the open file, or fails with the error that stopped it (ENOSPC on a
  // full disk); some of them may have been written then.
  virtual std::error_code write(File& file, std::span<const std::byte> bytes) = 0;
  // The open file's own state, as `lstat` reports it: what was opened, whatever its path names
  // by now.
  virtual std::expected<FileStat, std::error_code> stat_file(File& file) = 0;
  // Asks for `length` bytes of the open file from `offset` on to be read into memory ahead of
  // the reads that will want them, without waiting. Only a hint: it cannot fail, and an
  // implementation without a page cache of its own need not override it.
  virtual void read_ahead(File& /*file*/, std::uint64_t /*offset*/, std::uint64_t /*length*/) {}
  // Removes a file, a link (never what it points at) or an empty folder outright: only for what
  // the engine wrote itself. A user's item goes to the trash instead.
  virtual std::error_code remove(const RootedPath& path) = 0;
  // The names in the folder, "." and ".." left out, in no particular order.
  virtual std::expected<std::vector<std::string>, std::error_code> list_folder(
      const RootedPath& folder) = 0;
  // The same with each entry's type, for walking a tree. By default list_folder and an lstat
  // per name; the POSIX implementation takes the types from the listing itself where the file
  // system gives them, and reads the others relative to the folder's descriptor.
  virtual std::expected<std::vector<FolderEntry>, std::error_code> list_folder_entries(
      const RootedPath& folder);
  // The items in the folder with each one's own state, as `lstat` reports it (a link is never
  // followed), "." and ".." left out, in no particular order; an item gone between the listing
  // and its stat is left out. Here by `list_folder` and an `lstat` per item; the POSIX file
  // system reads the states from the folder's own descriptor, one call per item.
  virtual std::expected<std::vector<FolderEntryStat>, std::error_code> list_folder_stats(
      const RootedPath& folder);
};

// Opens the folder at `folder` for its descriptor, walking from the root as every call does; with
// `create`, missing folders on the way are made. For file system implementations and the
// hashing, which work relative to a folder's descriptor.
std::expected<File, std::error_code> open_folder_beneath(const RootedPath& folder, bool create);

// The operating system's file system.
class PosixFileSystem final : public FileSystem {
 public:
  std::error_code rename_no_replace(const RootedPath& from, const RootedPath& to) override;
  std::error_code rename_replace(const RootedPath& from, const RootedPath& to) override;
  std::error_code rename_exchange(const RootedPath& from, const RootedPath& to) override;
  std::error_code set_mode(const RootedPath& path, std::uint32_t mode) override;
  std::error_code sync_file(File& file) override;
  std::error_code sync_folder(const RootedPath& folder) override;
  std::error_code trash(const RootedPath& path) override;
  std::expected<FileStat, std::error_code> stat(const std::filesystem::path& path) override;
  std::expected<FileStat, std::error_code> lstat(const RootedPath& path) override;
  std::expected<File, std::error_code> open_read(const RootedPath& path) override;
  std::expected<File, std::error_code> open_write(const RootedPath& path, OpenMode mode) override;
  std::error_code create_folders(const RootedPath& path) override;
  std::expected<std::size_t, std::error_code> read(File& file,
                                                   std::span<std::byte> buffer) override;
  std::expected<std::size_t, std::error_code> read_at(File& file, std::span<std::byte> buffer,
                                                      std::uint64_t offset) override;
  std::error_code write(File& file, std::span<const std::byte> bytes) override;
  std::expected<FileStat, std::error_code> stat_file(File& file) override;
  void read_ahead(File& file, std::uint64_t offset, std::uint64_t length) override;
  std::error_code remove(const RootedPath& path) override;
  std::expected<std::vector<std::string>, std::error_code> list_folder(
      const RootedPath& folder) override;
  std::expected<std::vector<FolderEntry>, std::error_code> list_folder_entries(
      const RootedPath& folder) override;
  std::expected<std::vector<FolderEntryStat>, std::error_code> list_folder_stats(
      const RootedPath& folder) override;
};

// A decorator's base: passes every call to an inner FileSystem. A subclass overrides the members
// it changes, or `intercept` to refuse chosen calls before they reach the inner one.
class ForwardingFileSystem : public FileSystem {
 public:
  // `inner` must outlive this object.
  explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}

  std::error_code rename_no_replace(const RootedPath& from, const RootedPath& to) override;
  std::error_code rename_replace(const RootedPath& from, const RootedPath& to) override;
  std::error_code rename_exchange(const RootedPath& from, const RootedPath& to) override;
  std::error_code set_mode(const RootedPath& path, std::uint32_t mode) override;
  std::error_code sync_file(File& file) override;
  std::error_code sync_folder(const RootedPath& folder) override;
  std::error_code trash(const RootedPath& path) override;
  std::expected<FileStat, std::error_code> stat(const std::filesystem::path& path) override;
  std::expected<FileStat, std::error_code> lstat(const RootedPath& path) override;
  std::expected<File, std::error_code> open_read(const RootedPath& path) override;
  std::expected<File, std::error_code> open_write(const RootedPath& path, OpenMode mode) override;
  std::error_code create_folders(const RootedPath& path) override;
  std::expected<std::size_t, std::error_code> read(File& file,
                                                   std::span<std::byte> buffer) override;
  std::expected<std::size_t, std::error_code> read_at(File& file, std::span<std::byte> buffer,
                                                      std::uint64_t offset) override;
  std::error_code write(File& file, std::span<const std::byte> bytes) override;
  std::expected<FileStat, std::error_code> stat_file(File& file) override;
  void read_ahead(File& file, std::uint64_t offset, std::uint64_t length) override;
  std::error_code remove(const RootedPath& path) override;
  std::expected<std::vector<std::string>, std::error_code> list_folder(
      const RootedPath& folder) override;
  // Intercepted as a ListFolder call.
  std::expected<std::vector<FolderEntry>, std::error_code> list_folder_entries(
      const RootedPath& folder) override;
  std::expected<std::vector<FolderEntryStat>, std::error_code> list_folder_stats(
      const RootedPath& folder) override;

 protected:
  // Asked before each forwarded call of kind `op` on the full path `a` (and `b`, a rename's
  // target): a non-empty code fails the call with it, and the inner file system is not called.
  virtual std::error_code intercept(FsOp op, const std::filesystem::path& a,
                                    const std::filesystem::path& b);

 private:
  FileSystem& inner_;
};

// One planned failure: the `nth` call (counting from 1) of kind `op` whose path contains
// `path_contains` (empty: any path) fails with `error` and does nothing; nth 0 fails every such
// call. For a rename, either path may match.
struct FsFault {
  FsOp op;
  int error;
  std::string path_contains;
  unsigned nth = 1;
};

// Passes every call to an inner FileSystem, except those a planned fault names (matched on the
// items' full paths). For the engine's fault tests.
class FaultyFileSystem final : public ForwardingFileSystem {
 public:
  // `inner` must outlive this object.
  explicit FaultyFileSystem(FileSystem& inner) : ForwardingFileSystem(inner) {}

  void add_fault(FsFault fault);
  void clear_faults();
  // How many planned faults have fired so far.
  std::size_t faults_fired() const;

 private:
  struct Planned {
    FsFault fault;
    unsigned seen = 0;
  };
  // The error of the planned fault this call meets, or an empty code.
  std::error_code intercept(FsOp op, const std::filesystem::path& a,
                            const std::filesystem::path& b) override;

  mutable std::mutex mutex_;
  std::vector<Planned> faults_;
  std::size_t fired_ = 0;
};

}  // namespace darsk::sync
