// A folder deleted on one side, whole cycles against the fake drive: when everything in it goes,
// it goes as one item on the other side (one trash, one delete request) and every row below it
// with it; when the other side kept work in it, that work stays.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine_e2e_fixture.hpp"

namespace darsk::sync::e2e_test {
namespace {

using testing::FakeNode;

// Counts the trash calls on their way to the desktop file system.
class TrashCounter final : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::size_t trashed() const { return trashed_; }

 protected:
  std::error_code intercept(FsOp op, const fs::path&, const fs::path&) override {
    if (op == FsOp::Trash) ++trashed_;
    return {};
  }

 private:
  std::atomic<std::size_t> trashed_ = 0;
};

class FolderDeletionTest : public EngineE2eTest {
 protected:
  void SetUp() override {
    (void)local_test::trash_home();
    open_engine(counter);
  }

  // A synced folder "{name}/a.txt, b.txt, sub/c.txt, sub/deeper/d.txt": its node and every id
  // below it.
  struct Seeded {
    FakeNode folder;
    std::vector<std::string> below;
  };
  Seeded seed_folder(const std::string& name) {
    Seeded s{fake.add_folder(std::nullopt, name), {}};
    auto sub = fake.add_folder(s.folder.id, "sub");
    auto deeper = fake.add_folder(sub.id, "deeper");
    for (const FakeNode& node :
         {fake.add_file(s.folder.id, "a.txt", "aaa"), fake.add_file(s.folder.id, "b.txt", "bbb"),
          fake.add_file(sub.id, "c.txt", "ccc"), fake.add_file(deeper.id, "d.txt", "ddd"), sub,
          deeper}) {
      s.below.push_back(node.id);
    }
    // Beside it, once per test: items the deletion must leave alone, enough of them that the
    // folder is less than half of the drive (more would be held back for the user to confirm).
    const bool first = !fake.node_by_path("beside.txt");
    if (first) {
      for (const auto& [path, entry] : with_beside({})) fake.add_file(std::nullopt, path, "stays");
    }
    EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = first ? 7u + kBeside : 7u}));
    return s;
  }

  static constexpr unsigned kBeside = 8;
  static DrivePicture with_beside(DrivePicture picture) {
    picture.emplace("beside.txt", PictureEntry::file("stays"));
    for (unsigned i = 1; i < kBeside; ++i) {
      picture.emplace("beside-" + std::to_string(i) + ".txt", PictureEntry::file("stays"));
    }
    return picture;
  }

  void expect_no_rows(const Seeded& s) {
    EXPECT_FALSE(row(s.folder.id));
    for (const std::string& id : s.below) EXPECT_FALSE(row(id)) << id;
  }

  // Over the fault-injecting file system, so that a test can make a listing fail.
  std::shared_ptr<TrashCounter> counter = std::make_shared<TrashCounter>(*faulty);
};

// Whether the change feed names every item below or the folder alone, the result is the same.
TEST_F(FolderDeletionTest, AFolderTheServiceDeletedGoesToTheTrashWhole) {
  for (auto feed : {testing::FolderDeletionFeed::PerDescendant,
                    testing::FolderDeletionFeed::FolderOnly}) {
    SCOPED_TRACE(static_cast<int>(feed));
    fake.set_folder_deletion_feed(feed);
    const std::string name = unique_name("service-deleted");
    const Seeded s = seed_folder(name);
    const std::size_t trashed_before = counter->trashed();
    fake.remove(s.folder.id);

    EXPECT_EQ(synced_cycle(), (SyncSummary{.deleted = 7}));
    EXPECT_EQ(counter->trashed() - trashed_before, 1u);
    EXPECT_FALSE(fs::exists(root / name));
    const fs::path trashed = local_test::trash_home() / "Trash/files" / name;
    EXPECT_EQ(read(trashed / "a.txt"), "aaa");
    EXPECT_EQ(read(trashed / "sub/deeper/d.txt"), "ddd");
    expect_no_rows(s);
    EXPECT_EQ(read(root / "beside.txt"), "stays");
    expect_quiet_cycle();
  }
}

TEST_F(FolderDeletionTest, AFolderTheUserDeletedIsOneDeleteRequest) {
  const std::string name = unique_name("user-deleted");
  const Seeded s = seed_folder(name);
  fs::remove_all(root / name);
  fake.clear_requests();

  EXPECT_EQ(synced_cycle(), (SyncSummary{.deleted = 7}));
  EXPECT_EQ(fake.count_requests("DELETE"), 1u);
  EXPECT_EQ(fake.count_requests("DELETE", "/api/drive/nodes/" + s.folder.id), 1u);
  EXPECT_FALSE(fake.node_by_path(name));
  EXPECT_TRUE(fake.node_by_path("beside.txt"));
  expect_no_rows(s);
  expect_quiet_cycle();
}

