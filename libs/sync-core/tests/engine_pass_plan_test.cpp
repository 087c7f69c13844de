// The decisions of a pass, shown by the plan it computes (the handlers that carry plans out are
// tested on their own), and the passes that need no handler at all, end to end.
#include <nlohmann/json.hpp>

#include <cerrno>

#include "darsk/rt/uuid.hpp"
#include "engine_pass_fixture.hpp"
#include "pass/pass_internal.hpp"

namespace darsk::sync {
namespace {

using Ops = std::vector<std::string>;

TEST_F(PassTest, NoChangePassPlansNothingRewritesNothingAndStoresTheCursor) {
  auto a = fake.add_file(std::nullopt, "a.txt", "abc");
  synced_file(a.id, "a.txt", "abc");
  set_cursor(fake.latest_cursor());
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->ops.empty());
  EXPECT_TRUE(plan->row_writes.empty());
  auto outcome = pass();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->summary, SyncSummary{});
  EXPECT_EQ(stored_cursor(), std::to_string(fake.latest_cursor()));
}

TEST_F(PassTest, StatRefreshFillsAMissingTimeOnce) {
  auto a = fake.add_file(std::nullopt, "a.txt", "abc");
  NodeRow row = synced_file(a.id, "a.txt", "abc");
  row.local_mtime_ns.reset();
  ASSERT_TRUE(run(engine.store.upsert_node(row)));
  set_cursor(fake.latest_cursor());
  ASSERT_TRUE(pass());
  auto refreshed = run(engine.store.get_node(kWorkspaceId, a.id));
  ASSERT_TRUE(refreshed && *refreshed);
  EXPECT_TRUE((*refreshed)->local_mtime_ns.has_value());
  auto again = prepare();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->row_writes.empty());
}

TEST_F(PassTest, SameFileCreatedOnBothSidesIsAdoptedWithoutTransfer) {
  auto a = fake.add_file(std::nullopt, "a.txt", "same");
  write("a.txt", "same");
  auto outcome = pass();
  ASSERT_TRUE(outcome) << outcome.error().message();
  auto row = run(engine.store.get_node(kWorkspaceId, a.id));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->rel_path, "a.txt");
  EXPECT_EQ((*row)->etag, fake.node(a.id)->etag);
  EXPECT_EQ((*row)->local_size, 4);
  EXPECT_EQ(fake.count_requests("", "/api/drive/upload*"), 0u);
}

TEST_F(PassTest, DifferentFilesCreatedAtOnePathKeepBoth) {
  fake.add_file(std::nullopt, "a.txt", "theirs");
  write("a.txt", "mine");
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error().message();
  const std::string copy =
      conflict_copy_name("a.txt", "Velka Desktop", utc_date_text(std::chrono::system_clock::now()));
  // Without the pairing the download would land on the local file.
  EXPECT_EQ(describe(plan->ops),
            (Ops{"ConflictCopy a.txt -> " + copy, "UploadNew " + copy, "DownloadFile a.txt"}));
}

// Edited here, edited and moved on the service: the service's content lands where the service
// put the item, the local edit is kept as a copy where it was, and both sides end equal.
TEST_F(PassTest, AFileEditedOnBothSidesAndMovedOnTheServiceEndsWhereTheServicePutIt) {
  auto docs = fake.add_folder(std::nullopt, "docs");
  auto a = fake.add_file(std::nullopt, "a.txt", "abc");
  synced_folder(docs.id, "docs");
  synced_file(a.id, "a.txt", "abc");
  set_cursor(fake.latest_cursor());
  fake.modify_file(a.id, "theirs");
  fake.move(a.id, docs.id);
  fake.rename(a.id, "b.txt");
  write("a.txt", "mine");

  auto outcome = pass();
  ASSERT_TRUE(outcome) << outcome.error().message();
  const std::string copy =
      conflict_copy_name("a.txt", "Velka Desktop", utc_date_text(std::chrono::system_clock::now()));
  auto local = [&](const std::string& rel) {
    std::ifstream in(root / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_FALSE(std::filesystem::exists(root / "a.txt"));
  EXPECT_EQ(local("docs/b.txt"), "theirs");
  EXPECT_EQ(local(copy), "mine");
  ASSERT_TRUE(fake.node_by_path("docs/b.txt"));
  EXPECT_EQ(fake.node_by_path("docs/b.txt")->id, a.id);
  ASSERT_TRUE(fake.node_by_path(copy));
  EXPECT_EQ(fake.node_by_path(copy)->content, "mine");
  EXPECT_FALSE(fake.node_by_path("a.txt"));
  auto again = prepare();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->ops.empty()) << describe(again->ops).front();
}

TEST_F(PassTest, ExcludedNamesAreNeitherDownloadedNorDeleted) {
  auto part = fake.add_file(std::nullopt, "movie.part", "x");
  auto ini = fake.add_file(std::nullopt, "desktop.ini", "y");
  NodeRow row = synced_file(ini.id, "desktop.ini", "y");
  std::filesystem::remove(root / "desktop.ini");  // the scan would not see it anyway
  auto keep = fake.add_file(std::nullopt, "keep.txt", "k");
  synced_file(keep.id, "keep.txt", "k");
  (void)part;
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->ops.empty()) << describe(plan->ops).front();
  EXPECT_EQ(plan->held_back, 1u);
}

