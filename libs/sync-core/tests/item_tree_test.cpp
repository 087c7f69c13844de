/*
 * Tests the item tree model: ItemId ordering, equality, hashing and debug text, TreeError
 * messages, name checks, path splitting and joining, insertion, and resolve_path over both a plain
 * ItemTree and a LayeredTree. Small helpers build TreeNode values and whole trees, and most tests
 * run a table of cases through one call. The pair kDecomposed and kComposed shows where text is
 * normalised and where it is not. Only join_rel's name and resolve_path's output come back
 * composed. Ids, parents and stored names keep their bytes.
 */
#include "darsk/sync/model/item_tree.hpp"
#include "darsk/sync/model/layered_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace darsk::sync {
namespace {

// With no parent given, the node's parent is left unset, so it sits at the top level.
TreeNode folder(std::string id, std::string name, std::optional<std::string> parent = {}) {
  TreeNode node;
  node.id = ItemId(std::move(id));
  node.name = std::move(name);
  if (parent) node.parent = ItemId(std::move(*parent));
  node.is_folder = true;
  return node;
}

// Built through folder, then switched to a file, with the same fixed content for every file so
// cases differ only in id, name and parent.
TreeNode file(std::string id, std::string name, std::optional<std::string> parent = {}) {
  TreeNode node = folder(std::move(id), std::move(name), std::move(parent));
  node.is_folder = false;
  node.content = FileContent{std::nullopt, 3};
  return node;
}

// Nodes are inserted in order, so a later node with an id already used replaces the earlier one,
// as InsertTreeNode checks.
ItemTree tree_of(std::vector<TreeNode> nodes) {
  ItemTree tree;
  for (auto& node : nodes) insert_tree_node(tree, std::move(node));
  return tree;
}

const std::string kDecomposed = "e\xcc\x81t\xc3\xa9";  // "été" with a combining acute first
// The form that join_rel and resolve_path give for a kDecomposed name.
const std::string kComposed = "\xc3\xa9t\xc3\xa9";

TEST(ItemId, OrdersByUnsignedBytesWithPrefixFirst) {
  // Each id sorts strictly before the next.
  const std::vector<std::string> ordered = {
      "", "A", "Z", "a", "a\x01", "ab", "b", "\x7f", "\x80", "\xc3\xa9", "\xff",
  };
  // Both operators are checked on each neighbouring pair, so < and > must agree on every step of
  // the list.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(ItemId(ordered[i]), ItemId(ordered[i + 1])) << i;
    EXPECT_GT(ItemId(ordered[i + 1]), ItemId(ordered[i])) << i;
  }
  std::vector<ItemId> ids;
  // The list is filled in reverse so the sort has to move every element; the result must equal the
  // original order.
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) ids.emplace_back(*it);
  std::stable_sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i].str(), ordered[i]);
}

TEST(ItemId, EqualByBytesAndHashable) {
  EXPECT_EQ(ItemId("x"), ItemId(std::string("x")));
  EXPECT_NE(ItemId(kComposed), ItemId(kDecomposed));  // no normalisation of ids
  // The duplicate "a" collapses, so hash and equality agree on equal bytes.
  std::unordered_set<ItemId> set{ItemId("a"), ItemId("b"), ItemId("a")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(ItemId("b")));
}

TEST(ItemId, DebugForm) {
  struct Case {
    std::optional<std::string> id;
    std::string debug;
  };
  const Case cases[] = {
      {std::nullopt, "None"},
      {"n1", R"(Some(ItemId("n1")))"},
      {"", R"(Some(ItemId("")))"},
      {"a\"b\\c", R"(Some(ItemId("a\"b\\c")))"},
      {"t\tn\nr\r", R"(Some(ItemId("t\tn\nr\r")))"},
      {std::string("z\0\x01\x1f\x7f", 5), R"(Some(ItemId("z\0\u{1}\u{1f}\u{7f}")))"},
      {"c1\xc2\x85", R"(Some(ItemId("c1\u{85}")))"},
      {kComposed, "Some(ItemId(\"" + kComposed + "\"))"},
  };
  // A missing id prints as None. Quotes, backslashes and control bytes are escaped, while the
  // accented letters of kComposed are copied as they are.
  for (const auto& c : cases) {
    std::optional<ItemId> id;
    if (c.id) id = ItemId(*c.id);
    EXPECT_EQ(debug_form(id), c.debug);
  }
}

