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
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static void set_mtime(const std::filesystem::path& path, std::time_t sec, long nsec) {
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2}};
  testing::TempDir dir;
};

struct TimeCase {
  std::time_t sec;
  long nsec;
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
  for (const auto& c : cases) {
    set_mtime(path, c.sec, c.nsec);
    auto pair = rt::block_on(runtime, stat_local_file(runtime, path));
    ASSERT_TRUE(pair.has_value()) << c.sec;
    EXPECT_EQ(pair->size, 5u);
    EXPECT_TRUE(pair->mtime_ns == c.expected_ns) << c.sec;

    auto stat = rt::block_on(runtime, stat_local_path(runtime, path));
    EXPECT_EQ(stat, (LocalStat{.size = 5, .file_id = std::nullopt, .mtime_ns = c.expected_ns}))
        << c.sec;
  }
}

TEST_F(LocalStatTest, MissingPathGivesAbsentValuesWithoutError) {
  auto path = dir.path() / "gone.txt";
  EXPECT_EQ(rt::block_on(runtime, stat_local_file(runtime, path)), std::nullopt);
  EXPECT_EQ(rt::block_on(runtime, stat_local_path(runtime, path)), LocalStat{});
  // A dangling link is followed to nothing.
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_EQ(rt::block_on(runtime, stat_local_path(runtime, dir.path() / "dangling")), LocalStat{});
}

TEST_F(LocalStatTest, FollowsLinksAndDoesNotCheckTheKind) {
  auto target = write_file("target.bin", std::string(1234, 'x'));
  set_mtime(target, 2, 0);
  std::filesystem::create_symlink(target, dir.path() / "link");
  EXPECT_EQ(rt::block_on(runtime, stat_local_file(runtime, dir.path() / "link")),
            (FileStatPair{1234, 2'000'000'000}));

  auto folder = dir.path() / "folder";
  std::filesystem::create_directory(folder);
  set_mtime(folder, 3, 0);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  auto stat = rt::block_on(runtime, stat_local_path(runtime, folder));
  EXPECT_EQ(stat, (LocalStat{.size = static_cast<std::uint64_t>(st.st_size),
                             .file_id = std::nullopt,
                             .mtime_ns = __int128{3'000'000'000}}));
}

}  // namespace
}  // namespace darsk::sync
