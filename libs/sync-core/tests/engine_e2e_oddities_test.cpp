// Whole sync cycles over what a real user's folder and a real service hold besides plain files:
// hard-linked names, a save that keeps size and time, a file growing across cycles, sparse and
// empty files, the engine's folder names used by the user, a root replaced between cycles, service
// names the disk cannot take, and a sync folder on a file system that folds case.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_e2e_fixture.hpp"
#include "folding_mount.hpp"

namespace darsk::sync::e2e_test {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::FakeNode;
using testing::FakeNodeKind;

class OdditiesTest : public EngineE2eTest {
 protected:
  static std::vector<std::string> skipped_paths(const CycleResult& r) {
    std::vector<std::string> out;
    for (const DaemonEvent::Activity& a : r.activities) {
      if (a.detail.starts_with("skipped: ") && a.rel_path) out.push_back(*a.rel_path);
    }
    return out;
  }

  void rewrite_in_place(const std::string& rel, const std::string& content) {
    std::fstream out(root / rel, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    out << content;
  }
};

TEST_F(OdditiesTest, HardLinkedNamesBothUploadAndAnEditThroughOneReachesBoth) {
  write("a.txt", "shared body");
  fs::create_hard_link(root / "a.txt", root / "b.txt");
  const CycleResult first = cycle();
  EXPECT_THAT(first.errors, IsEmpty());
  ASSERT_TRUE(fake.node_by_path("a.txt").has_value());
  ASSERT_TRUE(fake.node_by_path("b.txt").has_value());
  EXPECT_EQ(fake.node_by_path("a.txt")->content, "shared body");
  EXPECT_EQ(fake.node_by_path("b.txt")->content, "shared body");
  expect_quiet_cycle();

  rewrite_in_place("a.txt", "edited through a");
  const CycleResult second = cycle();
  EXPECT_THAT(second.errors, IsEmpty());
  EXPECT_EQ(fake.node_by_path("a.txt")->content, "edited through a");
  EXPECT_EQ(fake.node_by_path("b.txt")->content, "edited through a");
  expect_quiet_cycle();

  // A service edit of one name lands on that name only (the download replaces the link).
  fake.modify_file(fake.node_by_path("b.txt")->id, "edited on the service");
  EXPECT_THAT(cycle().errors, IsEmpty());
  EXPECT_EQ(read(root / "b.txt"), "edited on the service");
  EXPECT_EQ(fake.node_by_path("a.txt")->content, "edited through a");
  expect_quiet_cycle();
}

TEST_F(OdditiesTest, AFileGrowingAcrossCyclesArrivesWhole) {
  write("log.txt", "line 1\n");
  EXPECT_THAT(cycle().errors, IsEmpty());
  std::ofstream(root / "log.txt", std::ios::binary | std::ios::app) << "line 2\n";
  EXPECT_THAT(cycle().errors, IsEmpty());
  EXPECT_EQ(fake.node_by_path("log.txt")->content, "line 1\nline 2\n");
  std::ofstream(root / "log.txt", std::ios::binary | std::ios::app) << "line 3\n";
  EXPECT_THAT(cycle().errors, IsEmpty());
  EXPECT_EQ(fake.node_by_path("log.txt")->content, "line 1\nline 2\nline 3\n");
  expect_quiet_cycle();
}

TEST_F(OdditiesTest, SparseAndEmptyFilesTravelBothWays) {
  {
    const int fd = ::open((root / "sparse.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, 1 << 20), 3);
    ::close(fd);
  }
  write("empty.txt", "");
  fake.add_file(std::nullopt, "remote-empty.txt", "");
  EXPECT_THAT(cycle().errors, IsEmpty());
  std::string sparse(1 << 20, '\0');
  sparse += "end";
  ASSERT_TRUE(fake.node_by_path("sparse.bin").has_value());
  EXPECT_EQ(fake.node_by_path("sparse.bin")->content, sparse);
  ASSERT_TRUE(fake.node_by_path("empty.txt").has_value());
  EXPECT_EQ(fake.node_by_path("empty.txt")->content, "");
  EXPECT_TRUE(fs::is_regular_file(root / "remote-empty.txt"));
  EXPECT_EQ(fs::file_size(root / "remote-empty.txt"), 0u);
  expect_quiet_cycle();

  // Emptied on each side.
  write("sparse.bin", "");
  fake.modify_file(fake.node_by_path("remote-empty.txt")->id, "now full");
  EXPECT_THAT(cycle().errors, IsEmpty());
  EXPECT_EQ(fake.node_by_path("sparse.bin")->content, "");
  EXPECT_EQ(read(root / "remote-empty.txt"), "now full");
  fake.modify_file(fake.node_by_path("remote-empty.txt")->id, "");
  EXPECT_THAT(cycle().errors, IsEmpty());
  EXPECT_EQ(fs::file_size(root / "remote-empty.txt"), 0u);
  expect_quiet_cycle();
}

TEST_F(OdditiesTest, TheUsersOwnEngineNamedFoldersAreNeitherSentNorEmptied) {
  write(".darsk/mine.txt", "the user's");
  write(".darsk-tmp/mine.txt", "the user's too");
  write("deep/.darsk/inner.txt", "deep");
  write("deep/kept.txt", "kept");
  const CycleResult r = cycle();
  EXPECT_THAT(r.errors, IsEmpty());
  EXPECT_EQ(read(root / ".darsk/mine.txt"), "the user's");
  EXPECT_EQ(read(root / ".darsk-tmp/mine.txt"), "the user's too");
  EXPECT_EQ(read(root / "deep/.darsk/inner.txt"), "deep");
  EXPECT_TRUE(fake.node_by_path("deep/kept.txt").has_value());
  // Service items of these names are not placed.
  const FakeNode other = fake.add_folder(std::nullopt, "elsewhere");
  fake.add_file(other.id, "x.txt", "x");
  EXPECT_THAT(cycle().errors, IsEmpty());
  EXPECT_EQ(read(root / "elsewhere/x.txt"), "x");
  EXPECT_EQ(read(root / ".darsk-tmp/mine.txt"), "the user's too");
}

TEST_F(OdditiesTest, ARootReplacedByAFileOrALinkDeletesNothing) {
  fake.add_file(std::nullopt, "top.txt", "top");
  write("mine.txt", "mine");
  EXPECT_THAT(cycle().errors, IsEmpty());
  const fs::path moved = dir.path() / "Moved";
  fs::rename(root, moved);
  std::ofstream(root, std::ios::binary) << "not a folder";
  const CycleResult as_file = cycle();
  EXPECT_FALSE(as_file.errors.empty());
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
  EXPECT_EQ(read(root), "not a folder");

  fs::remove(root);
  const fs::path empty = dir.path() / "Empty";
  fs::create_directory(empty);
  fs::create_directory_symlink(empty, root);
  const CycleResult as_link = cycle();
  EXPECT_FALSE(as_link.errors.empty());
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
  EXPECT_TRUE(fs::is_empty(empty));

  fs::remove(root);
  fs::create_directory_symlink(moved, root);
  const CycleResult to_moved = cycle();
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
  EXPECT_EQ(read(moved / "mine.txt"), "mine");
  EXPECT_EQ(read(moved / "top.txt"), "top");
}

// The sync folder on a USB drive's file system: case folded, no no-replace rename, no hard links,
// no change time of its own. Everything still travels; of two service names one letter case
// apart the one with the lower id is placed and the other waits, named, untouched on the service;
// and the service changing only the case of a name is followed here.
TEST_F(OdditiesTest, ASyncFolderOnAFileSystemThatFoldsCaseLosesNothing) {
  test_mounts::FoldingMount mount(dir.path() / "fs.img", root);
  if (!mount.failure().empty()) GTEST_SKIP() << mount.failure();
  const FakeNode docs = fake.add_folder(std::nullopt, "docs");
  const FakeNode upper = fake.add_file(docs.id, "Report.txt", "upper");
  const FakeNode lower = fake.add_file(docs.id, "report.txt", "lower");
  const FakeNode notes = fake.add_file(std::nullopt, "notes.txt", "notes");
  write("mine.txt", "mine");
  const CycleResult first = cycle();
  EXPECT_THAT(first.errors, IsEmpty());
  ASSERT_TRUE(engine.folder_traits.has_value());
  EXPECT_TRUE(engine.folder_traits->folds_case);
  EXPECT_FALSE(engine.folder_traits->own_change_time);
  const bool upper_kept = ItemId(upper.id) < ItemId(lower.id);
  const std::string kept_name = upper_kept ? "Report.txt" : "report.txt";
  const std::string held = upper_kept ? "docs/report.txt" : "docs/Report.txt";
  EXPECT_THAT(skipped_paths(first), ::testing::ElementsAre(held));
  EXPECT_THAT(local_picture(), ::testing::Contains(::testing::Pair(
                                   "docs/" + kept_name,
                                   PictureEntry::file(upper_kept ? "upper" : "lower"))));
  const CycleResult second = cycle();
  EXPECT_THAT(skipped_paths(second), ::testing::ElementsAre(held)) << "still waiting, named";
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
  EXPECT_EQ(fake.node_by_path("docs/Report.txt")->content, "upper");
  EXPECT_EQ(fake.node_by_path("docs/report.txt")->content, "lower");
  EXPECT_EQ(fake.picture().at("mine.txt").content, "mine");

  fake.rename(notes.id, "Notes.txt");
  EXPECT_EQ(synced_cycle().moved, 1u);
  EXPECT_TRUE(local_picture().contains("Notes.txt"));
  fs::rename(root / "mine.txt", root / "docs" / "mine.txt");
  synced_cycle();
  EXPECT_EQ(read(root / "docs" / "mine.txt"), "mine");
  EXPECT_EQ(fake.picture().at("docs/mine.txt").content, "mine");
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
}

// Where the file system folds case, a local folder meets the service's of the same name in
// another case as one folder, and a local rename that only changes case is a rename of the item:
// nothing is deleted on the service for either, nothing uploaded again.
TEST_F(OdditiesTest, OnAFileSystemThatFoldsCaseNamesOneCaseApartAreOneItem) {
  test_mounts::FoldingMount mount(dir.path() / "fs.img", root);
  if (!mount.failure().empty()) GTEST_SKIP() << mount.failure();
  const FakeNode docs = fake.add_folder(std::nullopt, "Docs");
  const FakeNode theirs = fake.add_file(docs.id, "theirs.txt", "theirs");
  write("docs/mine.txt", "mine");
  synced_cycle();
  synced_cycle();
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
  ASSERT_TRUE(fake.node_by_path("Docs/mine.txt").has_value());
  EXPECT_EQ(fake.node_by_path("Docs/mine.txt")->content, "mine");
  EXPECT_EQ(fake.node_by_path("Docs")->id, docs.id);
  EXPECT_EQ(fake.node_by_path("Docs/theirs.txt")->id, theirs.id);
  expect_quiet_cycle();

  struct Rename {
    std::string from, to, id;
  };
  const std::string mine = fake.node_by_path("Docs/mine.txt")->id;
  for (const Rename& r : {Rename{"Docs/mine.txt", "Docs/MINE.txt", mine},
                          Rename{"Docs", "DOCS", docs.id}}) {
    SCOPED_TRACE(r.to);
    fs::rename(root / r.from, root / r.to);
    fake.clear_requests();
    EXPECT_EQ(synced_cycle(), (SyncSummary{.moved = 1}));
    EXPECT_EQ(mutating_requests(), 1u) << "one rename";
    ASSERT_TRUE(fake.node_by_path(r.to).has_value());
    EXPECT_EQ(fake.node_by_path(r.to)->id, r.id);
  }
  EXPECT_EQ(fake.node_by_path("DOCS/MINE.txt")->content, "mine");
  expect_quiet_cycle();
}

// exFAT keeps no change time of its own: a version put in place with its size and time kept (a
// copy with `cp -p`, a tag editor) shows in nothing but its content. A service edit then takes the
// file's place, and the user's version is kept beside it as a conflict copy, on both sides.
TEST_F(OdditiesTest, OnAFileSystemWithoutAChangeTimeASaveKeepingSizeAndTimeIsKept) {
  test_mounts::FoldingMount mount(dir.path() / "fs.img", root);
  if (!mount.failure().empty()) GTEST_SKIP() << mount.failure();
  write("notes.txt", "version 1");
  synced_cycle();
  const FakeNode node = *fake.node_by_path("notes.txt");
  const auto synced = row(node.id);
  ASSERT_TRUE(synced && synced->local_mtime_ns);
  write("notes.txt", "version 2");
  const __int128 ns = *synced->local_mtime_ns;
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "notes.txt").c_str(), times, 0), 0);
  fake.modify_file(node.id, "from the service");
  synced_cycle();
  synced_cycle();
  EXPECT_EQ(read(root / "notes.txt"), "from the service");
  std::vector<std::string> copies;
  for (const auto& [path, entry] : fake.picture()) {
    if (path.starts_with("notes (copie en conflit")) copies.push_back(entry.content);
  }
  EXPECT_THAT(copies, ::testing::ElementsAre("version 2"));
  expect_quiet_cycle();
}

// The sync folder is the drive's top: what the engine trashes goes to the desktop trash's folder
// there, inside the sync folder, and must not come back as new items.
TEST_F(OdditiesTest, OnADrivesTopTheTrashedItemsStayInTheTrash) {
  test_mounts::FoldingMount mount(dir.path() / "fs.img", root);
  if (!mount.failure().empty()) GTEST_SKIP() << mount.failure();
  const FakeNode file = fake.add_file(std::nullopt, "gone.txt", "gone");
  const FakeNode folder = fake.add_folder(std::nullopt, "dir");
  fake.add_file(folder.id, "in.txt", "in");
  ASSERT_EQ(synced_cycle(), (SyncSummary{.downloaded = 3}));
  fake.remove(file.id);
  fake.remove(folder.id);
  EXPECT_EQ(synced_cycle(), (SyncSummary{.deleted = 3}));
  EXPECT_EQ(read(root / ".Trash-0" / "files" / "gone.txt"), "gone")
      << "the desktop trash keeps a drive's items on that drive";
  fake.clear_requests();
  EXPECT_EQ(synced_cycle(), SyncSummary{});
  EXPECT_EQ(mutating_requests(), 0u);
  EXPECT_THAT(fake.picture(), IsEmpty());
}

// Names the service takes but the sync folder's file system refuses (exFAT takes no "?" or ":"):
// those items wait and are named, the rest syncs, nothing is deleted for it on either side, and
// an item given a name the disk takes arrives.
TEST_F(OdditiesTest, ServiceNamesTheFileSystemRefusesWaitAndTheRestSyncs) {
  test_mounts::FoldingMount mount(dir.path() / "fs.img", root);
  if (!mount.failure().empty()) GTEST_SKIP() << mount.failure();
  const FakeNode notes = fake.add_file(std::nullopt, "notes.txt", "notes");
  ASSERT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1}));

  const FakeNode question = fake.add_file(std::nullopt, "what?.txt", "question");
  const FakeNode folder = fake.add_folder(std::nullopt, "dir:x");
  fake.add_file(folder.id, "inner.txt", "inner");
  fake.add_file(std::nullopt, "fine.txt", "fine");
  fake.rename(notes.id, "no:tes.txt");
  for (int pass = 0; pass < 2; ++pass) {
    const CycleResult r = cycle();
    EXPECT_THAT(r.errors, IsEmpty());
    EXPECT_THAT(skipped_paths(r), UnorderedElementsAre("what?.txt", "dir:x", "dir:x/inner.txt",
                                                       "no:tes.txt"));
    if (pass == 0) fake.clear_requests();
  }
  EXPECT_EQ(fake.count_requests("GET", std::string(kContentPath)), 0u)
      << "a version once refused by name is not fetched again";
  fake.modify_file(question.id, "question, edited");
  fake.clear_requests();
  EXPECT_THAT(skipped_paths(cycle()), ::testing::Contains("what?.txt"));
  EXPECT_EQ(fake.count_requests("GET", std::string(kContentPath)), 1u) << "new content is tried";
  EXPECT_EQ(read(root / "fine.txt"), "fine");
  EXPECT_EQ(read(root / "notes.txt"), "notes") << "kept under the name the disk took";
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
  EXPECT_EQ(fake.picture().at("no:tes.txt").content, "notes");

  fake.rename(question.id, "what.txt");
  fake.rename(folder.id, "dir x");
  fake.rename(notes.id, "notes 2.txt");
  synced_cycle();
  EXPECT_EQ(read(root / "what.txt"), "question, edited");
  EXPECT_EQ(read(root / "dir x" / "inner.txt"), "inner");
  expect_quiet_cycle();
}

