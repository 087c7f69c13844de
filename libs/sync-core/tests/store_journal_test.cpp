/*
 * Tests the store's operation journal, where each entry is keyed by workspace, kind and item key.
 * Entries are begun, marked in flight, given a result, listed while not done, deleted, and
 * finalized together with a node row and a local-pending removal. Each test opens a store on the
 * fixture's database file, drives the store's coroutine calls to completion with run and unwraps
 * successes with ok. RawDb writes behind the store's back to plant states the store's own calls
 * never produce here, such as a done entry, a mistyped column or a refusing trigger.
 */
#include "store_test_fixture.hpp"

namespace darsk::sync {
namespace {

using StoreJournalTest = StoreTest;

// A second begin on a key whose entry is still open returns that entry's id. It writes nothing
// new, so the second payload is dropped.
TEST_F(StoreJournalTest, BeginReusesTheOpenEntryOfAKeyAndKeepsItsPayload) {
  auto store = open();
  const std::string id = ok(run(store.journal_op_begin("drive", "upload", "item-1", "{\"a\":1}")));
  // Marking the entry in flight first shows that reuse is not limited to pending entries.
  ASSERT_TRUE(run(store.journal_op_mark_in_flight("drive", id)));
  EXPECT_EQ(ok(run(store.journal_op_begin("drive", "upload", "item-1", "{\"b\":2}"))), id);

  auto ops = ok(run(store.journal_pending_ops("drive")));
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].payload, "{\"a\":1}");
  EXPECT_EQ(ops[0].state, OpState::in_flight);
  // One mark gives one attempt; begin itself counts none.
  EXPECT_EQ(ops[0].attempts, 1);

  // Another kind, or another workspace, is another key.
  EXPECT_NE(ok(run(store.journal_op_begin("drive", "rename", "item-1", "{}"))), id);
  EXPECT_NE(ok(run(store.journal_op_begin("other", "upload", "item-1", "{}"))), id);
  // Once the entry is gone, the key gets a new one.
  ASSERT_TRUE(run(store.journal_op_delete("drive", id)));
  // Deleting the entry frees the key, so the same triple gets a fresh id.
  EXPECT_NE(ok(run(store.journal_op_begin("drive", "upload", "item-1", "{}"))), id);
}

TEST_F(StoreJournalTest, NewEntryHasAVersionFourIdAndStartsPending) {
  auto store = open();
  const std::string id = ok(run(store.journal_op_begin("drive", "upload", "item-1", "{}")));
  // 36 characters: 32 hex digits plus hyphens at positions 8, 13, 18 and 23, the canonical UUID
  // layout.
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      // Only lowercase hex passes, so an uppercase id would fail here.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(id[i])) || (id[i] >= 'a' && id[i] <= 'f'))
          << id;
    }
  }
  // Position 14 holds the UUID version digit, and position 19 must be one of 8, 9, a or b, the RFC
  // 4122 variant.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;

  auto ops = ok(run(store.journal_pending_ops("drive")));
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].workspace_id, "drive");
  EXPECT_EQ(ops[0].id, id);
  EXPECT_EQ(ops[0].kind, "upload");
  EXPECT_EQ(ops[0].item_key, "item-1");
  EXPECT_EQ(ops[0].state, OpState::pending);
  // A new entry has no attempts and no result yet.
  EXPECT_EQ(ops[0].attempts, 0);
  EXPECT_EQ(ops[0].result, std::nullopt);
}

TEST_F(StoreJournalTest, MarksCountAttemptsAndTheLastRecordedResultWins) {
  auto store = open();
  const std::string id = ok(run(store.journal_op_begin("drive", "upload", "item-1", "{}")));
  // Three marks give three attempts; a mark does not reset the count.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(store.journal_op_mark_in_flight("drive", id)));
  ASSERT_TRUE(run(store.journal_op_record_result("drive", id, "{\"first\":true}")));
  // The second result overwrites the first, and recording a result changes neither the state nor
  // the attempt count.
  ASSERT_TRUE(run(store.journal_op_record_result("drive", id, "{\"second\":true}")));
  // Entries that do not exist are no error.
  ASSERT_TRUE(run(store.journal_op_mark_in_flight("drive", "missing")));
  ASSERT_TRUE(run(store.journal_op_record_result("drive", "missing", "x")));
  ASSERT_TRUE(run(store.journal_op_delete("drive", "missing")));

  auto ops = ok(run(store.journal_pending_ops("drive")));
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].state, OpState::in_flight);
  EXPECT_EQ(ops[0].attempts, 3);
  EXPECT_EQ(ops[0].result, "{\"second\":true}");
}

