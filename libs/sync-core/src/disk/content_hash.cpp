// hash_file hashes on the calling thread. A file below kHashSplitMinSize is read there too, in
// 64 KiB pieces, which stay in the core's cache between the copy out of the page cache and the
// digest. From kHashSplitMinSize on, a helper thread of its own takes over part of the copying:
// the file is cut into kHashChunkSize chunks, and of every kCycle chunks the caller reads the
// first kCallerChunks itself (in pieces, as below the threshold) while the helper reads the
// others ahead into buffers of its own, with positioned reads, for the caller to hash when it
// gets there. The caller's time per cycle is then its own copies and every chunk's digest; the
// helper's copies, a small part of the digest's time, overlap it, and the helper sleeps the rest.
//
// The split's invariants:
//   1. Chunks are hashed in file order, each whole before the next: the digest is that of the
//      bytes in file order, whatever order the two threads read them in.
//   2. A chunk is read whole, by repeated reads from where the last one ended, until it is full or
//      a read returns 0 bytes. The first chunk that comes back short (the end of the file, as that
//      read found it) or failed ends the hashing: the digest covers what came before it in file
//      order, or the read's error is returned and no digest. A chunk read ahead beyond it, as the
//      file then was, is never hashed.
//   3. A helper chunk is read by the helper, or by the caller when it needs the chunk and the
//      helper has not claimed it yet (it waits for a core): on a busy machine the split falls
//      back to one thread's speed instead of waiting for the helper's turn at each chunk. When no
//      thread can be started at all, the file is read as a small one is.
//   4. A helper buffer is free, being read into by the thread that claimed it, or full (the
//      caller's until hashed); the states change only under the mutex. The threads wait for each
//      other by sleeping on condition variables, never spinning.
//   5. hash_file returns only after the helper has been joined, on every path, exceptions too:
//      HelperThread's destructor tells it to stop, wakes it and joins it.
#include "darsk/sync/disk/content_hash.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "darsk/rt/text.hpp"
#include "darsk/rt/thread_annotations.hpp"

namespace darsk::sync {
namespace {

// Allocated once per file and reused for every read, so memory use does not depend on the file's
// size. A larger piece would leave the core's cache between the copy and the digest and cost more
// per byte, not less.
constexpr std::size_t kReadBufferSize = 64 * 1024;

// Of every kCycle chunks of a split file, the caller reads the first kCallerChunks.
constexpr std::uint64_t kCycle = 2;
constexpr std::uint64_t kCallerChunks = 1;
constexpr std::uint64_t kHelperChunks = kCycle - kCallerChunks;

// The helper's buffers: it reads this many chunks ahead of the caller at most, enough that a late
// wake-up of the helper does not hold the caller up.
constexpr std::size_t kHelperBuffers = 2;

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

std::error_code out_of_memory() { return std::make_error_code(std::errc::not_enough_memory); }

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
    if (EVP_DigestUpdate(ctx, buffer.get(), *n) != 1) return out_of_memory();
  }
}

bool is_callers(std::uint64_t chunk) { return chunk % kCycle < kCallerChunks; }

// The helper's chunks counted on their own: the helper's n-th chunk and back.
std::uint64_t helper_chunk(std::uint64_t n) {
  return n / kHelperChunks * kCycle + kCallerChunks + n % kHelperChunks;
}
std::uint64_t helper_index(std::uint64_t chunk) {
  return chunk / kCycle * kHelperChunks + chunk % kCycle - kCallerChunks;
}

// How one chunk's reading ended: its length (kHashChunkSize unless the end came first) or the
// error that stopped it.
struct ChunkRead {
  std::size_t length = 0;
  std::error_code error;
  bool ends() const { return error || length < kHashChunkSize; }
};

// Reads chunk `chunk` whole into `buffer` (invariant 2).
ChunkRead read_chunk(FileSystem& fs, File& file, std::uint64_t chunk, std::byte* buffer) {
  const std::uint64_t offset = chunk * kHashChunkSize;
  ChunkRead read;
  while (read.length < kHashChunkSize) {
    auto n = fs.read_at(file, {buffer + read.length, kHashChunkSize - read.length},
                        offset + read.length);
    if (!n) {
      read.error = n.error();
      break;
    }
    if (*n == 0) break;
    read.length += *n;
  }
  return read;
}

// The state the helper thread and the calling thread share (see the invariants at the top).
class Split {
 public:
  Split(FileSystem& fs, File& file)
      : fs_(fs),
        file_(file),
        buffers_(std::make_unique_for_overwrite<std::byte[]>(kHelperBuffers * kHashChunkSize)),
        piece_(std::make_unique_for_overwrite<std::byte[]>(kReadBufferSize)) {}