// Local names no service item can carry: bytes that are not UTF-8 (an old archive's Latin-1 name)
// and a backslash. They stay here untouched and are named; everything else syncs.
TEST_F(OdditiesTest, LocalNamesTheServiceCannotCarryAreNamedAndKept) {
  write("caf\xe9.txt", "latin-1");
  write("back\\slash.txt", "backslash");
  write("dir\\x/inner.txt", "inner");
  write("fine.txt", "fine");
  const CycleResult r = cycle();
  EXPECT_THAT(r.errors, IsEmpty());
  EXPECT_THAT(skipped_paths(r),
              UnorderedElementsAre("caf\uFFFD.txt", "back\\slash.txt", "dir\\x"));
  EXPECT_EQ(fake.picture(), (DrivePicture{{"fine.txt", PictureEntry::file("fine")}}));
  const std::size_t before = mutating_requests();
  EXPECT_EQ(synced_cycle(), (SyncSummary{.skipped = 3})) << "named again, nothing sent";
  EXPECT_EQ(mutating_requests(), before);
  EXPECT_EQ(read(root / "caf\xe9.txt"), "latin-1");
  EXPECT_EQ(read(root / "back\\slash.txt"), "backslash");
  EXPECT_EQ(read(root / "dir\\x" / "inner.txt"), "inner");
}

