#include "darsk/sync/disk/content_hash.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>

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

TEST(HashFile, KnownContentsMatchTheirInMemoryHash) {
  testing::TempDir dir;
  const std::string multi_buffer = pattern(3 * 1024 * 1024 + 17);
  // Large files are read and hashed by two threads in turn, in chunks of a power of two: the
  // end of the content falls once to each of them.
  const std::string large_even = pattern(16 * 1024 * 1024);
  const std::string large_odd = pattern(16 * 1024 * 1024 + 17);
  const struct {
    std::string content;
    std::string expected;
  } cases[] = {
      {"", std::string(kEmptyHash)},
      {"abc", std::string(kAbcHash)},
      {std::string(1'000'000, 'a'), std::string(kMillionAHash)},
      {multi_buffer, sha256_hex(multi_buffer)},
      {large_even, sha256_hex(large_even)},
      {large_odd, sha256_hex(large_odd)},
  };
  const std::size_t threads_before = thread_count();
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

}  // namespace
}  // namespace darsk::sync
