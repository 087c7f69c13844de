// The apply step's remote operations (folder creation, rename and move, deletion) against the fake
// drive over real HTTP, with a real store: what is sent, which rows and map entries follow, and
// how refusals are counted.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_apply_fixture.hpp"

namespace darsk::sync {
namespace {

// Shorthands that build each kind of remote plan operation, moving the ids and names into it.
PlanOp create_remote(std::optional<ItemId> parent, ItemId id, std::string name) {
  return {PlanOp::CreateRemoteFolder{std::move(parent), std::move(id), std::move(name)}};
}
PlanOp move_remote(ParentChange parent, std::optional<std::string> name, ItemId id) {
  return {PlanOp::MoveRemote{std::move(parent), std::move(name), std::move(id)}};
}
PlanOp delete_remote(ItemId id) { return {PlanOp::DeleteRemote{std::move(id)}}; }

// Adds two helpers to the apply fixture: the PATCH bodies sent so far, and local moves matching
// the planned ones.
class RemoteOpsTest : public ApplyFixture {
 protected:
  // The bodies of the PATCH requests, in order.
  std::vector<nlohmann::json> patch_bodies() const {
    // Walks every recorded request in order; a PATCH whose body is not JSON makes parse throw.
    std::vector<nlohmann::json> out;
    for (const auto& req : fake.requests()) {
      if (req.method == "PATCH") out.push_back(nlohmann::json::parse(req.body));
    }
    return out;
  }