// A folder the user may not write to (made read-only, or another user's): every change the
// service makes there waits, named, while the rest syncs; once it opens, all of it arrives and
// the user's edit there is kept beside the service's.
TEST_F(OdditiesTest, AFolderClosedToWritingHoldsOnlyItsOwnChanges) {
  const FakeNode docs = fake.add_folder(std::nullopt, "docs");
  const FakeNode a = fake.add_file(docs.id, "a.txt", "a");
  const FakeNode b = fake.add_file(docs.id, "b.txt", "b");
  const FakeNode c = fake.add_file(docs.id, "c.txt", "c");
  const FakeNode d = fake.add_file(docs.id, "d.txt", "d");
  synced_cycle();
  for (FsOp op : {FsOp::CreateFolders, FsOp::RenameNoReplace, FsOp::RenameReplace,
                  FsOp::RenameExchange, FsOp::Trash}) {
    faulty->add_fault({.op = op, .error = EACCES, .path_contains = "/docs/", .nth = 0});
  }
  fake.add_file(docs.id, "new.txt", "new");
  fake.add_folder(docs.id, "sub");
  fake.modify_file(a.id, "a service");
  fake.remove(b.id);
  fake.rename(c.id, "c2.txt");
  fake.modify_file(d.id, "d service");
  write("docs/d.txt", "d local edit");
  fake.add_file(std::nullopt, "other.txt", "other");
  for (int pass = 0; pass < 2; ++pass) {
    const CycleResult r = cycle();
    EXPECT_THAT(r.errors, IsEmpty());
    EXPECT_THAT(skipped_paths(r), UnorderedElementsAre("docs/new.txt", "docs/sub", "docs/a.txt",
                                                       "docs/b.txt", "docs/c2.txt", "docs/d.txt"));
  }
  EXPECT_EQ(read(root / "other.txt"), "other");
  EXPECT_EQ(read(root / "docs" / "d.txt"), "d local edit");
  EXPECT_EQ(read(root / "docs" / "b.txt"), "b");
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);

  faulty->clear_faults();
  // Refused twice, the items wait a while before they are tried again.
  let_time_pass(std::chrono::hours(1));
  synced_cycle();
  EXPECT_EQ(read(root / "docs" / "a.txt"), "a service");
  EXPECT_FALSE(fs::exists(root / "docs" / "b.txt"));
  EXPECT_EQ(read(root / "docs" / "d.txt"), "d service");
  std::vector<std::string> kept;
  for (const auto& [path, entry] : fake.picture()) {
    if (entry.content == "d local edit") kept.push_back(path);
  }
  EXPECT_EQ(kept.size(), 1u) << "the user's edit, as a conflict copy";
  expect_quiet_cycle();
}

