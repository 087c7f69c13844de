#include <sys/stat.h>

#include <fstream>

#include "store_test_fixture.hpp"

namespace darsk::sync {
namespace {

namespace fs = std::filesystem;
using StoreOpenTest = StoreTest;

// "name type notnull default pk" for every column, in declaration order.
std::vector<std::string> columns(RawDb& db, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& r : db.query("PRAGMA table_info(" + table + ")")) {
    // table_info rows hold cid, name, type, notnull, dflt_value and pk; cid is skipped. pk is the
    // column's position in the primary key, 0 when it is not part of it.
    out.push_back(r[1] + " " + r[2] + " " + r[3] + " " + r[4] + " " + r[5]);
  }
  return out;
}

// "index: col, col" for every index of the table, by name.
std::vector<std::string> indexes(RawDb& db, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& r :
       db.query("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = '" + table +
                "' AND sql IS NOT NULL ORDER BY name")) {
    std::string line = r[0] + ":";
    // Field 2 of each index_info row is the indexed column's name.
    for (const auto& c : db.query("PRAGMA index_info(" + r[0] + ")")) line += " " + c[2];
    out.push_back(line);
  }
  return out;
}

TEST_F(StoreOpenTest, FreshOpenCreatesTheWholeSchemaInWalMode) {
  { auto store = open(); }
  RawDb db(db_path_);
  // rowid order in sqlite_master is creation order, so the order of the tables is checked too.
  EXPECT_EQ(db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (RawRows{{"sync_workspaces"}, {"nodes"}, {"local_pending"}, {"ops"}}));
  EXPECT_EQ(columns(db, "sync_workspaces"),
            (std::vector<std::string>{"id TEXT 0 NULL 1", "name TEXT 1 NULL 0",
                                      "local_root TEXT 1 NULL 0", "cursor TEXT 0 NULL 0",
                                      "selected INTEGER 1 1 0", "folder_id TEXT 0 NULL 0"}));
  EXPECT_EQ(columns(db, "nodes"),
            (std::vector<std::string>{
                "workspace_id TEXT 1 NULL 1", "remote_id TEXT 1 NULL 2", "kind TEXT 1 NULL 0",
                "parent_remote_id TEXT 0 NULL 0", "name TEXT 1 NULL 0", "rel_path TEXT 1 NULL 0",
                "content_hash TEXT 0 NULL 0", "etag TEXT 1 NULL 0", "file_id TEXT 0 NULL 0",
                "local_size INTEGER 0 NULL 0", "local_mtime_ns TEXT 0 NULL 0",
                "local_ctime_ns TEXT 0 NULL 0"}));
  EXPECT_EQ(columns(db, "local_pending"),
            (std::vector<std::string>{"workspace_id TEXT 1 NULL 1", "rel_path TEXT 1 NULL 2",
                                      "item_id TEXT 1 NULL 0"}));
  EXPECT_EQ(columns(db, "ops"),
            (std::vector<std::string>{
                "workspace_id TEXT 1 NULL 1", "id TEXT 1 NULL 2", "kind TEXT 1 NULL 0",
                "item_key TEXT 1 NULL 0", "payload TEXT 1 NULL 0", "state TEXT 1 NULL 0",
                "attempts INTEGER 1 0 0", "created_at TEXT 1 NULL 0", "result TEXT 0 NULL 0"}));
  EXPECT_EQ(indexes(db, "nodes"),
            (std::vector<std::string>{"nodes_workspace_file_id: workspace_id file_id",
                                      "nodes_workspace_parent: workspace_id parent_remote_id",
                                      "nodes_workspace_rel_path: workspace_id rel_path"}));
  EXPECT_EQ(indexes(db, "ops"),
            (std::vector<std::string>{"ops_workspace_item: workspace_id item_key"}));
  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "3");
}

// A higher version planted between opens is overwritten with 3 rather than refused, and the rows
// stay.
TEST_F(StoreOpenTest, ReopeningKeepsRowsAndStampsVersionThreeAgain) {
  {
    auto store = open();
    ASSERT_TRUE(run(store.upsert_workspace("drive", "Velka Drive", "/home/u/Drive")));
  }
  RawDb(db_path_).exec("PRAGMA user_version = 4");
  auto store = open();
  auto row = run(store.get_workspace("drive"));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->local_root, "/home/u/Drive");
  EXPECT_EQ(RawDb(db_path_).scalar("PRAGMA user_version"), "3");
}