  // Moves `id` in the local tree as the user did on disk, so the planned move has a local path.
  void move_locally(const ItemId& id, std::optional<ItemId> parent, std::string name) {
    // `at` throws if `id` is not in the local tree, so only items the fixture placed there can be
    // moved.
    local_tree.at(id).parent = std::move(parent);
    local_tree.at(id).name = std::move(name);
  }
};

// Both folders are created in one pass, the inner one under a parent known so far only by its
// provisional id.
TEST_F(RemoteOpsTest, NestedFoldersCreatedInOnePassNameTheOuterServiceIdAsParent) {
  ItemId a = local_folder(std::nullopt, "a");
  ItemId b = local_folder(a, "b");

  // a's creation comes first, so by the time b is created a's service id is known and is sent as
  // b's parent.
  auto run = apply_plan({create_remote(std::nullopt, a, "a"), create_remote(a, b, "b")});
  ASSERT_FALSE(run.failure) << run.failure->message();

  auto on_drive_a = fake.node_by_path("a");
  auto on_drive_b = fake.node_by_path("a/b");
  ASSERT_TRUE(on_drive_a && on_drive_b);
  EXPECT_EQ(on_drive_b->parent_id, on_drive_a->id);
  const ItemId service_a(on_drive_a->id);
  const ItemId service_b(on_drive_b->id);

  ApplyContext& cx = context();
  // Each provisional id is remapped to the id the service gave, and the path and folder maps are
  // keyed by service ids alone.
  EXPECT_EQ(remap_item_id(cx, a), service_a);
  EXPECT_EQ(remap_item_id(cx, b), service_b);
  EXPECT_EQ(cx.path_by_id.at(service_a), "a");
  EXPECT_EQ(cx.path_by_id.at(service_b), "a/b");
  EXPECT_EQ(cx.folder_id_by_path.at("a"), service_a);
  EXPECT_EQ(cx.folder_id_by_path.at("a/b"), service_b);
  EXPECT_FALSE(cx.path_by_id.contains(a));

  // A folder row carries no hash, file id, size or modification time; its etag is the one the fake
  // holds.
  NodeRow expected_b{.workspace_id = "drive",
                     .remote_id = service_b.str(),
                     .kind = NodeKind::folder,
                     .parent_remote_id = service_a.str(),
                     .name = "b",
                     .rel_path = "a/b",
                     .content_hash = std::nullopt,
                     .etag = on_drive_b->etag,
                     .file_id = std::nullopt,
                     .local_size = std::nullopt,
                     .local_mtime_ns = std::nullopt};
  EXPECT_EQ(row(service_b), expected_b);
  auto row_a = row(service_a);
  ASSERT_TRUE(row_a);
  EXPECT_EQ(row_a->parent_remote_id, std::nullopt);
  EXPECT_EQ(row_a->rel_path, "a");

  // Each created folder counts as an upload, so two creations give uploaded 2.
  EXPECT_EQ(cx.summary, (SyncSummary{.uploaded = 2}));
  EXPECT_FALSE(cx.another_pass);
}

TEST_F(RemoteOpsTest, RefusedCreationKeepsTheProvisionalIdForLaterOperations) {
  fake.add_folder(std::nullopt, "docs");  // another user took the name first
  ItemId docs = local_folder(std::nullopt, "docs");
  ItemId inner = local_folder(docs, "inner");

  auto run = apply_plan({create_remote(std::nullopt, docs, "docs"), create_remote(docs, inner, "inner")});
  ASSERT_FALSE(run.failure) << run.failure->message();

  ApplyContext& cx = context();
  // Nothing from the refused creation is recorded: no remap, no row, no path or folder entry.
  EXPECT_TRUE(cx.id_remap.empty());
  EXPECT_EQ(row_count(), 0u);
  EXPECT_TRUE(cx.path_by_id.empty());
  EXPECT_TRUE(cx.folder_id_by_path.empty());
  // What goes into the refused folder waits for it, unsent, and is named.
  EXPECT_EQ(fake.requests().size(), 1u);
  // The refusal counts as one conflict and the unsent inner folder as one skip.
  EXPECT_EQ(cx.summary, (SyncSummary{.conflicts = 1, .skipped = 1}));
  ASSERT_EQ(cx.skipped_items.size(), 1u);
  EXPECT_EQ(cx.skipped_items[0],
            (SkippedItem{"docs/inner", "waits for an item it depends on: docs"}));
  // Another pass is asked for, so both folders are tried again.
  EXPECT_TRUE(cx.another_pass);
}

TEST_F(RemoteOpsTest, RenameAloneAndMoveToTheTopAloneSendOneRequestEach) {
  ItemId docs = synced_folder(std::nullopt, "docs");
  ItemId report = synced_file(docs, "report.txt", "r");
  ItemId notes = synced_file(docs, "notes.txt", "n");
  move_locally(report, docs, "final.txt");
  move_locally(notes, std::nullopt, "notes.txt");

  // A rename alone keeps its parent unchanged; a move alone to the top carries no new name.
  ASSERT_TRUE(apply(move_remote(ParentChange::unchanged(), "final.txt", report)));
  ASSERT_TRUE(apply(move_remote(ParentChange::to_root(), std::nullopt, notes)));

  auto bodies = patch_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Only the changed field is sent: the name for the rename, a null parentId for the move to the
  // top.
  EXPECT_EQ(bodies[0], (nlohmann::json{{"name", "final.txt"}}));
  EXPECT_EQ(bodies[1], (nlohmann::json{{"parentId", nullptr}}));
  EXPECT_EQ(fake.node_by_path("docs/final.txt")->id, report.str());
  EXPECT_EQ(fake.node_by_path("notes.txt")->id, notes.str());

  auto report_row = row(report);
  ASSERT_TRUE(report_row);
  EXPECT_EQ(report_row->name, "final.txt");
  EXPECT_EQ(report_row->parent_remote_id, docs.str());
  EXPECT_EQ(report_row->rel_path, "docs/final.txt");
  EXPECT_EQ(report_row->content_hash, fake.node(report.str())->content_hash);  // others stay
  auto notes_row = row(notes);
  ASSERT_TRUE(notes_row);
  EXPECT_EQ(notes_row->parent_remote_id, std::nullopt);
  EXPECT_EQ(notes_row->name, "notes.txt");
  EXPECT_EQ(notes_row->rel_path, "notes.txt");

  ApplyContext& cx = context();
  EXPECT_EQ(cx.path_by_id.at(report), "docs/final.txt");
  EXPECT_EQ(cx.path_by_id.at(notes), "notes.txt");
  EXPECT_FALSE(cx.folder_id_by_path.contains("notes.txt"));  // files never enter it
  EXPECT_EQ(cx.summary, (SyncSummary{.moved = 2}));
  EXPECT_FALSE(cx.another_pass);
}

// photos is renamed and also moved under archive, a folder created earlier in the same pass.
TEST_F(RemoteOpsTest, MoveIntoAFolderCreatedThisPassRenamesFirstAndSendsTheServiceId) {
  ItemId photos = synced_folder(std::nullopt, "photos");
  ItemId archive = local_folder(std::nullopt, "archive");
  move_locally(photos, archive, "2023");

  auto run = apply_plan({create_remote(std::nullopt, archive, "archive"),
                         move_remote(ParentChange::under(archive), "2023", photos)});
  ASSERT_FALSE(run.failure) << run.failure->message();

  const std::string archive_id = fake.node_by_path("archive")->id;
  auto bodies = patch_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The rename goes first as its own PATCH, then the move, whose parentId is archive's service id
  // rather than its provisional one.
  EXPECT_EQ(bodies[0], (nlohmann::json{{"name", "2023"}}));
  EXPECT_EQ(bodies[1], (nlohmann::json{{"parentId", archive_id}}));
  EXPECT_EQ(fake.node_by_path("archive/2023")->id, photos.str());

  auto photos_row = row(photos);
  ASSERT_TRUE(photos_row);
  EXPECT_EQ(photos_row->parent_remote_id, archive_id);
  EXPECT_EQ(photos_row->rel_path, "archive/2023");
  ApplyContext& cx = context();
  // The folder's entry leaves its old path and is stored under the new one.
  EXPECT_FALSE(cx.folder_id_by_path.contains("photos"));
  EXPECT_EQ(cx.folder_id_by_path.at("archive/2023"), photos);
  // archive's creation counts as an upload and the move of photos as one move.
  EXPECT_EQ(cx.summary, (SyncSummary{.uploaded = 1, .moved = 1}));
}

// The remap made by one apply_plan call is used by the next, since both run in the same context.
TEST_F(RemoteOpsTest, AFolderCreatedThisPassIsMovedAndDeletedUnderItsServiceId) {
  ItemId work = local_folder(std::nullopt, "work");
  ItemId old = local_folder(std::nullopt, "old");
  auto run = apply_plan({create_remote(std::nullopt, work, "work"),
                         create_remote(std::nullopt, old, "old")});
  ASSERT_FALSE(run.failure) << run.failure->message();
  const std::string work_id = fake.node_by_path("work")->id;
  const std::string old_id = fake.node_by_path("old")->id;

  move_locally(work, std::nullopt, "job");
  // From here only the second call's requests are recorded.
  fake.clear_requests();
  run = apply_plan({move_remote(ParentChange::unchanged(), "job", work), delete_remote(old)});
  ASSERT_FALSE(run.failure) << run.failure->message();

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The PATCH and the DELETE address the service ids, though the plan named the provisional ones.
  EXPECT_EQ(requests[0].path, "/api/drive/nodes/" + work_id);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].path, "/api/drive/nodes/" + old_id);
  EXPECT_EQ(fake.node(work_id)->name, "job");
  EXPECT_FALSE(fake.node(old_id));

