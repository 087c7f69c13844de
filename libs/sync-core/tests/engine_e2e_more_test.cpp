// Whole sync cycles end to end, the harder roads: no token, a local folder move while the
// service changes something in it, a file moved into a folder the other side deleted, an upload
// session cut off midway, a deletion neither trash takes, a renamed item's new entity tag and a
// sync folder moved away. Each scenario ends with a cycle that finds nothing to do.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_e2e_fixture.hpp"

namespace darsk::sync::e2e_test {
namespace {

const SyncStatus kSyncing = SyncStatus::syncing("drive");

TEST_F(EngineE2eTest, WithoutATokenTheCycleAsksForSignInAndSendsNothing) {
  fake.add_file(std::nullopt, "remote.txt", "from the drive");
  write("local.txt", "from here");
  token->set_token(std::nullopt);

  const CycleResult r = cycle();
  EXPECT_EQ(r.states, (std::vector<SyncStatus>{kSyncing, SyncStatus::auth_required()}));
  EXPECT_EQ(r.status, SyncStatus::auth_required());
  EXPECT_EQ(r.errors, std::vector<std::string>{"no token available"});
  EXPECT_FALSE(r.summary.has_value());
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(stored_cursor(), std::nullopt);
  EXPECT_FALSE(fs::exists(root / "remote.txt"));

  token->set_token(std::string("test-token"));
  EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = 1, .downloaded = 1}));
  expect_quiet_cycle();
}

// The running count the window shows: the pass says how far its transfers have come, from the
// start to the last one, and how far a file sent in parts has got.
TEST_F(EngineE2eTest, APassReportsItsTransfersAsTheyGo) {
  constexpr std::size_t kMiB = 1024 * 1024;
  fake.set_part_size(4 * kMiB);
  for (int i = 0; i < 5; ++i) write("petit " + std::to_string(i) + ".txt", std::to_string(i));
  write("big.bin", std::string(9 * kMiB, 'b'));
  std::vector<SyncProgress> seen;
  engine.on_progress = [&seen](const SyncProgress& p) { seen.push_back(p); };

  EXPECT_EQ(synced_cycle().uploaded, 6u);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), (SyncProgress{.done = 0, .total = 6, .uploaded = 0, .downloaded = 0,
                                        .rel_path = std::nullopt, .file_bytes_done = 0,
                                        .file_bytes = 0}));
  EXPECT_EQ(seen.back(), (SyncProgress{.done = 6, .total = 6, .uploaded = 6, .downloaded = 0,
                                       .rel_path = std::nullopt, .file_bytes_done = 0,
                                       .file_bytes = 0}));
  const auto whole = std::ranges::find_if(seen, [&](const SyncProgress& p) {
    return p.rel_path == "big.bin" && p.file_bytes_done == p.file_bytes;
  });
  ASSERT_NE(whole, seen.end()) << "the large file's last part is told";
  EXPECT_EQ(whole->file_bytes, 9 * kMiB);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].done, seen[i].done);

  // A pass with nothing to transfer says nothing.
  seen.clear();
  expect_quiet_cycle();
  EXPECT_TRUE(seen.empty());
}

TEST_F(EngineE2eTest, A503OnAPartAbortsTheSessionAndTheNextReplayFinishesTheUpload) {
  constexpr std::size_t kMiB = 1024 * 1024;
  fake.set_part_size(4 * kMiB);
  std::string big(9 * kMiB, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  write("big.bin", big);
  const auto part_two = fake.add_fault({.method = "PUT",
                                        .path = "/api/drive/uploads/*/parts/2",
                                        .status = 503,
                                        .body = "Service Unavailable"});

  const CycleResult failed = cycle();
  ASSERT_EQ(failed.states.size(), 2u);
  EXPECT_EQ(failed.states[0], kSyncing);
  EXPECT_EQ(failed.states[1].kind(), SyncStatusKind::Offline);
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_NE(failed.errors[0].find("503"), std::string::npos) << failed.errors[0];
  EXPECT_EQ(fake.fault_hits(part_two), 1u);
  EXPECT_EQ(fake.count_requests("PUT", "/api/drive/uploads/*/parts/3"), 0u);
  EXPECT_EQ(fake.count_requests("DELETE", "/api/drive/uploads/*"), 1u) << "the session is aborted";
  EXPECT_EQ(fake.open_upload_sessions(), 0u);
  EXPECT_FALSE(fake.node_by_path("big.bin").has_value());
  const std::vector<OpRow> open = open_journal_entries();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].kind, "upload");
  EXPECT_EQ(open[0].state, OpState::pending);
  EXPECT_EQ(open[0].result, std::nullopt);
  EXPECT_EQ(stored_cursor(), std::nullopt);

  // The replay finishes it before any pass, which then finds the file synced. The replay counts
  // nothing: its upload belongs to the cycle that planned it.
  fake.clear_requests();
  EXPECT_EQ(synced_cycle(), SyncSummary{});
  EXPECT_EQ(fake.count_requests("POST", "/api/drive/uploads"), 1u);
  EXPECT_EQ(fake.count_requests("PUT", "/api/drive/uploads/*/parts/*"), 3u);
  EXPECT_EQ(fake.count_requests("POST", "/api/drive/uploads/*/complete"), 1u);
  const auto node = fake.node_by_path("big.bin");
  ASSERT_TRUE(node.has_value());
  EXPECT_TRUE(node->content == big) << "the service holds " << node->content.size() << " bytes";
  EXPECT_TRUE(open_journal_entries().empty());
  EXPECT_TRUE(row(node->id).has_value());
  expect_quiet_cycle();
}


