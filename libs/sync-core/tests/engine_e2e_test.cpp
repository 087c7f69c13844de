// Whole sync cycles end to end: first syncs, edits, renames, a service outage, conflicts and
// deletions (fixture in engine_e2e_fixture.hpp).
#include <chrono>
#include <filesystem>
#include <string>

#include "engine_e2e_fixture.hpp"

namespace darsk::sync::e2e_test {
namespace {

// The service starts with the folder docs holding a.txt and with top.txt, and the disk starts with
// local.txt and notes/b.txt, so each side has something the other lacks before the first cycle.
TEST_F(EngineE2eTest, FirstSyncBothWaysThenAQuietCycle) {
  const auto docs = fake.add_folder(std::nullopt, "docs");
  fake.add_file(docs.id, "a.txt", "remote a");
  fake.add_file(std::nullopt, "top.txt", "remote top");
  write("local.txt", "local one");
  write("notes/b.txt", "local b");

  // A folder made on the other side counts with the files it carries over.
  EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = 3, .downloaded = 3}));
  // A picture maps each relative path to a folder or to a file with its content, so this one map
  // checks both sides for the same six entries, folders included.
  const DrivePicture expected = {
      {"docs", PictureEntry::folder()},
      {"docs/a.txt", PictureEntry::file("remote a")},
      {"local.txt", PictureEntry::file("local one")},
      {"notes", PictureEntry::folder()},
      {"notes/b.txt", PictureEntry::file("local b")},
      {"top.txt", PictureEntry::file("remote top")},
  };
  EXPECT_EQ(fake.picture(), expected);
  EXPECT_EQ(local_picture(), expected);

  expect_quiet_cycle();
  // Checking the local picture again shows that the quiet cycle neither brought down nor removed
  // anything on disk.
  EXPECT_EQ(local_picture(), expected);
}

TEST_F(EngineE2eTest, EditsAndARemoteRenameTravel) {
  // All three files are downloaded first, so each has a synced state that the later edits and the
  // rename are measured against.
  const auto up = fake.add_file(std::nullopt, "up.txt", "v1");
  const auto down = fake.add_file(std::nullopt, "down.txt", "v1");
  const auto moved = fake.add_file(std::nullopt, "old.txt", "stays the same");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 3}));

  // The new contents differ from "v1" in size as well as in bytes, for the local edit and the
  // remote one alike.
  write("up.txt", "edited here, longer");
  fake.modify_file(down.id, "edited there, longer");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = 1, .downloaded = 1}));
  EXPECT_EQ(fake.node(up.id)->content, "edited here, longer");
  EXPECT_EQ(read(root / "down.txt"), "edited there, longer");

  fake.rename(moved.id, "new.txt");
  // The PUT and POST count taken before the rename must be unchanged after it, so the renamed file
  // travels as a move and its content is never sent again.
  const std::size_t uploads = fake.count_requests("PUT") + fake.count_requests("POST");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.moved = 1}));
  EXPECT_EQ(fake.count_requests("PUT") + fake.count_requests("POST"), uploads);
  EXPECT_FALSE(fs::exists(root / "old.txt"));
  EXPECT_EQ(read(root / "new.txt"), "stays the same");
  expect_quiet_cycle();
}

TEST_F(EngineE2eTest, A503MidwayGoesOfflineAndTheNextCycleFinishes) {
  fake.add_file(std::nullopt, "one.txt", "1");
  fake.add_file(std::nullopt, "two.txt", "22");
  fake.add_file(std::nullopt, "three.txt", "333");
  // With skip 1 the fault lets one content download through and answers later ones with 503, so
  // the first cycle may already have brought down a file; that is why the second cycle may count
  // two or three downloads.
  fake.add_fault({.method = "GET",
                  .path = std::string(kContentPath),
                  .status = 503,
                  .body = "Service Unavailable",
                  .skip = 1});

  // The daemon's poll interval: offline says when the next try comes at the latest.
  engine.retry_interval = std::chrono::seconds(30);
  // The times taken before and after the cycle bound retry_at: it must lie between before plus 30
  // seconds and after plus 30 seconds, wherever in the cycle it was computed.
  const auto before = std::chrono::system_clock::now();
  CycleResult failed = cycle();
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(failed.status.kind(), SyncStatusKind::Offline);
  const auto& offline = std::get<SyncStatus::Offline>(failed.status.value);
  EXPECT_NE(offline.reason.find("503"), std::string::npos) << "offline says why";
  ASSERT_TRUE(offline.retry_at.has_value());
  EXPECT_GE(*offline.retry_at, before + std::chrono::seconds(30));
  EXPECT_LE(*offline.retry_at, after + std::chrono::seconds(30));
  // A failed cycle gives no summary and reports exactly one error, which names the 503.
  EXPECT_FALSE(failed.summary.has_value());
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_NE(failed.errors[0].find("503"), std::string::npos) << failed.errors[0];
  EXPECT_EQ(stored_cursor(), std::nullopt) << "the cursor moves only when a pass completes";

  const SyncSummary second = synced_cycle();
  EXPECT_EQ(second.uploaded, 0u);
  EXPECT_GE(second.downloaded, 2u);
  EXPECT_LE(second.downloaded, 3u);
  // After recovery the disk and the service hold the same three files.
  EXPECT_EQ(local_picture(), fake.picture());
  EXPECT_EQ(local_picture().size(), 3u);
  EXPECT_TRUE(stored_cursor().has_value());
  expect_quiet_cycle();
}