// A folder and a file the user made unreadable: nothing below is read as deleted, on the
// service or here, the rest syncs, and both are named. Needs a user whom permission bits bind.
TEST_F(OdditiesTest, UnreadableItemsAreNamedAndNothingIsReadAsDeleted) {
  const FakeNode docs = fake.add_folder(std::nullopt, "docs");
  fake.add_file(docs.id, "a.txt", "a");
  fake.add_file(std::nullopt, "locked.txt", "locked");
  write("mine.txt", "mine");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = 1, .downloaded = 3}));
  ASSERT_EQ(::chmod((root / "docs").c_str(), 0), 0);
  ASSERT_EQ(::chmod((root / "locked.txt").c_str(), 0), 0);
  if (::access((root / "locked.txt").c_str(), R_OK) == 0) {
    ::chmod((root / "docs").c_str(), 0755);
    GTEST_SKIP() << "permission bits do not bind this user";
  }
  fake.add_file(docs.id, "new there.txt", "new");
  fake.modify_file(fake.node_by_path("locked.txt")->id, "changed there");
  write("more.txt", "more");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const CycleResult r = cycle();
    EXPECT_THAT(r.errors, IsEmpty());
    EXPECT_THAT(skipped_paths(r), ::testing::Contains("docs"));
  }
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
  EXPECT_TRUE(fake.node_by_path("docs/a.txt").has_value());
  EXPECT_TRUE(fake.node_by_path("more.txt").has_value());
  ::chmod((root / "docs").c_str(), 0755);
  ::chmod((root / "locked.txt").c_str(), 0644);
  EXPECT_EQ(read(root / "docs/a.txt"), "a");
  const CycleResult after = cycle();
  EXPECT_THAT(after.errors, IsEmpty());
  EXPECT_EQ(read(root / "docs/new there.txt"), "new");
  EXPECT_EQ(read(root / "locked.txt"), "changed there");
  expect_quiet_cycle();
}