// The folder moved here while the service changed something inside it: the service's new version
// must not go with the folder's deletion there. The folder comes back at its old place holding it.
struct ChangeInMovedFolder {
  const char* name;
  bool edit;  // else a new file
};

class FolderMovedWhileChangedThereTest
    : public EngineE2eTest, public ::testing::WithParamInterface<ChangeInMovedFolder> {};

TEST_P(FolderMovedWhileChangedThereTest, TheServicesVersionIsKeptAtTheOldPlace) {
  const bool edit = GetParam().edit;
  const auto docs = fake.add_folder(std::nullopt, "docs");
  const auto a = fake.add_file(docs.id, "a.txt", "aaa");
  fake.add_file(docs.id, "b.txt", "bbb");
  fake.add_file(std::nullopt, "top.txt", "stays");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 4}));

  fs::rename(root / "docs", root / "moved");
  if (edit) {
    fake.modify_file(a.id, "edited there");
  } else {
    fake.add_file(docs.id, "new.txt", "new there");
  }
  EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = 3, .downloaded = 2, .deleted = edit ? 1u : 2u}));

  DrivePicture expected = {
      {"docs", PictureEntry::folder()},
      {"moved", PictureEntry::folder()},
      {"moved/a.txt", PictureEntry::file("aaa")},
      {"moved/b.txt", PictureEntry::file("bbb")},
      {"top.txt", PictureEntry::file("stays")},
  };
  if (edit) {
    expected["docs/a.txt"] = PictureEntry::file("edited there");
  } else {
    expected["docs/new.txt"] = PictureEntry::file("new there");
  }
  EXPECT_EQ(fake.picture(), expected);
  EXPECT_EQ(local_picture(), expected);
  expect_quiet_cycle();
}

INSTANTIATE_TEST_SUITE_P(
    ServiceChange, FolderMovedWhileChangedThereTest,
    ::testing::Values(ChangeInMovedFolder{"AFileEdited", true},
                      ChangeInMovedFolder{"AFileAdded", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A file moved into a folder that the other side deleted meanwhile: the folder is made again
// with the file in it, instead of the file going with the folder.
class MovedIntoADeletedFolderTest : public EngineE2eTest,
                                    public ::testing::WithParamInterface<bool> {};

TEST_P(MovedIntoADeletedFolderTest, TheFolderComesBackWithTheFile) {
  const bool moved_here = GetParam();
  const auto inbox = fake.add_folder(std::nullopt, "inbox");
  const auto note = fake.add_file(std::nullopt, "note.txt", "keep me");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 2}));

  if (moved_here) {
    fs::rename(root / "note.txt", root / "inbox" / "note.txt");
    fake.remove(inbox.id);
    // The folder is a new node there, the file a new one in it; nothing is lost.
    EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = 2, .deleted = 1}));
  } else {
    fake.move(note.id, inbox.id);
    fs::remove(root / "inbox");
    EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1, .moved = 1}));
  }
  const DrivePicture expected = {
      {"inbox", PictureEntry::folder()},
      {"inbox/note.txt", PictureEntry::file("keep me")},
  };
  EXPECT_EQ(fake.picture(), expected);
  EXPECT_EQ(local_picture(), expected);
  expect_quiet_cycle();
}

INSTANTIATE_TEST_SUITE_P(Sides, MovedIntoADeletedFolderTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "MovedHereDeletedThere" : "MovedThereDeletedHere";
                         });

