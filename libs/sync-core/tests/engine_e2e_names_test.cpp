// Whole sync cycles with items that cannot be synced as they are: service names that map to one
// local path, names and paths longer than the disk takes, unusable service ids, a service rename
// onto a new local file, and local names stored in decomposed form. Such an item is skipped and
// named in an Activity, nothing is deleted for it on either side, the rest of the tree syncs,
// and a later cycle changes nothing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_e2e_fixture.hpp"

namespace darsk::sync::e2e_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeNode;
using testing::FakeNodeKind;

const std::string kComposed = "\xc3\xa9t\xc3\xa9.txt";      // "été.txt" in NFC
const std::string kDecomposed = "e\xcc\x81te\xcc\x81.txt";  // the same name, decomposed

class OddNamesTest : public EngineE2eTest {
 protected:
  // Beside every odd item, one plain item on each side that must sync whatever happens to it.
  void SetUp() override {
    EngineE2eTest::SetUp();
    fake.add_file(std::nullopt, "plain-remote.txt", "from the drive");
    write("plain-local.txt", "from here");
  }

  // The paths the cycle's Activities name as skipped.
  static std::vector<std::string> skipped_paths(const CycleResult& r) {
    std::vector<std::string> out;
    for (const DaemonEvent::Activity& a : r.activities) {
      if (a.detail.starts_with("skipped: ") && a.rel_path) out.push_back(*a.rel_path);
    }
    return out;
  }

  // A cycle that succeeds; checks that the plain items synced and that nothing was deleted on
  // the service.
  CycleResult good_cycle() {
    CycleResult r = cycle();
    EXPECT_EQ(r.status, SyncStatus::idle());
    EXPECT_THAT(r.errors, IsEmpty());
    EXPECT_TRUE(r.summary.has_value());
    EXPECT_EQ(read(root / "plain-remote.txt"), "from the drive");
    EXPECT_TRUE(fake.node_by_path("plain-local.txt").has_value());
    EXPECT_EQ(fake.count_requests("DELETE"), 0u);
    return r;
  }

  // The cycle after: it asks the service for no change and names the same items again.
  void expect_quiet_cycle_naming(const std::vector<std::string>& paths) {
    const std::size_t before = mutating_requests();
    const CycleResult r = good_cycle();
    EXPECT_EQ(mutating_requests(), before) << "a later cycle changes nothing";
    EXPECT_EQ(skipped_paths(r), paths);
    EXPECT_EQ(r.summary.value_or(SyncSummary{}).skipped == 0, paths.empty());
  }

  static nlohmann::json node_record(const FakeNode& n) {
    const bool file = n.kind == FakeNodeKind::File;
    return {{"id", n.id},
            {"parentId", n.parent_id ? nlohmann::json(*n.parent_id) : nlohmann::json(nullptr)},
            {"kind", file ? "file" : "folder"},
            {"name", n.name},
            {"mimeType", nullptr},
            {"sizeBytes", file ? n.content.size() : 0},
            {"contentHash", file && n.content_hash ? nlohmann::json(*n.content_hash)
                                                   : nlohmann::json(nullptr)},
            {"etag", n.etag},
            {"updatedAt", n.updated_at}};
  }

  // From now on every snapshot lists the drive's nodes and `extra` besides, at the drive's
  // newest cursor: items the fake drive would refuse to hold (an unusable id, a second item of
  // one name). The drive itself answers every other request.
  void list_snapshot_with(const std::vector<FakeNode>& extra) {
    nlohmann::json items = nlohmann::json::array();
    for (const FakeNode& n : fake.nodes()) items.push_back(node_record(n));
    for (const FakeNode& n : extra) items.push_back(node_record(n));
    const nlohmann::json page = {
        {"items", items}, {"cursor", fake.latest_cursor()}, {"nextPageToken", nullptr}};
    fake.add_fault({.method = "GET",
                    .path = "/api/drive/sync/snapshot",
                    .action = testing::FaultAction::Status,
                    .status = 200,
                    .body = page.dump(),
                    .times = 0});
  }

  static FakeNode listed_node(std::string id, std::optional<std::string> parent, FakeNodeKind kind,
                              std::string name) {
    FakeNode n;
    n.id = std::move(id);
    n.parent_id = std::move(parent);
    n.kind = kind;
    n.name = std::move(name);
    n.etag = "e-" + n.id;
    n.updated_at = "2026-03-07T10:00:00Z";
    return n;
  }
};

