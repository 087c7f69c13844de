#include "darsk/sync/disk/content_hash.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "darsk/testing/temp_dir.hpp"

namespace darsk::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcHash =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kMillionAHash =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

TEST(Sha256Hex, KnownInputs) {
  EXPECT_EQ(sha256_hex(std::string_view()), kEmptyHash);
  EXPECT_EQ(sha256_hex(std::string_view("abc")), kAbcHash);
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')), kMillionAHash);
  const std::byte bytes[] = {std::byte{'a'}, std::byte{'b'}, std::byte{'c'}};
  EXPECT_EQ(sha256_hex(std::span<const std::byte>(bytes)), kAbcHash);
}

// A pattern that is not periodic in any buffer size.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  return bytes;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Larger than anything the reading keeps in memory at once, and as large as the smallest file two
// threads read.
constexpr std::size_t kBig = kHashSplitMinSize;

// The process's threads while no hash runs, counted after a first thread has come and gone (a
// sanitizer's runtime starts a thread of its own at the first thread start) and one hash.
std::size_t idle_thread_count(const fs::path& dir) {
  const fs::path file = dir / "warm-up";
  std::thread([&] { write_file(file, pattern(kBig)); }).join();
  EXPECT_TRUE(hash_file(file).has_value());
  fs::remove(file);
  return thread_count();
}

TEST(HashFile, KnownContentsMatchTheirInMemoryHash) {
  testing::TempDir dir;
  const std::string multi_buffer = pattern(3 * 1024 * 1024 + 17);
  // The end of the content falls inside a read and on a read's edge.
  const std::string below_relay = pattern(kBig - 1);
  const std::string at_relay = pattern(kBig);
  const std::string large_even = pattern(16 * 1024 * 1024);
  const std::string large_odd = pattern(17 * 1024 * 1024 + 17);
  // From the threshold on the two threads share the chunks; the end falls just past the
  // threshold, on the end of either thread's chunk, and a byte either side of one.
  constexpr std::size_t kSplit = kHashSplitMinSize;
  constexpr std::size_t kChunk = kHashChunkSize;
  const struct {
    std::string content;
    std::string expected;
  } cases[] = {
      {"", std::string(kEmptyHash)},
      {"abc", std::string(kAbcHash)},
      {std::string(1'000'000, 'a'), std::string(kMillionAHash)},
      {multi_buffer, sha256_hex(multi_buffer)},
      {below_relay, sha256_hex(below_relay)},
      {at_relay, sha256_hex(at_relay)},
      {large_even, sha256_hex(large_even)},
      {large_odd, sha256_hex(large_odd)},
      {pattern(kSplit + 1), sha256_hex(pattern(kSplit + 1))},
      {pattern(kSplit + kChunk), sha256_hex(pattern(kSplit + kChunk))},
      {pattern(kSplit + 2 * kChunk - 1), sha256_hex(pattern(kSplit + 2 * kChunk - 1))},
      {pattern(kSplit + 2 * kChunk), sha256_hex(pattern(kSplit + 2 * kChunk))},
      {pattern(kSplit + 2 * kChunk + 1), sha256_hex(pattern(kSplit + 2 * kChunk + 1))},
  };
  const std::size_t threads_before = idle_thread_count(dir.path());
  int n = 0;
  for (const auto& c : cases) {
    const fs::path path = dir.path() / std::to_string(n++);
    write_file(path, c.content);
    const auto hash = hash_file(path);
    ASSERT_TRUE(hash.has_value()) << path << ": " << hash.error().message();
    EXPECT_EQ(*hash, c.expected) << path;
  }
  EXPECT_EQ(thread_count(), threads_before);
}

// Below the root every open, stat and read goes through the engine's file system: a read it fails
// fails the hash, and nothing is reached through a link, on the way or at the file itself.
TEST(HashFile, BelowTheRootReadsThroughTheFileSystemAndFollowsNoLink) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(outside);
  write_file(outside / "secret", "outside the root");
  write_file(root / "sub" / "big", pattern(kBig + 5));
  fs::create_symlink(outside, root / "away");
  fs::create_symlink(outside / "secret", root / "sub" / "link");

  PosixFileSystem posix;
  FaultyFileSystem faulty(posix);
  const auto whole = hash_file(faulty, RootedPath{root, "sub/big"});
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(*whole, sha256_hex(pattern(kBig + 5)));

  faulty.add_fault({.op = FsOp::Read, .error = EIO, .path_contains = "sub/big", .nth = 3});
  const auto failed = hash_file(faulty, RootedPath{root, "sub/big"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, HashErrorKind::Io);
  EXPECT_EQ(failed.error().io, std::errc::io_error);
  EXPECT_EQ(faulty.faults_fired(), 1u);
  faulty.clear_faults();

  const auto through_link = hash_file(faulty, RootedPath{root, "away/secret"});
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().io, std::errc::too_many_symbolic_link_levels);
  const auto link = hash_file(faulty, RootedPath{root, "sub/link"});
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().kind, HashErrorKind::NotRegularFile);
}

