// hash_file reads and hashes small files on the calling thread alone. From kHashRelayMinSize on, a
// reader thread of its own copies the file out of the page cache into one of two buffers while
// the calling thread hashes the other, so the copy (an eighth of SHA-256's time per byte or so)
// overlaps the digest instead of adding to it. The threads wait for each other by sleeping, never
// spinning: the relay costs one core's work plus the copy, not two cores.
//
// The relay's invariants:
//   1. The file is read in chunks, chunk k into buffer k % 2, one read at a time and in chunk
//      order; the caller hashes the chunks in the same order, so the digest is that of the bytes
//      in file order.
//   2. A chunk is read by the reader thread, or by the caller when it needs the chunk and the
//      reader has not started it (the reader waits for a core): on a busy machine the relay falls
//      back to one thread's speed instead of waiting for the reader's turn at each hand-off.
//   3. A buffer is either free or full (the caller's until hashed); the flags flip only under the
//      mutex, and a buffer is read into only by the thread that claimed its read.
//   4. The first read that returns 0 bytes or fails ends the reading; the caller hashes
//      everything before it and then returns the digest, or the read's error and no digest.
//   5. hash_file returns only after the reader has been joined, on every path: ReaderThread's
//      destructor tells the reader to stop, wakes it and joins it.
#include "darsk/sync/disk/content_hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "darsk/rt/text.hpp"
#include "darsk/rt/unique_fd.hpp"

namespace darsk::sync {
namespace {

// Allocated once per file and reused for every read, so memory use does not depend on the file's
// size. Larger buffers hash no faster on one thread: the copy out of the page cache costs the
// same per byte, and a block this size stays in the core's cache between the copy and the digest.
constexpr std::size_t kReadBufferSize = 64 * 1024;

// Each of the relay's two buffers. Large enough that a hand-off (a wake-up of the other thread)
// comes only every few hundred microseconds of hashing; the buffer leaves the reader's core cache
// either way, so a smaller one would only add wake-ups.
constexpr std::size_t kRelayBufferSize = 1024 * 1024;

// How far ahead of the digest the kernel is asked to read, renewed each time half of it has been
// consumed: far enough to hide a disk's latency, small enough not to evict what others use.
constexpr off_t kReadAhead = 8 * 1024 * 1024;

struct CtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestCtx = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

// Fetched once: an implicit fetch on every init would cost more than hashing a small file.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

HashError io_error(int err) {
  return {HashErrorKind::Io, std::error_code(err, std::system_category())};
}

ssize_t read_some(int fd, unsigned char* buffer, std::size_t size) {
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Asks the kernel to read ahead of the digest. Only a hint: it starts the disk's reads without
// waiting for them, so on a cold cache the disk works while the digest does.
class ReadAhead {
 public:
  explicit ReadAhead(int fd) : fd_(fd) {}

  // Called before each read from `offset` on.
  void before_read(off_t offset) {
    if (requested_ - offset > kReadAhead / 2) return;
    (void)::posix_fadvise(fd_, requested_, kReadAhead, POSIX_FADV_WILLNEED);
    requested_ += kReadAhead;
  }

 private:
  int fd_;
  off_t requested_ = 0;  // read ahead up to here
};

// Feeds everything up to the read that returns 0 bytes into `ctx`; false with errno on failure.
bool digest_all(int fd, EVP_MD_CTX* ctx, int& error) {
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kReadBufferSize);
  ReadAhead ahead(fd);
  off_t offset = 0;
  for (;;) {
    ahead.before_read(offset);
    const ssize_t n = read_some(fd, buffer.get(), kReadBufferSize);
    if (n == 0) return true;
    if (n < 0) {
      error = errno;
      return false;
    }
    offset += n;
    if (EVP_DigestUpdate(ctx, buffer.get(), static_cast<std::size_t>(n)) != 1) {
      error = ENOMEM;
      return false;
    }
  }
}

// The state the reader thread and the calling thread share (see the invariants at the top).
class Relay {
 public:
  explicit Relay(int fd)
      : buffers_(std::make_unique_for_overwrite<unsigned char[]>(2 * kRelayBufferSize)),
        fd_(fd),
        ahead_(fd) {}

  // The reader thread's work: reads the chunks in turn as their buffers come free, until a read
  // returns 0 bytes or fails, or until stop() is called.
  void read_all() {
    std::unique_lock lock(mutex_);
    for (;;) {
      emptied_.wait(lock, [&] { return stop_ || ended_ || may_read(); });
      if (stop_ || ended_) return;
      read_next(lock);
      lock.unlock();
      filled_.notify_one();
      lock.lock();
    }
  }

  // The calling thread's work: as digest_all, chunk by chunk in file order. A chunk the reader has
  // not started yet (it waits for a core on a busy machine) is read here, so the relay is never
  // slower than one thread alone.
  bool digest_all(EVP_MD_CTX* ctx, int& error) {
    for (std::uint64_t chunk = 0;; ++chunk) {
      const int i = static_cast<int>(chunk % 2);
      Slot slot;
      bool read_here = false;
      {
        std::unique_lock lock(mutex_);
        if (!slots_[i].full && next_read_ == chunk && may_read()) {
          read_next(lock);
          read_here = true;
        } else {
          filled_.wait(lock, [&] { return slots_[i].full; });
        }
        slot = slots_[i];
      }
      // The reader may be waiting for the read here to end.
      if (read_here) emptied_.notify_one();
      if (slot.length == 0) return true;
      if (slot.length < 0) {
        error = slot.error;
        return false;
      }
      if (EVP_DigestUpdate(ctx, buffer(i), static_cast<std::size_t>(slot.length)) != 1) {
        error = ENOMEM;
        return false;
      }
      {
        std::lock_guard lock(mutex_);
        slots_[i].full = false;
      }
      emptied_.notify_one();
    }
  }