// Keys are begun in the order c, a, b, d, so listing in key order would put a first; the list must
// follow creation instead.
TEST_F(StoreJournalTest, PendingListFollowsInsertionOrderAndSkipsDoneEntries) {
  auto store = open();
  EXPECT_EQ(ok(run(store.journal_pending_ops("drive"))), std::vector<OpRow>{});
  std::vector<std::string> ids;
  for (const char* key : {"c", "a", "b", "d"}) {
    ids.push_back(ok(run(store.journal_op_begin("drive", "upload", key, "{}"))));
  }
  // An entry with a recorded result is still listed, because a result alone does not end it.
  ASSERT_TRUE(run(store.journal_op_record_result("drive", ids[1], "{}")));
  ASSERT_TRUE(run(store.journal_op_mark_in_flight("drive", ids[2])));
  // The done state is planted directly, as none of the store calls used here sets it.
  RawDb(db_path_).exec("UPDATE ops SET state = 'done' WHERE id = '" + ids[3] + "'");
  // An entry in another workspace must not appear in drive's list.
  ok(run(store.journal_op_begin("other", "upload", "x", "{}")));

  std::vector<std::string> listed;
  for (const auto& op : ok(run(store.journal_pending_ops("drive")))) listed.push_back(op.id);
  // d is gone because it is done. The others keep their creation order c, a, b, whatever their
  // state.
  EXPECT_EQ(listed, (std::vector<std::string>{ids[0], ids[1], ids[2]}));
}

TEST_F(StoreJournalTest, CreationMomentsAscendByteWiseInCreationOrder) {
  // Begun back to back, many entries fall within one clock tick; their texts must still differ
  // and sort in the order the entries were made.
  auto store = open();
  for (int i = 0; i < 200; ++i) {
    ok(run(store.journal_op_begin("drive", "upload", "item-" + std::to_string(i), "{}")));
  }
  auto ops = ok(run(store.journal_pending_ops("drive")));
  ASSERT_EQ(ops.size(), 200u);
  // std::string::compare works byte by byte, so two equal stamps, or a format whose text sorts
  // differently from its time, fails this strict check.
  for (std::size_t i = 1; i < ops.size(); ++i) {
    EXPECT_LT(ops[i - 1].created_at.compare(ops[i].created_at), 0)
        << ops[i - 1].created_at << " then " << ops[i].created_at;
  }
}

// One unreadable row fails the whole list rather than being skipped.
TEST_F(StoreJournalTest, UnreadableEntryFailsTheWholeList) {
  auto store = open();
  ok(run(store.journal_op_begin("drive", "upload", "a", "{}")));
  ok(run(store.journal_op_begin("drive", "upload", "b", "{}")));
  RawDb(db_path_).exec("UPDATE ops SET attempts = 'many' WHERE item_key = 'b'");
  auto ops = run(store.journal_pending_ops("drive"));
  ASSERT_FALSE(ops);
  // Column 6 is the zero-based position of attempts in ops: workspace_id 0, id 1, kind 2, item_key
  // 3, payload 4, state 5, attempts 6.
  EXPECT_EQ(ops.error().message(),
            "sqlite error: column 6 (attempts) holds TEXT where INTEGER was expected");
}

TEST_F(StoreJournalTest, StateTextThatIsNotExactlyOneOfTheThreeFailsWithInvalidKind) {
  // An older table whose state column compares without case lets "PENDING" through the list's
  // filter; the reading itself is exact.
  RawDb(db_path_).exec(
      "CREATE TABLE ops (workspace_id TEXT NOT NULL, id TEXT NOT NULL, kind TEXT NOT NULL, "
      "item_key TEXT NOT NULL, payload TEXT NOT NULL, state TEXT COLLATE NOCASE NOT NULL, "
      "attempts INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, result TEXT, "
      "PRIMARY KEY (workspace_id, id));"
      "INSERT INTO ops VALUES ('drive', 'op1', 'upload', 'a', '{}', 'PENDING', 0, '1', NULL)");
  // The table is planted before the store opens. It already has a result column, so the store
  // works with this shape as it is.
  auto store = open();
  auto ops = run(store.journal_pending_ops("drive"));
  ASSERT_FALSE(ops);
  EXPECT_EQ(ops.error().kind, StoreErrorKind::InvalidKind);
  EXPECT_EQ(ops.error().detail, R"(ops.state="PENDING")");
  // The journal state error reuses the node-kind wording and embeds the detail quoted, with its
  // inner quotes escaped.
  EXPECT_EQ(ops.error().message(), R"(invalid node kind "ops.state=\"PENDING\"" in store)");
}