// Two service items whose names differ only in normal form map to one local path: one is placed,
// the other is held back and named, and both stay on the service as they were.
TEST_F(OddNamesTest, ServiceNamesInTwoNormalFormsPlaceOneAndHoldTheOtherBack) {
  const FakeNode decomposed = fake.add_file(std::nullopt, kDecomposed, "decomposed");
  const FakeNode composed = fake.add_file(std::nullopt, kComposed, "composed");

  const CycleResult first = good_cycle();
  EXPECT_EQ(read(root / kComposed), "composed");
  EXPECT_THAT(skipped_paths(first), ElementsAre(kComposed));
  expect_quiet_cycle_naming({kComposed});

  EXPECT_EQ(fake.node(decomposed.id)->name, kDecomposed);
  EXPECT_EQ(fake.node(composed.id)->content, "composed");
  EXPECT_EQ(fake.nodes().size(), 4u);  // the two, the plain ones; no copy was uploaded
}

// The synced item keeps its path, its row and its id when another user adds a second name for
// that path: before, the second download moved the first aside as a new item, and the next pass
// deleted the first on the service.
TEST_F(OddNamesTest, ASecondServiceNameForASyncedPathLeavesTheSyncedItemAlone) {
  const FakeNode composed = fake.add_file(std::nullopt, kComposed, "mine");
  good_cycle();
  ASSERT_EQ(read(root / kComposed), "mine");

  const FakeNode decomposed = fake.add_file(std::nullopt, kDecomposed, "theirs");
  const CycleResult r = good_cycle();
  EXPECT_THAT(skipped_paths(r), ElementsAre(kComposed));
  EXPECT_EQ(r.summary->conflicts, 0u);
  EXPECT_EQ(read(root / kComposed), "mine");
  ASSERT_TRUE(row(composed.id).has_value());
  EXPECT_EQ(row(composed.id)->rel_path, kComposed);
  EXPECT_FALSE(row(decomposed.id).has_value());
  expect_quiet_cycle_naming({kComposed});

  // The user's edit of the synced file still reaches its node.
  write(kComposed, "mine, edited");
  good_cycle();
  EXPECT_EQ(fake.node(composed.id)->content, "mine, edited");
  EXPECT_EQ(fake.node(decomposed.id)->content, "theirs");
  EXPECT_EQ(fake.node(decomposed.id)->name, kDecomposed);
}

// Two items of one name, and a file and a folder of one name, as a service may list them: the
// one with the lower id is placed, the other held back with everything below it.
TEST_F(OddNamesTest, TwoServiceItemsOfOneNamePlaceOneAndHoldTheOtherBack) {
  const FakeNode report = fake.add_file(std::nullopt, "report.txt", "the first");
  const FakeNode notes = fake.add_folder(std::nullopt, "notes");
  const FakeNode same = fake.add_file(std::nullopt, "same.txt", "same, first");
  list_snapshot_with({
      listed_node("zz-notes", std::nullopt, FakeNodeKind::File, "notes"),
      listed_node("zz-report", std::nullopt, FakeNodeKind::Folder, "report.txt"),
      listed_node("zz-below", std::string("zz-report"), FakeNodeKind::File, "below.txt"),
      listed_node("zz-same", std::nullopt, FakeNodeKind::File, "same.txt"),
  });
  for (const FakeNode* n : {&report, &notes, &same}) ASSERT_LT(n->id, std::string("zz"));

  const CycleResult first = good_cycle();
  EXPECT_EQ(read(root / "report.txt"), "the first");
  EXPECT_EQ(read(root / "same.txt"), "same, first");
  EXPECT_TRUE(fs::is_directory(root / "notes"));
  EXPECT_THAT(skipped_paths(first), ElementsAre("notes", "report.txt", "same.txt"));
  expect_quiet_cycle_naming({"notes", "report.txt", "same.txt"});
  EXPECT_EQ(fake.count_requests("GET", "/api/drive/nodes/zz-*"), 0u);
}

// Names the disk refuses, on the service side: a 300-byte name, and a chain of folders whose
// path is longer than the system takes. The item and everything below it wait; the folders above
// are made, and the first item that does not fit is named.
struct ServiceTreeCase {
  const char* label;
  std::vector<std::string> folders;  // from the top down
  std::string file;                  // in the last folder
};

class OddServiceNamesTest : public OddNamesTest,
                            public ::testing::WithParamInterface<ServiceTreeCase> {};