  ApplyContext& cx = context();
  auto work_row = row(ItemId(work_id));
  ASSERT_TRUE(work_row);
  EXPECT_EQ(work_row->name, "job");
  EXPECT_EQ(work_row->rel_path, "job");
  EXPECT_FALSE(row(ItemId(old_id)));
  EXPECT_EQ(cx.path_by_id.at(ItemId(work_id)), "job");
  EXPECT_FALSE(cx.path_by_id.contains(work));
  EXPECT_FALSE(cx.folder_id_by_path.contains("work"));
  EXPECT_EQ(cx.folder_id_by_path.at("job"), ItemId(work_id));
  // A remote deletion leaves the path maps alone.
  EXPECT_EQ(cx.folder_id_by_path.at("old"), ItemId(old_id));
  // The summary adds up over both calls: two creations from the first, one move and one deletion
  // from the second.
  EXPECT_EQ(cx.summary, (SyncSummary{.uploaded = 2, .moved = 1, .deleted = 1}));
}

TEST_F(RemoteOpsTest, RowsBelowAMovedFolderFollowIt) {
  ItemId projects = synced_folder(std::nullopt, "projects");
  ItemId src = synced_folder(projects, "src");
  ItemId main_file = synced_file(src, "main.c", "int main;");
  ItemId elsewhere = synced_file(std::nullopt, "projects-notes.txt", "kept");  // shares a prefix
  move_locally(projects, std::nullopt, "code");

  ASSERT_TRUE(apply(move_remote(ParentChange::unchanged(), "code", projects)));

  EXPECT_EQ(row(projects)->rel_path, "code");
  EXPECT_EQ(row(src)->rel_path, "code/src");
  EXPECT_EQ(row(main_file)->rel_path, "code/src/main.c");
  // Children keep their parent ids; only their paths change.
  EXPECT_EQ(row(main_file)->parent_remote_id, src.str());
  // Only rows under "projects/" are rewritten, not a path that merely starts with the folder's
  // name.
  EXPECT_EQ(row(elsewhere)->rel_path, "projects-notes.txt");
  ApplyContext& cx = context();
  EXPECT_EQ(cx.path_by_id.at(main_file), "code/src/main.c");
  EXPECT_EQ(cx.folder_id_by_path.at("code/src"), src);
  EXPECT_FALSE(cx.folder_id_by_path.contains("projects/src"));
  EXPECT_EQ(cx.summary, (SyncSummary{.moved = 1}));
}