// The local-pending entry is found by the given path in the node's workspace. The same path in
// another workspace, and another path in the same one, stay.
TEST_F(StoreJournalTest, FinalizeCommitsRowPendingDeletionAndEntryRemovalTogether) {
  auto store = open();
  ASSERT_TRUE(run(store.upsert_local_pending("drive", "docs/report.pdf", "prov-1")));
  ASSERT_TRUE(run(store.upsert_local_pending("drive", "docs/other.pdf", "prov-2")));
  ASSERT_TRUE(run(store.upsert_local_pending("other", "docs/report.pdf", "prov-3")));
  const std::string id = ok(run(store.journal_op_begin("drive", "upload", "prov-1", "{}")));

  // One call writes the node, removes the pending path and deletes the journal entry.
  ASSERT_TRUE(run(store.journal_op_finalize(full_node("drive", "n1"), "docs/report.pdf", id)));
  EXPECT_EQ(ok(run(store.get_node("drive", "n1"))), std::optional(full_node("drive", "n1")));
  EXPECT_EQ(ok(run(store.get_local_pending("drive", "docs/report.pdf"))), std::nullopt);
  EXPECT_EQ(ok(run(store.get_local_pending("drive", "docs/other.pdf"))), "prov-2");
  EXPECT_EQ(ok(run(store.get_local_pending("other", "docs/report.pdf"))), "prov-3");
  EXPECT_EQ(ok(run(store.journal_pending_ops("drive"))), std::vector<OpRow>{});
}

// With no path the pending map is left alone, and an unknown entry id is no error; the node row is
// still written.
TEST_F(StoreJournalTest, FinalizeWithoutPathOrEntryStillCommitsTheRow) {
  auto store = open();
  ASSERT_TRUE(run(store.upsert_local_pending("drive", "docs/report.pdf", "prov-1")));
  ASSERT_TRUE(run(store.journal_op_finalize(full_node("drive", "n1"), std::nullopt, "no-such-op")));
  EXPECT_TRUE(ok(run(store.get_node("drive", "n1"))));
  EXPECT_EQ(ok(run(store.get_local_pending("drive", "docs/report.pdf"))), "prov-1");
}

// Each trigger refuses the delete finalize makes on one table, so the failure comes after the node
// write has begun. The node's old etag, the pending path and the entry must all come back.
TEST_F(StoreJournalTest, FinalizeThatFailsPartWayLeavesEverythingAsItWas) {
  // RAISE(ABORT) leaves the transaction open for us to roll back; RAISE(ROLLBACK) ends it inside
  // SQLite, and a second ROLLBACK would fail. Both must leave no trace and report the trigger.
  const struct {
    std::string table;
    std::string action;
  } cases[] = {
      {"ops", "ABORT"},
      {"ops", "ROLLBACK"},
      {"local_pending", "ABORT"},
      {"local_pending", "FAIL"},
  };
  // Numbers the per-case database file, so no case reuses a file an earlier connection may still
  // hold.
  int case_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + " " + c.action);
    // A new file per case: the last case's connection may still be closing on a worker, and
    // deleting its WAL files under it makes SQLite fail with a disk I/O error.
    db_path_ = dir_.path() / ("case-" + std::to_string(++case_number) + ".db");
    auto store = open();
    NodeRow before = full_node("drive", "n1");
    ASSERT_TRUE(run(store.upsert_node(before)));
    ASSERT_TRUE(run(store.upsert_local_pending("drive", "docs/report.pdf", "prov-1")));
    const std::string id = ok(run(store.journal_op_begin("drive", "upload", "prov-1", "{}")));
    RawDb(db_path_).exec("CREATE TRIGGER refuse BEFORE DELETE ON " + c.table +
                         " BEGIN SELECT RAISE(" + c.action + ", 'refused by trigger'); END");

    NodeRow after = before;
    // A changed etag makes a leaked node write visible in the check against before.
    after.etag = "etag-2";
    auto finalized = run(store.journal_op_finalize(after, "docs/report.pdf", id));
    ASSERT_FALSE(finalized);
    // The error text is exactly the RAISE message, with the store's sqlite prefix.
    EXPECT_EQ(finalized.error().message(), "sqlite error: refused by trigger");

    EXPECT_EQ(ok(run(store.get_node("drive", "n1"))), std::optional(before));
    EXPECT_EQ(ok(run(store.get_local_pending("drive", "docs/report.pdf"))), "prov-1");
    EXPECT_EQ(ok(run(store.journal_pending_ops("drive"))).size(), 1u);
    // The connection is usable again: no transaction was left open.
    ASSERT_TRUE(run(store.upsert_node(after)));
    // Read through the plain connection, so the new etag is known to be on disk and not only in
    // the store's view.
    EXPECT_EQ(RawDb(db_path_).scalar("SELECT etag FROM nodes"), "etag-2");
  }
}

}  // namespace
}  // namespace darsk::sync
