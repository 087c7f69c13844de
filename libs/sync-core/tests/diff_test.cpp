/*
 * Tests turning two item trees into a per-id change set and each change into plan-input records.
 * diff_trees compares an older and a newer ItemTree built with tree_of and returns a ChangeSet
 * keyed by ItemId, with entries only for items that differ. change_to_plan_inputs turns one
 * TreeChange into records for the remote or the local side. The last test chains both steps: ids
 * are sorted by bytes, and each item's records are appended in that order.
 */
#include "darsk/sync/model/diff.hpp"
#include "darsk/sync/model/plan_input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace darsk::sync {
namespace {

using Input = PlanInput;

// Two distinct 64-character hashes; the tests rely only on their being unequal.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
// Two byte spellings of one name that differ only in Unicode normalisation; the diff still reports
// a rename between them, so names are compared by their bytes.
const std::string kDecomposed = "e\xcc\x81t\xc3\xa9";
const std::string kComposed = "\xc3\xa9t\xc3\xa9";

// A null parent means the item sits at the top of the tree; any other text becomes the parent's
// id.
std::optional<ItemId> parent_id(const char* parent) {
  if (parent == nullptr) return std::nullopt;
  return ItemId(parent);
}

// A folder carries no content, and its last flag is true.
TreeNode folder(const char* id, std::string name, const char* parent = nullptr) {
  return TreeNode{ItemId(id), std::move(name), parent_id(parent), std::nullopt, true};
}

// A file whose hash may be absent; the cases below show that an absent hash on either side counts
// as changed content even when the sizes match.
TreeNode file(const char* id, std::string name, std::optional<std::string> hash,
              std::uint64_t size, const char* parent = nullptr) {
  return TreeNode{ItemId(id), std::move(name), parent_id(parent),
                  FileContent{std::move(hash), size}, false};
}

// Nodes are inserted in list order, and every test here lists a parent before its children.
ItemTree tree_of(std::vector<TreeNode> nodes) {
  ItemTree tree;
  for (auto& node : nodes) insert_tree_node(tree, std::move(node));
  return tree;
}

// The two trailing flags are true, false, as for an item in both trees; a removed item has true,
// true and a created one false, false.
TreeChange changed(std::optional<std::string> name, ParentChange parent,
                   std::optional<FileContent> content) {
  return TreeChange{std::move(name), std::move(parent), std::move(content), true, false};
}

// Empty trees and identical trees both give an empty set.
TEST(DiffTrees, SameTreesGiveNoChanges) {
  EXPECT_TRUE(diff_trees({}, {}).empty());
  const ItemTree tree = tree_of({folder("d", "docs"), file("f", "a.txt", kHashA, 5, "d"),
                                 file("u", "u.bin", std::string(kHashB), 0)});
  EXPECT_TRUE(diff_trees(tree, tree).empty());
}

// One item present in both trees, in its older and newer state.
TEST(DiffTrees, ComparesAnItemPresentInBothTrees) {
  // A reported content change carries the newer side's hash and size.
  const FileContent new_a5{kHashA, 5};
  struct Case {
    const char* what;
    TreeNode older, newer;
    std::optional<TreeChange> expected;  // absent: no entry
  };
  // Taken together: an absent hash gives a content change even at equal size; a file turned folder
  // gives no entry, while a folder turned file reports the file's content; a rename or move
  // reports only the new name or parent.
  const Case cases[] = {
      {"same hash and size", file("x", "f", kHashA, 5), file("x", "f", kHashA, 5), std::nullopt},
      {"other hash", file("x", "f", kHashB, 5), file("x", "f", kHashA, 5),
       changed(std::nullopt, ParentChange::unchanged(), new_a5)},
      {"same hash, other size", file("x", "f", kHashA, 4), file("x", "f", kHashA, 5),
       changed(std::nullopt, ParentChange::unchanged(), new_a5)},
      {"hash absent on both sides", file("x", "f", std::nullopt, 5),
       file("x", "f", std::nullopt, 5),
       changed(std::nullopt, ParentChange::unchanged(), FileContent{std::nullopt, 5})},
      {"older hash absent", file("x", "f", std::nullopt, 5), file("x", "f", kHashA, 5),
       changed(std::nullopt, ParentChange::unchanged(), new_a5)},
      {"newer hash absent", file("x", "f", kHashA, 5), file("x", "f", std::nullopt, 5),
       changed(std::nullopt, ParentChange::unchanged(), FileContent{std::nullopt, 5})},
      {"file became folder", file("x", "f", kHashA, 5), folder("x", "f"), std::nullopt},
      {"folder became file", folder("x", "f"), file("x", "f", kHashA, 5),
       changed(std::nullopt, ParentChange::unchanged(), new_a5)},
      {"folder unchanged", folder("x", "f", "p"), folder("x", "f", "p"), std::nullopt},
      {"renamed", folder("x", "old"), folder("x", "new"),
       changed("new", ParentChange::unchanged(), std::nullopt)},
      {"NFC differs only", folder("x", kDecomposed), folder("x", kComposed),
       changed(kComposed, ParentChange::unchanged(), std::nullopt)},
      {"name differs in case", folder("x", "a"), folder("x", "A"),
       changed("A", ParentChange::unchanged(), std::nullopt)},
      {"moved to the top", folder("x", "f", "p"), folder("x", "f"),
       changed(std::nullopt, ParentChange::to_root(), std::nullopt)},
      {"moved from the top", folder("x", "f"), folder("x", "f", "p"),
       changed(std::nullopt, ParentChange::under(ItemId("p")), std::nullopt)},
      {"moved between folders", folder("x", "f", "p"), folder("x", "f", "q"),
       changed(std::nullopt, ParentChange::under(ItemId("q")), std::nullopt)},
      {"renamed, moved and edited", file("x", "a", kHashB, 5, "p"), file("x", "b", kHashA, 5),
       changed("b", ParentChange::to_root(), new_a5)},
  };
  // Each case diffs two one-node trees, so any change must sit under id x alone.
  for (const auto& c : cases) {
    const ChangeSet got = diff_trees(tree_of({c.older}), tree_of({c.newer}));
    if (!c.expected) {
      EXPECT_TRUE(got.empty()) << c.what;
      continue;
    }
    // ASSERT ends the test at the first bad case, so at() below never runs on a missing key.
    ASSERT_EQ(got.size(), 1u) << c.what;
    ASSERT_TRUE(got.contains(ItemId("x"))) << c.what;
    EXPECT_EQ(got.at(ItemId("x")), *c.expected) << c.what;
  }
}

// A removed item carries only its flags; a created item carries its name, its parent (to_root when
// it has none) and any content, and the new file names the new folder as its parent.
TEST(DiffTrees, RecordsRemovedAndCreatedItems) {
  const ItemTree older = tree_of({folder("d", "docs"), file("gone", "g", kHashA, 1, "d")});
  const ItemTree newer = tree_of({folder("d", "docs"), folder("new_dir", "n"),
                                  file("new_file", "f", std::nullopt, 7, "new_dir")});
  const ChangeSet got = diff_trees(older, newer);
  // The folder d is unchanged and gives no entry, leaving gone, new_dir and new_file.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.at(ItemId("gone")),
            (TreeChange{std::nullopt, ParentChange::unchanged(), std::nullopt, true, true}));
  EXPECT_EQ(got.at(ItemId("new_dir")),
            (TreeChange{"n", ParentChange::to_root(), std::nullopt, false, false}));
  EXPECT_EQ(got.at(ItemId("new_file")),
            (TreeChange{"f", ParentChange::under(ItemId("new_dir")), FileContent{std::nullopt, 7},
                        false, false}));
}