  // No further read starts; a reader waiting for a buffer returns at once.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    emptied_.notify_one();
  }

 private:
  struct Slot {
    bool full = false;   // the caller's to hash; otherwise free for the next read into it
    ssize_t length = 0;  // what the read returned: bytes, 0 at the end, -1 on failure
    int error = 0;       // the read's errno when length is -1
  };

  unsigned char* buffer(int i) {
    return buffers_.get() + static_cast<std::size_t>(i) * kRelayBufferSize;
  }

  // Whether the next chunk's read may start: none under way (reads share the file offset, so
  // they follow one another), its buffer free, and no end found.
  bool may_read() const { return !reading_ && !ended_ && !slots_[next_read_ % 2].full; }

  // Reads the next chunk into its buffer, with `lock` released meanwhile; may_read() held.
  void read_next(std::unique_lock<std::mutex>& lock) {
    const int i = static_cast<int>(next_read_ % 2);
    ++next_read_;
    reading_ = true;
    lock.unlock();
    // offset_ and ahead_ belong to the one read under way.
    ahead_.before_read(offset_);
    const ssize_t n = read_some(fd_, buffer(i), kRelayBufferSize);
    const int error = n < 0 ? errno : 0;
    if (n > 0) offset_ += n;
    lock.lock();
    reading_ = false;
    ended_ = n <= 0;
    slots_[i] = {.full = true, .length = n, .error = error};
  }

  const std::unique_ptr<unsigned char[]> buffers_;  // chunk k is read into buffer k % 2
  const int fd_;
  off_t offset_ = 0;
  ReadAhead ahead_;
  std::mutex mutex_;
  std::condition_variable filled_;   // the caller waits here for its chunk to be read
  std::condition_variable emptied_;  // the reader waits here until it may read, or stop_
  Slot slots_[2];                    // guarded by mutex_
  std::uint64_t next_read_ = 0;      // guarded by mutex_: the chunk whose read comes next
  bool reading_ = false;             // guarded by mutex_: a read is under way
  bool ended_ = false;               // guarded by mutex_: a read returned 0 bytes or failed
  bool stop_ = false;                // guarded by mutex_
};

// The reader thread, stopped and joined when this leaves scope, whatever the way out.
class ReaderThread {
 public:
  explicit ReaderThread(Relay& relay) : relay_(relay), thread_([&relay] { relay.read_all(); }) {}
  ~ReaderThread() {
    relay_.stop();
    thread_.join();
  }
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;

 private:
  Relay& relay_;
  std::thread thread_;
};

// As digest_all, with the reading on a thread of its own. Falls back to digest_all when no thread
// can be started.
bool digest_all_relayed(int fd, EVP_MD_CTX* ctx, int& error) {
  Relay relay(fd);
  std::optional<ReaderThread> reader;
  try {
    reader.emplace(relay);
  } catch (const std::system_error&) {
    return digest_all(fd, ctx, error);
  }
  return relay.digest_all(ctx, error);
}

}  // namespace

std::string HashError::message() const {
  switch (kind) {
    case HashErrorKind::Io:
      return io.message();
    case HashErrorKind::NotRegularFile:
      return "not a regular file";
  }
  return {};
}

namespace {

// The hash of `name` in the open folder `folder` (AT_FDCWD: `name` is a path).
HashResult<std::string> hash_in(int folder, const char* name) {
  // A FIFO would block the open or the first read for ever, and opening a device can have side
  // effects: look before opening, and check again what was opened in case the path changed.
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(io_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(HashError{HashErrorKind::NotRegularFile, {}});

  rt::UniqueFd fd(
      ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(io_error(errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(HashError{HashErrorKind::NotRegularFile, {}});
  // O_NONBLOCK kept the open from hanging on a FIFO; a regular file's reads must not fail with
  // EAGAIN (a file on a network or FUSE file system may honour the flag), so it goes.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(io_error(errno));
  }
  // Only a hint; the hash does not depend on it.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  DigestCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1) {
    return std::unexpected(io_error(ENOMEM));
  }
  int error = 0;
  const bool complete = st.st_size >= kHashRelayMinSize
                            ? digest_all_relayed(fd.get(), ctx.get(), error)
                            : digest_all(fd.get(), ctx.get(), error);
  if (!complete) return std::unexpected(io_error(error));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
    return std::unexpected(io_error(ENOMEM));
  }
  return rt::hex_lower({digest.data(), length});
}

}  // namespace

HashResult<std::string> hash_file(const std::filesystem::path& path) {
  return hash_in(AT_FDCWD, path.c_str());
}

HashResult<std::string> hash_file(const RootedPath& path) {
  const auto slash = path.rel.rfind('/');
  const RootedPath parent{path.root,
                          slash == std::string::npos ? std::string() : path.rel.substr(0, slash)};
  auto folder = open_folder_beneath(parent, false);
  if (!folder) return std::unexpected(HashError{HashErrorKind::Io, folder.error()});
  const std::string name = slash == std::string::npos ? path.rel : path.rel.substr(slash + 1);
  return hash_in(folder->fd(), name.c_str());
}

std::string sha256_hex(std::span<const std::byte> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 in the default provider fails only when it cannot allocate.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_md(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return rt::hex_lower({digest.data(), length});
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

}  // namespace darsk::sync