TEST_P(OddServiceNamesTest, TheItemWaitsAndIsNamedWhileTheRestSyncs) {
  const ServiceTreeCase& c = GetParam();
  std::optional<std::string> parent;
  std::vector<std::string> paths;  // of every item made, from the top down
  for (const std::string& name : c.folders) {
    parent = fake.add_folder(parent, name).id;
    paths.push_back(paths.empty() ? name : paths.back() + "/" + name);
  }
  fake.add_file(parent, c.file, "deep content");
  paths.push_back(paths.empty() ? c.file : paths.back() + "/" + c.file);

  const CycleResult first = good_cycle();
  const std::vector<std::string> named = skipped_paths(first);
  ASSERT_EQ(named.size(), 1u);
  const auto held = std::ranges::find(paths, named.front());
  ASSERT_NE(held, paths.end()) << named.front();
  for (auto it = paths.begin(); it != held; ++it) {
    EXPECT_TRUE(fs::is_directory(root / *it)) << "a folder above the item is made";
  }
  expect_quiet_cycle_naming(named);
}

INSTANTIATE_TEST_SUITE_P(
    Names, OddServiceNamesTest,
    ::testing::Values(
        ServiceTreeCase{"file_name_of_300_bytes", {}, std::string(296, 'n') + ".txt"},
        ServiceTreeCase{"folder_name_of_300_bytes", {"top", std::string(300, 'f')}, "in.txt"},
        ServiceTreeCase{"name_of_300_bytes_in_accented_letters", {},
                        [] {
                          std::string name;
                          while (name.size() < 300) name += "\xc3\xa9";
                          return name;
                        }()},
        ServiceTreeCase{"path_beyond_the_system_limit",
                        std::vector<std::string>(17, std::string(250, 'd')), "deep.txt"}),
    [](const ::testing::TestParamInfo<ServiceTreeCase>& info) { return info.param.label; });

// Ids a service address cannot carry ("", "." and ".."): the items are left out and named by
// their names, their children wait as items without a place, and the cursor moves on.
TEST_F(OddNamesTest, ServiceItemsWithUnusableIdsAreLeftOutAndNamed) {
  list_snapshot_with({
      listed_node("", std::nullopt, FakeNodeKind::File, "empty-id.txt"),
      listed_node(".", std::nullopt, FakeNodeKind::File, "dot-id.txt"),
      listed_node("..", std::nullopt, FakeNodeKind::Folder, "dotdot-id"),
      listed_node("child", std::string(".."), FakeNodeKind::File, "child.txt"),
  });
  const CycleResult first = good_cycle();
  EXPECT_THAT(skipped_paths(first), ElementsAre("empty-id.txt", "dot-id.txt", "dotdot-id"));
  EXPECT_FALSE(fs::exists(root / "dotdot-id"));
  EXPECT_FALSE(fs::exists(root / "child.txt"));
  EXPECT_EQ(fake.count_requests("GET", "/api/drive/nodes/child*"), 0u);
}

// The service renames a synced file onto the name of a new local file: the rename would be
// refused ("File exists") every cycle, and the upload of the new file too. Both wait, named,
// until one of them is renamed; then both sync.
TEST_F(OddNamesTest, AServiceRenameOntoANewLocalFileWaitsUntilTheNameIsFree) {
  const FakeNode synced = fake.add_file(std::nullopt, "a.txt", "synced");
  good_cycle();
  write("b.txt", "new here");
  fake.rename(synced.id, "b.txt");

  const CycleResult r = good_cycle();
  EXPECT_THAT(skipped_paths(r), ElementsAre("b.txt"));
  EXPECT_EQ(read(root / "a.txt"), "synced");
  EXPECT_EQ(read(root / "b.txt"), "new here");
  EXPECT_EQ(fake.node(synced.id)->name, "b.txt");
  expect_quiet_cycle_naming({"b.txt"});

  fs::rename(root / "b.txt", root / "c.txt");
  const CycleResult after = good_cycle();
  EXPECT_THAT(skipped_paths(after), IsEmpty());
  EXPECT_EQ(read(root / "b.txt"), "synced");
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_EQ(fake.node_by_path("c.txt")->content, "new here");
  expect_quiet_cycle();
}