TEST(HashFile, MissingFileGivesTheOperatingSystemsError) {
  testing::TempDir dir;
  const auto hash = hash_file(dir.path() / "missing");
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().kind, HashErrorKind::Io);
  EXPECT_EQ(hash.error().io, std::errc::no_such_file_or_directory);
  EXPECT_EQ(hash.error().message(), std::generic_category().message(ENOENT));
}

TEST(HashFile, RefusesAnythingButARegularFileWithoutBlocking) {
  testing::TempDir dir;
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(dir.path() / "target", "abc");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");

  for (const fs::path& path : {fifo, dir.path(), dir.path() / "link", fs::path("/dev/null")}) {
    const auto hash = hash_file(path);
    ASSERT_FALSE(hash.has_value()) << path;
    EXPECT_EQ(hash.error().kind, HashErrorKind::NotRegularFile) << path;
    EXPECT_EQ(hash.error().message(), "not a regular file");
  }
}

// Acts at the first read of one chosen chunk of a file that hash_file reads on two threads, so a
// fault or a change of size meets exactly the chunk a case names, whichever thread reads it. The
// first read of the held chunk waits until the read of another has returned: so the helper thread
// is known to have read that one ahead, while the caller waits in the held chunk.
class ChunkGate final : public ForwardingFileSystem {
 public:
  enum class Act { Fail, Throw, Shrink, Grow };

  struct Plan {
    std::uint64_t chunk = 0;  // where `act` happens, before the read goes ahead
    Act act = Act::Fail;
    std::size_t amount = 0;             // the size shrunk to, or the bytes appended
    std::optional<std::uint64_t> hold;  // held chunk ...
    std::uint64_t until = 0;            // ... until this one has been read

    Plan holding(std::uint64_t held, std::uint64_t read_first) const {
      Plan plan = *this;
      plan.hold = held;
      plan.until = read_first;
      return plan;
    }
  };

  ChunkGate(FileSystem& inner, fs::path path, Plan plan)
      : ForwardingFileSystem(inner), path_(std::move(path)), plan_(plan) {}

  std::expected<std::size_t, std::error_code> read_at(File& file, std::span<std::byte> buffer,
                                                      std::uint64_t offset) override {
    const std::uint64_t chunk = offset / kHashChunkSize;
    bool act = false;
    {
      std::unique_lock lock(mutex_);
      const bool first = readers_.emplace(chunk, std::this_thread::get_id()).second;
      if (first && plan_.hold == chunk) {
        // Bounded only so that a change in which thread reads what fails the case, not hangs.
        done_cv_.wait_for(lock, std::chrono::seconds(60),
                          [&] { return done_.contains(plan_.until); });
      }
      act = first && chunk == plan_.chunk;
    }
    std::expected<std::size_t, std::error_code> result;
    if (act && plan_.act == Act::Fail) {
      result = std::unexpected(std::make_error_code(std::errc::io_error));
    } else if (act && plan_.act == Act::Throw) {
      finish(chunk);
      throw std::bad_alloc();
    } else {
      if (act && plan_.act == Act::Shrink) fs::resize_file(path_, plan_.amount);
      if (act && plan_.act == Act::Grow) {
        std::ofstream out(path_, std::ios::binary | std::ios::app);
        out << pattern(plan_.amount);
      }
      result = ForwardingFileSystem::read_at(file, buffer, offset);
    }
    finish(chunk);
    return result;
  }

  // The thread that first read `chunk`.
  std::thread::id reader_of(std::uint64_t chunk) {
    std::lock_guard lock(mutex_);
    const auto found = readers_.find(chunk);
    return found == readers_.end() ? std::thread::id() : found->second;
  }

 private:
  void finish(std::uint64_t chunk) {
    {
      std::lock_guard lock(mutex_);
      done_.insert(chunk);
    }
    done_cv_.notify_all();
  }

  const fs::path path_;
  const Plan plan_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  std::map<std::uint64_t, std::thread::id> readers_;
  std::set<std::uint64_t> done_;
};

struct SplitCase {
  std::string_view name;
  std::size_t size;
  ChunkGate::Plan plan;
  // What hash_file gives: the error, an exception, or the digest of the file's first `hashed`
  // bytes as written.
  enum { Error, Throws, Digest } outcome;
  std::size_t hashed = 0;
  // A chunk the helper thread must have read, for the case to show what it is about.
  std::optional<std::uint64_t> helper_reads = std::nullopt;
};

