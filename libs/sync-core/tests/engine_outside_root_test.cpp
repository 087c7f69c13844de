// Whole cycles in a sync folder that holds links and mount points: nothing outside the root is
// read or written through them, and what the service holds behind them is neither downloaded
// nor deleted. Real folders, a real store, the fake drive over HTTP; mounts are tmpfs made by the
// test (skipped where this process may not mount).
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "darsk/rt/block_on.hpp"
#include "engine_e2e_fixture.hpp"
#include "upload/journal_records.hpp"

namespace darsk::sync::e2e_test {
namespace {

// A folder outside the root, beside it, holding the user's own files.
class OutsideRootTest : public EngineE2eTest {
 protected:
  // Every file below `folder`, by path relative to it, with its content.
  static DrivePicture files_in(const fs::path& folder) {
    DrivePicture out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        out[fs::relative(entry.path(), folder).generic_string()] =
            PictureEntry::file(read(entry.path()));
      }
    }
    return out;
  }

  static void replace_by_link(const fs::path& item, const fs::path& target) {
    fs::remove_all(item);
    fs::create_symlink(target, item);
  }

  fs::path outside = dir.path() / "outside";
};

TEST_F(OutsideRootTest, AServiceFolderWhereALinkLeadsOutIsHeldBackAndNeverWrittenThrough) {
  fs::create_directories(outside / "dir");
  std::ofstream(outside / "dir" / "new.txt") << "the user's own";
  fs::create_directories(root);
  fs::create_directory_symlink("../outside/dir", root / "linkdir");
  const auto linkdir = fake.add_folder(std::nullopt, "linkdir");
  fake.add_file(linkdir.id, "new.txt", "the service's");
  fake.add_file(std::nullopt, "top.txt", "top");
  const DrivePicture service = fake.picture();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const SyncSummary summary = synced_cycle();
    EXPECT_EQ(summary.downloaded, round == 0 ? 1u : 0u);
    EXPECT_GE(summary.skipped, 1u) << "the items behind the link are held back";
    EXPECT_EQ(files_in(outside), (DrivePicture{{"dir/new.txt", PictureEntry::file("the user's own")}}));
    EXPECT_EQ(fake.picture(), service);
    EXPECT_EQ(fake.count_requests("DELETE"), 0u);
    EXPECT_TRUE(fs::is_symlink(root / "linkdir"));
  }
  // The cursor stays before what was held back, so the items come once the link is gone.
  fs::remove(root / "linkdir");
  synced_cycle();
  EXPECT_EQ(read(root / "linkdir" / "new.txt"), "the service's");
  expect_quiet_cycle();
}

TEST_F(OutsideRootTest, ASyncedFolderReplacedByALinkToItsNewPlaceKeepsTheServicesItems) {
  const auto docs = fake.add_folder(std::nullopt, "docs");
  fake.add_file(docs.id, "a.txt", "aaa");
  EXPECT_EQ(synced_cycle().downloaded, 2u);

  fs::rename(root / "docs", outside);
  fs::create_directory_symlink("../outside", root / "docs");
  fake.add_file(docs.id, "b.txt", "bbb");
  const DrivePicture service = fake.picture();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    synced_cycle();
    EXPECT_EQ(fake.picture(), service);
    EXPECT_EQ(fake.count_requests("DELETE"), 0u);
    EXPECT_EQ(files_in(outside), (DrivePicture{{"a.txt", PictureEntry::file("aaa")}}));
  }
}

// A dotfile or backup tool replaces a file by a link to elsewhere while the pass runs.
TEST_F(OutsideRootTest, AFileReplacedByALinkAfterTheScanIsNotUploaded) {
  fs::create_directories(outside);
  std::ofstream(outside / "secret") << "outside the sync folder";
  const auto synced = fake.add_file(std::nullopt, "edited.txt", "v1");
  synced_cycle();
  write("edited.txt", "v2, planned as an overwrite");
  write("new.txt", "planned as a creation");
  const std::string before = synced.content;

  const CycleResult r = cycle_changing_after_scan([&] {
    replace_by_link(root / "edited.txt", outside / "secret");
    replace_by_link(root / "new.txt", outside / "secret");
  });
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  ASSERT_TRUE(r.summary);
  EXPECT_EQ(r.summary->uploaded, 0u);
  EXPECT_EQ(fake.node(synced.id)->content, "v1");
  EXPECT_FALSE(fake.node_by_path("new.txt"));
  EXPECT_TRUE(open_journal_entries().empty());
  EXPECT_EQ(read(outside / "secret"), "outside the sync folder");
}