TEST(TreeError, FixedTexts) {
  struct Case {
    TreeError error;
    std::string text;
  };
  const Case cases[] = {
      {{TreeError::Cycle{ItemId("n7")}}, "cycle detected while walking ancestors of item n7"},
      {{TreeError::MissingParent{ItemId("kid"), ItemId("gone")}},
       "item kid references missing parent gone"},
      {{TreeError::DuplicateName{ItemId("p\"1"), "a b"}},
       R"(duplicate name a b under parent Some(ItemId("p\"1")))"},
      {{TreeError::DuplicateName{std::nullopt, "x"}}, "duplicate name x under parent None"},
      {{TreeError::NotFound{ItemId("n9")}}, "item n9 not found in tree"},
  };
  // DuplicateName prints its parent in the same debug form, including None for the top level.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(IsValidName, AcceptsAndRefuses) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Refused names are the empty name, "." and "..", anything with a slash or backslash, and
  // anything holding a NUL in any position. Windows-reserved names, very long names and other
  // punctuation pass.
  const Case cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
      {"\\", false},
      {std::string("\0", 1), false},
      {std::string("a\0b", 3), false},       // would reach the OS as "a"
      {std::string("ab\0", 3), false},
      {" ", true},
      {"...", true},
      {".hidden", true},
      {"CON", true},
      {"nul.txt", true},
      {std::string(300, 'x'), true},
      {kDecomposed, true},
      {"a:b*c?", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_name(c.name), c.valid) << c.name;
}

TEST(PathHelpers, SplitAtTheLastSlashAndJoinWithNfcName) {
  struct Split {
    std::string path, parent, name;
  };
  const Split splits[] = {
      {"a/b/c", "a/b", "c"}, {"c", "", "c"}, {"", "", ""}, {"a/", "a", ""},
      {"/a", "", "a"},       {kDecomposed + "/x", kDecomposed, "x"},  // nothing normalised
  };
  // Both helpers split at the last slash: "a/" has an empty name and "/a" an empty parent.
  for (const auto& s : splits) {
    EXPECT_EQ(parent_rel(s.path), s.parent) << s.path;
    EXPECT_EQ(file_name_of(s.path), s.name) << s.path;
  }
  const std::string path = "dir/name";
  // Equal data pointers prove the result is a view of the argument, starting just after "dir/" at
  // offset 4.
  EXPECT_EQ(file_name_of(path).data(), path.data() + 4);  // a view into the argument

  // An empty parent yields the name alone; only the name is normalised, never the parent.
  EXPECT_EQ(join_rel("", "x"), "x");
  EXPECT_EQ(join_rel("a", "x"), "a/x");
  EXPECT_EQ(join_rel("a/b", kDecomposed), "a/b/" + kComposed);
  EXPECT_EQ(join_rel(kDecomposed, "x"), kDecomposed + "/x");  // the parent is taken as it is
}

TEST(InsertTreeNode, ReplacesAndReturnsThePreviousNode) {
  ItemTree tree;
  // The first insert of an id reports no previous node.
  EXPECT_EQ(insert_tree_node(tree, file("f", "old")), std::nullopt);
  const auto previous = insert_tree_node(tree, file("f", "new", "p"));
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(previous->name, "old");
  // A second insert with the same id replaces the node, keeping the size at one.
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.at(ItemId("f")).name, "new");
  EXPECT_EQ(tree.at(ItemId("f")).parent, ItemId("p"));
}

TEST(ResolvePath, ResolvesOrReportsTheFault) {
  // a/b/c/d, a decomposed top-level name, a self-parent, an item below the ring r1 <-> r2, and
  // a chain whose upper end points at an id that is not in the tree.
  const ItemTree tree = tree_of({
      folder("a", "a"),
      folder("b", "b", "a"),
      folder("c", "c", "b"),
      file("d", "d", "c"),
      file("accent", kDecomposed),
      folder("dec", kDecomposed),
      file("in_dec", kDecomposed, "dec"),
      folder("self", "self", "self"),
      folder("r1", "r1", "r2"),
      folder("r2", "r2", "r1"),
      folder("below_ring", "x", "r1"),
      file("deep_below_ring", "y", "below_ring"),
      folder("orphan_top", "o", "ghost"),
      file("orphan_kid", "k", "orphan_top"),
  });
  // Kept to show that resolving, even with errors, leaves the tree unchanged.
  const ItemTree before = tree;

  struct Case {
    std::string id;
    TreeResult<std::string> expected;
  };
  const Case cases[] = {
      {"a", "a"},
      {"d", "a/b/c/d"},
      {"accent", kComposed},
      {"in_dec", kComposed + "/" + kComposed},
      {"missing", std::unexpected(TreeError{TreeError::NotFound{ItemId("missing")}})},
      {"self", std::unexpected(TreeError{TreeError::Cycle{ItemId("self")}})},
      {"r1", std::unexpected(TreeError{TreeError::Cycle{ItemId("r1")}})},
      {"below_ring", std::unexpected(TreeError{TreeError::Cycle{ItemId("below_ring")}})},
      {"deep_below_ring",
       std::unexpected(TreeError{TreeError::Cycle{ItemId("deep_below_ring")}})},
      {"orphan_top",
       std::unexpected(TreeError{TreeError::MissingParent{ItemId("orphan_top"), ItemId("ghost")}})},
      {"orphan_kid",
       std::unexpected(TreeError{TreeError::MissingParent{ItemId("orphan_top"), ItemId("ghost")}})},
  };
  // On a mismatch the message shows either the path found or the error text.
  for (const auto& c : cases) {
    const auto got = resolve_path(tree, ItemId(c.id));
    EXPECT_EQ(got, c.expected) << c.id << ": "
                               << (got ? *got : got.error().message());
  }
  EXPECT_EQ(tree, before);
  EXPECT_EQ(tree.at(ItemId("accent")).name, kDecomposed);
}

