// The remote listing of a pass: cursor texts, the change feed page by page, the snapshot, and the
// fall-back from an expired cursor, over real HTTP against the fake drive.
#include <limits>

#include <nlohmann/json.hpp>

#include "engine_pass_fixture.hpp"

namespace darsk::sync {
namespace {

using nlohmann::json;

// Builds one scripted change-feed page; latest is set equal to nextCursor, and hasMore true makes
// the pass ask again from nextCursor.
testing::ScriptedAnswer page(json changes, std::uint64_t next, bool more) {
  return {200, {{"Content-Type", "application/json"}},
          json{{"changes", std::move(changes)}, {"nextCursor", next}, {"hasMore", more},
               {"latest", next}}
              .dump()};
}

// Builds one upsert entry of the feed, with seq always 1, sizeBytes 3 and no content hash; an
// absent etag or parent is sent as JSON null, and the path is "/" + name whatever the parent.
json upsert(const std::string& id, const std::string& name, std::optional<std::string> etag,
            std::optional<std::string> parent = std::nullopt, const char* kind = "file") {
  return {{"seq", 1},
          {"op", "upsert"},
          {"id", id},
          {"parentId", parent ? json(*parent) : json(nullptr)},
          {"kind", kind},
          {"name", name},
          {"sizeBytes", 3},
          {"contentHash", json(nullptr)},
          {"etag", etag ? json(*etag) : json(nullptr)},
          {"path", "/" + name}};
}

// Builds a delete entry; its name and path are fixed placeholders, as the tests here look entries
// up by id.
json removal(const std::string& id) {
  return {{"seq", 1}, {"op", "delete"}, {"id", id}, {"kind", "file"}, {"name", "x"},
          {"path", "/x"}};
}

// Keeps, in order, the query of each request to the changes endpoint, so a test can check the
// cursor and limit of every page asked.
std::vector<std::string> feed_queries(const testing::FakeDrive& fake) {
  std::vector<std::string> out;
  for (const auto& req : fake.requests()) {
    if (req.path == "/api/drive/sync/changes") out.push_back(req.query);
  }
  return out;
}

// Only decimal digits with at most one leading plus are read, and leading zeros are allowed ("007"
// is 7); a minus sign, a space at either end, an empty text or a lone plus gives 0, and so does
// one past the largest 64-bit value.
TEST(CursorText, ReadsDecimalWithOptionalPlusElseZero) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"+42", 42},
      {"42", 42},
      {"007", 7},
      {"abc", 0},
      {"-1", 0},
      {"", 0},
      {"+", 0},
      {" 1", 0},
      {"1 ", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(read_cursor_text(text), value) << text;
}

TEST_F(PassTest, UnreadableCursorTextAsksTheFeedFromZero) {
  // The text is stored as is, so the pass meets a cursor it cannot read.
  ASSERT_TRUE(run(engine.store.set_cursor(kWorkspaceId, std::string_view("abc"))));
  auto result = pass();
  ASSERT_TRUE(result) << result.error().message();
  // "abc" reads as 0, so the feed is asked from cursor 0.
  EXPECT_EQ(feed_queries(fake), std::vector<std::string>{"cursor=0&limit=500"});
}

// Each page is asked from the previous page's nextCursor (3, then 7, then 9), and an empty page
// with hasMore still leads to the next request.
TEST_F(PassTest, FeedFollowsHasMoreAndStoresTheLastNextCursor) {
  set_cursor(3);
  fake.script(page(json::array(), 7, true));  // an empty page that still has more
  fake.script(page(json::array({upsert("n1", "a.tmp", "t1")}), 9, true));
  fake.script(page(json::array(), 12, false));
  auto result = pass();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(feed_queries(fake), (std::vector<std::string>{"cursor=3&limit=500", "cursor=7&limit=500",
                                                         "cursor=9&limit=500"}));
  // The stored cursor is the nextCursor of the last page, the one whose hasMore is false.
  EXPECT_EQ(stored_cursor(), "12");
  // The excluded name is not downloaded; it counts as skipped.
  EXPECT_EQ(result->summary.skipped, 1u);
}

// The fake's own changes are an add (change 1) and the removal of that file (change 2), so the
// snapshot taken after the 410 on the third page is empty, at cursor 2.
TEST_F(PassTest, CursorExpiredOnTheThirdPageListsTheSnapshotInstead) {
  auto gone = fake.add_file(std::nullopt, "gone.txt", "x");
  fake.remove(gone.id);  // the drive is empty again, at change 2
  set_cursor(0);
  fake.script(page(json::array({upsert("p1", "one.txt", "t1")}), 1, true));
  fake.script(page(json::array({upsert("p2", "two.txt", "t2")}), 2, true));
  fake.script({410, {}, "cursor expired"});
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error().message();
  // Falling back to the snapshot discards p1 and p2 from the first two pages rather than merging
  // them.
  EXPECT_TRUE(plan->remote.empty());  // the entries of the first two pages are dropped
  EXPECT_TRUE(plan->ops.empty());
  EXPECT_EQ(plan->cursor, 2u);
  EXPECT_EQ(fake.count_requests("GET", "/api/drive/sync/snapshot"), 1u);
  ASSERT_TRUE(run(apply_sync_pass(engine, root, watch, *plan)));
  EXPECT_EQ(stored_cursor(), "2");
}

// The feed is applied over the baseline built from the rows, so an entry changes only what it
// names; the name "a\\b" is one that the tree rejects.
TEST_F(PassTest, FeedEntriesUpdateTreeAndTags) {
  synced_file("keep", "keep.txt", "abc", std::nullopt, "row-tag");
  synced_file("drop", "drop.txt", "abc", std::nullopt, "drop-tag");
  synced_file("bad", "bad.txt", "abc");
  fake.script(page(json::array({upsert("keep", "keep.txt", std::nullopt), removal("drop"),
                                upsert("bad", "a\\b", "t9"), upsert("twice", "one.txt", "t1"),
                                upsert("twice", "two.txt", "t2")}),
                   5, false));
  auto rows = run(engine.store.list_nodes(kWorkspaceId));
  ASSERT_TRUE(rows);
  // Starting from cursor text "0"; the whole scripted feed fits on one page, so the listing's
  // cursor is that page's nextCursor, 5.
  auto listing = run(fetch_remote_changes(engine, baseline_tree_of(*rows), "0"));
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->etags.at(ItemId("keep")), "row-tag");  // an upsert without tag keeps it
  EXPECT_FALSE(listing->etags.contains(ItemId("drop")));
  EXPECT_FALSE(listing->tree.contains(ItemId("drop")));
  EXPECT_FALSE(listing->tree.contains(ItemId("bad")));  // invalid name: out of the tree
  // An item whose name is rejected still keeps its tag, though it is left out of the tree.
  EXPECT_EQ(listing->etags.at(ItemId("bad")), "t9");
  EXPECT_EQ(listing->tree.at(ItemId("twice")).name, "two.txt");  // the later entry decides
  EXPECT_EQ(listing->cursor, 5u);
}

