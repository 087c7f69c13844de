/*
 * Tests the store's workspace rows through its public calls, checking results against a raw SQLite
 * view of the sync_workspaces table opened on the same file. upsert_workspace and
 * upsert_workspace_selection each create a missing row, while set_cursor only changes a row that
 * already exists. The later cases write badly typed values straight into the table and expect
 * get_workspace to fail with a Sqlite error naming the column by index and name.
 */
#include "store_test_fixture.hpp"

namespace darsk::sync {
namespace {

using StoreWorkspaceTest = StoreTest;

TEST_F(StoreWorkspaceTest, UpsertReplacesNameAndFolderButKeepsCursorAndSelection) {
  auto store = open();
  ASSERT_TRUE(run(store.upsert_workspace("drive", "Velka Drive", "/old")));
  ASSERT_TRUE(run(store.set_cursor("drive", "17")));
  ASSERT_TRUE(run(store.upsert_workspace_selection("drive", false)));
  // The second upsert overwrites only name and folder; the cursor "17" and selected false set in
  // between must survive it.
  ASSERT_TRUE(run(store.upsert_workspace("drive", "Renamed", "/new")));

  auto row = run(store.get_workspace("drive"));
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (WorkspaceRow{"drive", "Renamed", "/new", "17", false}));
}

TEST_F(StoreWorkspaceTest, NewRowStartsSelectedWithoutCursorAndCursorCanBeCleared) {
  auto store = open();
  ASSERT_TRUE(run(store.upsert_workspace("drive", "Velka Drive", "/r")));
  EXPECT_EQ(ok(run(store.get_workspace("drive"))),
            std::optional(WorkspaceRow{"drive", "Velka Drive", "/r", std::nullopt, true}));
  // The largest unsigned 64-bit value, held as text, must round-trip unchanged.
  ASSERT_TRUE(run(store.set_cursor("drive", "18446744073709551615")));
  EXPECT_EQ(run(store.get_workspace("drive")).value()->cursor, "18446744073709551615");
  ASSERT_TRUE(run(store.set_cursor("drive", std::nullopt)));
  EXPECT_EQ(run(store.get_workspace("drive")).value()->cursor, std::nullopt);
  // Clearing must store SQL NULL rather than empty text, so the raw storage type reads null.
  EXPECT_EQ(RawDb(db_path_).scalar("SELECT typeof(cursor) FROM sync_workspaces"), "null");
}

TEST_F(StoreWorkspaceTest, MissingRowReadsAbsentAndSetCursorCreatesNone) {
  auto store = open();
  EXPECT_EQ(ok(run(store.get_workspace("drive"))), std::optional<WorkspaceRow>());
  // set_cursor reports success for an id that has no row, yet inserts nothing.
  EXPECT_TRUE(run(store.set_cursor("drive", "5")));
  EXPECT_EQ(RawDb(db_path_).scalar("SELECT count(*) FROM sync_workspaces"), "0");
}

TEST_F(StoreWorkspaceTest, SelectionOfANewIdCreatesAnEmptyRowThatUpsertFillsIn) {
  auto store = open();
  // Selection alone creates the row with empty name and folder; the later upsert fills those in
  // and keeps selected false.
  ASSERT_TRUE(run(store.upsert_workspace_selection("other", false)));
  EXPECT_EQ(ok(run(store.get_workspace("other"))),
            std::optional(WorkspaceRow{"other", "", "", std::nullopt, false}));
  ASSERT_TRUE(run(store.upsert_workspace("other", "Other", "/o")));
  EXPECT_EQ(ok(run(store.get_workspace("other"))),
            std::optional(WorkspaceRow{"other", "Other", "/o", std::nullopt, false}));
}

TEST_F(StoreWorkspaceTest, SelectedReadsAnyIntegerAndRefusesOtherStorageTypes) {
  auto store = open();
  ASSERT_TRUE(run(store.upsert_workspace("drive", "Velka Drive", "/r")));
  RawDb db(db_path_);
  // Each value is written raw into selected: any integer reads as nonzero-is-true, while text,
  // real and blob storage make the read fail.
  const struct {
    std::string stored;
    std::optional<bool> selected;  // absent: the read fails
  } cases[] = {
      {"2", true},
      {"-1", true},
      {"0", false},
      {"1", true},
      {"'yes'", std::nullopt},
      {"1.5", std::nullopt},
      {"X'01'", std::nullopt},
  };
  for (const auto& c : cases) {
    // The table holds only the drive row, so this unfiltered update touches just it.
    db.exec("UPDATE sync_workspaces SET selected = " + c.stored);
    auto row = run(store.get_workspace("drive"));
    if (c.selected) {
      ASSERT_TRUE(row && *row) << c.stored;
      EXPECT_EQ((*row)->selected, *c.selected) << c.stored;
    } else {
      ASSERT_FALSE(row) << c.stored;
      EXPECT_EQ(row.error().kind, StoreErrorKind::Sqlite);
      // Columns are numbered in the row's order, name at 1 and selected at 4.
      EXPECT_NE(row.error().message().find("column 4 (selected)"), std::string::npos)
          << row.error().message();
    }
  }
}

TEST_F(StoreWorkspaceTest, TextColumnsOfTheWrongTypeFailTheRead) {
  auto store = open();
  ASSERT_TRUE(run(store.upsert_workspace("drive", "Velka Drive", "/r")));
  RawDb db(db_path_);
  // The second case casts a blob to TEXT, so the storage type is text but its content is not valid
  // UTF-8.
  const struct {
    std::string assignment;
    std::string column;
  } cases[] = {
      {"name = X'4142'", "column 1 (name) holds BLOB"},
      {"local_root = CAST(X'2fff' AS TEXT)",
       "column 2 (local_root) holds text that is not valid UTF-8"},
      {"cursor = X'00'", "column 3 (cursor) holds BLOB"},
  };
  for (const auto& c : cases) {
    // Resetting every column first leaves only this case's assignment wrong, so the error names
    // this case's column and not one left bad by the previous case.
    db.exec("UPDATE sync_workspaces SET name = 'n', local_root = '/r', cursor = NULL");
    db.exec("UPDATE sync_workspaces SET " + c.assignment);
    auto row = run(store.get_workspace("drive"));
    ASSERT_FALSE(row) << c.assignment;
    EXPECT_EQ(row.error().kind, StoreErrorKind::Sqlite);
    EXPECT_NE(row.error().message().find(c.column), std::string::npos) << row.error().message();
  }
}

}  // namespace
}  // namespace darsk::sync
