// A move onto a place whose occupant leaves in the same pass (deleted, or moved on itself): whole
// cycles against the fake drive over real HTTP, a real store file, a real sync folder and the
// desktop trash (under the throw-away XDG_DATA_HOME this test program sets before GLib's first
// use). Each case must settle in one cycle, lose nothing, and leave a quiet cycle behind.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "darsk/testing/fake_drive.hpp"
#include "engine_cycle_fixture.hpp"

namespace darsk::sync {
namespace local_test {
const std::filesystem::path& trash_home();  // engine_trash_test.cpp
}  // namespace local_test

namespace {

namespace fs = std::filesystem;
using testing::DrivePicture;
using testing::FakeNode;
using testing::PictureEntry;

enum class Side { Remote, Local };  // the side where the user made the change
enum class Kind { File, Folder };

const char* side_name(Side side) { return side == Side::Remote ? "Remote" : "Local"; }

class OccupiedTargetTest : public cycle_test::CycleFixture {
 protected:
  void SetUp() override {
    (void)local_test::trash_home();
    open_engine(desktop_fs);
  }

  // After a change has settled, another cycle finds nothing to do on either side.
  void expect_quiet_cycle() {
    const std::size_t before = mutating_requests();
    EXPECT_EQ(synced_cycle(), SyncSummary{});
    EXPECT_EQ(mutating_requests(), before);
  }

  std::size_t refused_requests() const {
    std::size_t n = 0;
    for (const auto& request : fake.requests()) n += request.status == 409 ? 1 : 0;
    return n;
  }

  // A name no earlier run of this program left in the shared trash.
  static std::string unique_name(const std::string& stem) {
    static int counter = 0;
    return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  }

  // A file holding `content`, or a folder holding it as the file `inner`.
  FakeNode seed(Kind kind, const std::string& name, const std::string& inner,
                const std::string& content) {
    if (kind == Kind::File) return fake.add_file(std::nullopt, name, content);
    FakeNode folder = fake.add_folder(std::nullopt, name);
    fake.add_file(folder.id, inner, content);
    return folder;
  }

  static DrivePicture picture_of(Kind kind, const std::string& name, const std::string& inner,
                                 const std::string& content) {
    if (kind == Kind::File) return {{name, PictureEntry::file(content)}};
    return {{name, PictureEntry::folder()}, {name + "/" + inner, PictureEntry::file(content)}};
  }

