#include "darsk/sync/tree/content_hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>

namespace darsk::sync {
namespace {

// Allocated once per file and reused for every read, so memory use does not depend on the file's
// size. Larger buffers hash no faster: the copy out of the page cache costs the same per byte.
constexpr std::size_t kReadBufferSize = 64 * 1024;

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
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(std::size_t{length} * 2, '\0');
  for (unsigned int i = 0; i < length; ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return text;
}

HashError io_error(int err) {
  return {HashErrorKind::Io, std::error_code(err, std::system_category())};
}

ssize_t read_some(int fd, unsigned char* buffer) {
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer, kReadBufferSize);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Feeds everything up to the read that returns 0 bytes into `ctx`; false with errno on failure.
bool digest_all(int fd, EVP_MD_CTX* ctx, int& error) {
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kReadBufferSize);
  for (;;) {
    const ssize_t n = read_some(fd, buffer.get());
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