TEST(ResolvePath, EmptyTreeIsNotFound) {
  // An empty tree gives NotFound for any id, with the same message as a missing item.
  const auto got = resolve_path(ItemTree{}, ItemId("x"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "item x not found in tree");
}

// A layer changes what the tree shows, never the tree below it: a changed node, an added one and
// an erased one are seen through every way in (find, paths with their errors, the walk), and
// the base keeps its own.
TEST(LayeredTree, ShowsItsChangesOverAnUntouchedBase) {
  const ItemTree base = tree_of({folder("a", "A"), folder("b", "B", "a"), file("f", "f.txt", "b"),
                                 file("g", "g.txt")});
  const ItemTree before = base;
  // The layer reads through to base until changed.
  LayeredTree tree(base);
  EXPECT_FALSE(tree.changed());
  // An unchanged layer resolves exactly as its base.
  EXPECT_EQ(resolve_path(tree, ItemId("f")), resolve_path(base, ItemId("f")));

  // find_for_change gives a writable node held in the layer, so base keeps its own name.
  tree.find_for_change(ItemId("b"))->name = kDecomposed;
  tree.insert(file("n", "new", "b"));
  tree.erase(ItemId("g"));
  // An erased id looks the same as one that never existed.
  EXPECT_EQ(tree.find_for_change(ItemId("g")), nullptr);
  EXPECT_EQ(tree.find_for_change(ItemId("missing")), nullptr);
  EXPECT_TRUE(tree.changed());

  // The renamed parent shows up composed in the paths of both the old child and the new one.
  EXPECT_EQ(resolve_path(tree, ItemId("f")), "A/" + kComposed + "/f.txt");
  EXPECT_EQ(resolve_path(tree, ItemId("n")), "A/" + kComposed + "/new");
  EXPECT_EQ(resolve_path(tree, ItemId("g")).error(), TreeError{TreeError::NotFound{ItemId("g")}});
  EXPECT_FALSE(tree.contains(ItemId("g")));

  // An erased folder leaves what was below it without a parent, as in a plain tree.
  tree.erase(ItemId("a"));
  // The error names b, whose parent is gone, not f, where the walk began.
  EXPECT_EQ(resolve_path(tree, ItemId("f")).error(),
            (TreeError{TreeError::MissingParent{ItemId("b"), ItemId("a")}}));
  // Put back, it is found again; a ring made in the layer is a cycle.
  tree.insert(folder("a", "A", "b"));
  // Putting a back under b makes the ring a -> b -> a, and the cycle is reported for f, where the
  // walk started.
  EXPECT_EQ(resolve_path(tree, ItemId("f")).error(), TreeError{TreeError::Cycle{ItemId("f")}});

  std::vector<std::string> walked;
  // The walk sees the current view: g is gone and n is present.
  tree.for_each([&](const TreeNode& node) { walked.push_back(node.id.str() + "=" + node.name); });
  std::ranges::sort(walked);
  EXPECT_EQ(walked, (std::vector<std::string>{"a=A", "b=" + kDecomposed, "f=f.txt", "n=new"}));
  std::vector<std::string> beside;
  // Each pair holds the base node and the layer's node. An added node has no base node, an erased
  // one has no current node, and "same" marks a node the layer still shares with base unchanged,
  // as f is but the re-added a is not.
  tree.for_each_with_base([&](const TreeNode* in_base, const TreeNode* here) {
    beside.push_back((in_base ? in_base->id.str() : "-") + ">" + (here ? here->name : "-") +
                     (in_base != nullptr && in_base == here ? " same" : ""));
  });
  std::ranges::sort(beside);
  EXPECT_EQ(beside, (std::vector<std::string>{"->new", "a>A", "b>" + kDecomposed, "f>f.txt same",
                                              "g>-"}));
  // After all the changes above, the base tree is still equal to its copy.
  EXPECT_EQ(base, before);
}

}  // namespace
}  // namespace darsk::sync
