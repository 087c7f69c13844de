// Local deletions through the real freedesktop trash (under a throw-away XDG_DATA_HOME) and the
// engine's own fallback folder.
#include <unistd.h>

#include "apply/local_fs.hpp"
#include "engine_local_fixture.hpp"
#include "trash_home.hpp"

namespace darsk::sync::local_test {
namespace {

const TrashHome g_trash_home("/tmp/darsk-trash-home-XXXXXX");

}  // namespace

const fs::path& trash_home() { return g_trash_home.path; }

namespace {

// The trash outlives one test: a name of its own per run keeps repeated runs apart.
std::string unique_name(const std::string& prefix) {
  static int counter = 0;
  return prefix + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

class TrashTest : public LocalOpsFixture {
 protected:
  fs::path trashed(const std::string& name) { return trash_home() / "Trash/files" / name; }
  fs::path trash_info(const std::string& name) {
    return trash_home() / "Trash/info" / (name + ".trashinfo");
  }

  std::vector<fs::path> internal_trash() {
    std::vector<fs::path> out;
    if (fs::exists(root / ".darsk/trash")) {
      for (const auto& e : fs::directory_iterator(root / ".darsk/trash")) out.push_back(e.path());
    }
    return out;
  }

  // A synced item the scan saw at `rel_path`.
  void scanned_item(const std::string& id, const std::string& rel_path, bool folder) {
    const std::string name(file_name_of(rel_path));
    insert_tree_node(local, folder ? folder_node(id, name, std::nullopt)
                                   : file_node(id, name, std::nullopt, std::nullopt));
    put_row({.remote_id = id, .kind = folder ? NodeKind::folder : NodeKind::file, .name = name,
             .rel_path = rel_path});
    if (!folder) scan(rel_path);
  }
};

TEST_F(TrashTest, ADeletedFileGoesToTheDesktopTrashWithItsInfo) {
  const std::string name = unique_name("del-") + ".txt";
  write_text(root / name, "keep me recoverable");
  begin_pass();
  scanned_item("A", name, false);
  ASSERT_TRUE(apply(PlanOp::DeleteLocal{ItemId("A"), name}));
  EXPECT_FALSE(fs::exists(root / name));
  EXPECT_EQ(read_text(trashed(name)), "keep me recoverable");
  const std::string info = read_text(trash_info(name));
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
  EXPECT_NE(info.find("Path=" + (root / name).string()), std::string::npos) << info;
  EXPECT_FALSE(row("A"));
  EXPECT_EQ(cx->summary.deleted, 1u);
  EXPECT_EQ(echo->take(name), ExpectedLocalState::absent());
  EXPECT_TRUE(internal_trash().empty());
}

TEST_F(TrashTest, ASymbolicLinkIsTrashedItselfNeverItsTarget) {
  const std::string name = unique_name("link-");
  write_text(dir.path() / "target.txt", "the target");
  fs::create_symlink(dir.path() / "target.txt", root / name);
  ASSERT_FALSE(gio_trash(root / name));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / name)));
  EXPECT_TRUE(fs::is_symlink(trashed(name)));
  EXPECT_EQ(read_text(dir.path() / "target.txt"), "the target");
}

// Rows below a trashed folder would otherwise stay, and later passes plan against items that are
// gone.
TEST_F(TrashTest, TrashingAFolderRemovesTheRowsBelowIt) {
  const std::string name = unique_name("dir-");
  write_text(root / name / "x.txt", "x");
  write_text(root / (name + "-sibling.txt"), "s");
  begin_pass();
  scanned_item("D", name, true);
  scan(name + "/x.txt");
  put_row({.remote_id = "X", .parent_remote_id = "D", .name = "x.txt", .rel_path = name + "/x.txt"});
  put_row({.remote_id = "S", .name = name + "-sibling.txt", .rel_path = name + "-sibling.txt"});
  cx->path_by_id.emplace(ItemId("X"), name + "/x.txt");
  cx->folder_id_by_path.emplace(name, ItemId("D"));
  ASSERT_TRUE(apply(PlanOp::DeleteLocal{ItemId("D"), name}));
  EXPECT_EQ(read_text(trashed(name) / "x.txt"), "x");
  EXPECT_FALSE(row("D"));
  EXPECT_FALSE(row("X"));
  EXPECT_TRUE(row("S"));
  EXPECT_FALSE(cx->path_by_id.contains(ItemId("X")));
  EXPECT_FALSE(cx->folder_id_by_path.contains(name));
}