// A folder renamed here between cycles while the service added and changed files in it, and a
// file added to it here. No longer holding just what was synced, the rename reads as a new tree
// here and the old one gone; the service's changes keep the old one: both trees end on both
// sides and nothing is lost. (Being the only synced
// folder, its rename first reads as an emptied sync folder, and that cycle says so.)
TEST_F(OdditiesTest, AFolderRenamedHereWhileTheServiceFillsItLosesNothing) {
  const FakeNode docs = fake.add_folder(std::nullopt, "docs");
  const FakeNode a = fake.add_file(docs.id, "a.txt", "a");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 2}));
  fs::rename(root / "docs", root / "papers");
  fake.add_file(docs.id, "new.txt", "new");
  fake.modify_file(a.id, "a, changed there");
  write("papers/mine.txt", "mine");
  for (int i = 0; i < 3 && local_picture() != fake.picture(); ++i) cycle();
  const DrivePicture expected = {
      {"docs", PictureEntry::folder()},
      {"docs/a.txt", PictureEntry::file("a, changed there")},
      {"docs/new.txt", PictureEntry::file("new")},
      {"papers", PictureEntry::folder()},
      {"papers/a.txt", PictureEntry::file("a")},
      {"papers/mine.txt", PictureEntry::file("mine")},
  };
  EXPECT_EQ(local_picture(), expected);
  EXPECT_EQ(fake.picture(), expected);
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
  expect_quiet_cycle();
}