// Local names stored decomposed are read through their own bytes: a file and a folder with a
// file inside upload under their NFC names, and the next cycle finds nothing to do. Before, the
// file failed every cycle with "No such file or directory" and the folder's content was never
// listed.
TEST_F(OddNamesTest, DecomposedLocalNamesUploadThroughTheirStoredBytes) {
  write(kDecomposed, "decomposed file");
  write("cafe\xcc\x81/inside.txt", "in a decomposed folder");

  const CycleResult r = good_cycle();
  EXPECT_THAT(skipped_paths(r), IsEmpty());
  EXPECT_EQ(fake.node_by_path(kComposed)->content, "decomposed file");
  EXPECT_EQ(fake.node_by_path("caf\xc3\xa9/inside.txt")->content, "in a decomposed folder");
  const std::size_t before = mutating_requests();
  EXPECT_EQ(good_cycle().summary, SyncSummary{});
  EXPECT_EQ(mutating_requests(), before);
}

// A decomposed and a composed local name in one folder: the composed file syncs, the other is
// named and stays untouched.
TEST_F(OddNamesTest, LocalNamesInTwoNormalFormsSyncOneAndNameThePath) {
  write(kDecomposed, "decomposed");
  write(kComposed, "composed");

  const CycleResult r = good_cycle();
  EXPECT_THAT(skipped_paths(r), ElementsAre(kComposed));
  EXPECT_EQ(fake.node_by_path(kComposed)->content, "composed");
  EXPECT_EQ(read(root / kDecomposed), "decomposed");
  expect_quiet_cycle_naming({kComposed});
  expect_quiet_cycle_naming({kComposed});  // also once the service's side has no news
}

// Folders made one below the other through descriptors, since their full path is longer than
// the system takes; removed the same way, as the temporary folder's clean-up cannot reach them.
class DeepLocalChain {
 public:
  DeepLocalChain(const fs::path& top, std::string name, int depth, const std::string& file)
      : top_(top), name_(std::move(name)), depth_(depth) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < depth; ++i) {
      EXPECT_EQ(::mkdirat(fd, name_.c_str(), 0755), 0);
      const int next = ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    const int out = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(out, 0);
    EXPECT_EQ(::write(out, "deep", 4), 4);
    ::close(out);
    ::close(fd);
    file_ = file;
  }
  ~DeepLocalChain() {
    std::vector<int> fds{::open(top_.c_str(), O_RDONLY | O_DIRECTORY)};
    for (int i = 0; i < depth_ && fds.back() >= 0; ++i) {
      fds.push_back(::openat(fds.back(), name_.c_str(), O_RDONLY | O_DIRECTORY));
    }
    ::unlinkat(fds.back(), file_.c_str(), 0);
    for (std::size_t i = fds.size() - 1; i > 0; --i) {
      ::close(fds[i]);
      ::unlinkat(fds[i - 1], name_.c_str(), AT_REMOVEDIR);
    }
    ::close(fds.front());
  }

 private:
  fs::path top_;
  std::string name_;
  int depth_;
  std::string file_;
};

// A local path longer than the system takes: what lies beyond the limit is named and left alone,
// the folders above it upload.
TEST_F(OddNamesTest, ALocalPathBeyondTheSystemLimitIsNamedAndTheFoldersAboveUpload) {
  const DeepLocalChain chain(root, std::string(250, 'd'), 17, "deep.txt");
  const CycleResult r = good_cycle();
  const std::vector<std::string> named = skipped_paths(r);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_TRUE(named.front().starts_with(std::string(250, 'd') + "/"));
  EXPECT_TRUE(fake.node_by_path(std::string(250, 'd')).has_value());
  expect_quiet_cycle_naming(named);
}

// A file edited on both sides whose name is near the limit: its conflict copy's name is cut
// short so that it fits, and both versions survive.
TEST_F(OddNamesTest, AConflictCopyOfALongNameIsCutShortToFit) {
  const std::string name = std::string(246, 'x') + ".txt";
  const FakeNode synced = fake.add_file(std::nullopt, name, "base");
  good_cycle();
  write(name, "edited here");
  fake.modify_file(synced.id, "edited there");

  const CycleResult r = good_cycle();
  EXPECT_THAT(skipped_paths(r), IsEmpty());
  EXPECT_EQ(fake.node(synced.id)->content, "edited there");
  std::vector<std::string> copies;
  for (const auto& [path, entry] : fake.picture()) {
    if (path != name && path.starts_with("xxx")) copies.push_back(path);
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_LE(copies.front().size(), 255u);
  EXPECT_TRUE(copies.front().ends_with(").txt")) << copies.front();
  EXPECT_EQ(fake.picture().at(copies.front()).content, "edited here");
  expect_quiet_cycle();
}

}  // namespace
}  // namespace darsk::sync::e2e_test
