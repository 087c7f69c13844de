// hash_file reads the file through the FileSystem in 64 KiB pieces and feeds each into SHA-256 on
// the calling thread, which is all the work there is: the call costs one core while it runs and
// starts no thread. A piece this size stays in the core's cache between the copy out of the page
// cache and the digest; larger ones leave it and cost more per byte, not less. The copy is what
// separates this from the digest's own speed (see bench/hash_bench.cpp); reading on a second
// thread would hide it only by spending a second core on it.
#include "darsk/sync/disk/content_hash.hpp"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <system_error>

#include "darsk/rt/text.hpp"

namespace darsk::sync {
namespace {

// Allocated once per file and reused for every read, so memory use does not depend on the file's
// size.
constexpr std::size_t kReadBufferSize = 64 * 1024;

// How far ahead of the digest the kernel is asked to read, renewed each time half of it has been
// consumed: far enough to hide a disk's latency, small enough not to evict what others use.
constexpr std::uint64_t kReadAhead = 8 * 1024 * 1024;

struct CtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestCtx = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

// Fetched once: an implicit fetch on every init would cost more than hashing a small file.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

HashError io_error(std::error_code error) { return {HashErrorKind::Io, error}; }
HashError io_error(int err) { return io_error(std::error_code(err, std::generic_category())); }

HashError not_regular() { return {HashErrorKind::NotRegularFile, {}}; }

// Feeds everything up to the read that returns 0 bytes into `ctx`; the read's error otherwise.
// `size` is the file's size when opened: a file that one read takes whole needs no read-ahead.
std::error_code digest_all(FileSystem& fs, File& file, std::uint64_t size, EVP_MD_CTX* ctx) {
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kReadBufferSize);
  const std::span<std::byte> whole(buffer.get(), kReadBufferSize);
  const bool ahead = size > kReadBufferSize;
  std::uint64_t offset = 0;
  std::uint64_t requested = 0;  // read ahead up to here
  for (;;) {
    // Only a hint: it starts the disk's reads without waiting for them, so on a cold cache the
    // disk works while the digest does.
    if (ahead && requested - offset <= kReadAhead / 2) {
      fs.read_ahead(file, requested, kReadAhead);
      requested += kReadAhead;
    }
    auto n = fs.read(file, whole);
    if (!n) return n.error();
    if (*n == 0) return {};
    offset += *n;
    if (EVP_DigestUpdate(ctx, buffer.get(), *n) != 1) {
      return std::make_error_code(std::errc::not_enough_memory);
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

HashResult<std::string> hash_file(FileSystem& fs, const RootedPath& path) {
  // A FIFO would block the first read for ever, and opening a device can have side effects:
  // look before opening, and check again what was opened in case the path changed meanwhile.
  auto seen = fs.lstat(path);
  if (!seen) return std::unexpected(io_error(seen.error()));
  if (seen->type != FileStat::Type::Regular) return std::unexpected(not_regular());
  auto file = fs.open_read(path);
  if (!file) return std::unexpected(io_error(file.error()));
  auto opened = fs.stat_file(*file);
  if (!opened) return std::unexpected(io_error(opened.error()));
  if (opened->type != FileStat::Type::Regular) return std::unexpected(not_regular());

  DigestCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1) {
    return std::unexpected(io_error(ENOMEM));
  }
  if (const std::error_code error = digest_all(fs, *file, opened->size, ctx.get())) {
    return std::unexpected(io_error(error));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
    return std::unexpected(io_error(ENOMEM));
  }
  return rt::hex_lower({digest.data(), length});
}

HashResult<std::string> hash_file(const RootedPath& path) {
  PosixFileSystem fs;
  return hash_file(fs, path);
}

HashResult<std::string> hash_file(const std::filesystem::path& path) {
  // The folder is reached by its path, links and all, as a path given whole is; the file itself
  // is not followed.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  return hash_file(RootedPath{folder, path.filename().string()});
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