// A synced file and folder renamed on the service to names no local item can carry ("/", "\",
// ".", "..", ""), as the change feed or a snapshot lists them: both stay here as they were and are
// named, a local edit waits rather than go over the service's newer state, and once the service
// lists them under usable names again the edit goes up.
struct InvalidNameCase {
  const char* label;
  std::string name;
  bool snapshot;  // listed by a snapshot after the cursor expired, else by the change feed
};

class InvalidServiceNameTest : public OdditiesTest,
                               public ::testing::WithParamInterface<InvalidNameCase> {
 protected:
  static nlohmann::json record(const FakeNode& n, const std::string& name) {
    const bool file = n.kind == FakeNodeKind::File;
    return {{"id", n.id},
            {"parentId", n.parent_id ? nlohmann::json(*n.parent_id) : nlohmann::json(nullptr)},
            {"kind", file ? "file" : "folder"},
            {"name", name},
            {"mimeType", nullptr},
            {"sizeBytes", file ? n.size : 0},
            {"contentHash",
             n.content_hash ? nlohmann::json(*n.content_hash) : nlohmann::json(nullptr)},
            {"etag", n.etag + "-renamed"},
            {"updatedAt", n.updated_at}};
  }

  // From now on the service lists the items of `renamed` under the case's name.
  void list_renamed(const std::vector<std::string>& renamed) {
    const InvalidNameCase& c = GetParam();
    const std::uint64_t seq = fake.latest_cursor() + 1;
    nlohmann::json items = nlohmann::json::array();
    for (const FakeNode& n : fake.nodes()) {
      const bool odd = std::ranges::find(renamed, n.id) != renamed.end();
      if (c.snapshot) {
        items.push_back(record(n, odd ? c.name : n.name));
      } else if (odd) {
        nlohmann::json change = record(n, c.name);
        change.update(
            {{"seq", seq}, {"op", "upsert"}, {"path", "/" + c.name}, {"oldPath", nullptr}});
        items.push_back(change);
      }
    }
    if (c.snapshot) {
      fake.add_fault({.method = "GET",
                      .path = "/api/drive/sync/changes",
                      .action = testing::FaultAction::Status,
                      .status = 410,
                      .body = "cursor expired",
                      .times = 0});
    }
    const nlohmann::json page =
        c.snapshot ? nlohmann::json{{"items", items}, {"cursor", seq}, {"nextPageToken", nullptr}}
                   : nlohmann::json{{"changes", items},
                                    {"nextCursor", seq},
                                    {"hasMore", false},
                                    {"latest", seq}};
    fake.add_fault({.method = "GET",
                    .path = c.snapshot ? "/api/drive/sync/snapshot" : "/api/drive/sync/changes",
                    .action = testing::FaultAction::Status,
                    .status = 200,
                    .body = page.dump(),
                    .times = 0});
  }
};

