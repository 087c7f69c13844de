/*
 * Checks stat_local_file and stat_local_path against real files in a temporary folder, read
 * through a PosixFileSystem. The checks cover size, modification time in nanoseconds (times before
 * 1970 come back as zero), change time, absent results for missing paths and for paths reached
 * through a link, and links reported as themselves. Each coroutine is driven to completion with
 * rt::block_on on the fixture's runtime.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/testing/temp_dir.hpp"
#include "pass/local_stat.hpp"

namespace darsk::sync {
namespace {

class LocalStatTest : public ::testing::Test {
 protected:
  std::filesystem::path write_file(const std::string& name, const std::string& content) {
    auto path = dir.path() / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete on return.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static void set_mtime(const std::filesystem::path& path, std::time_t sec, long nsec) {
    // utimensat takes access time then modification time; both get the same value, and flags 0
    // follow a link to its target.
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    // An ASSERT inside this helper only leaves the helper, not the test that called it.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  RootedPath in(const std::string& rel) const { return {dir.path(), rel}; }

  // EXPECT rather than ASSERT because the helper returns a value; lstat keeps a link's own change
  // time.
  static __int128 change_time_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return static_cast<__int128>(file_time_ns(st.st_ctim));
  }

  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2}};
  testing::TempDir dir;
  std::shared_ptr<FileSystem> fs = std::make_shared<PosixFileSystem>();
};

struct TimeCase {
  std::time_t sec;
  long nsec;
  // Worked example: 1'700'000'000 s and 123'456'789 ns give 1'700'000'000 * 10^9 + 123'456'789 =
  // 1'700'000'000'123'456'789 ns.
  __int128 expected_ns;
};

TEST_F(LocalStatTest, ReportsSizeAndFileTimeWithEarlierTimesAsZero) {
  const TimeCase cases[] = {
      {1, 0, 1'000'000'000},                                      // 1970-01-01 00:00:01
      {0, 0, 0},                                                  // the epoch itself
      {1'700'000'000, 123'456'789, __int128{1'700'000'000'123'456'789}},
      {-86'400, 0, 0},                                            // 1969-12-31
      {-1, 500'000'000, 0},                                       // half a second before 1970
  };
  auto path = write_file("a.txt", "hello");
  // One file is reused for every case; each set_mtime also moves its change time, so that time is
  // read again on every round.
  for (const auto& c : cases) {
    set_mtime(path, c.sec, c.nsec);
    auto pair = rt::block_on(runtime, stat_local_file(runtime, fs, in("a.txt")));
    ASSERT_TRUE(pair.has_value()) << c.sec;
    EXPECT_EQ(pair->size, 5u);
    EXPECT_TRUE(pair->mtime_ns == c.expected_ns) << c.sec;
    // Setting the time back moves the change time on; that is what gives such a save away.
    const __int128 changed = change_time_of(path);
    // Nothing touches the file between the stat call and this read, so the two change times must
    // agree exactly.
    EXPECT_TRUE(pair->ctime_ns == changed) << c.sec;

    auto stat = rt::block_on(runtime, stat_local_path(runtime, fs, in("a.txt")));
    EXPECT_EQ(stat, (LocalStat{.size = 5,
                               .file_id = std::nullopt,
                               .mtime_ns = c.expected_ns,
                               .ctime_ns = changed}))
        << c.sec;
  }
}

TEST_F(LocalStatTest, MissingPathGivesAbsentValuesWithoutError) {
  // A missing file is nullopt from stat_local_file and a default LocalStat from stat_local_path,
  // not an error.
  EXPECT_EQ(rt::block_on(runtime, stat_local_file(runtime, fs, in("gone.txt"))), std::nullopt);
  EXPECT_EQ(rt::block_on(runtime, stat_local_path(runtime, fs, in("gone.txt"))), LocalStat{});
  // Below a link, nothing is read: the link may lead out of the root.
  write_file("outside.txt", "far away");
  std::filesystem::create_directory(dir.path() / "root");
  // root/up points back at the temporary folder, so up/outside.txt names an existing file outside
  // the root.
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "root" / "up");
  const RootedPath through_link{dir.path() / "root", "up/outside.txt"};
  EXPECT_EQ(rt::block_on(runtime, stat_local_path(runtime, fs, through_link)), LocalStat{});
}

TEST_F(LocalStatTest, ReportsALinkAsItselfAndDoesNotCheckTheKind) {
  auto target = write_file("target.bin", std::string(1234, 'x'));
  set_mtime(target, 2, 0);
  // The link's own lstat size is the length of the target path it stores, not the 1234 bytes
  // behind it.
  std::filesystem::create_symlink(target, dir.path() / "link");
  struct stat link_st {};
  ASSERT_EQ(::lstat((dir.path() / "link").c_str(), &link_st), 0);
  auto pair = rt::block_on(runtime, stat_local_file(runtime, fs, in("link")));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->size, static_cast<std::uint64_t>(link_st.st_size));
  // Shows the target was not followed.
  EXPECT_NE(pair->size, 1234u);

  auto folder = dir.path() / "folder";
  std::filesystem::create_directory(folder);
  set_mtime(folder, 3, 0);
  struct stat st {};
  // A plain folder, so stat and lstat agree here.
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  auto stat = rt::block_on(runtime, stat_local_path(runtime, fs, in("folder")));
  EXPECT_EQ(stat, (LocalStat{.size = static_cast<std::uint64_t>(st.st_size),
                             .file_id = std::nullopt,
                             .mtime_ns = __int128{3'000'000'000},
                             .ctime_ns = static_cast<__int128>(file_time_ns(st.st_ctim))}));
}

}  // namespace
}  // namespace darsk::sync
