// Saves that keep a synced file's size and modification time (a copy or an unpacked archive
// that keeps times, a time set back, a coarse clock) are edits all the same: the change time
// gives them away. A change of the file's status alone (its mode, a new link) uploads nothing
// and is not looked at again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "darsk/rt/block_on.hpp"
#include "darsk/sync/disk/file_time.hpp"
#include "engine_e2e_fixture.hpp"
#include "pass/pass_steps.hpp"
#include "store_test_fixture.hpp"

namespace darsk::sync::e2e_test {
namespace {

class KeptTimesTest : public EngineE2eTest {
 protected:
  struct stat stat_of(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((root / rel).c_str(), &st), 0) << rel;
    return st;
  }

  static __int128 change_time(const struct stat& st) {
    return static_cast<__int128>(file_time_ns(st.st_ctim));
  }

  // Writes `content`, of the file's size, and sets both its times back to what they were, as
  // `cp -p` over it would. Waits, should the clock be coarse, until the change time has moved.
  void overwrite_keeping_size_and_time(const std::string& rel, const std::string& content) {
    const struct stat before = stat_of(rel);
    ASSERT_EQ(static_cast<std::size_t>(before.st_size), content.size());
    write(rel, content);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    for (;;) {
      ASSERT_EQ(::utimensat(AT_FDCWD, (root / rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
      if (change_time(stat_of(rel)) != change_time(before)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const struct stat after = stat_of(rel);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(file_time_ns(after), file_time_ns(before));
  }

  // The next pass finds nothing new: it decides nothing and hashes no file.
  void expect_next_pass_unchanged() {
    auto plan =
        rt::block_on(runtime, prepare_sync_pass(engine, root, "Velka Desktop", WatchState{}));
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_TRUE(plan->unchanged);
  }

  // A synced file, "downloaded" from the service or "uploaded" from here: the two ways its row
  // gets its stats.
  std::string synced_file(const std::string& origin, const std::string& name,
                          const std::string& content) {
    if (origin == "downloaded") {
      const auto node = fake.add_file(std::nullopt, name, content);
      EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1}));
      return node.id;
    }
    write(name, content);
    EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = 1}));
    return fake.node_by_path(name).value_or(testing::FakeNode{}).id;
  }
};

TEST_F(KeptTimesTest, ASaveKeepingSizeAndTimeIsUploaded) {
  for (const std::string origin : {"downloaded", "uploaded"}) {
    SCOPED_TRACE(origin);
    const std::string name = origin + ".txt";
    const std::string id = synced_file(origin, name, "version one");
    overwrite_keeping_size_and_time(name, "VERSION TWO");

    EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = 1}));
    EXPECT_EQ(fake.node(id)->content, "VERSION TWO");
    EXPECT_EQ(read(root / name), "VERSION TWO");
    expect_quiet_cycle();
  }
}

TEST_F(KeptTimesTest, ASaveKeepingSizeAndTimeThenAServiceEditKeepsBothVersions) {
  const std::string id = synced_file("downloaded", "report.txt", "original");
  overwrite_keeping_size_and_time("report.txt", "MINE-NEW");
  fake.modify_file(id, "theirs, edited remotely");

  EXPECT_EQ(synced_cycle().conflicts, 1u);
  EXPECT_EQ(read(root / "report.txt"), "theirs, edited remotely");
  const DrivePicture local = local_picture();
  ASSERT_EQ(local.size(), 2u);
  std::string copy;
  for (const auto& [path, entry] : local) {
    if (path != "report.txt") copy = path;
  }
  EXPECT_NE(copy.find("conflit"), std::string::npos) << copy;
  EXPECT_EQ(local.at(copy), PictureEntry::file("MINE-NEW"));
  EXPECT_EQ(fake.picture(), local);
  expect_quiet_cycle();
}

// The change time moves, the content does not: the row takes the new change time, so that the
// file is hashed this once and trusted again afterwards.
TEST_F(KeptTimesTest, AChangeOfModeOrANewLinkUploadsNothingAndIsNotHashedAgain) {
  struct StatusChange {
    const char* what;
    void (*change)(const fs::path& file, const fs::path& elsewhere);
  };
  const StatusChange changes[] = {
      {"mode", [](const fs::path& file, const fs::path&) {
         ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
       }},
      {"hard link", [](const fs::path& file, const fs::path& elsewhere) {
         ASSERT_EQ(::link(file.c_str(), elsewhere.c_str()), 0);
       }},
  };
  const std::string id = synced_file("downloaded", "notes.txt", "kept as it is");
  for (const StatusChange& c : changes) {
    SCOPED_TRACE(c.what);
    const __int128 before = change_time(stat_of("notes.txt"));
    const fs::path elsewhere = dir.path() / (std::string("link-") + std::to_string(::getpid()));
    c.change(root / "notes.txt", elsewhere);
    const __int128 now = change_time(stat_of("notes.txt"));
    ASSERT_NE(now, before) << "the change must move the change time for this test to mean much";

    expect_quiet_cycle();
    const auto stored = row(id);
    ASSERT_TRUE(stored && stored->local_ctime_ns);
    EXPECT_TRUE(*stored->local_ctime_ns == now) << "the row takes the new change time";
    expect_next_pass_unchanged();
    std::error_code ignored;
    fs::remove(elsewhere, ignored);
  }
  EXPECT_EQ(fake.node(id)->content, "kept as it is");
}

// A store from before change times were kept: it opens, its rows have none, the sync goes on
// as before, and the first pass gives each file row the change time it scanned.
TEST_F(KeptTimesTest, AStoreWithoutChangeTimesOpensSyncsAndGainsThem) {
  const std::string id = synced_file("downloaded", "old.txt", "from an old store");
  const fs::path db_path = dir.path() / "state.db";
  RawDb(db_path).exec("ALTER TABLE nodes DROP COLUMN local_ctime_ns");
  auto reopened = rt::block_on(runtime, open_store(runtime, db_path));
  ASSERT_TRUE(reopened) << reopened.error().message();
  engine.store = *reopened;
  const auto old_row = row(id);
  ASSERT_TRUE(old_row);
  EXPECT_EQ(old_row->local_ctime_ns, std::nullopt);

  expect_quiet_cycle();
  const auto gained = row(id);
  ASSERT_TRUE(gained && gained->local_ctime_ns);
  EXPECT_TRUE(*gained->local_ctime_ns == change_time(stat_of("old.txt")));
  expect_next_pass_unchanged();

  overwrite_keeping_size_and_time("old.txt", "FROM AN OLD STORE");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = 1}));
  EXPECT_EQ(fake.node(id)->content, "FROM AN OLD STORE");
  expect_quiet_cycle();
}

}  // namespace
}  // namespace darsk::sync::e2e_test
