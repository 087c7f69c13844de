#include <algorithm>

#include "store_test_fixture.hpp"

namespace darsk::sync {
namespace {

using StoreNodeTest = StoreTest;

constexpr __int128 kMinTime = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
constexpr __int128 kMaxTime = ~kMinTime;

NodeRow bare_folder(std::string workspace_id, std::string remote_id) {
  return NodeRow{std::move(workspace_id),
                 std::move(remote_id),
                 NodeKind::folder,
                 std::nullopt,
                 "Docs",
                 "Docs",
                 std::nullopt,
                 "",
                 std::nullopt,
                 std::nullopt,
                 std::nullopt};
}

TEST_F(StoreNodeTest, RowsRoundTripWithEveryFieldAndWithNone) {
  auto store = open();
  NodeRow full = full_node("drive", "n1");
  full.file_id = "inode-7";
  const NodeRow bare = bare_folder("drive", "n2");
  ASSERT_TRUE(run(store.upsert_node(full)));
  ASSERT_TRUE(run(store.upsert_node(bare)));
  EXPECT_EQ(ok(run(store.get_node("drive", "n1"))), std::optional(full));
  EXPECT_EQ(ok(run(store.get_node("drive", "n2"))), std::optional(bare));
  // The empty etag stays text; absent values are NULL.
  EXPECT_EQ(RawDb(db_path_).query("SELECT kind, typeof(etag), quote(content_hash), "
                                  "quote(local_size), quote(local_mtime_ns) FROM nodes "
                                  "WHERE remote_id = 'n2'"),
            (RawRows{{"folder", "text", "NULL", "NULL", "NULL"}}));
}

TEST_F(StoreNodeTest, UpsertReplacesEveryColumnAbsentValuesIncluded) {
  auto store = open();
  ASSERT_TRUE(run(store.upsert_node(full_node("drive", "n1"))));
  NodeRow second = bare_folder("drive", "n1");
  second.name = "Renamed";
  second.parent_remote_id = "p2";
  ASSERT_TRUE(run(store.upsert_node(second)));
  EXPECT_EQ(ok(run(store.list_nodes("drive"))), std::vector<NodeRow>{second});
}

TEST_F(StoreNodeTest, FileTimesAreStoredAsSignedDecimalTextAndReadBackEqual) {
  auto store = open();
  const struct {
    __int128 value;
    std::string text;
  } cases[] = {
      {0, "0"},
      {-42, "-42"},
      {kMaxTime, "170141183460469231731687303715884105727"},
      {kMinTime, "-170141183460469231731687303715884105728"},
  };
  RawDb db(db_path_);
  for (const auto& c : cases) {
    NodeRow row = full_node("drive", "n1");
    row.local_mtime_ns = c.value;
    ASSERT_TRUE(run(store.upsert_node(row)));
    EXPECT_EQ(db.query("SELECT typeof(local_mtime_ns), local_mtime_ns FROM nodes"),
              (RawRows{{"text", c.text}}));
    EXPECT_EQ(ok(run(store.get_node("drive", "n1"))), std::optional(row)) << c.text;
  }
}

TEST_F(StoreNodeTest, StoredTimeThatDoesNotParseReadsAbsentAndTheRowStillReads) {
  auto store = open();
  ASSERT_TRUE(run(store.upsert_node(full_node("drive", "n1"))));
  RawDb db(db_path_);
  for (const std::string text :
       {"+5", "007", "", " 5", "1e3", "170141183460469231731687303715884105728"}) {
    db.exec("UPDATE nodes SET local_mtime_ns = '" + text + "'");
    NodeRow expected = full_node("drive", "n1");
    expected.local_mtime_ns = text == "+5"    ? std::optional<__int128>(5)
                              : text == "007" ? std::optional<__int128>(7)
                                              : std::nullopt;
    EXPECT_EQ(ok(run(store.get_node("drive", "n1"))), std::optional(expected)) << text;
  }
}

TEST_F(StoreNodeTest, KindOtherThanFileOrFolderFailsWithInvalidKindForRowAndList) {
  auto store = open();
  ASSERT_TRUE(run(store.upsert_node(full_node("drive", "good"))));
  ASSERT_TRUE(run(store.upsert_node(full_node("drive", "bad"))));
  RawDb db(db_path_);
  // The table's CHECK keeps such kinds out; only an outside writer can plant one.
  db.exec("PRAGMA ignore_check_constraints = ON");
  for (const std::string kind : {"File", "Folder", "", "file "}) {
    db.exec("UPDATE nodes SET kind = '" + kind + "' WHERE remote_id = 'bad'");
    auto row = run(store.get_node("drive", "bad"));
    ASSERT_FALSE(row) << kind;
    EXPECT_EQ(row.error().kind, StoreErrorKind::InvalidKind);
    EXPECT_EQ(row.error().detail, kind);
    EXPECT_EQ(row.error().message(), "invalid node kind \"" + kind + "\" in store");
    auto list = run(store.list_nodes("drive"));
    ASSERT_FALSE(list) << kind;
    EXPECT_EQ(list.error().kind, StoreErrorKind::InvalidKind);
  }
  EXPECT_TRUE(run(store.get_node("drive", "good")));
}

TEST_F(StoreNodeTest, ValueOfTheWrongStorageTypeFailsTheReadNamingTheColumn) {
  auto store = open();
  ASSERT_TRUE(run(store.upsert_node(full_node("drive", "n1"))));
  RawDb db(db_path_);
  const struct {
    std::string assignment;
    std::string detail;
  } cases[] = {
      {"rel_path = X'61'", "column 5 (rel_path) holds BLOB where TEXT was expected"},
      {"parent_remote_id = X'01'",
       "column 3 (parent_remote_id) holds BLOB where TEXT or NULL was expected"},
      {"name = CAST(X'ff' AS TEXT)", "column 4 (name) holds text that is not valid UTF-8"},
      {"etag = X''", "column 7 (etag) holds BLOB where TEXT was expected"},
      {"local_size = 'big'", "column 9 (local_size) holds TEXT where INTEGER or NULL was expected"},
      {"local_size = 1.5", "column 9 (local_size) holds REAL where INTEGER or NULL was expected"},
      {"local_mtime_ns = X'00'",
       "column 10 (local_mtime_ns) holds BLOB where TEXT or NULL was expected"},
  };
  for (const auto& c : cases) {
    db.exec("DELETE FROM nodes");
    ASSERT_TRUE(run(store.upsert_node(full_node("drive", "n1"))));
    db.exec("UPDATE nodes SET " + c.assignment);
    for (const auto& error :
         {error_of(run(store.list_nodes("drive"))), error_of(run(store.get_node("drive", "n1")))}) {
      ASSERT_TRUE(error) << c.assignment;
      EXPECT_EQ(error->kind, StoreErrorKind::Sqlite);
      EXPECT_EQ(error->message(), "sqlite error: " + c.detail);
    }
  }
}

TEST_F(StoreNodeTest, WorkspacesSharingRemoteIdsStayApartAndRemoveTakesOneRow) {
  auto store = open();
  ASSERT_TRUE(run(store.upsert_node(full_node("drive", "n1"))));
  ASSERT_TRUE(run(store.upsert_node(full_node("drive", "child"))));
  ASSERT_TRUE(run(store.upsert_node(full_node("other", "n1"))));
  EXPECT_EQ(ok(run(store.list_nodes("empty"))), std::vector<NodeRow>{});

  ASSERT_TRUE(run(store.remove_node("drive", "n1")));
  ASSERT_TRUE(run(store.remove_node("drive", "never-existed")));
  EXPECT_EQ(ok(run(store.get_node("drive", "n1"))), std::optional<NodeRow>());
  EXPECT_EQ(ok(run(store.list_nodes("drive"))), std::vector<NodeRow>{full_node("drive", "child")});
  EXPECT_EQ(ok(run(store.list_nodes("other"))), std::vector<NodeRow>{full_node("other", "n1")});
}

}  // namespace
}  // namespace darsk::sync