TEST_F(EngineE2eTest, BothSidesEditedKeepsBothVersions) {
  const auto file = fake.add_file(std::nullopt, "report.txt", "original");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1}));

  write("report.txt", "mine, edited locally");
  fake.modify_file(file.id, "theirs, edited remotely");
  // Both sides changed the same file since the last sync, which is counted as one conflict.
  const SyncSummary summary = synced_cycle();
  EXPECT_EQ(summary.conflicts, 1u);

  // The remote version keeps the original path on both sides.
  EXPECT_EQ(read(root / "report.txt"), "theirs, edited remotely");
  EXPECT_EQ(fake.node_by_path("report.txt")->content, "theirs, edited remotely");
  const DrivePicture local = local_picture();
  ASSERT_EQ(local.size(), 2u);
  std::string copy;
  // The local picture has exactly two entries, so the path that is not report.txt is the copy
  // holding the local edit, whatever name it got.
  for (const auto& [path, entry] : local) {
    if (path != "report.txt") copy = path;
  }
  EXPECT_EQ(local.at(copy), PictureEntry::file("mine, edited locally"));
  EXPECT_EQ(fake.picture(), local) << "the copy " << copy << " reaches the drive";
  expect_quiet_cycle();
}

// The service moved the file out of its folder, edited it and deleted the folder, while the file
// was edited here. The copy of the local edit is made beside the file where it lies here, in
// the folder the service deleted: that folder must stay, on both sides, or the local edit would
// go to the trash with it.
TEST_F(EngineE2eTest, BothSidesEditedAfterTheServiceMovedTheFileOutAndDeletedItsFolderKeepsTheLocalEdit) {
  const auto folder = fake.add_folder(std::nullopt, "keep");
  const auto file = fake.add_file(folder.id, "report.txt", "original");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 2}));

  write("keep/report.txt", "mine, edited locally");
  fake.modify_file(file.id, "theirs, edited remotely");
  fake.move(file.id, std::nullopt);
  fake.remove(folder.id);
  const SyncSummary summary = synced_cycle();
  EXPECT_EQ(summary.conflicts, 1u);

  EXPECT_EQ(read(root / "report.txt"), "theirs, edited remotely");
  const DrivePicture local = local_picture();
  std::string copy;
  for (const auto& [path, entry] : local) {
    // The copy is found by its content because its name is not known here; an empty path means the
    // local edit was lost.
    if (entry == PictureEntry::file("mine, edited locally")) copy = path;
  }
  ASSERT_FALSE(copy.empty()) << "the local edit is on disk";
  // The copy lies under keep/, so the folder the service deleted must still exist on both sides.
  EXPECT_TRUE(copy.starts_with("keep/")) << copy;
  EXPECT_EQ(fake.picture(), local) << "the copy " << copy << " reaches the drive";
  expect_quiet_cycle();
}

TEST_F(EngineE2eTest, DeletionsTravelAndALocalOneIsTrashed) {
  const std::string gone_here = unique_name("gone-here");
  const std::string gone_there = unique_name("gone-there");
  fake.add_file(std::nullopt, gone_here, "deleted locally");
  const auto there = fake.add_file(std::nullopt, gone_there, "deleted remotely");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 2}));

  fs::remove(root / gone_here);
  // A file removed on disk is deleted on the service, counted as one deletion.
  EXPECT_EQ(synced_cycle(), (SyncSummary{.deleted = 1}));
  EXPECT_FALSE(fake.node_by_path(gone_here).has_value());

  fake.remove(there.id);
  EXPECT_EQ(synced_cycle(), (SyncSummary{.deleted = 1}));
  EXPECT_FALSE(fs::exists(root / gone_there));
  // A remote deletion does not erase the local file: it lands in Trash/files under trash_home()
  // with its content intact.
  EXPECT_EQ(read(local_test::trash_home() / "Trash/files" / gone_there), "deleted remotely");
  expect_quiet_cycle();
}

}  // namespace
}  // namespace darsk::sync::e2e_test
