// The hash relay's invariants (files of kRelayMinSize and more; smaller ones are read and hashed
// by the calling thread alone):
//   1. Chunks are read in chunk order (read_turn) and fed to the digest in chunk order
//      (hash_turn), so the digest is that of the bytes in file order, whichever thread holds which
//      chunk.
//   2. A chunk is hashed by the thread that read it; the two threads alternate, so a read
//      overlaps the other thread's digest update.
//   3. The first short or empty read fixes the end; no chunk at or past it is hashed. A failure
//      on either thread stops both, and the result is that error, never a partial digest.
//   4. hash_file returns only after the second thread has been joined; nothing outlives the call.
#include "darsk/sync/disk/content_hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "darsk/rt/text.hpp"

namespace darsk::sync {
namespace {

// Allocated once per file and reused for every read, so memory use does not depend on the file's
// size. Larger buffers hash no faster: the copy out of the page cache costs the same per byte.
constexpr std::size_t kReadBufferSize = 64 * 1024;

// From this size on, two threads take turns reading and hashing (see digest_all_relayed). Below
// it, starting a thread would cost more than the overlap saves.
constexpr off_t kRelayMinSize = 8 * 1024 * 1024;
// Each relay thread's chunk: read by it and hashed by it while still in its core's own cache.
constexpr std::size_t kRelayChunkSize = 256 * 1024;
// A relay thread waits for its turn by spinning this long before it sleeps: its turn comes
// within the time one chunk takes to hash, far sooner than a sleeping thread is woken again.
constexpr auto kRelaySpin = std::chrono::microseconds(500);

struct CtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestCtx = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Fetched once: an implicit fetch on every init would cost more than hashing a small file.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

std::string hex_of(const unsigned char* digest, unsigned int length) {
  return rt::hex_lower({digest, length});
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

// Feeds everything up to the read that returns 0 bytes into `ctx`; false with errno on failure.
bool digest_all(int fd, EVP_MD_CTX* ctx, int& error) {
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kReadBufferSize);
  for (;;) {
    const ssize_t n = read_some(fd, buffer.get(), kReadBufferSize);
    if (n == 0) return true;
    if (n < 0) {
      error = errno;
      return false;
    }
    if (EVP_DigestUpdate(ctx, buffer.get(), static_cast<std::size_t>(n)) != 1) {
      error = ENOMEM;
      return false;
    }
  }
}


// Two threads relay the work. Chunk k is read and hashed by thread k % 2: it reads its chunk
// while the other hashes the one before, then hashes its own while the other reads the next. So
// copying out of the page cache overlaps the digest, and every chunk is hashed from the cache of
// the core that copied it: handing a chunk to another core to hash costs more than the copy.
// Reads follow one another in chunk order through `read_turn`, digest updates through
// `hash_turn`; the thread that finds the end (or fails) ends the relay for both.
struct Relay {
  static constexpr std::uint64_t kStopped = std::numeric_limits<std::uint64_t>::max();

  int fd;
  EVP_MD_CTX* ctx;
  std::atomic<std::uint64_t> read_turn{0};   // the chunk whose read may start
  std::atomic<std::uint64_t> hash_turn{0};   // the chunk whose digest update may start
  std::atomic<std::uint64_t> end{kStopped};  // the first chunk past the content, once found
  std::atomic<bool> failed{false};
  // Both threads may fail at once (a read on one, a digest update on the other).
  std::atomic<int> error{0};

  // Waits until `turn` reaches `chunk` or the relay is stopped.
  static void await(const std::atomic<std::uint64_t>& turn, std::uint64_t chunk) {
    std::uint64_t seen = turn.load(std::memory_order_acquire);
    const auto give_up = std::chrono::steady_clock::now() + kRelaySpin;
    for (int spins = 0; seen < chunk; ++spins) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (spins % 64 == 63 && std::chrono::steady_clock::now() > give_up) break;
      seen = turn.load(std::memory_order_acquire);
    }
    while (seen < chunk) {
      turn.wait(seen, std::memory_order_acquire);
      seen = turn.load(std::memory_order_acquire);
    }
  }

  static void pass(std::atomic<std::uint64_t>& turn, std::uint64_t chunk) {
    turn.store(chunk, std::memory_order_release);
    turn.notify_one();
  }

  // No read may follow; the other thread finishes the chunk it holds, if any, and returns.
  void finish_at(std::uint64_t chunk) {
    end.store(chunk, std::memory_order_release);
    pass(read_turn, kStopped);
  }

  // Nothing more is read or hashed; both threads return as soon as they look.
  void fail(int err) {
    error.store(err, std::memory_order_relaxed);
    failed.store(true, std::memory_order_release);
    end.store(0, std::memory_order_release);
    pass(read_turn, kStopped);
    pass(hash_turn, kStopped);
  }

  void run(std::uint64_t first_chunk, unsigned char* buffer) {
    for (std::uint64_t chunk = first_chunk;; chunk += 2) {
      await(read_turn, chunk);
      if (chunk >= end.load(std::memory_order_acquire)) return;
      const ssize_t n = read_some(fd, buffer, kRelayChunkSize);
      if (n < 0) {
        fail(errno);
        return;
      }
      if (n == 0) {
        finish_at(chunk);
        return;
      }
      pass(read_turn, chunk + 1);
      await(hash_turn, chunk);
      if (failed.load(std::memory_order_acquire)) return;
      if (EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(n)) != 1) {
        fail(ENOMEM);
        return;
      }
      pass(hash_turn, chunk + 1);
    }
  }
};

// As digest_all, through a relay of the calling thread and one more. Falls back to digest_all
// when no thread can be started.
bool digest_all_relayed(int fd, EVP_MD_CTX* ctx, int& error) {
  auto buffers = std::make_unique_for_overwrite<unsigned char[]>(2 * kRelayChunkSize);
  Relay relay{.fd = fd, .ctx = ctx};
  std::thread other;
  try {
    other = std::thread([&relay, &buffers] { relay.run(1, buffers.get() + kRelayChunkSize); });
  } catch (const std::system_error&) {
    return digest_all(fd, ctx, error);
  }
  relay.run(0, buffers.get());
  // Every chunk before the end has been hashed once both threads have returned.
  other.join();
  if (relay.failed.load(std::memory_order_acquire)) {
    error = relay.error.load(std::memory_order_relaxed);
    return false;
  }
  return true;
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

HashResult<std::string> hash_file(const std::filesystem::path& path) {
  // A FIFO would block the open or the first read for ever, and opening a device can have side
  // effects: look before opening, and check again what was opened in case the path changed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(HashError{HashErrorKind::NotRegularFile, {}});

  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(io_error(errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(HashError{HashErrorKind::NotRegularFile, {}});
  // Only a hint; the hash does not depend on it.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  DigestCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1) {
    return std::unexpected(io_error(ENOMEM));
  }
  int error = 0;
  const bool complete = st.st_size >= kRelayMinSize
                            ? digest_all_relayed(fd.get(), ctx.get(), error)
                            : digest_all(fd.get(), ctx.get(), error);
  if (!complete) return std::unexpected(io_error(error));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
    return std::unexpected(io_error(ENOMEM));
  }
  return hex_of(digest.data(), length);
}

std::string sha256_hex(std::span<const std::byte> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 in the default provider fails only when it cannot allocate.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_md(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return hex_of(digest.data(), length);
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

}  // namespace darsk::sync
