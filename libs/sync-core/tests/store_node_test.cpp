/*
 * Tests the node table. NodeRow values must round-trip with every field set or absent, and an
 * upsert replaces a whole row. 128-bit file times are stored as decimal text, and kinds and column
 * storage types are read strictly. Workspaces stay apart, rows are removed one at a time or in
 * batches, and whole subtrees can be moved or removed by path prefix. RawDb inspects what is
 * stored and plants values the store would not write.
 */
#include <algorithm>

#include "store_test_fixture.hpp"

namespace darsk::sync {
namespace {

using StoreNodeTest = StoreTest;

// Only the top bit set: as a signed two's-complement 128-bit value, the most negative time. Its
// complement below is the most positive.
constexpr __int128 kMinTime = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
constexpr __int128 kMaxTime = ~kMinTime;

// A folder row with every optional field absent and an empty etag, the opposite extreme to
// full_node.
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
  // full_node leaves file_id absent, so setting it here covers every field.
  full.file_id = "inode-7";
  const NodeRow bare = bare_folder("drive", "n2");
  ASSERT_TRUE(run(store.upsert_node(full)));
  ASSERT_TRUE(run(store.upsert_node(bare)));
  EXPECT_EQ(ok(run(store.get_node("drive", "n1"))), std::optional(full));
  EXPECT_EQ(ok(run(store.get_node("drive", "n2"))), std::optional(bare));
  // The empty etag stays text; absent values are NULL.
  EXPECT_EQ(RawDb(db_path_).query("SELECT kind, typeof(etag), quote(content_hash), "
                                  "quote(local_size), quote(local_mtime_ns), "
                                  "quote(local_ctime_ns) FROM nodes WHERE remote_id = 'n2'"),
            (RawRows{{"folder", "text", "NULL", "NULL", "NULL", "NULL"}}));
}

// Writing a bare row over a full one clears content_hash, sizes and times to absent, so an upsert
// replaces every column instead of merging.
TEST_F(StoreNodeTest, UpsertReplacesEveryColumnAbsentValuesIncluded) {
  auto store = open();
  ASSERT_TRUE(run(store.upsert_node(full_node("drive", "n1"))));
  NodeRow second = bare_folder("drive", "n1");
  second.name = "Renamed";
  second.parent_remote_id = "p2";
  ASSERT_TRUE(run(store.upsert_node(second)));
  // One row in the list shows the same key was overwritten, not added.
  EXPECT_EQ(ok(run(store.list_nodes("drive"))), std::vector<NodeRow>{second});
}

// SQLite integers hold at most 64 bits, so 128-bit nanosecond times go in as text. Each case
// checks the stored text and the value read back.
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
  // One plain connection serves every case, since each upsert overwrites the same row.
  RawDb db(db_path_);
  for (const auto& c : cases) {
    NodeRow row = full_node("drive", "n1");
    row.local_mtime_ns = c.value;
    row.local_ctime_ns = c.value;
    ASSERT_TRUE(run(store.upsert_node(row)));
    EXPECT_EQ(db.query("SELECT typeof(local_mtime_ns), local_mtime_ns, typeof(local_ctime_ns), "
                       "local_ctime_ns FROM nodes"),
              (RawRows{{"text", c.text, "text", c.text}}));
    EXPECT_EQ(ok(run(store.get_node("drive", "n1"))), std::optional(row)) << c.text;
  }
}

// A leading plus or leading zeros still parse. An empty string, a leading space, an exponent and
// one past the maximum read as absent, and the rest of the row reads normally.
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
  // Kinds are matched exactly: other case, empty text or a trailing space all fail.
  for (const std::string kind : {"File", "Folder", "", "file "}) {
    db.exec("UPDATE nodes SET kind = '" + kind + "' WHERE remote_id = 'bad'");
    auto row = run(store.get_node("drive", "bad"));
    ASSERT_FALSE(row) << kind;
    EXPECT_EQ(row.error().kind, StoreErrorKind::InvalidKind);
    // The detail is the stored text unchanged, even when empty.
    EXPECT_EQ(row.error().detail, kind);
    EXPECT_EQ(row.error().message(), "invalid node kind \"" + kind + "\" in store");
    // The list fails as a whole when it meets the bad row.
    auto list = run(store.list_nodes("drive"));
    ASSERT_FALSE(list) << kind;
    EXPECT_EQ(list.error().kind, StoreErrorKind::InvalidKind);
  }
  // Only reads that reach the bad row fail; the good row still reads alone.
  EXPECT_TRUE(run(store.get_node("drive", "good")));
}

// Column numbers are zero-based positions in the fresh nodes table. Nullable columns say "or NULL"
// in the expected type.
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
    // A fresh row for each case, so only one column is wrong at a time.
    db.exec("DELETE FROM nodes");
    ASSERT_TRUE(run(store.upsert_node(full_node("drive", "n1"))));
    db.exec("UPDATE nodes SET " + c.assignment);
    // Listing and reading one row must report the same error.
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
  // A workspace with no rows lists empty rather than failing.
  EXPECT_EQ(ok(run(store.list_nodes("empty"))), std::vector<NodeRow>{});

  ASSERT_TRUE(run(store.remove_node("drive", "n1")));
  // Removing an id that never existed is no error.
  ASSERT_TRUE(run(store.remove_node("drive", "never-existed")));
  EXPECT_EQ(ok(run(store.get_node("drive", "n1"))), std::optional<NodeRow>());
  EXPECT_EQ(ok(run(store.list_nodes("drive"))), std::vector<NodeRow>{full_node("drive", "child")});
  EXPECT_EQ(ok(run(store.list_nodes("other"))), std::vector<NodeRow>{full_node("other", "n1")});
}

