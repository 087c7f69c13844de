// Whole folders moved or renamed, on disk or on the service, after a real cycle synced them: the
// other side gets one move, nothing is transferred again, and every row below follows. Where the
// evidence of a move is not there (a file edited on the way, the old folder deleted on the
// service), the folder is a new tree again and nothing of it is lost.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_e2e_fixture.hpp"

namespace darsk::sync::e2e_test {
namespace {

constexpr int kSubfolders = 3;
constexpr int kFilesEach = 100;

// docs/ holding sub-0 .. sub-2, each with 100 small files, and an empty archive/ beside it.
std::vector<std::string> folder_files() {
  std::vector<std::string> files;
  for (int s = 0; s < kSubfolders; ++s) {
    for (int f = 0; f < kFilesEach; ++f) {
      files.push_back("sub-" + std::to_string(s) + "/file-" + std::to_string(f) + ".txt");
    }
  }
  return files;
}

std::string content_of(const std::string& file) { return "content of " + file; }

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class FolderMoveTest : public EngineE2eTest {
 protected:
  // Every item of docs/ (the folder first) -> its service id, by the path below docs.
  std::map<std::string, std::string> service_ids(const std::string& folder) {
    std::map<std::string, std::string> ids;
    ids[""] = fake.node_by_path(folder)->id;
    for (int s = 0; s < kSubfolders; ++s) {
      const std::string sub = "sub-" + std::to_string(s);
      ids[sub] = fake.node_by_path(folder + "/" + sub)->id;
    }
    for (const std::string& file : folder_files()) {
      auto node = fake.node_by_path(folder + "/" + file);
      ids[file] = node ? node->id : std::string();
    }
    return ids;
  }

  // Each item below `folder` has its row at its path there, under the same id.
  void expect_rows_at(const std::string& folder, const std::map<std::string, std::string>& ids) {
    for (const auto& [below, id] : ids) {
      auto stored = row(id);
      ASSERT_TRUE(stored.has_value()) << below;
      EXPECT_EQ(stored->rel_path, below.empty() ? folder : folder + "/" + below);
    }
  }
};

// The user's own folder, uploaded by a cycle, then moved or renamed on disk.
struct LocalMove {
  const char* name;
  const char* to;
  std::size_t patches;  // a rename and a move are one request each
};

class LocalFolderMoveTest : public FolderMoveTest,
                            public ::testing::WithParamInterface<LocalMove> {};

TEST_P(LocalFolderMoveTest, IsOneMoveOnTheServiceWithNothingUploadedAgain) {
  const LocalMove move = GetParam();
  fs::create_directories(root / "archive");
  for (const std::string& file : folder_files()) write("docs/" + file, content_of(file));
  const std::size_t items = folder_files().size() + kSubfolders + 2;
  EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = items}));
  const std::map<std::string, std::string> ids = service_ids("docs");

  fs::rename(root / "docs", root / move.to);
  fake.clear_requests();
  EXPECT_EQ(synced_cycle(), (SyncSummary{.moved = 1}));

  EXPECT_EQ(fake.count_requests("PATCH"), move.patches);
  EXPECT_EQ(fake.count_requests("POST"), 0u) << "nothing is uploaded or made again";
  EXPECT_EQ(fake.count_requests("PUT"), 0u);
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
  EXPECT_EQ(service_ids(move.to), ids) << "the service's nodes moved, none was replaced";
  expect_rows_at(move.to, ids);
  EXPECT_FALSE(fake.node_by_path("docs").has_value());
  expect_quiet_cycle();
}