TEST_P(InvalidServiceNameTest, TheSyncedItemsStayHereAndAreNamed) {
  const FakeNode docs = fake.add_folder(std::nullopt, "docs");
  fake.add_file(docs.id, "inner.txt", "inner");
  const FakeNode file = fake.add_file(std::nullopt, "report.txt", "report");
  fake.add_file(std::nullopt, "other.txt", "other");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 4}));
  const testing::DrivePicture synced = local_picture();

  list_renamed({docs.id, file.id});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    if (i == 1) {
      write("report.txt", "edited here");
      write("docs/new here.txt", "new here");
    }
    const std::size_t before = mutating_requests();
    const CycleResult r = cycle();
    EXPECT_THAT(r.errors, IsEmpty());
    EXPECT_EQ(r.status, SyncStatus::idle());
    EXPECT_THAT(skipped_paths(r), UnorderedElementsAre("report.txt", "docs"));
    EXPECT_EQ(mutating_requests(), before) << "nothing is sent for the renamed items";
  }
  EXPECT_EQ(read(root / "docs/inner.txt"), "inner");
  EXPECT_EQ(read(root / "report.txt"), "edited here");
  EXPECT_EQ(read(root / "other.txt"), "other");
  EXPECT_EQ(fake.node(file.id)->content, "report");

  // The service lists the items under their names again: the waiting edit goes up.
  fake.clear_faults();
  const CycleResult after = cycle();
  EXPECT_THAT(after.errors, IsEmpty());
  EXPECT_EQ(fake.node(file.id)->content, "edited here");
  EXPECT_EQ(fake.node_by_path("docs/new here.txt")->content, "new here");
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
  EXPECT_EQ(local_picture().size(), synced.size() + 1);
  expect_quiet_cycle();
}