// An empty id list is accepted, unknown ids are skipped, and the same ids in another workspace
// stay.
TEST_F(StoreNodeTest, RemoveNodesTakesTheNamedRowsOfOneWorkspace) {
  auto store = open();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(run(store.upsert_node(full_node("drive", id))));
  ASSERT_TRUE(run(store.upsert_node(full_node("other", "a"))));
  ASSERT_TRUE(run(store.remove_nodes("drive", {})));
  ASSERT_TRUE(run(store.remove_nodes("drive", {"a", "never-existed", "c"})));
  EXPECT_EQ(ok(run(store.list_nodes("drive"))), std::vector<NodeRow>{full_node("drive", "b")});
  EXPECT_EQ(ok(run(store.list_nodes("other"))), std::vector<NodeRow>{full_node("other", "a")});
}

// The rows below a folder, by path: siblings sharing the folder's name as a prefix, names with the
// characters LIKE would read as patterns, other workspaces and the folder's own row stay.
TEST_F(StoreNodeTest, PrefixOperationsTouchExactlyTheRowsBelowTheFolder) {
  // Paths below the folder "a%_", whose % and _ would act as LIKE wildcards if used unescaped.
  const std::vector<std::string> below = {"a%_/x", "a%_/sub", "a%_/sub/y.txt", "a%_/\u00e9t\u00e9"};
  // Paths beside it: the folder itself, names that start with its text, a shorter prefix, and
  // paths that a wildcard or an inner match would wrongly catch.
  const std::vector<std::string> beside = {"a%_", "a%_b", "a%_.txt", "a%", "ab/x", "a%_0/x", "b/a%_/x"};
  // Remote ids run n1 to n11 across both groups. Only a%_/sub is a folder, so touched can tell
  // folders from files.
  auto seed = [&](Store& store, const std::string& workspace) {
    int n = 0;
    for (const auto* group : {&below, &beside}) {
      for (const std::string& path : *group) {
        NodeRow row = full_node(workspace, "n" + std::to_string(++n));
        row.rel_path = path;
        row.kind = path.ends_with("sub") ? NodeKind::folder : NodeKind::file;
        ASSERT_TRUE(run(store.upsert_node(row)));
      }
    }
    // The same path in a neighbouring workspace must be left alone by every prefix call.
    NodeRow elsewhere = full_node(workspace + "-other", "n1");
    elsewhere.rel_path = "a%_/x";
    ASSERT_TRUE(run(store.upsert_node(elsewhere)));
  };
  auto paths = [&](Store& store, const std::string& workspace) {
    std::vector<std::string> out;
    for (const NodeRow& row : ok(run(store.list_nodes(workspace)))) out.push_back(row.rel_path);
    std::ranges::sort(out);
    return out;
  };
  // Appends "/" to folder rows, so the kind each call reports is checked along with the path.
  auto touched = [](std::vector<PathRow> rows) {
    std::vector<std::string> out;
    for (const PathRow& row : rows) {
      out.push_back(row.rel_path + (row.kind == NodeKind::folder ? "/" : ""));
    }
    std::ranges::sort(out);
    return out;
  };
  auto store = open();
  {
    seed(store, "drive");
    EXPECT_TRUE(ok(run(store.has_nodes("drive"))));
    EXPECT_FALSE(ok(run(store.has_nodes("empty"))));
    // The move returns the moved rows with their new paths: the prefix a%_ is replaced by z/new,
    // and the sub folder keeps its kind.
    EXPECT_EQ(touched(ok(run(store.move_nodes_below("drive", "a%_", "z/new")))),
              (std::vector<std::string>{"z/new/sub/", "z/new/sub/y.txt", "z/new/x",
                                        "z/new/\u00e9t\u00e9"}));
    std::vector<std::string> expected = beside;
    for (const char* moved : {"z/new/x", "z/new/sub", "z/new/sub/y.txt", "z/new/\u00e9t\u00e9"}) {
      expected.emplace_back(moved);
    }
    std::ranges::sort(expected);
    EXPECT_EQ(paths(store, "drive"), expected);
    EXPECT_EQ(paths(store, "drive-other"), std::vector<std::string>{"a%_/x"});
    // Nothing is below the root or a file.
    EXPECT_TRUE(ok(run(store.remove_nodes_below("drive", ""))).empty());
    EXPECT_TRUE(ok(run(store.remove_nodes_below("drive", "a%_.txt"))).empty());
  }
  {
    // A second workspace on the same store gets a fresh copy of every path to remove.
    seed(store, "second");
    // The removal returns the removed rows with the paths and kinds they had.
    EXPECT_EQ(touched(ok(run(store.remove_nodes_below("second", "a%_")))),
              (std::vector<std::string>{"a%_/sub/", "a%_/sub/y.txt", "a%_/x", "a%_/\u00e9t\u00e9"}));
    std::vector<std::string> expected = beside;
    std::ranges::sort(expected);
    EXPECT_EQ(paths(store, "second"), expected);
    EXPECT_EQ(paths(store, "second-other"), std::vector<std::string>{"a%_/x"});
  }
}

}  // namespace
}  // namespace darsk::sync