// A file edited inside a folder the other side deleted keeps the folders above it, and comes
// through; the rest of the folder goes.
TEST_F(FolderDeletionTest, AFileEditedHereKeepsItsPlaceInAFolderTheServiceDeleted) {
  const std::string name = unique_name("service-deleted-edited");
  const Seeded s = seed_folder(name);
  fake.remove(s.folder.id);
  write(name + "/sub/c.txt", "edited here");

  synced_cycle();
  const DrivePicture expected = with_beside({
                                 {name, PictureEntry::folder()},
                                 {name + "/sub", PictureEntry::folder()},
                                 {name + "/sub/c.txt", PictureEntry::file("edited here")}});
  EXPECT_EQ(local_picture(), expected);
  EXPECT_EQ(fake.picture(), expected);
  expect_quiet_cycle();
}

TEST_F(FolderDeletionTest, AFileEditedOnTheServiceKeepsItsPlaceInAFolderDeletedHere) {
  const std::string name = unique_name("user-deleted-edited");
  seed_folder(name);
  fs::remove_all(root / name);
  fake.modify_file(fake.node_by_path(name + "/sub/deeper/d.txt")->id, "edited there");

  synced_cycle();
  const DrivePicture expected = with_beside({
                                 {name, PictureEntry::folder()},
                                 {name + "/sub", PictureEntry::folder()},
                                 {name + "/sub/deeper", PictureEntry::folder()},
                                 {name + "/sub/deeper/d.txt", PictureEntry::file("edited there")}});
  EXPECT_EQ(fake.picture(), expected);
  EXPECT_EQ(local_picture(), expected);
  expect_quiet_cycle();
}

// The service deleted a folder, and something below it changed after the scan: the folder is not
// trashed, and nothing of the user's is lost (what stays is uploaded again, its rows being gone).
TEST_F(FolderDeletionTest, AFolderTheServiceDeletedStaysWhenAnythingBelowChangedAfterTheScan) {
  struct Case {
    const char* what;
    std::function<void(const std::string& name)> change;
    std::string rel;      // a file that must be there afterwards, with `content`
    std::string content;
  };
  const Case cases[] = {
      {"a file saved deep below",
       [this](const std::string& name) { write(name + "/sub/deeper/d.txt", "saved after the scan"); },
       "sub/deeper/d.txt", "saved after the scan"},
      {"a file saved at its size, with a new time",
       [this](const std::string& name) {
         const fs::path file = root / name / "sub/c.txt";
         write(name + "/sub/c.txt", "CCC");
         fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
       },
       "sub/c.txt", "CCC"},
      {"a file added", [this](const std::string& name) { write(name + "/sub/new.txt", "new"); },
       "sub/new.txt", "new"},
      {"a folder that cannot be listed",
       [this](const std::string& name) {
         faulty->add_fault({.op = FsOp::ListFolderStats, .error = EACCES,
                            .path_contains = name + "/sub", .nth = 1});
       },
       "sub/deeper/d.txt", "ddd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = unique_name("service-deleted-changed");
    const Seeded s = seed_folder(name);
    const std::size_t trashed_before = counter->trashed();
    fake.remove(s.folder.id);

    const CycleResult r = cycle_changing_after_scan([&] { c.change(name); });
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    ASSERT_TRUE(r.summary);
    EXPECT_GE(r.summary->skipped, 1u);
    EXPECT_EQ(counter->trashed(), trashed_before);
    EXPECT_EQ(read(root / name / c.rel), c.content);
    EXPECT_EQ(read(root / name / "a.txt"), "aaa");
    faulty->clear_faults();
    synced_cycle();
    expect_quiet_cycle();
  }
}

// A link put into the folder after the scan goes to the trash with it as a link: the check walks
// past it, and nothing it leads to is read or moved.
TEST_F(FolderDeletionTest, ALinkBelowAFolderTheServiceDeletedIsNotFollowed) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "inner");
  std::ofstream(outside / "inner" / "mine.txt") << "the user's own";
  const std::string name = unique_name("service-deleted-link");
  const Seeded s = seed_folder(name);
  const std::size_t trashed_before = counter->trashed();
  fake.remove(s.folder.id);

  const CycleResult r = cycle_changing_after_scan(
      [&] { fs::create_directory_symlink(outside, root / name / "sub" / "elsewhere"); });
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  ASSERT_TRUE(r.summary);
  EXPECT_EQ(r.summary->deleted, 7u);
  EXPECT_EQ(counter->trashed() - trashed_before, 1u);
  EXPECT_FALSE(fs::exists(root / name));
  EXPECT_TRUE(fs::is_symlink(local_test::trash_home() / "Trash/files" / name / "sub/elsewhere"));
  EXPECT_EQ(read(outside / "inner" / "mine.txt"), "the user's own");
  expect_no_rows(s);
  expect_quiet_cycle();
}

}  // namespace
}  // namespace darsk::sync::e2e_test