TEST(ChangeToPlanInputs, BuildsTheRecordsOfEachShapeOnEachSide) {
  const ItemId x("x");
  struct Case {
    const char* what;
    TreeChange change;
    std::vector<Input> remote, local;
  };
  // Both sides give the same shape of record. A removal gives one record whatever else it holds, a
  // creation one record, and a change with both content and a move gives the content record first,
  // then one moved record that holds the name and parent together.
  const Case cases[] = {
      {"removed", TreeChange{std::nullopt, ParentChange::unchanged(), std::nullopt, true, true},
       {{Input::RemoteDeleted{x}}},
       {{Input::LocalDeleted{x}}}},
      // A removed change yields its one record whatever else it holds.
      {"removed with stray fields",
       TreeChange{"n", ParentChange::under(ItemId("p")), FileContent{kHashA, 1}, true, true},
       {{Input::RemoteDeleted{x}}},
       {{Input::LocalDeleted{x}}}},
      {"created folder", TreeChange{"n", ParentChange::to_root(), std::nullopt, false, false},
       {{Input::RemoteCreated{x}}},
       {{Input::LocalCreated{x}}}},
      {"created file",
       TreeChange{"n", ParentChange::under(ItemId("p")), FileContent{kHashA, 2}, false, false},
       {{Input::RemoteCreated{x}}},
       {{Input::LocalCreated{x}}}},
      {"content, hash absent", changed(std::nullopt, ParentChange::unchanged(),
                                       FileContent{std::nullopt, 9}),
       {{Input::RemoteContentChanged{x, std::nullopt, 9}}},
       {{Input::LocalContentChanged{x, std::nullopt, 9}}}},
      {"renamed only", changed("b", ParentChange::unchanged(), std::nullopt),
       {{Input::RemoteMoved{x, "b", ParentChange::unchanged()}}},
       {{Input::LocalMoved{x, "b", ParentChange::unchanged()}}}},
      {"moved to the top", changed(std::nullopt, ParentChange::to_root(), std::nullopt),
       {{Input::RemoteMoved{x, std::nullopt, ParentChange::to_root()}}},
       {{Input::LocalMoved{x, std::nullopt, ParentChange::to_root()}}}},
      {"renamed and edited",
       changed("b", ParentChange::under(ItemId("q")), FileContent{kHashB, 3}),
       {{Input::RemoteContentChanged{x, kHashB, 3}},
        {Input::RemoteMoved{x, "b", ParentChange::under(ItemId("q"))}}},
       {{Input::LocalContentChanged{x, kHashB, 3}},
        {Input::LocalMoved{x, "b", ParentChange::under(ItemId("q"))}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(change_to_plan_inputs(x, c.change, ChangeSide::Remote), c.remote) << c.what;
    EXPECT_EQ(change_to_plan_inputs(x, c.change, ChangeSide::Local), c.local) << c.what;
  }
}

// The list follows the alternative order of kind, so entry i must hold alternative i, and id()
// must return x from every alternative.
TEST(PlanInput, EveryKindCarriesItsId) {
  const ItemId x("x");
  const std::vector<Input> all = {
      {Input::RemoteContentChanged{x, kHashA, 1}},
      {Input::LocalContentChanged{x, kHashA, 1}},
      {Input::RemoteMoved{x, "n", ParentChange::to_root()}},
      {Input::LocalMoved{x, "n", ParentChange::to_root()}},
      {Input::EditedOnBoth{x, ItemId("copy"), "f (conflict)", kHashA, 1}},
      {Input::DeletedLocallyEditedRemotely{x}},
      {Input::DeletedRemotelyEditedLocally{x}},
      {Input::RemoteDeleted{x}},
      {Input::LocalDeleted{x}},
      {Input::RemoteCreated{x}},
      {Input::LocalCreated{x}},
      {Input::DeletedOnBoth{x}},
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].kind.index(), i);
    EXPECT_EQ(all[i].id(), x);
  }
}

// The engine's walk: both sides' ids, sorted by bytes and deduplicated; one-sided changes
// converted here. The result depends only on the trees, not on the maps' walk order.
TEST(DiffAndConvert, OneSideGivesRecordsGroupedByItemInIdOrder) {
  const ItemTree synced = tree_of({
      folder("d", "docs"),
      file("f1", "a.txt", kHashA, 5, "d"),
      file("f2", "b.txt", kHashA, 5, "d"),
      file("f3", "c.txt", kHashA, 5),
  });
  const ItemTree local = tree_of({
      folder("d", "docs"),
      file("f1", "a2.txt", kHashB, 6),          // renamed, moved to the top and edited
      file("f3", "c.txt", kHashA, 5, "d"),      // moved into docs
      file("\xff-new", "z", std::nullopt, 1),   // sorts last by its unsigned first byte
      file("0-new", "n", std::nullopt, 1, "d"),
  });
  // Expected changes: f1 renamed, moved to the top and edited; f2 removed; f3 moved; two
  // creations; d unchanged.
  const ChangeSet changes = diff_trees(synced, local);
  std::vector<ItemId> ids;
  // The keys are copied out and sorted, so the record order does not rest on the map's iteration
  // order.
  for (const auto& [id, change] : changes) ids.push_back(id);
  std::stable_sort(ids.begin(), ids.end());
  std::vector<Input> inputs;
  for (const auto& id : ids) {
    auto records = change_to_plan_inputs(id, changes.at(id), ChangeSide::Local);
    inputs.insert(inputs.end(), records.begin(), records.end());
  }
  // "0-new" sorts before the f ids, and the id with the highest first byte sorts last; f1 gives
  // its content record before its move.
  const std::vector<Input> expected = {
      {Input::LocalCreated{ItemId("0-new")}},
      {Input::LocalContentChanged{ItemId("f1"), kHashB, 6}},
      {Input::LocalMoved{ItemId("f1"), "a2.txt", ParentChange::to_root()}},
      {Input::LocalDeleted{ItemId("f2")}},
      {Input::LocalMoved{ItemId("f3"), std::nullopt, ParentChange::under(ItemId("d"))}},
      {Input::LocalCreated{ItemId("\xff-new")}},
  };
  EXPECT_EQ(inputs, expected);
}

}  // namespace
}  // namespace darsk::sync