// A feed that renames a synced file to an unusable name and then deletes it: the deletion is
// carried out as any other, and the cursor moves on.
TEST_F(OdditiesTest, AnItemRenamedToAnUnusableNameThenDeletedThereIsDeletedHere) {
  const FakeNode file = fake.add_file(std::nullopt, "report.txt", "report");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1}));
  const std::uint64_t seq = fake.latest_cursor();
  nlohmann::json changes = nlohmann::json::array();
  changes.push_back({{"seq", seq + 1}, {"op", "upsert"}, {"id", file.id}, {"parentId", nullptr},
                     {"kind", "file"}, {"name", "a/b"}, {"sizeBytes", file.size},
                     {"etag", "t2"}, {"path", "/a/b"}});
  changes.push_back({{"seq", seq + 2}, {"op", "delete"}, {"id", file.id}, {"parentId", nullptr},
                     {"kind", "file"}, {"name", "a/b"}, {"path", "/a/b"}});
  const nlohmann::json page = {
      {"changes", changes}, {"nextCursor", seq + 2}, {"hasMore", false}, {"latest", seq + 2}};
  fake.add_fault({.method = "GET",
                  .path = "/api/drive/sync/changes",
                  .action = testing::FaultAction::Status,
                  .status = 200,
                  .body = page.dump(),
                  .times = 1});
  const CycleResult r = cycle();
  EXPECT_THAT(r.errors, IsEmpty());
  EXPECT_THAT(skipped_paths(r), IsEmpty());
  EXPECT_FALSE(fs::exists(root / "report.txt"));
  EXPECT_EQ(stored_cursor(), std::to_string(seq + 2));
}

INSTANTIATE_TEST_SUITE_P(
    Names, InvalidServiceNameTest,
    ::testing::Values(InvalidNameCase{"SlashInTheFeed", "a/b", false},
                      InvalidNameCase{"DotDotInTheFeed", "..", false},
                      InvalidNameCase{"DotInTheFeed", ".", false},
                      InvalidNameCase{"EmptyInTheFeed", "", false},
                      InvalidNameCase{"BackslashInTheFeed", "back\\slash", false},
                      InvalidNameCase{"SlashInASnapshot", "../up", true},
                      InvalidNameCase{"DotDotInASnapshot", "..", true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace darsk::sync::e2e_test