TEST_F(RemoteOpsTest, MoveWithoutRowOrLocalPathStillCountsAndWritesNothing) {
  // On the drive but without a row, and not in the local tree: nothing to write, nothing to map.
  auto loose = fake.add_file(std::nullopt, "loose.txt", "x");
  ItemId synced = synced_file(std::nullopt, "kept.txt", "k");
  local_tree.erase(synced);  // the local path no longer resolves: the row keeps its path

  // Both moves are sent, though neither has a local path to record.
  auto run = apply_plan({move_remote(ParentChange::unchanged(), "moved.txt", ItemId(loose.id)),
                         move_remote(ParentChange::unchanged(), "kept2.txt", synced)});
  ASSERT_FALSE(run.failure) << run.failure->message();

  EXPECT_EQ(fake.node(loose.id)->name, "moved.txt");
  // loose had no row before the move, and none is made.
  EXPECT_FALSE(row(ItemId(loose.id)));
  auto kept = row(synced);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "kept2.txt");
  // The row takes the new name but keeps its old path, since no local path resolves.
  EXPECT_EQ(kept->rel_path, "kept.txt");
  ApplyContext& cx = context();
  EXPECT_FALSE(cx.path_by_id.contains(ItemId(loose.id)));
  EXPECT_EQ(cx.path_by_id.at(synced), "kept.txt");
  // Both moves count, though only one row changed.
  EXPECT_EQ(cx.summary, (SyncSummary{.moved = 2}));
}