  // Renames on the side given, in place, as a user would.
  void rename_on(Side side, const FakeNode& node, const std::string& from, const std::string& to) {
    if (side == Side::Remote) {
      fake.rename(node.id, to);
    } else {
      fs::rename(root / from, root / to);
    }
  }
};

// One side deletes an item and renames another item onto its name. The local scan knows items
// by path, so on the local side this reaches the service as new content at the old name and a
// deletion; the service's rename is a real move, which must wait for the occupant to go.
struct DeletedOccupantCase {
  Side side;
  Kind kind;
};

class DeletedOccupantTest : public OccupiedTargetTest,
                            public ::testing::WithParamInterface<DeletedOccupantCase> {};

TEST_P(DeletedOccupantTest, TheOccupantGoesAndTheMoverTakesItsName) {
  const auto [side, kind] = GetParam();
  const std::string name = unique_name("occupant");
  const std::string occupant_inner = name + ".txt";  // unique too: it reaches the trash
  const FakeNode occupant = seed(kind, name, occupant_inner, "the occupant's bytes");
  const FakeNode mover = seed(kind, "mover", "kept.txt", "the mover's bytes");
  synced_cycle();

  if (side == Side::Remote) {
    fake.remove(occupant.id);
  } else {
    fs::remove_all(root / name);
  }
  rename_on(side, mover, "mover", name);

  const SyncSummary summary = synced_cycle();
  EXPECT_EQ(summary.conflicts, 0u);
  EXPECT_EQ(refused_requests(), 0u);
  const DrivePicture expected = picture_of(kind, name, "kept.txt", "the mover's bytes");
  EXPECT_EQ(local_picture(), expected);
  EXPECT_EQ(fake.picture(), expected);
  if (side == Side::Remote) {
    EXPECT_EQ(summary.moved, 1u);
    EXPECT_EQ(summary.deleted, kind == Kind::File ? 1u : 2u);
    EXPECT_EQ(fake.node_by_path(name)->id, mover.id) << "the mover keeps its identity";
    const fs::path trash = local_test::trash_home() / "Trash/files";
    // A folder goes to the trash whole.
    EXPECT_EQ(read(trash / (kind == Kind::File ? name : name + "/" + occupant_inner)),
              "the occupant's bytes");
  }
  expect_quiet_cycle();
}

INSTANTIATE_TEST_SUITE_P(Cases, DeletedOccupantTest,
                         ::testing::Values(DeletedOccupantCase{Side::Remote, Kind::File},
                                           DeletedOccupantCase{Side::Remote, Kind::Folder},
                                           DeletedOccupantCase{Side::Local, Kind::File},
                                           DeletedOccupantCase{Side::Local, Kind::Folder}),
                         [](const auto& info) {
                           return std::string(side_name(info.param.side)) +
                                  (info.param.kind == Kind::File ? "File" : "Folder");
                         });

// Items replaced at their own place, on either side. The service's moves must take a file out of
// its folder before that folder goes to the trash; the local scan sees a file where a folder was
// (or the other way round), which is a new item, not the old one. A deleted item is gone before
// the new one is made where it stood.
class ReplacedInPlaceTest : public OccupiedTargetTest, public ::testing::WithParamInterface<Side> {
 protected:
  void expect_settled(const SyncSummary& summary, const DrivePicture& expected) {
    EXPECT_EQ(summary.conflicts, 0u);
    EXPECT_EQ(refused_requests(), 0u);
    EXPECT_EQ(local_picture(), expected);
    EXPECT_EQ(fake.picture(), expected);
  }
};

// A file is taken out of its folder, the folder is deleted and the file gets the folder's name.
TEST_P(ReplacedInPlaceTest, AChildTakesThePlaceOfItsDeletedFolder) {
  const Side side = GetParam();
  const std::string name = unique_name("box");
  const FakeNode box = fake.add_folder(std::nullopt, name);
  const FakeNode kept = fake.add_file(box.id, "kept.txt", "the kept bytes");
  const std::string gone = name + "-gone.txt";  // unique: it reaches the trash
  fake.add_file(box.id, gone, "the trashed bytes");
  synced_cycle();

  if (side == Side::Remote) {
    fake.move(kept.id, std::nullopt);
    fake.remove(box.id);
    fake.rename(kept.id, name);
  } else {
    fs::rename(root / name / "kept.txt", root / "kept.txt");
    fs::remove_all(root / name);
    fs::rename(root / "kept.txt", root / name);
  }

  const SyncSummary summary = synced_cycle();
  expect_settled(summary, {{name, PictureEntry::file("the kept bytes")}});
  if (side == Side::Remote) {
    EXPECT_EQ(summary.moved, 2u) << "out under a temporary name, then onto the folder's name";
    EXPECT_EQ(fake.node_by_path(name)->id, kept.id) << "the file keeps its identity";
    EXPECT_EQ(read(local_test::trash_home() / "Trash/files" / gone), "the trashed bytes");
  }
  expect_quiet_cycle();
}

// A file becomes a folder of its name, and a folder a file of its name.
TEST_P(ReplacedInPlaceTest, AFileAndAFolderBecomeTheOtherKind) {
  const Side side = GetParam();
  const std::string file = unique_name("was-a-file");
  const std::string folder = unique_name("was-a-folder");
  const FakeNode old_file = fake.add_file(std::nullopt, file, "the file's bytes");
  const FakeNode old_folder = fake.add_folder(std::nullopt, folder);
  fake.add_file(old_folder.id, folder + ".txt", "inside the folder");
  synced_cycle();

  if (side == Side::Remote) {
    fake.remove(old_file.id);
    fake.add_file(fake.add_folder(std::nullopt, file).id, "in.txt", "now inside");
    fake.remove(old_folder.id);
    fake.add_file(std::nullopt, folder, "now a file");
  } else {
    fs::remove(root / file);
    write(file + "/in.txt", "now inside");
    fs::remove_all(root / folder);
    write(folder, "now a file");
  }

  expect_settled(synced_cycle(), {{file, PictureEntry::folder()},
                                  {file + "/in.txt", PictureEntry::file("now inside")},
                                  {folder, PictureEntry::file("now a file")}});
  expect_quiet_cycle();
}

INSTANTIATE_TEST_SUITE_P(Sides, ReplacedInPlaceTest, ::testing::Values(Side::Remote, Side::Local),
                         [](const auto& info) { return std::string(side_name(info.param)); });

class MovedOccupantTest : public OccupiedTargetTest, public ::testing::WithParamInterface<Side> {};

// a and b swap names through a third name, as a user would do it by hand.
TEST_P(MovedOccupantTest, ASwapSettlesInOneCycle) {
  const Side side = GetParam();
  const FakeNode a = fake.add_file(std::nullopt, "a.txt", "first");
  const FakeNode b = fake.add_file(std::nullopt, "b.txt", "second");
  synced_cycle();

  rename_on(side, a, "a.txt", "swap.tmp");
  rename_on(side, b, "b.txt", "a.txt");
  rename_on(side, a, "swap.tmp", "b.txt");

  const SyncSummary summary = synced_cycle();
  if (side == Side::Remote) {
    EXPECT_EQ(summary.moved, 3u) << "one goes through a temporary name";
  }
  const DrivePicture expected = {{"a.txt", PictureEntry::file("second")},
                                 {"b.txt", PictureEntry::file("first")}};
  EXPECT_EQ(local_picture(), expected);
  EXPECT_EQ(fake.picture(), expected);
  if (side == Side::Remote) {
    EXPECT_EQ(fake.node_by_path("a.txt")->id, b.id);
  }
  EXPECT_EQ(refused_requests(), 0u);
  expect_quiet_cycle();
}

// a moves on to c while b takes a's old name.
TEST_P(MovedOccupantTest, AChainSettlesInOneCycle) {
  const Side side = GetParam();
  const FakeNode a = fake.add_file(std::nullopt, "a.txt", "first");
  const FakeNode b = fake.add_file(std::nullopt, "b.txt", "second");
  synced_cycle();

  rename_on(side, a, "a.txt", "c.txt");
  rename_on(side, b, "b.txt", "a.txt");

  const SyncSummary summary = synced_cycle();
  if (side == Side::Remote) {
    EXPECT_EQ(summary.moved, 2u);
  }
  const DrivePicture expected = {{"a.txt", PictureEntry::file("second")},
                                 {"c.txt", PictureEntry::file("first")}};
  EXPECT_EQ(local_picture(), expected);
  EXPECT_EQ(fake.picture(), expected);
  EXPECT_EQ(refused_requests(), 0u);
  expect_quiet_cycle();
}

INSTANTIATE_TEST_SUITE_P(Sides, MovedOccupantTest,
                         ::testing::Values(Side::Remote, Side::Local),
                         [](const auto& info) { return std::string(side_name(info.param)); });

// The service renames b onto a name where a new, never synced local file stands: that file is
// not the plan's to replace, whatever the cycle makes of the clash.
TEST_F(OccupiedTargetTest, AnOccupantThatStaysIsNeverReplaced) {
  fake.add_file(std::nullopt, "b.txt", "the mover's bytes");
  synced_cycle();
  write("a.txt", "my new local file");
  fake.rename(fake.node_by_path("b.txt")->id, "a.txt");

  for (int i = 0; i < 2; ++i) cycle();
  std::vector<std::string> contents;
  for (const auto& [path, entry] : local_picture()) contents.push_back(entry.content);
  std::ranges::sort(contents);
  EXPECT_EQ(contents, (std::vector<std::string>{"my new local file", "the mover's bytes"}));
}

}  // namespace
}  // namespace darsk::sync