  // The helper thread's work: reads its chunks in turn as their buffers come free, until one
  // ends the file or stop() is called.
  void help() {
    rt::MutexLock lock(mutex_);
    for (;;) {
      lock.wait(emptied_, [&]() REQUIRES(mutex_) {
        return stop_ || ended_ || slot(next_helper_).state == Slot::Free;
      });
      if (stop_ || ended_) return;
      const std::uint64_t n = next_helper_++;
      Slot& claimed = slot(n);
      claimed.state = Slot::Reading;
      const std::uint64_t chunk = helper_chunk(n);
      const auto ahead = plan_read_ahead(chunk);
      lock.unlock();
      if (ahead) fs_.read_ahead(file_, *ahead, kReadAhead);
      ChunkRead read;
      std::exception_ptr thrown;
      try {
        read = read_chunk(fs_, file_, chunk, buffer(n));
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      claimed.state = Slot::Full;
      claimed.read = read;
      claimed.thrown = thrown;
      ended_ = thrown != nullptr || read.ends();
      lock.unlock();
      filled_.notify_one();
      lock.lock();
    }
  }

  // The calling thread's work: as digest_all, chunk by chunk in file order.
  std::error_code digest_all(EVP_MD_CTX* ctx) {
    for (std::uint64_t chunk = 0;; ++chunk) {
      if (is_callers(chunk) || claim_for_caller(chunk)) {
        bool ended = false;
        if (const std::error_code error = digest_chunk_here(chunk, ctx, ended)) return error;
        if (ended) return {};
        continue;
      }
      const std::uint64_t n = helper_index(chunk);
      Slot* full = nullptr;
      {
        rt::MutexLock lock(mutex_);
        lock.wait(filled_, [&]() REQUIRES(mutex_) { return slot(n).state == Slot::Full; });
        full = &slot(n);
      }
      // A full slot is the caller's alone until it frees it.
      const ChunkRead read = full->read;
      if (full->thrown) std::rethrow_exception(full->thrown);
      if (read.error) return read.error;
      if (EVP_DigestUpdate(ctx, buffer(n), read.length) != 1) return out_of_memory();
      if (read.ends()) return {};
      {
        rt::MutexLock lock(mutex_);
        full->state = Slot::Free;
      }
      emptied_.notify_one();
    }
  }

  // No further read starts; a helper waiting for a buffer returns at once.
  void stop() {
    {
      rt::MutexLock lock(mutex_);
      stop_ = true;
    }
    emptied_.notify_one();
  }

 private:
  struct Slot {
    enum State { Free, Reading, Full };
    State state = Free;
    ChunkRead read;
    std::exception_ptr thrown;  // what read_at threw on the helper, for the caller to rethrow
  };

  Slot& slot(std::uint64_t n) REQUIRES(mutex_) { return slots_[n % kHelperBuffers]; }
  std::byte* buffer(std::uint64_t n) {
    return buffers_.get() + n % kHelperBuffers * kHashChunkSize;
  }

  // Whether the caller reads the helper's chunk `chunk` itself: it does when the helper has not
  // claimed it yet, and then the helper skips it (invariant 3).
  bool claim_for_caller(std::uint64_t chunk) {
    std::optional<std::uint64_t> ahead;
    {
      rt::MutexLock lock(mutex_);
      if (next_helper_ != helper_index(chunk)) return false;
      ++next_helper_;
      ahead = plan_read_ahead(chunk);
    }
    if (ahead) fs_.read_ahead(file_, *ahead, kReadAhead);
    return true;
  }

  // Reads chunk `chunk` piece by piece into the caller's own buffer and digests each piece;
  // `ended` when the file ended inside it (invariant 2).
  std::error_code digest_chunk_here(std::uint64_t chunk, EVP_MD_CTX* ctx, bool& ended) {
    const std::uint64_t end = (chunk + 1) * kHashChunkSize;
    for (std::uint64_t offset = chunk * kHashChunkSize; offset < end;) {
      const std::size_t want = std::min<std::uint64_t>(kReadBufferSize, end - offset);
      auto n = fs_.read_at(file_, {piece_.get(), want}, offset);
      if (!n) return n.error();
      if (*n == 0) {
        ended = true;
        return {};
      }
      if (EVP_DigestUpdate(ctx, piece_.get(), *n) != 1) return out_of_memory();
      offset += *n;
    }
    return {};
  }

  // Where the kernel is to be asked to read ahead from, if anywhere, before `chunk` is read. Only
  // a hint: on a cold cache the disk then works while the digest does.
  std::optional<std::uint64_t> plan_read_ahead(std::uint64_t chunk) REQUIRES(mutex_) {
    if ((chunk + 1) * kHashChunkSize + kReadAhead / 2 < requested_) return std::nullopt;
    const std::uint64_t from = requested_;
    requested_ += kReadAhead;
    return from;
  }

  FileSystem& fs_;
  File& file_;
  const std::unique_ptr<std::byte[]> buffers_;  // the helper's n-th chunk goes into buffer n % 2
  const std::unique_ptr<std::byte[]> piece_;    // the caller's own reads
  rt::Mutex mutex_;
  std::condition_variable filled_;   // the caller waits here for a helper chunk to be read
  std::condition_variable emptied_;  // the helper waits here for a free buffer, or stop_
  Slot slots_[kHelperBuffers] GUARDED_BY(mutex_);
  std::uint64_t next_helper_ GUARDED_BY(mutex_) = 0;  // the helper chunk to be claimed next
  std::uint64_t requested_ GUARDED_BY(mutex_) = 0;    // read ahead up to here
  bool ended_ GUARDED_BY(mutex_) = false;  // a helper chunk ended the file: no further reads
  bool stop_ GUARDED_BY(mutex_) = false;
};

// The helper thread, stopped and joined when this leaves scope, whatever the way out.
class HelperThread {
 public:
  explicit HelperThread(Split& split) : split_(split), thread_([&split] { split.help(); }) {}
  ~HelperThread() {
    split_.stop();
    thread_.join();
  }
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

 private:
  Split& split_;
  std::thread thread_;
};

// As digest_all, with part of the reading on a helper thread. Falls back to digest_all when no
// thread can be started.
std::error_code digest_all_split(FileSystem& fs, File& file, std::uint64_t size,
                                 EVP_MD_CTX* ctx) {
  Split split(fs, file);
  std::optional<HelperThread> helper;
  try {
    helper.emplace(split);
  } catch (const std::system_error&) {
    return digest_all(fs, file, size, ctx);
  }
  return split.digest_all(ctx);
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
  const std::error_code error = opened->size >= kHashSplitMinSize
                                    ? digest_all_split(fs, *file, opened->size, ctx.get())
                                    : digest_all(fs, *file, opened->size, ctx.get());
  if (error) {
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
