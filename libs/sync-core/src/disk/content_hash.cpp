// hash_file reads and hashes on the calling thread alone. A second thread overlapping the copy out
// of the page cache with the digest gains little (the copy of a 64 KiB block that stays in the
// core's cache is cheap beside SHA-256) and, waiting by spinning, costs a second core; waiting by
// sleeping costs more than the overlap saves. What a single thread must not do is wait for the
// disk: the kernel is asked to read ahead of the digest (see digest_all), so on a cold cache the
// reading overlaps the hashing without a thread of ours.
#include "darsk/sync/disk/content_hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <system_error>

#include "darsk/rt/text.hpp"

namespace darsk::sync {
namespace {

// Allocated once per file and reused for every read, so memory use does not depend on the file's
// size. Larger buffers hash no faster: the copy out of the page cache costs the same per byte,
// and a block this size stays in the core's cache between the copy and the digest.
constexpr std::size_t kReadBufferSize = 64 * 1024;

// How far ahead of the digest the kernel is asked to read, renewed each time half of it has been
// hashed: far enough to hide a disk's latency, small enough not to evict what others use.
constexpr off_t kReadAhead = 8 * 1024 * 1024;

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
  off_t offset = 0;
  off_t requested = 0;  // read ahead up to here
  for (;;) {
    if (requested - offset <= kReadAhead / 2) {
      // Only a hint: it starts the disk's reads without waiting for them.
      (void)::posix_fadvise(fd, requested, kReadAhead, POSIX_FADV_WILLNEED);
      requested += kReadAhead;
    }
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
  if (!digest_all(fd.get(), ctx.get(), error)) return std::unexpected(io_error(error));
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