// Tables as they were before file ids, sizes, times, hashes, etags, results, the selected flag and
// folder ids. local_pending is missing entirely.
TEST_F(StoreOpenTest, OlderDatabaseGetsTheMissingColumnsWithTheirDefaults) {
  {
    RawDb db(db_path_);
    db.exec(
        "CREATE TABLE sync_workspaces (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
        "  local_root TEXT NOT NULL, cursor TEXT);"
        "CREATE TABLE nodes (workspace_id TEXT NOT NULL, remote_id TEXT NOT NULL, "
        "  kind TEXT NOT NULL, parent_remote_id TEXT, name TEXT NOT NULL, rel_path TEXT NOT NULL, "
        "  PRIMARY KEY (workspace_id, remote_id));"
        "CREATE TABLE ops (workspace_id TEXT NOT NULL, id TEXT NOT NULL, kind TEXT NOT NULL, "
        "  item_key TEXT NOT NULL, payload TEXT NOT NULL, state TEXT NOT NULL, "
        "  attempts INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, "
        "  PRIMARY KEY (workspace_id, id));"
        "INSERT INTO sync_workspaces VALUES ('drive', 'Velka Drive', '/r', '41');"
        "INSERT INTO nodes VALUES ('drive', 'n1', 'folder', NULL, 'Docs', 'Docs');"
        "INSERT INTO ops VALUES ('drive', 'op1', 'upload', 'n1', '{}', 'pending', 0, '1');");
  }
  auto store = open();
  RawDb db(db_path_);
  // Added columns go after the existing ones, in the order shown, not the fresh table's declared
  // order.
  EXPECT_EQ(db.query("SELECT name FROM pragma_table_info('nodes')"), (RawRows{{"workspace_id"},
                                                                              {"remote_id"},
                                                                              {"kind"},
                                                                              {"parent_remote_id"},
                                                                              {"name"},
                                                                              {"rel_path"},
                                                                              {"file_id"},
                                                                              {"local_size"},
                                                                              {"local_mtime_ns"},
                                                                              {"content_hash"},
                                                                              {"etag"},
                                                                              {"local_ctime_ns"}}));
  EXPECT_EQ(db.scalar("SELECT group_concat(name) FROM pragma_table_info('ops')"),
            "workspace_id,id,kind,item_key,payload,state,attempts,created_at,result");
  // Four declared indexes: the three on nodes and the one on ops.
  EXPECT_EQ(
      db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
      "4");

  auto node = run(store.get_node("drive", "n1"));
  ASSERT_TRUE(node && *node) << (node ? "" : node.error().message());
  // The etag added to an existing row reads as empty text, and the other added node columns read
  // absent.
  EXPECT_EQ((*node)->etag, "");
  EXPECT_EQ((*node)->kind, NodeKind::folder);
  EXPECT_FALSE((*node)->content_hash || (*node)->local_size || (*node)->local_mtime_ns ||
               (*node)->local_ctime_ns);
  auto workspace = run(store.get_workspace("drive"));
  ASSERT_TRUE(workspace && *workspace);
  // The added selected column defaults to true for the existing workspace.
  EXPECT_TRUE((*workspace)->selected);
  EXPECT_EQ((*workspace)->cursor, "41");
  auto ops = run(store.journal_pending_ops("drive"));
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ(ops->front().result, std::nullopt);
}

// The message ends with the full path, and opening creates no missing folders.
TEST_F(StoreOpenTest, MissingParentFolderFailsWithSqlitesMessageAndThePathCreatingNothing) {
  const fs::path path = dir_.path() / "no-such-folder" / "sync.db";
  auto store = run(open_store(runtime_, path));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, StoreErrorKind::Sqlite);
  EXPECT_EQ(store.error().message(),
            "sqlite error: unable to open database file: " + path.string());
  EXPECT_FALSE(fs::exists(path.parent_path()));
}

// A NUL inside the name and a byte that is not valid UTF-8 each fail before any file appears in
// the folder.
TEST_F(StoreOpenTest, PathsSqliteCannotTakeFailBeforeAnythingIsCreated) {
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"nul", std::string("sync\0.db", 8)},
      {"invalid utf-8", "sync\xff.db"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_.path() / c.text;
    auto store = run(open_store(runtime_, path));
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().kind, StoreErrorKind::Sqlite) << c.name;
    EXPECT_TRUE(fs::is_empty(dir_.path())) << c.name;
  }
}

// The text is long enough to fill a database header, so SQLite rejects it as not a database when
// the store runs its first statement.
TEST_F(StoreOpenTest, FileThatIsNoDatabaseFailsAtTheFirstStatement) {
  std::ofstream(db_path_) << "this is a text file, not a database, and long enough to be read";
  auto store = run(open_store(runtime_, db_path_));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "sqlite error: file is not a database");
}

// Steps before the failing one stay: the other three tables exist and WAL is set. user_version
// stays 0, so the version is not stamped when a migration fails.
TEST_F(StoreOpenTest, MigrationFailingForAnotherReasonEndsTheOpeningAndKeepsEarlierSteps) {
  // A view cannot take a new column, so the first migration fails with something other than a
  // duplicate column.
  RawDb(db_path_).exec("CREATE VIEW nodes AS SELECT 1 AS workspace_id");
  auto store = run(open_store(runtime_, db_path_));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, StoreErrorKind::Sqlite);
  EXPECT_EQ(store.error().message(), "sqlite error: Cannot add a column to a view");
  RawDb db(db_path_);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "3");
  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "0");
}

}  // namespace
}  // namespace darsk::sync
