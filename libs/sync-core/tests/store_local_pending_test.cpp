/*
 * Tests the map from a workspace's relative path to a pending item id: unknown paths read absent,
 * a later upsert replaces the earlier one, and keys are compared exactly.
 */
#include "store_test_fixture.hpp"

namespace darsk::sync {
namespace {

using StoreLocalPendingTest = StoreTest;

TEST_F(StoreLocalPendingTest, LastUpsertOfAPathWins) {
  auto store = open();
  EXPECT_EQ(ok(run(store.get_local_pending("drive", "a.txt"))), std::optional<std::string>());
  ASSERT_TRUE(run(store.upsert_local_pending("drive", "a.txt", "id-1")));
  ASSERT_TRUE(run(store.upsert_local_pending("drive", "a.txt", "id-2")));
  EXPECT_EQ(ok(run(store.get_local_pending("drive", "a.txt"))), std::optional<std::string>("id-2"));
  // One row after two upserts shows a replacement in place rather than a second row.
  EXPECT_EQ(RawDb(db_path_).scalar("SELECT count(*) FROM local_pending"), "1");
}

// The entries labelled nfc and nfd spell one name in two normalisation forms, and the one labelled
// lower differs only in case. Each must keep its own id, and so must the same path in another
// workspace.
TEST_F(StoreLocalPendingTest, WorkspacesCaseAndNormalisationFormKeepEntriesApart) {
  auto store = open();
  const struct {
    std::string workspace;
    std::string path;
    std::string id;
  } entries[] = {
      {"drive", "Caf\xc3\xa9.txt", "nfc"},
      {"drive", "Cafe\xcc\x81.txt", "nfd"},
      {"drive", "caf\xc3\xa9.txt", "lower"},
      {"other", "Caf\xc3\xa9.txt", "other"},
  };
  for (const auto& e : entries)
    ASSERT_TRUE(run(store.upsert_local_pending(e.workspace, e.path, e.id)));
  for (const auto& e : entries) {
    EXPECT_EQ(ok(run(store.get_local_pending(e.workspace, e.path))),
              std::optional<std::string>(e.id));
  }
}

TEST_F(StoreLocalPendingTest, IdOfTheWrongTypeFailsTheRead) {
  auto store = open();
  ASSERT_TRUE(run(store.upsert_local_pending("drive", "a.txt", "id-1")));
  // A blob id fails the read with an Sqlite error instead of being converted to text.
  RawDb(db_path_).exec("UPDATE local_pending SET item_id = X'01'");
  auto id = run(store.get_local_pending("drive", "a.txt"));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, StoreErrorKind::Sqlite);
}

}  // namespace
}  // namespace darsk::sync