TEST_F(PassTest, MissingRootWithRowsFailsAndIsNotCreated) {
  synced_file("x", "a.txt", "abc");
  std::filesystem::remove_all(root);
  auto outcome = pass();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), SyncErrorKind::Io);
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(PassTest, MissingRootWithoutRowsIsCreatedAndFilledInTheSamePass) {
  fake.add_file(std::nullopt, "a.txt", "abc");
  std::filesystem::remove_all(root);
  auto outcome = pass();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(root));
  EXPECT_TRUE(std::filesystem::exists(root / "a.txt"));
  EXPECT_EQ(outcome->summary.skipped, 0u);
}

// More than half of the synced items gone here, whatever a new file adds: nothing is deleted.
TEST_F(PassTest, EmptiedRootDeletesNothingOnTheServiceAndKeepsTheCursor) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) {
    auto node = fake.add_file(std::nullopt, name, "abc");
    synced_file(node.id, name, "abc");
  }
  set_cursor(fake.latest_cursor());
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) std::filesystem::remove(root / name);
  write("new.txt", "new");
  auto outcome = pass();
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message().find("3 des 5 éléments synchronisés manquent"),
            std::string::npos)
      << outcome.error().message();
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
  EXPECT_EQ(fake.count_requests("POST"), 0u);
  EXPECT_EQ(stored_cursor(), std::to_string(fake.latest_cursor() - 0));
}

TEST_F(PassTest, RemoteRenameGivesTheUploadTheCurrentTag) {
  auto a = fake.add_file(std::nullopt, "a.txt", "abc");
  synced_file(a.id, "a.txt", "abc", std::nullopt, a.etag);
  set_cursor(fake.latest_cursor());
  auto renamed = fake.rename(a.id, "b.txt");
  write("a.txt", "edited");
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_NE(renamed.etag, a.etag);
  EXPECT_EQ(plan->stored_etags.at(ItemId(a.id)), renamed.etag);
}

TEST_F(PassTest, SameEditOnBothSidesTakesTheListingsTag) {
  auto a = fake.add_file(std::nullopt, "a.txt", "abc");
  synced_file(a.id, "a.txt", "abc", std::nullopt, a.etag);
  set_cursor(fake.latest_cursor());
  auto edited = fake.modify_file(a.id, "new");
  write("a.txt", "new");
  ASSERT_TRUE(pass());
  auto row = run(engine.store.get_node(kWorkspaceId, a.id));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->etag, edited.etag);
  EXPECT_EQ((*row)->content_hash, sha256_hex(std::string("new")));
}

TEST_F(PassTest, FolderDeletedOnTheServiceWithNewLocalFilesIsCreatedAgain) {
  auto docs = fake.add_folder(std::nullopt, "docs");
  auto old = fake.add_file(docs.id, "old.txt", "o");
  synced_folder(docs.id, "docs");
  synced_file(old.id, "docs/old.txt", "o", docs.id);
  set_cursor(fake.latest_cursor());
  fake.remove(docs.id);
  write("docs/new.txt", "never synced");
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(describe(plan->ops), (Ops{"CreateRemoteFolder docs", "UploadNew docs/new.txt",
                                      "DeleteLocal docs/old.txt"}));
}

TEST_F(PassTest, NonNfcNameIsHashedThroughItsRealName) {
  write("e\xcc\x81.txt", "decomposed");  // e + combining acute on disk
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(describe(plan->ops), (Ops{"Upload" "New \xc3\xa9.txt"}));
}

TEST_F(PassTest, NewFileKeepsItsProvisionalIdAcrossPasses) {
  write("n.txt", "new");
  auto first = prepare();
  auto second = prepare();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id_by_local_path.at("n.txt"), second->id_by_local_path.at("n.txt"));
  EXPECT_TRUE(second->provisional_ids.contains(second->id_by_local_path.at("n.txt")));
}

TEST_F(PassTest, AFileWhereASyncedFolderWasIsANewItemThatKeepsItsProvisionalId) {
  auto docs = fake.add_folder(std::nullopt, "docs");
  synced_folder(docs.id, "docs");
  set_cursor(fake.latest_cursor());
  std::filesystem::remove_all(root / "docs");
  write("docs", "a file now");
  auto first = prepare();
  auto second = prepare();
  ASSERT_TRUE(first && second);
  const ItemId id = first->id_by_local_path.at("docs");
  EXPECT_NE(id, ItemId(docs.id));
  EXPECT_TRUE(first->provisional_ids.contains(id));
  EXPECT_EQ(second->id_by_local_path.at("docs"), id);
}