constexpr std::size_t kC = kHashChunkSize;
using Act = ChunkGate::Act;

ChunkGate::Plan at(std::uint64_t chunk, Act act, std::size_t amount = 0) {
  return {.chunk = chunk, .act = act, .amount = amount, .hold = std::nullopt, .until = 0};
}

// Chunk 0 is the caller's and chunk 1 the helper's first, the rest alternating.
const SplitCase kSplitCases[] = {
    {"the helper's chunk fails", 12 * kC,
     at(1, Act::Fail).holding(0, 1), SplitCase::Error, 0, 1},
    {"a later helper chunk fails", 12 * kC + 7, at(7, Act::Fail), SplitCase::Error},
    {"the caller's first chunk fails", 12 * kC, at(0, Act::Fail), SplitCase::Error},
    {"a later caller chunk fails", 12 * kC, at(4, Act::Fail), SplitCase::Error},
    {"a failure past the end found is never met", 10 * kC + 5,
     at(11, Act::Fail).holding(10, 11), SplitCase::Digest, 10 * kC + 5,
     11},
    {"shrinks into the caller's chunk past one the helper has read", 12 * kC,
     at(10, Act::Shrink, 10 * kC + 5).holding(10, 11),
     SplitCase::Digest, 10 * kC + 5, 11},
    {"shrinks to the start of the caller's chunk", 12 * kC,
     at(10, Act::Shrink, 10 * kC).holding(10, 11),
     SplitCase::Digest, 10 * kC, 11},
    // Chunk 9 was read whole before the file shrank into it; the end is found at chunk 10.
    {"shrinks into a helper chunk already hashed", 12 * kC,
     at(10, Act::Shrink, 9 * kC + 5).holding(10, 11),
     SplitCase::Digest, 10 * kC, 11},
    {"shrinks into the chunk the helper is reading", 12 * kC,
     at(11, Act::Shrink, 11 * kC + 5), SplitCase::Digest, 11 * kC + 5},
    // The helper found the end at chunk 11 before the file grew: what came after is not hashed.
    {"grows after the helper found the end", 11 * kC,
     at(10, Act::Grow, 3 * kC).holding(10, 11),
     SplitCase::Digest, 11 * kC, 11},
    {"grows before the end is found", 11 * kC, at(4, Act::Grow, 2 * kC + 3),
     SplitCase::Digest, 13 * kC + 3},
    {"the helper's read throws", 12 * kC,
     at(1, Act::Throw).holding(0, 1), SplitCase::Throws, 0, 1},
    {"the caller's read throws", 12 * kC, at(2, Act::Throw), SplitCase::Throws},
};

// A large file read on two threads: a failure or change of size at one chunk gives the error, or
// the digest of the bytes up to the first chunk that ended the file, in file order; an exception
// from a read reaches the caller; and the helper thread never outlives the call.
TEST(HashFile, SplitBetweenTwoThreadsEndsAtTheFirstChunkThatEnds) {
  testing::TempDir dir;
  const std::size_t threads_before = idle_thread_count(dir.path());
  const RootedPath path{dir.path(), "file"};
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(c.name);
    // The bytes as written, and those appended.
    const std::string content =
        pattern(c.size) + (c.plan.act == Act::Grow ? pattern(c.plan.amount) : std::string());
    write_file(path.full(), std::string_view(content).substr(0, c.size));

    PosixFileSystem posix;
    ChunkGate gate(posix, path.full(), c.plan);
    switch (c.outcome) {
      case SplitCase::Error: {
        const auto hash = hash_file(gate, path);
        ASSERT_FALSE(hash.has_value());
        EXPECT_EQ(hash.error().io, std::errc::io_error);
        break;
      }
      case SplitCase::Throws:
        EXPECT_THROW((void)hash_file(gate, path), std::bad_alloc);
        break;
      case SplitCase::Digest: {
        const auto hash = hash_file(gate, path);
        ASSERT_TRUE(hash.has_value()) << hash.error().message();
        EXPECT_EQ(*hash, sha256_hex(std::string_view(content).substr(0, c.hashed)));
        break;
      }
    }
    if (c.helper_reads) {
      const std::thread::id reader = gate.reader_of(*c.helper_reads);
      EXPECT_NE(reader, std::thread::id());
      EXPECT_NE(reader, std::this_thread::get_id());
    }
    EXPECT_EQ(thread_count(), threads_before);
  }
}

// Holds every read of one file until `rule` has answered it, through the kernel's permission
// events (fanotify): so a real read of a real file fails, or finds the file changed, exactly at
// the chosen read, on whichever thread hash_file reads. Needs CAP_SYS_ADMIN; start() says why
// not otherwise.
class ReadGate {
 public:
  // Called on the gate's thread before read number `read` (from 1) goes ahead; true lets it.
  using Rule = std::function<bool(int read)>;

