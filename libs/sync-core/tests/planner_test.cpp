/*
 * Tests `plan`, which turns reconciliation inputs plus a local and a remote item tree into an
 * ordered list of PlanOps, or into the first PlanError it meets. Small builders make trees from
 * node lists and make the expected ops, and plan_ok runs `plan` and fails the test when it returns
 * an error. Each test pins one ordering or path rule. The rules cover the order of op groups,
 * depth order for creations and deletions, collapsing a deleted subtree into one op, temporary
 * names for swaps and occupied names, and paths that follow earlier moves. The PrintTo overloads
 * let gtest show ops and errors readably when a comparison fails.
 */
#include "darsk/sync/model/planner.hpp"

#include "darsk/sync/model/moves.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace darsk::sync {

// gtest finds this overload by argument-dependent lookup, because it sits in PlanOp's namespace.
// It prints the active alternative's name and fields in declaration order, and the closing
// parenthesis is written once, after the visit, for every alternative.
void PrintTo(const PlanOp& op, std::ostream* os) {
  // An absent parent means top level and prints as "-".
  auto opt = [](const std::optional<ItemId>& id) { return id ? id->str() : "-"; };
  // Unchanged prints as "=" and ToRoot as "/". Any other kind prints the new parent's id.
  auto parent = [](const ParentChange& p) {
    return p.kind == ParentChange::Kind::Unchanged ? std::string("=")
           : p.kind == ParentChange::Kind::ToRoot  ? std::string("/")
                                                   : p.parent.str();
  };
  // The final else branch reads copy_id and copy_name, so it compiles only for the last
  // alternative, printed as ConflictCopy.
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        // if constexpr discards the branches for other types, so each branch may touch fields that
        // only its own alternative has.
        if constexpr (std::is_same_v<T, PlanOp::CreateLocalFolder>) {
          *os << "CreateLocalFolder(" << opt(o.parent) << ", " << o.id.str() << ", " << o.name;
        } else if constexpr (std::is_same_v<T, PlanOp::CreateRemoteFolder>) {
          *os << "CreateRemoteFolder(" << opt(o.parent) << ", " << o.id.str() << ", " << o.name;
        } else if constexpr (std::is_same_v<T, PlanOp::DownloadFile>) {
          *os << "DownloadFile(" << o.content_hash.value_or("-") << ", " << o.size << ", "
              << o.id.str() << ", " << o.rel_path;
        } else if constexpr (std::is_same_v<T, PlanOp::UploadFile>) {
          *os << "UploadFile(" << o.create_only << ", " << o.content_hash.value_or("-") << ", "
              << o.size << ", " << o.id.str() << ", " << o.rel_path;
        } else if constexpr (std::is_same_v<T, PlanOp::MoveLocal>) {
          *os << "MoveLocal(" << parent(o.new_parent) << ", " << o.new_name.value_or("-") << ", "
              << o.id.str() << ", " << o.from_path;
        } else if constexpr (std::is_same_v<T, PlanOp::MoveRemote>) {
          *os << "MoveRemote(" << parent(o.new_parent) << ", " << o.new_name.value_or("-")
              << ", " << o.id.str();
        } else if constexpr (std::is_same_v<T, PlanOp::DeleteLocal>) {
          *os << "DeleteLocal(" << o.id.str() << ", " << o.rel_path;
        } else if constexpr (std::is_same_v<T, PlanOp::DeleteRemote>) {
          *os << "DeleteRemote(" << o.id.str();
        } else {
          *os << "ConflictCopy(" << o.id.str() << ", " << o.copy_id.str() << ", " << o.rel_path
              << ", " << o.copy_name;
        }
      },
      op.kind);
  *os << ")";
}

// An error prints as its message text, the same text MessagesAreTheFixedTexts checks.
void PrintTo(const PlanError& error, std::ostream* os) { *os << error.message(); }