// Hold-backs, decided on a prepared plan whose scan is given an unreadable place (as root, the
// tests cannot make a folder unreadable).
TEST_F(PassTest, ChangesBelowAnUnreadableFolderAreHeldBackOnBothSides) {
  auto docs = fake.add_folder(std::nullopt, "docs");
  auto a = fake.add_file(docs.id, "a.txt", "abc");
  synced_folder(docs.id, "docs");
  synced_file(a.id, "docs/a.txt", "abc", docs.id);
  set_cursor(fake.latest_cursor());
  fake.modify_file(a.id, "changed");
  fake.add_file(docs.id, "b.txt", "new");
  auto plan = prepare();
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->ops.size(), 2u);  // as readable: two downloads
  // The same pass with docs unreadable.
  PassSides held = sides_of(*plan);
  held.scan.unreadable = {"docs"};
  auto decided = detail::decide_pass(held, plan->local_changes, plan->remote_changes,
                                     "Velka Desktop", "2026-03-07");
  ASSERT_TRUE(decided) << decided.error().message();
  EXPECT_TRUE(decided->ops.empty());
  EXPECT_EQ(decided->held_back, 2u);
  EXPECT_FALSE(decided->cursor_held_by.empty());
}

// A file the pass cannot read is left out of the local tree; the folder it is in, deleted on
// the service, is made again there rather than trashed here with the file inside.
TEST_F(PassTest, AFolderDeletedOnTheServiceKeepsAnUnreadableNeverSyncedFile) {
  auto docs = fake.add_folder(std::nullopt, "docs");
  auto old = fake.add_file(docs.id, "old.txt", "o");
  synced_folder(docs.id, "docs");
  synced_file(old.id, "docs/old.txt", "o", docs.id);
  set_cursor(fake.latest_cursor());
  fake.remove(docs.id);
  write("docs/secret.txt", "never synced, cannot be read");
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error().message();
  // The same pass as it goes when the file cannot be hashed (as root, the tests cannot make it
  // unreadable): out of the local tree, its path among the places not read.
  PassSides held = sides_of(*plan);
  const ItemId secret = held.id_by_local_path.at("docs/secret.txt");
  held.local.erase(secret);
  held.id_by_local_path.erase("docs/secret.txt");
  held.scanned_stats.erase("docs/secret.txt");
  held.provisional_ids.erase(secret);
  ChangeSet local_changes = plan->local_changes;
  local_changes.erase(secret);
  std::erase_if(held.scan.entries, [](const ScanEntry& e) { return e.rel_path == "docs/secret.txt"; });
  held.scan.unreadable = {"docs/secret.txt"};
  auto decided = detail::decide_pass(held, std::move(local_changes), plan->remote_changes,
                                     "Velka Desktop", "2026-03-07");
  ASSERT_TRUE(decided) << decided.error().message();
  EXPECT_EQ(describe(decided->ops), (Ops{"CreateRemoteFolder docs", "DeleteLocal docs/old.txt"}));
}

TEST_F(PassTest, OrphansBelowAnInvalidFolderNameAreLeftOutAndKeepTheirRows) {
  synced_folder("F", "docs");
  synced_file("c", "docs/c.txt", "c", "F");
  set_cursor(0);
  nlohmann::json changes = nlohmann::json::array();
  changes.push_back({{"seq", 1}, {"op", "upsert"}, {"id", "F"}, {"parentId", nullptr},
                     {"kind", "folder"}, {"name", "bad/name"}, {"etag", "t"}, {"path", "/x"}});
  changes.push_back({{"seq", 2}, {"op", "upsert"}, {"id", "n"}, {"parentId", "F"},
                     {"kind", "file"}, {"name", "n.txt"}, {"sizeBytes", 1}, {"etag", "t"},
                     {"path", "/x"}});
  fake.script({200, {{"Content-Type", "application/json"}},
               nlohmann::json{{"changes", changes}, {"nextCursor", 2}, {"hasMore", false},
                              {"latest", 2}}
                   .dump()});
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->ops.empty()) << describe(plan->ops).front();  // no trash of docs, no download
  EXPECT_FALSE(plan->cursor_held_by.empty());
}

// Without random bytes no provisional id can be made: the pass fails with the error, the program
// goes on, and the next pass with a working source gives the file its id.
TEST_F(PassTest, ARandomSourceThatFailsFailsThePassNotTheProgram) {
  write("new.txt", "fresh");
  rt::set_random_fill_for_testing([](void*, std::size_t) -> long {
    errno = ENOSYS;
    return -1;
  });
  auto failed = prepare();
  rt::set_random_fill_for_testing(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "io error: could not retrieve random bytes for uuid: Function not implemented");
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->provisional_ids.size(), 1u);
}

}  // namespace
}  // namespace darsk::sync