// Each remote operation answered by a refusal, or by a failure that is none. A refusal is counted
// and lets the pass go on, asking for another pass except when a deletion finds the item gone.
TEST_F(RemoteOpsTest, RefusalsAreCountedAndAskForAnotherPassOtherFailuresStopTheOperation) {
  // RenameThenMove sends two PATCHes, the rename first, which is what `skip` below selects
  // between.
  enum class Op { Create, Rename, Move, RenameThenMove, Delete };
  struct Case {
    const char* what;
    Op op;
    int status;
    std::size_t skip;  // matching requests let through first: 1 lets the rename of a move pass
    bool fails;        // the operation fails (not a refusal)
    std::uint64_t conflicts;
    std::uint64_t skipped;  // 404 about an item the listing shows: named, the drive listed again
    bool another_pass;
    bool row_removed;  // Delete only
  };
  // With skip 1, "move 404 after rename" lets the first matching PATCH, the rename, through and
  // answers the move with 404; with skip 0, "rename 401" refuses the rename itself. "deletion 404"
  // counts a conflict, asks for no further pass and removes the row.
  const Case cases[] = {
      {"creation 409", Op::Create, 409, 0, false, 1, 0, true, false},
      {"creation 404", Op::Create, 404, 0, false, 0, 1, true, false},
      {"creation 503", Op::Create, 503, 0, true, 0, 0, false, false},
      {"rename 409", Op::Rename, 409, 0, false, 1, 0, true, false},
      {"rename 404", Op::Rename, 404, 0, false, 0, 1, true, false},
      {"move 409", Op::Move, 409, 0, false, 1, 0, true, false},
      {"move 404 after rename", Op::RenameThenMove, 404, 1, false, 0, 1, true, false},
      {"rename 401", Op::RenameThenMove, 401, 0, true, 0, 0, false, false},
      {"deletion 409", Op::Delete, 409, 0, false, 1, 0, true, false},
      {"deletion 404", Op::Delete, 404, 0, false, 1, 0, false, true},
      {"deletion 500", Op::Delete, 500, 0, true, 0, 0, false, false},
  };
  // Fixture state carries over between cases, so each case works on its own numbered names.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(++n);
    ItemId dest = synced_folder(std::nullopt, "dest" + tag);
    ItemId item = synced_file(std::nullopt, "item" + tag, "content " + tag);
    const auto item_before = row(item);
    const std::size_t rows_before = row_count();

    // Keeps `op` initialised; every case except Delete replaces it.
    PlanOp op = delete_remote(item);
    std::string method = "PATCH";
    // PATCH and DELETE go to the item's own path; only creation posts to the collection.
    std::string path = "/api/drive/nodes/" + item.str();
    switch (c.op) {
      case Op::Create: {
        ItemId fresh = local_folder(std::nullopt, "new" + tag);
        op = create_remote(std::nullopt, fresh, "new" + tag);
        method = "POST";
        path = "/api/drive/nodes";
        break;
      }
      case Op::Rename:
        move_locally(item, std::nullopt, "renamed" + tag);
        op = move_remote(ParentChange::unchanged(), "renamed" + tag, item);
        break;
      case Op::Move:
        move_locally(item, dest, "item" + tag);
        op = move_remote(ParentChange::under(dest), std::nullopt, item);
        break;
      case Op::RenameThenMove:
        move_locally(item, dest, "renamed" + tag);
        op = move_remote(ParentChange::under(dest), "renamed" + tag, item);
        break;
      case Op::Delete:
        // Dropped from the local tree, as if the user had deleted it.
        local_tree.erase(item);
        method = "DELETE";
        break;
    }
    // Faults from the previous case are cleared, so only this one can fire.
    fake.clear_faults();
    auto fault = fake.add_fault(
        {.method = method, .path = path, .status = c.status, .body = "refused", .skip = c.skip});
    // A fresh context, so the summary and flags checked below reflect this case alone.
    reset_context();

    auto result = apply(op);
    // The fault must have answered exactly one request.
    EXPECT_EQ(fake.fault_hits(fault), 1u);
    ASSERT_EQ(!result, c.fails) << (result ? "" : result.error().message());
    if (!result) {
      // Each failing case in the table reports an Api error.
      EXPECT_EQ(result.error().kind(), SyncErrorKind::Api);
    }
    ApplyContext& cx = context();
    EXPECT_EQ(cx.summary, (SyncSummary{.conflicts = c.conflicts, .skipped = c.skipped}));
    EXPECT_EQ(cx.another_pass, c.another_pass);
    // No creation succeeds in any case, so no remap is recorded.
    EXPECT_TRUE(cx.id_remap.empty());
    // The item keeps its original path in `path_by_id` whatever the outcome, even when the
    // deletion removed its row.
    EXPECT_EQ(cx.path_by_id.at(item), "item" + tag);
    if (c.row_removed) {
      EXPECT_FALSE(row(item));
      EXPECT_EQ(row_count(), rows_before - 1);
    } else {
      EXPECT_EQ(row(item), item_before);
      EXPECT_EQ(row_count(), rows_before);
    }
    // Only "move 404 after rename" has both RenameThenMove and skip 1.
    if (c.op == Op::RenameThenMove && c.skip == 1) {
      // The rename went through and stays done on the service; the row waits for the listing.
      EXPECT_EQ(fake.node(item.str())->name, "renamed" + tag);
      EXPECT_EQ(fake.node(item.str())->parent_id, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace darsk::sync