INSTANTIATE_TEST_SUITE_P(
    Moves, LocalFolderMoveTest,
    ::testing::Values(LocalMove{"IntoAFolder", "archive/docs", 1},
                      LocalMove{"RenamedInPlace", "papers", 1},
                      LocalMove{"MovedAndRenamed", "archive/papers", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A drive that holds one folder only: renaming it leaves none of the synced paths in the root,
// which must read as the move it is, not as an unmounted disk whose deletions wait.
TEST_F(FolderMoveTest, RenamingTheOnlySyncedFolderIsAMove) {
  for (const std::string& file : folder_files()) write("docs/" + file, content_of(file));
  synced_cycle();
  const std::map<std::string, std::string> ids = service_ids("docs");

  fs::rename(root / "docs", root / "papers");
  fake.clear_requests();
  EXPECT_EQ(synced_cycle(), (SyncSummary{.moved = 1}));
  EXPECT_EQ(fake.count_requests("POST"), 0u) << "nothing is uploaded or made again";
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
  EXPECT_EQ(service_ids("papers"), ids);
  expect_rows_at("papers", ids);
  expect_quiet_cycle();
}

// The service moved the folder but its answer was lost: the next cycles find both sides agreeing
// and the rows follow, with nothing uploaded or deleted for it.
TEST_F(FolderMoveTest, ALocalMoveWhoseAnswerWasLostConverges) {
  fs::create_directories(root / "archive");
  for (const std::string& file : folder_files()) write("docs/" + file, content_of(file));
  synced_cycle();
  const std::map<std::string, std::string> ids = service_ids("docs");

  fs::rename(root / "docs", root / "archive" / "docs");
  fake.add_fault({.method = "PATCH",
                  .path = "/api/drive/nodes/*",
                  .action = testing::FaultAction::Drop,
                  .after_drive = true,
                  .times = 0});
  fake.clear_requests();
  const CycleResult lost = cycle();
  EXPECT_FALSE(lost.summary.has_value()) << "every answer to the move was lost";
  ASSERT_TRUE(fake.node_by_path("archive/docs").has_value()) << "the service made the move";
  fake.clear_faults();
  EXPECT_EQ(synced_cycle(), SyncSummary{}) << "both sides agree: only the rows move";
  EXPECT_EQ(fake.count_requests("POST"), 0u) << "nothing is uploaded or made again";
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
  EXPECT_EQ(service_ids("archive/docs"), ids);
  expect_rows_at("archive/docs", ids);
  expect_quiet_cycle();
}

// The service moves a folder it gave us: one rename here, nothing downloaded again.
TEST_F(FolderMoveTest, AServiceMoveIsOneRenameHereWithNothingDownloadedAgain) {
  const auto docs = fake.add_folder(std::nullopt, "docs");
  const auto archive = fake.add_folder(std::nullopt, "archive");
  for (int s = 0; s < kSubfolders; ++s) {
    const auto sub = fake.add_folder(docs.id, "sub-" + std::to_string(s));
    for (int f = 0; f < kFilesEach; ++f) {
      const std::string file = "file-" + std::to_string(f) + ".txt";
      fake.add_file(sub.id, file, content_of("sub-" + std::to_string(s) + "/" + file));
    }
  }
  const std::size_t items = folder_files().size() + kSubfolders + 2;
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = items}));
  const std::map<std::string, std::string> ids = service_ids("docs");
  const std::string probe = "docs/" + folder_files().back();
  const ino_t before = inode_of(root / probe);
  ASSERT_NE(before, 0u);

  fake.move(docs.id, archive.id);
  fake.clear_requests();
  EXPECT_EQ(synced_cycle(), (SyncSummary{.moved = 1}));

  EXPECT_EQ(fake.count_requests("GET", std::string(kContentPath)), 0u) << "nothing downloaded";
  EXPECT_EQ(mutating_requests(), 0u);
  EXPECT_FALSE(fs::exists(root / "docs"));
  EXPECT_EQ(inode_of(root / "archive" / probe), before) << "the files went with one rename";
  expect_rows_at("archive/docs", ids);
  expect_quiet_cycle();
}

// No move without its evidence: the folder is a new tree, uploaded before anything of the old
// one is deleted on the service, and every file keeps the content it has here.
struct NotAMove {
  const char* name;
  bool edit_inside;             // a file in it edited after the last sync
  bool deleted_on_the_service;  // the old folder deleted there meanwhile
};

class NotTakenForAMoveTest : public EngineE2eTest,
                             public ::testing::WithParamInterface<NotAMove> {};

TEST_P(NotTakenForAMoveTest, TheFolderIsUploadedAsNewAndNothingIsLost) {
  const NotAMove c = GetParam();
  const auto docs = fake.add_folder(std::nullopt, "docs");
  fake.add_file(docs.id, "a.txt", "aaa");
  const auto sub = fake.add_folder(docs.id, "sub");
  fake.add_file(sub.id, "b.txt", "bbb");
  fake.add_folder(std::nullopt, "archive");
  // Beside them, so that the old folder is less than half of the drive.
  for (const char* other : {"k1.txt", "k2.txt", "k3.txt", "k4.txt"}) {
    fake.add_file(std::nullopt, other, "k");
  }
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 9}));

  fs::rename(root / "docs", root / "archive" / "docs");
  if (c.edit_inside) write("archive/docs/a.txt", "edited here");
  if (c.deleted_on_the_service) fake.remove(docs.id);
  fake.clear_requests();
  const std::uint64_t deleted_there = c.deleted_on_the_service ? 0 : 4;
  EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = 4, .deleted = deleted_there}));

  const DrivePicture expected = {
      {"archive", PictureEntry::folder()},
      {"archive/docs", PictureEntry::folder()},
      {"archive/docs/a.txt", PictureEntry::file(c.edit_inside ? "edited here" : "aaa")},
      {"archive/docs/sub", PictureEntry::folder()},
      {"archive/docs/sub/b.txt", PictureEntry::file("bbb")},
      {"k1.txt", PictureEntry::file("k")},
      {"k2.txt", PictureEntry::file("k")},
      {"k3.txt", PictureEntry::file("k")},
      {"k4.txt", PictureEntry::file("k")},
  };
  EXPECT_EQ(fake.picture(), expected);
  EXPECT_EQ(local_picture(), expected);

  std::vector<std::string> order;
  for (const auto& r : fake.requests()) {
    if (r.method == "POST" || r.method == "DELETE") order.push_back(r.method + " " + r.path);
  }
  const auto first_delete = std::ranges::find_if(
      order, [](const std::string& line) { return line.starts_with("DELETE"); });
  EXPECT_TRUE(std::none_of(first_delete, order.end(),
                           [](const std::string& line) { return line.starts_with("POST"); }))
      << ::testing::PrintToString(order);
  expect_quiet_cycle();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotTakenForAMoveTest,
    ::testing::Values(NotAMove{"AFileEditedOnTheWay", true, false},
                      NotAMove{"TheOldFolderDeletedOnTheService", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace darsk::sync::e2e_test