  ReadGate() = default;
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;
  ~ReadGate() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)::write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    // Closing the group lets any read still held go ahead.
    if (fan_fd_ >= 0) ::close(fan_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  // Empty when the gate holds the reads of `path`, else why it cannot.
  std::string start(const fs::path& path, Rule rule) {
    fan_fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fan_fd_ < 0) return std::string("fanotify_init: ") + std::strerror(errno);
    if (::fanotify_mark(fan_fd_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0) {
      return std::string("fanotify_mark: ") + std::strerror(errno);
    }
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) return std::string("eventfd: ") + std::strerror(errno);
    rule_ = std::move(rule);
    thread_ = std::thread([this] { answer_reads(); });
    return {};
  }

 private:
  void answer_reads() {
    int reads = 0;
    alignas(fanotify_event_metadata) char events[4096];
    for (;;) {
      pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fan_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if ((fds[0].revents & POLLIN) != 0) return;
      if ((fds[1].revents & POLLIN) == 0) continue;
      ssize_t length = ::read(fan_fd_, events, sizeof events);
      if (length <= 0) continue;
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(events);
           FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
        const bool allow = rule_(++reads);
        const fanotify_response response{
            .fd = event->fd, .response = static_cast<std::uint32_t>(allow ? FAN_ALLOW : FAN_DENY)};
        (void)::write(fan_fd_, &response, sizeof response);
        ::close(event->fd);
      }
    }
  }

  int fan_fd_ = -1;
  int stop_fd_ = -1;
  Rule rule_;
  std::thread thread_;
};

// What happens at one read of the file while hash_file reads it.
enum class AtRead { Fail, Shrink, Grow };

struct ChangeCase {
  std::string_view name;
  std::size_t size;
  int read;  // the read (from 1) at which it happens
  AtRead what;
  std::size_t amount;  // the size shrunk to, or the bytes appended
};

constexpr std::size_t kLarge = 4 * kBig;
// Well past anything two reads of either path can have taken.
constexpr std::size_t kSmall = 1024 * 1024;

constexpr ChangeCase kChangeCases[] = {
    {"small file, a read fails part-way", kSmall, 3, AtRead::Fail, 0},
    {"large file, the first read fails", kLarge, 1, AtRead::Fail, 0},
    {"large file, a read fails part-way", kLarge, 3, AtRead::Fail, 0},
    {"small file grows to a large one", kSmall, 3, AtRead::Grow, 2 * kBig + 7},
    {"large file shrinks", kLarge, 3, AtRead::Shrink, kLarge / 2 + 3},
    {"large file shrinks to a power of two", kLarge, 3, AtRead::Shrink, kLarge / 4},
    {"large file grows", kLarge, 3, AtRead::Grow, 3 * 1024 * 1024 + 7},
};

// A file that fails to read or changes size part-way: the error with no digest, or the digest
// of the content up to the read that found the end; and no thread left behind either way.
TEST(HashFile, ReadFailureOrChangeOfSizePartWay) {
  testing::TempDir dir;
  const std::size_t threads_before = idle_thread_count(dir.path());
  for (const ChangeCase& c : kChangeCases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / "file";
    std::string content = pattern(c.size);
    write_file(path, content);
    const std::string added = c.what == AtRead::Grow ? pattern(c.amount) : std::string();
    const std::string expected =
        c.what == AtRead::Shrink ? content.substr(0, c.amount) : content + added;

    {
      ReadGate gate;
      const std::string why_not = gate.start(path, [&](int read) {
        if (read != c.read) return true;
        if (c.what == AtRead::Fail) return false;
        std::error_code ignored;
        if (c.what == AtRead::Shrink) fs::resize_file(path, c.amount, ignored);
        if (c.what == AtRead::Grow) {
          std::ofstream out(path, std::ios::binary | std::ios::app);
          out << added;
        }
        return true;
      });
      if (!why_not.empty()) GTEST_SKIP() << "reads cannot be held here: " << why_not;
      const auto hash = hash_file(path);
      if (c.what == AtRead::Fail) {
        ASSERT_FALSE(hash.has_value());
        EXPECT_EQ(hash.error().kind, HashErrorKind::Io);
        EXPECT_EQ(hash.error().io, std::errc::operation_not_permitted);
      } else {
        ASSERT_TRUE(hash.has_value()) << hash.error().message();
        EXPECT_EQ(*hash, sha256_hex(expected));
      }
    }
    EXPECT_EQ(thread_count(), threads_before);
    fs::remove(path);
  }
}

}  // namespace
}  // namespace darsk::sync