// A deletion from the service that neither the desktop trash nor the engine's own trash folder
// can take: the file stays, and so do its row and the cursor, until a later cycle can trash it;
// it is named, and the rest of the sync goes on.
TEST_F(EngineE2eTest, ADeletionNoTrashTakesKeepsTheFileItsRowAndTheCursor) {
  const std::string name = unique_name("doomed");
  const auto doomed = fake.add_file(std::nullopt, name, "keep me");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1}));
  const auto cursor = stored_cursor();
  ASSERT_TRUE(cursor.has_value());

  fake.remove(doomed.id);
  fake.add_file(std::nullopt, "meanwhile.txt", "meanwhile");
  faulty->add_fault({.op = FsOp::Trash, .error = EIO, .path_contains = "", .nth = 0});
  write(".darsk/trash", "a file where the engine's trash folder would go");
  ::testing::internal::CaptureStderr();
  const CycleResult failed = cycle();
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();

  const std::string item = (root / name).string();
  EXPECT_TRUE(failed.errors.empty()) << failed.errors.front();
  EXPECT_EQ(failed.summary, (SyncSummary{.downloaded = 1, .skipped = 1}));
  EXPECT_EQ(read(root / "meanwhile.txt"), "meanwhile");
  EXPECT_NE(diagnostics.find("darsk-sync-core: trash::delete failed for " + item +
                             ", falling back to the internal durable trash dir\n"),
            std::string::npos)
      << diagnostics;
  EXPECT_NE(diagnostics.find("darsk-sync-core: internal trash fallback ALSO failed for " + item +
                             ": "),
            std::string::npos)
      << diagnostics;
  EXPECT_EQ(read(root / name), "keep me");
  EXPECT_TRUE(row(doomed.id).has_value());
  EXPECT_EQ(stored_cursor(), cursor) << "the deletion is seen again";

  // With room for its own trash folder the engine puts the file there.
  fs::remove(root / ".darsk/trash");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.deleted = 1}));
  EXPECT_FALSE(fs::exists(root / name));
  EXPECT_FALSE(row(doomed.id).has_value());
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(root / ".darsk" / "trash")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].filename().string().ends_with("-" + name)) << kept[0];
  EXPECT_EQ(read(kept[0]), "keep me");
  expect_quiet_cycle();
}

// A rename on the service gives the node a new entity tag; an upload with the old one would be
// refused at every pass. Whether the rename came down in an earlier cycle or comes down in the
// same one, the edit reaches the service within the cycle that sees it.
class RenewedTagTest : public EngineE2eTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RenewedTagTest, ALocalEditAfterAServiceRenameUploadsWithinOneCycle) {
  const bool rename_first = GetParam();
  const auto file = fake.add_file(std::nullopt, "plan.txt", "first draft");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1}));

  const auto renamed = fake.rename(file.id, "final plan.txt");
  ASSERT_NE(renamed.etag, file.etag);
  if (rename_first) {
    EXPECT_EQ(synced_cycle(), (SyncSummary{.moved = 1}));
    write("final plan.txt", "second draft, edited here");
    EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = 1}));
  } else {
    write("plan.txt", "second draft, edited here");
    EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = 1, .moved = 1}));
  }
  EXPECT_EQ(fake.node(file.id)->content, "second draft, edited here");
  EXPECT_EQ(fake.node(file.id)->name, "final plan.txt");
  for (const auto& r : fake.requests()) EXPECT_NE(r.status, 412) << r.method << " " << r.target;
  expect_quiet_cycle();
}

INSTANTIATE_TEST_SUITE_P(RenameThenEdit, RenewedTagTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "InALaterCycle" : "InTheSameCycle";
                         });

// The sync folder moved away, with or without an empty folder left in its place, while the
// service gained a file: nothing is deleted on the service, nothing is put where the folder was,
// and every cycle says so, until the folder is back.
class RootMovedAwayTest : public EngineE2eTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RootMovedAwayTest, NoServiceDeletionAndAnErrorUntilTheFolderIsBack) {
  const bool empty_folder_left = GetParam();
  const auto docs = fake.add_folder(std::nullopt, "docs");
  fake.add_file(docs.id, "a.txt", "aaa");
  fake.add_file(std::nullopt, "top.txt", "top");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 3}));
  const auto cursor = stored_cursor();

  const fs::path moved = dir.path() / "Moved";
  fs::rename(root, moved);
  if (empty_folder_left) fs::create_directory(root);
  fake.add_file(std::nullopt, "meanwhile.txt", "added while the folder was away");

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const CycleResult failed = cycle();
    EXPECT_EQ(failed.states, (std::vector<SyncStatus>{kSyncing, SyncStatus::idle()}));
    ASSERT_EQ(failed.errors.size(), 1u);
    EXPECT_TRUE(failed.errors[0].starts_with(
        (empty_folder_left ? "Le dossier de synchronisation " + root.string() + " est vide"
                           : "Le dossier de synchronisation " + root.string() + " est introuvable")))
        << failed.errors[0];
    EXPECT_FALSE(failed.summary.has_value());
  }
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
  EXPECT_EQ(fake.picture().size(), 4u);
  EXPECT_EQ(fs::exists(root), empty_folder_left);
  EXPECT_TRUE(local_picture().empty()) << "nothing is downloaded in the folder's place";
  EXPECT_EQ(stored_cursor(), cursor);

  fs::remove_all(root);
  fs::rename(moved, root);
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1}));
  EXPECT_EQ(read(root / "docs" / "a.txt"), "aaa");
  expect_quiet_cycle();
}

INSTANTIATE_TEST_SUITE_P(SyncFolder, RootMovedAwayTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "EmptyFolderLeft" : "NothingLeft";
});

}  // namespace
}  // namespace darsk::sync::e2e_test