// A run that ended with an open upload entry; before the restart the file (or its folder) became
// a link to something outside.
TEST_F(OutsideRootTest, TheReplayDropsAnOpenEntryWhosePathIsNowALink) {
  fs::create_directories(outside / "docs");
  std::ofstream(outside / "secret") << "outside the sync folder";
  std::ofstream(outside / "docs" / "notes.txt") << "outside too";
  const auto docs = fake.add_folder(std::nullopt, "docs");
  const auto notes = fake.add_file(docs.id, "notes.txt", "synced notes");
  const auto top = fake.add_file(std::nullopt, "top.txt", "synced top");
  synced_cycle();

  for (const auto& node : {top, notes}) {
    const std::string rel = node.id == top.id ? "top.txt" : "docs/notes.txt";
    const UploadOpPayload payload{.rel_path = rel,
                                  .name = node.name,
                                  .parent_id = node.parent_id,
                                  .node_id = node.id,
                                  .if_match_etag = fake.node(node.id)->etag};
    ASSERT_TRUE(rt::block_on(runtime, engine.store.journal_op_begin(
                                          kWorkspaceId, "upload", node.id,
                                          serialize_upload_payload(payload))));
  }
  replace_by_link(root / "top.txt", outside / "secret");
  replace_by_link(root / "docs", outside / "docs");
  fake.clear_requests();

  cycle();
  EXPECT_TRUE(open_journal_entries().empty());
  EXPECT_EQ(fake.node(top.id)->content, "synced top");
  EXPECT_EQ(fake.node(notes.id)->content, "synced notes");
  EXPECT_EQ(fake.count_requests("POST", "/api/drive/upload*"), 0u);
  EXPECT_EQ(fake.count_requests("PUT"), 0u);
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
}

// A tmpfs mounted on a folder inside the root, unmounted by the test's end whatever happens.
class MountInsideRootTest : public OutsideRootTest {
 protected:
  void mount_on(const fs::path& folder) {
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = folder;
  }
  void unmount() {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    mounted_.clear();
  }
  void TearDown() override { unmount(); }

  fs::path mounted_;
};

TEST_F(MountInsideRootTest, AMountedFolderIsNeitherEnteredNorDeletedAndDownloadsGoOn) {
  const auto media = fake.add_folder(std::nullopt, "media");
  fake.add_file(media.id, "kept.txt", "on the service");
  EXPECT_EQ(synced_cycle().downloaded, 2u);

  mount_on(root / "media");
  if (IsSkipped()) return;
  std::ofstream(root / "media" / "on-the-disk.txt") << "the mounted disk's own";
  fake.add_file(media.id, "while-mounted.txt", "new on the service");
  fake.add_file(std::nullopt, "elsewhere.txt", "still synced");
  const DrivePicture service = fake.picture();

  const SyncSummary summary = synced_cycle();
  EXPECT_EQ(summary.downloaded, 1u) << "only the file outside the mount";
  EXPECT_EQ(read(root / "elsewhere.txt"), "still synced");
  EXPECT_FALSE(fs::exists(root / "media" / "while-mounted.txt"));
  EXPECT_EQ(fake.picture(), service) << "nothing of the mount is uploaded";
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);

  // Unmounted, the folder holds what it held before, and what came meanwhile follows.
  unmount();
  synced_cycle();
  EXPECT_EQ(read(root / "media" / "kept.txt"), "on the service");
  EXPECT_EQ(read(root / "media" / "while-mounted.txt"), "new on the service");
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
  expect_quiet_cycle();
}

TEST_F(MountInsideRootTest, AFolderMountedBeforeTheFirstSyncIsNotUploaded) {
  mount_on(root / "usb");
  if (IsSkipped()) return;
  std::ofstream(root / "usb" / "photo.jpg") << "jpeg";
  write("mine.txt", "mine");
  synced_cycle();
  EXPECT_EQ(fake.picture(), (DrivePicture{{"mine.txt", PictureEntry::file("mine")}}));
}

}  // namespace
}  // namespace darsk::sync::e2e_test