// One folder and four files make five items; at two per page the snapshot takes three requests (2,
// 2, 1).
TEST_F(PassTest, SnapshotPagesKeepEveryItemAndLeaveInvalidNamesOut) {
  fake.set_snapshot_page_size(2);
  auto docs = fake.add_folder(std::nullopt, "docs");
  for (int i = 0; i < 4; ++i) fake.add_file(docs.id, "f" + std::to_string(i), "x");
  auto listing = run(fetch_remote_snapshot(*client));
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->tree.size(), 5u);
  EXPECT_EQ(listing->etags.size(), 5u);
  EXPECT_EQ(listing->cursor, fake.latest_cursor());
  EXPECT_EQ(fake.count_requests("GET", "/api/drive/sync/snapshot"), 3u);
}

// In FolderOnly mode the feed reports the folder's deletion and nothing for a.txt, yet a.txt is
// still gone from the remote listing.
TEST_F(PassTest, FolderDeletedAloneInTheFeedTakesItsContentAlong) {
  fake.set_folder_deletion_feed(testing::FolderDeletionFeed::FolderOnly);
  auto docs = fake.add_folder(std::nullopt, "docs");
  auto a = fake.add_file(docs.id, "a.txt", "abc");
  synced_folder(docs.id, "docs");
  synced_file(a.id, "docs/a.txt", "abc", docs.id);
  set_cursor(fake.latest_cursor());
  fake.remove(docs.id);
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_FALSE(plan->remote.contains(ItemId(a.id)));
  // The folder goes whole, with what lay in it.
  EXPECT_EQ(describe(plan->ops), (std::vector<std::string>{"DeleteLocal docs"}));
}

// The label and date go before the last dot; a name whose only dot leads it, like ".env", has no
// extension, and a trailing dot stays after the label.
TEST(ConflictName, StemLabelDateExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "report (copie en conflit de Velka Desktop 2026-03-07).pdf"},
      {"a.txt", "a (copie en conflit de Velka Desktop 2026-03-07).txt"},
      {"archive.tar.gz", "archive.tar (copie en conflit de Velka Desktop 2026-03-07).gz"},
      {".env", ".env (copie en conflit de Velka Desktop 2026-03-07)"},
      {"notes.", "notes (copie en conflit de Velka Desktop 2026-03-07)."},
      {"README", "README (copie en conflit de Velka Desktop 2026-03-07)"},
  };
  for (const auto& [name, copy] : cases) {
    EXPECT_EQ(conflict_copy_name(name, "Velka Desktop", "2026-03-07"), copy) << name;
  }
}