namespace {

using Op = PlanOp;
using In = PlanInput;

// Wraps a literal so that tests can write ids inline.
ItemId id(const char* text) { return ItemId(text); }
// A null pointer maps to nullopt, which these trees treat as a top-level item.
std::optional<ItemId> in(const char* parent) {
  return parent ? std::optional<ItemId>(ItemId(parent)) : std::nullopt;
}

// A folder carries no content, and its last field is true; file() sets that field to false.
TreeNode folder(const char* item, const char* name, const char* parent = nullptr) {
  return {id(item), name, in(parent), std::nullopt, true};
}
// The defaults, hash "h" and size 1, match those of download() and upload(), so tests that don't
// care about content can omit both on each side.
TreeNode file(const char* item, const char* name, const char* parent = nullptr,
              std::optional<std::string> hash = "h", std::uint64_t size = 1) {
  return {id(item), name, in(parent), FileContent{std::move(hash), size}, false};
}
// Nodes are inserted in list order. FailuresEndTheCallWithTheirError builds nodes whose parent is
// never listed, so insertion does not reject them and the problem only shows up when `plan`
// resolves a path.
ItemTree tree(std::initializer_list<TreeNode> nodes) {
  ItemTree t;
  for (const TreeNode& n : nodes) insert_tree_node(t, n);
  return t;
}

// Builds the expected download: content hash, size, item id and the local path it writes to.
PlanOp download(const char* item, const char* path, std::optional<std::string> hash = "h",
                std::uint64_t size = 1) {
  return {Op::DownloadFile{std::move(hash), size, id(item), path}};
}
// Expected uploads pass create_only as true for items the service does not hold yet: local
// creations, conflict copies and files recreated after a remote deletion. Uploads of edits to
// existing items pass false.
PlanOp upload(bool create_only, const char* item, const char* path,
              std::optional<std::string> hash = "h", std::uint64_t size = 1) {
  return {Op::UploadFile{create_only, std::move(hash), size, id(item), path}};
}
// `from` is the local path before the move. Tests pass {} as the ParentChange where only the name
// changes, and nullopt as the name where only the parent changes.
PlanOp move_local(ParentChange to, std::optional<std::string> name, const char* item,
                  const char* from) {
  return {Op::MoveLocal{std::move(to), std::move(name), id(item), from}};
}
// A remote move needs no path, only the id, the new parent and the new name.
PlanOp move_remote(ParentChange to, std::optional<std::string> name, const char* item) {
  return {Op::MoveRemote{std::move(to), std::move(name), id(item)}};
}

// EXPECT rather than ASSERT keeps the calling test running, and an empty vector is returned on
// error, so the comparison that follows also fails and shows what was missing. The error message
// is only built when there is an error.
std::vector<PlanOp> plan_ok(const std::vector<PlanInput>& inputs, const ItemTree& local,
                            const ItemTree& remote) {
  auto result = plan(inputs, local, remote);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return result ? *result : std::vector<PlanOp>{};
}

// Empty input yields no ops, and DeletedOnBoth alone yields none either. Paired with a RemoteMoved
// for the same item, the move is still carried out locally, from the item's local path a.txt.
TEST(Plan, NoInputsAndSettledOrMoveOnlyInputsPlanNoTransfers) {
  const ItemTree t = tree({file("a", "a.txt")});
  EXPECT_TRUE(plan_ok({}, t, t).empty());
  EXPECT_TRUE(plan_ok({{In::DeletedOnBoth{id("a")}}}, t, t).empty());

  const ItemTree remote = tree({file("a", "b.txt")});
  EXPECT_EQ(plan_ok({{In::DeletedOnBoth{id("a")}}, {In::RemoteMoved{id("a"), "b.txt", {}}}}, t,
                    remote),
            (std::vector<PlanOp>{move_local({}, "b.txt", "a", "a.txt")}));
}

// Creations are sorted by depth and then by id within a depth. Worked case: "2" and "3" sit at
// depth 0 and come out in id order, then "1" at depth 1, then "0" at depth 2. The download comes
// last, with the full path a/b/c/f.txt taken from the remote tree.
TEST(Plan, NestedRemoteCreationsComeShallowestFirstThenTheirFiles) {
  // a/b/c/f.txt and a second top-level folder z, all new on the service.
  const ItemTree remote = tree({folder("3", "a"), folder("1", "b", "3"), folder("0", "c", "1"),
                                folder("2", "z"), file("9", "f.txt", "0", "hf", 7)});
  // The ids are listed deepest-first along the a/b/c chain, so input order alone cannot produce
  // the expected order.
  const std::vector<PlanInput> inputs = {{In::RemoteCreated{id("0")}}, {In::RemoteCreated{id("1")}},
                                         {In::RemoteCreated{id("2")}}, {In::RemoteCreated{id("3")}},
                                         {In::RemoteCreated{id("9")}}};
  // The local tree is empty, so every path here resolves through the remote tree.
  EXPECT_EQ(plan_ok(inputs, {}, remote),
            (std::vector<PlanOp>{
                {Op::CreateLocalFolder{std::nullopt, id("2"), "z"}},
                {Op::CreateLocalFolder{std::nullopt, id("3"), "a"}},
                {Op::CreateLocalFolder{id("3"), id("1"), "b"}},
                {Op::CreateLocalFolder{id("1"), id("0"), "c"}},
                download("9", "a/b/c/f.txt", "hf", 7),
            }));
}

// Local creations turn into CreateRemoteFolder ops, parent before child. The file then uploads
// with create_only set, keeping the absent hash and the size 3 from the local tree.
TEST(Plan, NestedLocalCreationsAreCreatedOnTheServiceThenUploaded) {
  const ItemTree local = tree({folder("p2", "top"), folder("p1", "sub", "p2"),
                               file("p0", "n.txt", "p1", std::nullopt, 3)});
  const std::vector<PlanInput> inputs = {{In::LocalCreated{id("p0")}}, {In::LocalCreated{id("p1")}},
                                         {In::LocalCreated{id("p2")}}};
  EXPECT_EQ(plan_ok(inputs, local, {}),
            (std::vector<PlanOp>{
                {Op::CreateRemoteFolder{std::nullopt, id("p2"), "top"}},
                {Op::CreateRemoteFolder{id("p2"), id("p1"), "sub"}},
                upload(true, "p0", "top/sub/n.txt", std::nullopt, 3),
            }));
}

// When every item under a folder is deleted, the whole subtree becomes one op on the topmost
// folder. That gives one DeleteLocal for d and one DeleteRemote for x, and "keep" is untouched.
// DeleteLocal carries the local path, while DeleteRemote needs only the id.
TEST(Plan, AFolderDeletedWithAllItsContentIsOneDeletion) {
  // Remote side deleted d/e/f.txt with its folders; the local side deleted x/y.txt and x.
  const ItemTree both = tree({folder("d", "d"), folder("e", "e", "d"), file("f", "f.txt", "e"),
                              folder("x", "x"), file("y", "y.txt", "x"), file("k", "keep")});
  const std::vector<PlanInput> inputs = {
      {In::RemoteDeleted{id("d")}}, {In::RemoteDeleted{id("e")}}, {In::RemoteDeleted{id("f")}},
      {In::LocalDeleted{id("x")}},  {In::LocalDeleted{id("y")}}};
  EXPECT_EQ(plan_ok(inputs, both, both), (std::vector<PlanOp>{
                                             {Op::DeleteLocal{id("d"), "d"}},
                                             {Op::DeleteRemote{id("x")}},
                                         }));
}

// Moves come before deletions so that g and q are out before their folders go. Deletions then run
// deepest-first and by id within a depth: e, y and z at depth 1, then d and x at depth 0. This is
// also the order in which the side-mixed ops interleave. g's from path d/g.txt is its local place
// before the move.
TEST(Plan, BelowAFolderThatKeepsAnItemDeletionsGoDeepestFirst) {
  // The service moved g out of d and deleted the rest of d; the user moved q out of x and
  // deleted the rest of x. d and x go last, each after what lies below it; e and z, whose
  // content all goes, go whole.
  const ItemTree local = tree({folder("d", "d"), folder("e", "e", "d"), file("f", "f.txt", "e"),
                               file("g", "g.txt", "d"), folder("x", "x"), file("y", "y.txt", "x"),
                               folder("z", "z", "x"), file("w", "w.txt", "z"), file("q", "q.txt")});
  const ItemTree remote = tree({file("g", "g.txt"), folder("x", "x"), file("y", "y.txt", "x"),
                                folder("z", "z", "x"), file("w", "w.txt", "z"),
                                file("q", "q.txt", "x")});
  const std::vector<PlanInput> inputs = {
      {In::RemoteDeleted{id("d")}},
      {In::RemoteDeleted{id("e")}},
      {In::RemoteDeleted{id("f")}},
      {In::RemoteMoved{id("g"), std::nullopt, ParentChange::to_root()}},
      {In::LocalDeleted{id("x")}},
      {In::LocalDeleted{id("y")}},
      {In::LocalDeleted{id("z")}},
      {In::LocalDeleted{id("w")}},
      {In::LocalMoved{id("q"), std::nullopt, ParentChange::to_root()}}};
  EXPECT_EQ(plan_ok(inputs, local, remote),
            (std::vector<PlanOp>{
                move_local(ParentChange::to_root(), std::nullopt, "g", "d/g.txt"),
                move_remote(ParentChange::to_root(), std::nullopt, "q"),
                {Op::DeleteLocal{id("e"), "d/e"}},
                {Op::DeleteRemote{id("y")}},
                {Op::DeleteRemote{id("z")}},
                {Op::DeleteLocal{id("d"), "d"}},
                {Op::DeleteRemote{id("x")}},
            }));
}

// The rename is applied first, so the download writes to the new path docs/new.txt and not to the
// old name.
TEST(Plan, RemoteRenameAndEditMovesFirstAndDownloadsToTheNewName) {
  const ItemTree local = tree({folder("F", "docs"), file("a", "old.txt", "F")});
  const ItemTree remote = tree({folder("F", "docs"), file("a", "new.txt", "F", "h2", 9)});
  const std::vector<PlanInput> inputs = {{In::RemoteContentChanged{id("a"), "h2", 9}},
                                         {In::RemoteMoved{id("a"), "new.txt", {}}}};
  EXPECT_EQ(plan_ok(inputs, local, remote), (std::vector<PlanOp>{
                                                move_local({}, "new.txt", "a", "docs/old.txt"),
                                                download("a", "docs/new.txt", "h2", 9),
                                            }));
}

// A local move plus an edit gives move_remote, then an upload of the existing item with
// create_only false. The upload path is the local path new.txt at the top level.
TEST(Plan, LocalRenameAndEditUploadsFromTheLocalPlace) {
  const ItemTree local = tree({folder("F", "docs"), file("a", "new.txt", nullptr, "h2", 9)});
  const ItemTree remote = tree({folder("F", "docs"), file("a", "old.txt", "F")});
  const std::vector<PlanInput> inputs = {
      {In::LocalContentChanged{id("a"), "h2", 9}},
      {In::LocalMoved{id("a"), "new.txt", ParentChange::to_root()}}};
  EXPECT_EQ(plan_ok(inputs, local, remote),
            (std::vector<PlanOp>{
                move_remote(ParentChange::to_root(), "new.txt", "a"),
                upload(false, "a", "new.txt", "h2", 9),
            }));
}

// b's download path takes the name F will have after its rename, new/b.txt, rather than the local
// "old". c is absent locally, so its path g/c.txt comes from the remote tree.
TEST(Plan, DownloadPathsFollowTheExpectedTreeOrTheRemoteOne) {
  // b is known locally in a folder the service renamed; c is not local at all.
  const ItemTree local = tree({folder("F", "old"), file("b", "b.txt", "F")});
  const ItemTree remote = tree({folder("F", "new"), file("b", "b.txt", "F"),
                                folder("G", "g"), file("c", "c.txt", "G")});
  const std::vector<PlanInput> inputs = {{In::RemoteMoved{id("F"), "new", {}}},
                                         {In::RemoteContentChanged{id("b"), "h", 1}},
                                         {In::RemoteContentChanged{id("c"), "h", 1}}};
  EXPECT_EQ(plan_ok(inputs, local, remote), (std::vector<PlanOp>{
                                                move_local({}, "new", "F", "old"),
                                                download("b", "new/b.txt"),
                                                download("c", "g/c.txt"),
                                            }));
}

// The surviving side's version is recreated on the side that deleted it. The locally edited file
// uploads with create_only set, and the remotely edited file downloads. Transfers follow id order,
// so "l" comes before "r".
TEST(Plan, OneSidedDeleteAgainstEditRecreatesTheItem) {
  const ItemTree local = tree({file("l", "mine.txt", nullptr, "hl", 2)});
  const ItemTree remote = tree({file("r", "theirs.txt", nullptr, "hr", 3)});
  const std::vector<PlanInput> inputs = {{In::DeletedLocallyEditedRemotely{id("r")}},
                                         {In::DeletedRemotelyEditedLocally{id("l")}}};
  EXPECT_EQ(plan_ok(inputs, local, remote), (std::vector<PlanOp>{
                                                upload(true, "l", "mine.txt", "hl", 2),
                                                download("r", "theirs.txt", "hr", 3),
                                            }));
}

// ConflictCopy leads and uses the pre-move local path docs/report.txt. After the move of D, every
// transfer path uses "papers". The copy uploads the local content (hl, 5) under the copy's own id,
// and the item downloads the remote content (hr, 6).
TEST(Plan, EditConflictKeepsTheLocalEditAsACopyBeforeAnyMoveOrTransfer) {
  // The service also renamed folder D; the copy lands in the renamed folder, its upload is
  // sorted by the copy's id (before "b") and the item's download by its own id (after "b").
  const ItemTree local = tree({folder("D", "docs"), file("m", "report.txt", "D", "hl", 5),
                               file("b", "b.txt", "D")});
  const ItemTree remote = tree({folder("D", "papers"), file("m", "report.txt", "D", "hr", 6),
                                file("b", "b.txt", "D")});
  const std::vector<PlanInput> inputs = {
      {In::LocalContentChanged{id("b"), "h", 1}},
      {In::RemoteMoved{id("D"), "papers", {}}},
      {In::EditedOnBoth{id("m"), id("a-copy"), "report (conflit).txt", "hr", 6}}};
  EXPECT_EQ(plan_ok(inputs, local, remote),
            (std::vector<PlanOp>{
                {Op::ConflictCopy{id("m"), id("a-copy"), "docs/report.txt",
                                  "report (conflit).txt"}},
                move_local({}, "papers", "D", "docs"),
                upload(true, "a-copy", "papers/report (conflit).txt", "hl", 5),
                upload(false, "b", "papers/b.txt"),
                download("m", "papers/report.txt", "hr", 6),
            }));
}

// The remote item m moves to report.bak first, so the download lands there. Worked id order for
// the transfers: "c" (the copy's upload), then "m" (the download), then "n" (the new file at
// report.txt).
TEST(Plan, EditConflictOnALocallyRenamedFileDownloadsWhereTheFileNowIs) {
  // The user renamed report.txt to report.bak and saved a new report.txt; the service edited
  // the original. Its content belongs where the service's item will be after the move, not at
  // the old name, which now holds the new file.
  const ItemTree local = tree({file("m", "report.bak", nullptr, "hl", 5),
                               file("n", "report.txt", nullptr, "hn", 4)});
  const ItemTree remote = tree({file("m", "report.txt", nullptr, "hr", 6)});
  const std::vector<PlanInput> inputs = {
      {In::EditedOnBoth{id("m"), id("c"), "report (conflit).bak", "hr", 6}},
      {In::LocalMoved{id("m"), "report.bak", {}}},
      {In::LocalCreated{id("n")}}};
  EXPECT_EQ(plan_ok(inputs, local, remote),
            (std::vector<PlanOp>{
                {Op::ConflictCopy{id("m"), id("c"), "report.bak", "report (conflit).bak"}},
                move_remote({}, "report.bak", "m"),
                upload(true, "c", "report (conflit).bak", "hl", 5),
                download("m", "report.bak", "hr", 6),
                upload(true, "n", "report.txt", "hn", 4),
            }));
}

// The service edited and moved the file, the user edited it in place: the copy stays where the
// user's file was, and the service's content goes where the service put the item. No move of the
// local file is left to do, since it is the copy by then.
TEST(Plan, EditConflictOnAFileTheServiceMovedDownloadsToTheServicesPlace) {
  // F exists on both sides, so the service's place for m resolves to f/g, and that is where the
  // download writes.
  const ItemTree local = tree({folder("F", "f"), file("m", "e", nullptr, "hl", 5)});
  const ItemTree remote = tree({folder("F", "f"), file("m", "g", "F", "hr", 6)});
  const std::vector<PlanInput> inputs = {
      {In::EditedOnBoth{id("m"), id("c"), "e (conflit)", "hr", 6}},
      {In::RemoteMoved{id("m"), "g", ParentChange::under(id("F"))}}};
  EXPECT_EQ(plan_ok(inputs, local, remote),
            (std::vector<PlanOp>{
                {Op::ConflictCopy{id("m"), id("c"), "e", "e (conflit)"}},
                upload(true, "c", "e (conflit)", "hl", 5),
                download("m", "f/g", "hr", 6),
            }));
}

// The ConflictCopy op keeps the copy name exactly as given, while the upload path holds a
// different byte form of the same name. The test name ties that form to NFC.
TEST(Plan, EditConflictAtTopLevelNamesTheCopyInNfc) {
  const ItemTree t = tree({file("m", "x.txt", nullptr, "hl", 5)});
  const std::string decomposed = "cafe\xcc\x81.txt";
  const std::vector<PlanInput> inputs = {{In::EditedOnBoth{id("m"), id("c"), decomposed, "hr", 6}}};
  EXPECT_EQ(plan_ok(inputs, t, t), (std::vector<PlanOp>{
                                       {Op::ConflictCopy{id("m"), id("c"), "x.txt", decomposed}},
                                       upload(true, "c", "caf\xc3\xa9.txt", "hl", 5),
                                       download("m", "x.txt", "hr", 6),
                                   }));
}

// One RemoteMoved carries only the name and the other only the parent. The expected result is a
// single MoveLocal that has both fields, not two moves.
TEST(Plan, MoveRecordsOfOneItemMergeFieldByField) {
  const ItemTree local = tree({folder("F", "f"), file("a", "a.txt")});
  const ItemTree remote = tree({folder("F", "f"), file("a", "b.txt", "F")});
  const std::vector<PlanInput> inputs = {
      {In::RemoteMoved{id("a"), "b.txt", {}}},
      {In::RemoteMoved{id("a"), std::nullopt, ParentChange::under(id("F"))}}};
  EXPECT_EQ(plan_ok(inputs, local, remote),
            (std::vector<PlanOp>{move_local(ParentChange::under(id("F")), "b.txt", "a", "a.txt")}));
}

// Each side breaks its swap by parking one item under a temporary name and counts from 1 on its
// own, so both sides use the same _1 name. The third local move starts from f/__darsk_sync_tmp_1,
// the path the first move left.
TEST(Plan, SwapsOnBothSidesUseTemporaryNamesCountedPerSide) {
  // The service swapped x and y (to apply locally); locally p and q were swapped.
  const ItemTree local = tree({folder("F", "f"), file("a", "x", "F"), file("b", "y", "F"),
                               file("p", "q"), file("q", "p")});
  const ItemTree remote = tree({folder("F", "f"), file("a", "y", "F"), file("b", "x", "F"),
                                file("p", "p"), file("q", "q")});
  const std::vector<PlanInput> inputs = {
      {In::RemoteMoved{id("a"), "y", {}}}, {In::RemoteMoved{id("b"), "x", {}}},
      {In::LocalMoved{id("p"), "q", {}}},  {In::LocalMoved{id("q"), "p", {}}}};
  EXPECT_EQ(plan_ok(inputs, local, remote),
            (std::vector<PlanOp>{
                move_local({}, "__darsk_sync_tmp_1", "a", "f/x"),
                move_local({}, "x", "b", "f/y"),
                move_local({}, "y", "a", "f/__darsk_sync_tmp_1"),
                move_remote({}, "__darsk_sync_tmp_1", "p"),
                move_remote({}, "p", "q"),
                move_remote({}, "q", "p"),
            }));
}

// Each deletion that frees a name is pulled forward to just before the move that takes that name.
// Deleting D also covers e, so e gets no op of its own. z frees no name, so its deletion stays at
// the end.
TEST(Plan, AnItemDeletedWhereAMoveGoesIsDeletedJustBeforeThatMove) {
  // The service deleted folder D (with e) and z, and renamed n to D; locally p was deleted and q
  // renamed to p. Renames never replace, so each occupant must be gone before its successor.
  const ItemTree local = tree({folder("D", "D"), file("e", "e", "D"), file("n", "n"),
                               file("z", "z"), file("q", "p")});
  const ItemTree remote = tree({file("n", "D"), file("p", "p"), file("q", "q")});
  const std::vector<PlanInput> inputs = {
      {In::RemoteDeleted{id("D")}}, {In::RemoteDeleted{id("e")}}, {In::RemoteMoved{id("n"), "D", {}}},
      {In::LocalDeleted{id("p")}},  {In::LocalMoved{id("q"), "p", {}}}, {In::RemoteDeleted{id("z")}}};
  EXPECT_EQ(plan_ok(inputs, local, remote), (std::vector<PlanOp>{
                                                {Op::DeleteLocal{id("D"), "D"}},
                                                move_local({}, "D", "n", "n"),
                                                {Op::DeleteRemote{id("p")}},
                                                move_remote({}, "p", "q"),
                                                {Op::DeleteLocal{id("z"), "z"}},
                                            }));
}

// The service moved k out of folder B onto the place of file d, deleted B and d, and made a new
// folder b. B cannot go before k is out, so the new folder is made under a temporary name and
// takes its name once B's deletion freed it.
TEST(Plan, AFolderMadeWhereADeletedFolderMustFirstBeEmptiedIsMadeUnderATemporaryName) {
  // Creations come first, while B still holds "b", so R is made under a staged name. d is deleted
  // to free "d" for k. B can go once k has left, and then R is renamed from its staged path to
  // "b".
  const ItemTree local = tree({folder("B", "b"), folder("k", "k", "B"), file("d", "d")});
  const ItemTree remote = tree({folder("R", "b"), folder("k", "d")});
  const std::vector<PlanInput> inputs = {
      {In::RemoteCreated{id("R")}}, {In::RemoteDeleted{id("B")}}, {In::RemoteDeleted{id("d")}},
      {In::RemoteMoved{id("k"), "d", ParentChange::to_root()}}};
  // Staged folder names use their own "staged_" counter, separate from the counter used for moves.
  const std::string staged = std::string(kTempNamePrefix) + "staged_1";
  EXPECT_EQ(plan_ok(inputs, local, remote),
            (std::vector<PlanOp>{
                {Op::CreateLocalFolder{std::nullopt, id("R"), staged}},
                {Op::DeleteLocal{id("d"), "d"}},
                move_local(ParentChange::to_root(), "d", "k", "b/k"),
                {Op::DeleteLocal{id("B"), "b"}},
                move_local({}, "b", "R", staged.c_str()),
            }));
}

// The service renamed b to a name that looks like a temporary one, and moved k out of folder E
// onto E's place while deleting E. k must move out under a temporary name before E can go; that
// name is not the one b has taken a step earlier, which the rename would refuse.
TEST(Plan, ATemporaryNameIsNotOneAnEarlierMoveGaveInTheSameFolder) {
  // b's rename to prefix plus "1" is planned first, so picking the next temporary name skips that
  // taken name and uses prefix plus "2".
  const std::string taken = std::string(kTempNamePrefix) + "1";
  const std::string temp = std::string(kTempNamePrefix) + "2";
  const ItemTree local = tree({file("b", "b"), folder("E", "e"), file("k", "k", "E")});
  const ItemTree remote = tree({file("b", taken.c_str()), file("k", "e")});
  const std::vector<PlanInput> inputs = {{In::RemoteMoved{id("b"), taken, {}}},
                                         {In::RemoteMoved{id("k"), "e", ParentChange::to_root()}},
                                         {In::RemoteDeleted{id("E")}}};
  EXPECT_EQ(plan_ok(inputs, local, remote),
            (std::vector<PlanOp>{
                move_local({}, taken, "b", "b"),
                move_local(ParentChange::to_root(), temp, "k", "e/k"),
                {Op::DeleteLocal{id("E"), "e"}},
                move_local({}, "e", "k", temp.c_str()),
            }));
}

// The service deleted folders b and c after moving c/d to the top as b and b/a as c. Each
// folder waits for a child to leave and each child for the other folder to go: one child moves
// out under a temporary name first, and no deletion takes an item that still had to move.
TEST(Plan, ItemsCrossingBetweenTwoDeletedFoldersMoveOutBeforeEitherIsDeleted) {
  // Worked chain: x leaves C under a temporary name at the top, which lets C go and frees "c" for
  // y. y's exit empties B, which then goes, freeing "b" for x's final rename.
  const std::string temp = std::string(kTempNamePrefix) + "1";
  const ItemTree local =
      tree({folder("B", "b"), folder("C", "c"), file("x", "d", "C"), folder("y", "a", "B")});
  const ItemTree remote = tree({file("x", "b"), folder("y", "c")});
  const std::vector<PlanInput> inputs = {{In::RemoteMoved{id("x"), "b", ParentChange::to_root()}},
                                         {In::RemoteMoved{id("y"), "c", ParentChange::to_root()}},
                                         {In::RemoteDeleted{id("B")}},
                                         {In::RemoteDeleted{id("C")}}};
  EXPECT_EQ(plan_ok(inputs, local, remote),
            (std::vector<PlanOp>{
                move_local(ParentChange::to_root(), temp, "x", "c/d"),
                {Op::DeleteLocal{id("C"), "c"}},
                move_local(ParentChange::to_root(), "c", "y", "b/a"),
                {Op::DeleteLocal{id("B"), "b"}},
                move_local({}, "b", "x", temp.c_str()),
            }));
}

// b's from path is Q/f and not P/f, because the MoveLocal of a comes first in the list.
TEST(Plan, LocalMovesCarryThePathsLeftByEarlierMoves) {
  // Folder a is renamed before its file b is; the file's move starts from the new folder name.
  const ItemTree local = tree({folder("a", "P"), file("b", "f", "a")});
  const ItemTree remote = tree({folder("a", "Q"), file("b", "g", "a")});
  const std::vector<PlanInput> inputs = {{In::RemoteMoved{id("a"), "Q", {}}},
                                         {In::RemoteMoved{id("b"), "g", {}}}};
  EXPECT_EQ(plan_ok(inputs, local, remote), (std::vector<PlanOp>{
                                                move_local({}, "Q", "a", "P"),
                                                move_local({}, "g", "b", "Q/f"),
                                            }));
}

// N is created first, so after a moves into it, b's move starts from N/A/f, a path that exists by
// then.
TEST(Plan, AMoveIntoAFolderNewOnTheServiceLeavesResolvablePaths) {
  // The service made folder N, moved folder a into it and renamed a's file b.
  const ItemTree local = tree({folder("a", "A"), file("b", "f", "a")});
  const ItemTree remote = tree({folder("N", "N"), folder("a", "A", "N"), file("b", "g", "a")});
  const std::vector<PlanInput> inputs = {{In::RemoteCreated{id("N")}},
                                         {In::RemoteMoved{id("a"), std::nullopt,
                                                          ParentChange::under(id("N"))}},
                                         {In::RemoteMoved{id("b"), "g", {}}}};
  EXPECT_EQ(plan_ok(inputs, local, remote),
            (std::vector<PlanOp>{
                {Op::CreateLocalFolder{std::nullopt, id("N"), "N"}},
                move_local(ParentChange::under(id("N")), std::nullopt, "a", "A"),
                move_local({}, "g", "b", "N/A/f"),
            }));
}

// The groups run in this order: local folder creations, remote folder creations, conflict copies,
// local moves, remote moves, transfers, then deletions. Within transfers and within deletions,
// order is by id whatever the side, so upload 2, download 5 and the copy's upload 8 interleave.
// Create "7" before "6", and move "4" before "3", show that the group outranks the id.
TEST(Plan, EveryGroupInItsPlace) {
  // Ids run against the group order, so only the grouping can put them in this order.
  const ItemTree local = tree({file("1", "del-remote"), file("2", "up"), file("3", "mv-remote"),
                               file("4", "mv-local"), file("5", "conflict", nullptr, "hl", 1),
                               folder("6", "new-local"), file("9", "del-local")});
  const ItemTree remote = tree({file("1", "del-remote"), file("2", "up"), file("3", "mv-r2"),
                                file("4", "mv-l2"), file("5", "conflict", nullptr, "hr", 2),
                                folder("7", "new-remote"), file("9", "del-local")});
  const std::vector<PlanInput> inputs = {
      {In::LocalDeleted{id("1")}},
      {In::LocalContentChanged{id("2"), "h2", 2}},
      {In::LocalMoved{id("3"), "mv-r2", {}}},
      {In::RemoteMoved{id("4"), "mv-l2", {}}},
      {In::EditedOnBoth{id("5"), id("8"), "conflict (2)", "hr", 2}},
      {In::LocalCreated{id("6")}},
      {In::RemoteCreated{id("7")}},
      {In::RemoteDeleted{id("9")}},
  };
  EXPECT_EQ(plan_ok(inputs, local, remote),
            (std::vector<PlanOp>{
                {Op::CreateLocalFolder{std::nullopt, id("7"), "new-remote"}},
                {Op::CreateRemoteFolder{std::nullopt, id("6"), "new-local"}},
                {Op::ConflictCopy{id("5"), id("8"), "conflict", "conflict (2)"}},
                move_local({}, "mv-l2", "4", "mv-local"),
                move_remote({}, "mv-r2", "3"),
                upload(false, "2", "up", "h2", 2),
                download("5", "conflict", "hr", 2),
                upload(true, "8", "conflict (2)", "hl", 1),
                {Op::DeleteRemote{id("1")}},
                {Op::DeleteLocal{id("9"), "del-local"}},
            }));
}

// Each case has exactly one input, and the test checks that the call fails with that input's
// error. A TreeError met while resolving a path is returned wrapped in PlanError.
TEST(Plan, FailuresEndTheCallWithTheirError) {
  const ItemTree local = tree({folder("D", "d"), file("f", "f"), file("orphan", "o", "gone")});
  const ItemTree remote = tree({file("r", "r", "lost"), file("nc", "nc"), folder("D", "d")});
  ItemTree remote_no_content = remote;
  // Drops the content of the remote file nc, so a creation that needs content finds none.
  remote_no_content.at(id("nc")).content.reset();

  struct Case {
    const char* what;
    std::vector<PlanInput> inputs;
    // A pointer lets each case pick either remote tree from the array.
    const ItemTree* remote;
    // Expected errors are brace-built either from PlanError alternatives or from TreeError
    // alternatives, and EXPECT_EQ compares them with PlanError's equality.
    PlanError error;
  };
  // The expected tree is remote for remote creations and local moves, and local for remote moves.
  // "lost", "gone" and a folder or non-local item in EditedOnBoth each trigger a different error
  // kind.
  const Case cases[] = {
      {"created, missing remotely", {{In::RemoteCreated{id("x")}}}, &remote,
       {PlanError::MissingFromExpected{id("x")}}},
      {"local move, missing remotely", {{In::LocalMoved{id("f"), "g", {}}}}, &remote,
       {PlanError::MissingFromExpected{id("f")}}},
      {"remote move, missing locally", {{In::RemoteMoved{id("r"), "s", {}}}}, &remote,
       {PlanError::MissingFromExpected{id("r")}}},
      {"local deletion, unresolvable remotely", {{In::LocalDeleted{id("r")}}}, &remote,
       {TreeError::MissingParent{id("r"), id("lost")}}},
      {"upload, unresolvable locally", {{In::LocalContentChanged{id("orphan"), "h", 1}}},
       &remote, {TreeError::MissingParent{id("orphan"), id("gone")}}},
      {"conflict on a folder", {{In::EditedOnBoth{id("D"), id("c"), "c", "h", 1}}}, &remote,
       {PlanError::NoContent{id("D")}}},
      {"conflict, not local", {{In::EditedOnBoth{id("r"), id("c"), "c", "h", 1}}}, &remote,
       {TreeError::NotFound{id("r")}}},
      {"created file without content", {{In::RemoteCreated{id("nc")}}}, &remote_no_content,
       {PlanError::NoContent{id("nc")}}},
  };
  for (const Case& c : cases) {
    const auto result = plan(c.inputs, local, *c.remote);
    // ASSERT stops at the first case that unexpectedly succeeds, so error() is never read from a
    // successful result; `what` names that case in the failure output.
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
}

// Each error kind maps to one fixed message that names the ids involved. DuplicateName prints its
// parent in the form Some(ItemId("p")).
TEST(PlanError, MessagesAreTheFixedTexts) {
  const std::pair<PlanError, const char*> cases[] = {
      {{TreeError::Cycle{id("a")}}, "cycle detected while walking ancestors of item a"},
      {{TreeError::MissingParent{id("a"), id("p")}}, "item a references missing parent p"},
      {{TreeError::DuplicateName{id("p"), "n"}},
       "duplicate name n under parent Some(ItemId(\"p\"))"},
      {{TreeError::NotFound{id("a")}}, "item a not found in tree"},
      {{PlanError::MissingFromExpected{id("a")}},
       "resolution referenced item a missing from the expected tree"},
      {{PlanError::NoContent{id("a")}},
       "resolution referenced item a with no content in the expected tree"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  // Converting a TreeError with from() must give the same value as brace-wrapping the same
  // alternative in PlanError.
  EXPECT_EQ(PlanError::from(TreeError{TreeError::Cycle{id("z")}}),
            (PlanError{TreeError::Cycle{id("z")}}));
}

}  // namespace
}  // namespace darsk::sync