// The trash takes a folder whole, so it goes only while every file below is as the scan saw it;
// litter the scan passes over goes along with it.
TEST_F(TrashTest, AFolderGoesWholeOnlyWhileEveryFileBelowIsAsScanned) {
  enum class After { nothing, litter_added, file_edited, file_added };
  for (After after : {After::nothing, After::litter_added, After::file_edited, After::file_added}) {
    SCOPED_TRACE(static_cast<int>(after));
    const std::string name = unique_name("whole-");
    write_text(root / name / "sub" / "x.txt", "x");
    begin_pass();
    scanned_item("D", name, true);
    scan(name + "/sub/x.txt");
    switch (after) {
      case After::nothing: break;
      case After::litter_added: write_text(root / name / "sub" / "Thumbs.db", "t"); break;
      case After::file_edited: write_text(root / name / "sub" / "x.txt", "edited"); break;
      case After::file_added: write_text(root / name / "new.txt", "new"); break;
    }
    ASSERT_TRUE(apply(PlanOp::DeleteLocal{ItemId("D"), name}));
    const bool goes = after == After::nothing || after == After::litter_added;
    EXPECT_EQ(fs::exists(root / name), !goes);
    EXPECT_EQ(fs::exists(trashed(name)), goes);
    EXPECT_EQ(row("D").has_value(), !goes);
    EXPECT_EQ(cx->summary.skipped, goes ? 0u : 1u);
    EXPECT_EQ(cx->another_pass, !goes);
    // The watcher hears of the folder alone: what lay below it leaves with it.
    EXPECT_EQ(echo->take(name), goes ? std::optional(ExpectedLocalState::absent()) : std::nullopt);
    EXPECT_FALSE(echo->take(name + "/sub/x.txt"));
  }
}

TEST_F(TrashTest, WhenTheTrashFailsTheItemGoesToTheInternalTrashFolder) {
  write_text(root / "a.txt", "a");
  faulty->add_fault({.op = FsOp::Trash, .error = EIO, .nth = 0});
  begin_pass();
  scanned_item("A", "a.txt", false);
  ASSERT_TRUE(apply(PlanOp::DeleteLocal{ItemId("A"), "a.txt"}));
  EXPECT_EQ(faulty->faults_fired(), 1u);
  auto moved = internal_trash();
  ASSERT_EQ(moved.size(), 1u);
  const std::string got = moved[0].filename().string();
  // "{uuid}-a.txt": 36 characters of hyphenated lower-case UUID version 4.
  ASSERT_EQ(got.size(), 36u + 1 + 5) << got;
  EXPECT_TRUE(got.ends_with("-a.txt"));
  EXPECT_EQ(got[14], '4');
  EXPECT_EQ(read_text(moved[0]), "a");
  EXPECT_FALSE(row("A"));
  EXPECT_EQ(cx->summary.deleted, 1u);

  // An item path without a final component is named "unnamed".
  fs::create_directories(root / "bare");
  ASSERT_TRUE(rt::block_on(runtime,
                           detail::relocate_to_internal_trash(engine, root, "bare/")));
  bool unnamed = false;
  for (const auto& p : internal_trash()) unnamed |= p.filename().string().ends_with("-unnamed");
  EXPECT_TRUE(unnamed);
}

// One item no trash takes must not stop the pass: it stays, named, and waits for the next.
TEST_F(TrashTest, WhenBothFailTheItemAndItsRowStayAndItIsNamed) {
  write_text(root / "a.txt", "a");
  write_text(root / ".darsk", "a file where the engine's folder would go");
  faulty->add_fault({.op = FsOp::Trash, .error = EIO, .nth = 0});
  begin_pass();
  scanned_item("A", "a.txt", false);
  cx->path_by_id.emplace(ItemId("A"), "a.txt");
  ASSERT_TRUE(apply(PlanOp::DeleteLocal{ItemId("A"), "a.txt"}));
  EXPECT_EQ(cx->skipped_items,
            (std::vector<SkippedItem>{
                {"a.txt", "could not trash or relocate it; it stays until the trash can take it"}}));
  EXPECT_EQ(cx->summary.skipped, 1u);
  EXPECT_EQ(read_text(root / "a.txt"), "a");
  EXPECT_TRUE(row("A"));
  EXPECT_TRUE(cx->path_by_id.contains(ItemId("A")));
  EXPECT_EQ(cx->summary.deleted, 0u);
}

}  // namespace
}  // namespace darsk::sync::local_test