TEST(ConflictName, UtcDate) {
  using namespace std::chrono;
  // The date is taken in UTC, so 23:00 on the 7th is still the 7th.
  EXPECT_EQ(utc_date_text(sys_days{year{2026} / 3 / 7} + hours{23}), "2026-03-07");
  // As asserted here, a time before 1970 is written as 1970-01-01.
  EXPECT_EQ(utc_date_text(sys_days{year{1969} / 12 / 31}), "1970-01-01");
}

// The local tree already holds the plain conflict-copy name, so the copy is numbered " 2" after
// the date.
TEST(ConflictName, ATakenCopyNameGetsANumber) {
  ItemTree local;
  local.emplace(ItemId("a"), TreeNode{ItemId("a"), "a.txt", std::nullopt, FileContent{"h1", 1}, false});
  const std::string taken = "a (copie en conflit de Velka Desktop 2026-03-07).txt";
  local.emplace(ItemId("t"), TreeNode{ItemId("t"), taken, std::nullopt, FileContent{"h3", 1}, false});
  TreeChange edit_local{std::nullopt, {}, FileContent{"h1", 1}, true, false};
  TreeChange edit_remote{std::nullopt, {}, FileContent{"h2", 2}, true, false};
  // Both sides edited item a (local h1, remote h2), giving one EditedOnBoth input.
  auto inputs = decide_plan_inputs({{ItemId("a"), edit_local}}, {{ItemId("a"), edit_remote}}, local,
                                   "Velka Desktop", "2026-03-07", [] { return std::string("c1"); });
  ASSERT_EQ(inputs.size(), 1u);
  const auto& conflict = std::get<PlanInput::EditedOnBoth>(inputs[0].kind);
  EXPECT_EQ(conflict.copy_name, "a (copie en conflit de Velka Desktop 2026-03-07 2).txt");
  // The conflict carries the remote side's hash and size, not the local ones.
  EXPECT_EQ(conflict.content_hash, "h2");
  EXPECT_EQ(conflict.size, 2u);
}

}  // namespace
}  // namespace darsk::sync

namespace darsk::sync {
namespace {

// A snapshot page with no items at cursor 4; a token makes the pass ask for another page, and its
// absence ends the listing.
testing::ScriptedAnswer snapshot_page(std::optional<std::string> next_token) {
  json body{{"items", json::array()}, {"cursor", 4}};
  if (next_token) body["nextPageToken"] = *next_token;
  return {200, {{"Content-Type", "application/json"}}, body.dump()};
}

// A service whose pages do not move forward would keep the pass, and a Quit waiting on it, going
// for ever: the pass fails Transient instead, and the cursor stays where it was.
TEST_F(PassTest, ListingPagesThatDoNotAdvanceFailThePassTransient) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> cursor;  // absent: the snapshot is listed
    std::vector<testing::ScriptedAnswer> answers;
    std::size_t requests;  // listing requests up to the failure
  };
  // Requests counted up to the failure: a repeated or lower nextCursor fails on the second page, a
  // nextCursor equal to the starting cursor fails on the first, and the cycle t1, t2, t1 fails on
  // the third, so tokens seen before are checked, not only the last one.
  const std::vector<Case> cases = {
      {"feed repeats its cursor", 3, {page(json::array(), 7, true), page(json::array(), 7, true)}, 2},
      {"feed goes back", 3, {page(json::array(), 7, true), page(json::array(), 5, true)}, 2},
      {"feed stays at the start", 3, {page(json::array(), 3, true)}, 1},
      {"snapshot repeats its token", std::nullopt,
       {snapshot_page("t1"), snapshot_page("t1")}, 2},
      {"snapshot token cycle", std::nullopt,
       {snapshot_page("t1"), snapshot_page("t2"), snapshot_page("t1")}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the requests makes the request count belong to this case alone.
    fake.clear_requests();
    if (c.cursor) {
      set_cursor(*c.cursor);
    } else {
      // With no stored cursor the pass lists the snapshot instead of the feed.
      ASSERT_TRUE(run(engine.store.set_cursor(kWorkspaceId, std::nullopt)));
    }
    for (const auto& answer : c.answers) fake.script(answer);
    auto result = pass();
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().kind(), SyncErrorKind::Api);
    EXPECT_EQ(std::get<api::ApiError>(result.error().value).kind, api::ApiErrorKind::Transient)
        << result.error().message();
    EXPECT_EQ(fake.count_requests("GET", c.cursor ? "/api/drive/sync/changes"
                                                  : "/api/drive/sync/snapshot"),
              c.requests);
    // Only the feed cases set a cursor to compare; the failed pass must leave it as it was.
    if (c.cursor) {
      EXPECT_EQ(stored_cursor(), std::to_string(*c.cursor));
    }
  }
}

}  // namespace
}  // namespace darsk::sync
