// A pass whose scan finds the disk as the rows describe it, but for items deleted here, takes its
// local side from the rows; everything it decides must be what the local side built from the
// scan entry by entry decides.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine_pass_fixture.hpp"
#include "pass/pass_internal.hpp"

namespace darsk::sync {
namespace {

struct Decided {
  LocalSide local;
  std::vector<std::string> ops;
  std::vector<NodeRow> row_writes;  // by id
  std::size_t inputs = 0;
  std::vector<std::string> cursor_held_by;
  ChangeSet local_changes;
  ChangeSet remote_changes;
};

class LocalAsRowsTest : public PassTest {
 protected:
  // The pass's steps on the stored rows, the feed from the stored cursor and a scan; a mark on
  // `dirty` makes the local side be built from the scan.
  Decided decide(const std::string& dirty) {
    auto rows = run(engine.store.list_nodes(kWorkspaceId));
    EXPECT_TRUE(rows);
    SyncedState synced = synced_state_of(*rows);
    auto feed = run(fetch_change_feed(*engine.api, *stored_cursor()));
    EXPECT_TRUE(feed);
    RemoteListing listing = listing_from_changes(synced.tree, synced.etags, *feed);
    DirtySet::Taken taken;
    if (!dirty.empty()) taken.paths.insert(dirty);
    auto local = run(detail::read_local_side(engine, root, taken, synced, listing.tree,
                                             scan_tree(root)));
    EXPECT_TRUE(local) << local.error().message();
    PassChanges changes = detail::diff_sides(synced.tree, synced.rows, *local, listing.tree,
                                             &*listing.touched);
    PassSides sides{synced.rows,   changes.baseline,       local->tree,
                    listing.tree,  synced.etags,           listing.etags,
                    local->scan,   local->id_by_local_path, local->provisional_ids,
                    local->scanned_stats, local->as_rows};
    auto decided = detail::decide_pass(sides, changes.local, changes.remote, "Velka Desktop",
                                       "2026-03-07");
    EXPECT_TRUE(decided) << decided.error().message();
    Decided out{std::move(*local),           describe(decided->ops),
                std::move(decided->row_writes), decided->inputs.size(),
                std::move(decided->cursor_held_by), std::move(decided->local_changes),
                std::move(decided->remote_changes)};
    std::ranges::sort(out.row_writes, {}, &NodeRow::remote_id);
    return out;
  }

  static void expect_same(const Decided& from_rows, const Decided& from_scan) {
    EXPECT_TRUE(from_rows.local.as_rows);
    EXPECT_FALSE(from_scan.local.as_rows);
    EXPECT_EQ(from_rows.local.tree, from_scan.local.tree);
    EXPECT_EQ(from_rows.local.id_by_local_path, from_scan.local.id_by_local_path);
    EXPECT_EQ(from_rows.local.scanned_stats, from_scan.local.scanned_stats);
    EXPECT_EQ(from_rows.local.scan.entries, from_scan.local.scan.entries);
    EXPECT_EQ(from_rows.local.scan.unreadable, from_scan.local.scan.unreadable);
    EXPECT_EQ(from_rows.local.skipped_items, from_scan.local.skipped_items);
    EXPECT_TRUE(from_rows.local.provisional_ids.empty());
    EXPECT_EQ(from_rows.local_changes, from_scan.local_changes);
    EXPECT_EQ(from_rows.remote_changes, from_scan.remote_changes);
    EXPECT_EQ(from_rows.ops, from_scan.ops);
    EXPECT_EQ(from_rows.row_writes, from_scan.row_writes);
    EXPECT_EQ(from_rows.inputs, from_scan.inputs);
    EXPECT_EQ(from_rows.cursor_held_by, from_scan.cursor_held_by);
  }
};

TEST_F(LocalAsRowsTest, DecidesAsTheLocalSideBuiltFromTheScan) {
  fake.set_renew_etag_on_rename(true);
  auto docs = fake.add_folder(std::nullopt, "docs");
  auto a = fake.add_file(docs.id, "a.txt", "aaa");
  auto b = fake.add_file(docs.id, "b.txt", "bbb");
  auto c = fake.add_file(std::nullopt, "c.txt", "ccc");
  auto d = fake.add_file(std::nullopt, "d.txt", "ddd");
  auto e = fake.add_file(std::nullopt, "e.txt", "eee");
  auto gone = fake.add_folder(std::nullopt, "gone");
  auto g = fake.add_file(gone.id, "g.txt", "ggg");
  synced_folder(docs.id, "docs");
  for (const auto& [node, rel, parent] :
       {std::tuple{a, "docs/a.txt", std::optional(docs.id)},
        std::tuple{b, "docs/b.txt", std::optional(docs.id)},
        std::tuple{c, "c.txt", std::optional<std::string>()},
        std::tuple{d, "d.txt", std::optional<std::string>()},
        std::tuple{e, "e.txt", std::optional<std::string>()}}) {
    synced_file(node.id, rel, node.content, parent, node.etag);
  }
  synced_folder(gone.id, "gone");
  synced_file(g.id, "gone/g.txt", "ggg", gone.id, g.etag);
  // A link is a place not read, on either way.
  std::filesystem::create_directories(dir.path() / "outside");
  std::filesystem::create_directory_symlink(dir.path() / "outside", root / "out");
  set_cursor(fake.latest_cursor());

  fake.rename(a.id, "a2.txt");  // a new tag over the same content
  fake.rename(c.id, "away.txt");
  fake.rename(c.id, "c.txt");  // no change in the trees, a new tag all the same
  fake.modify_file(d.id, "changed");
  fake.remove(e.id);
  fake.remove(gone.id);
  fake.add_file(docs.id, "new.txt", "new");

  const Decided from_rows = decide("");
  const Decided from_scan = decide("docs/b.txt");
  expect_same(from_rows, from_scan);
  // What was compared: two renewed tags (a, c), a download, deletions, the link held back.
  ASSERT_EQ(from_rows.row_writes.size(), 2u);
  EXPECT_EQ(from_rows.row_writes[0].etag, fake.node(std::min(a.id, c.id))->etag);
  EXPECT_FALSE(from_rows.ops.empty());
  EXPECT_EQ(from_rows.local.scan.unreadable, (std::vector<std::string>{"out"}));
}

// Deleted here: a folder with a file in it, and a file whose row the service renewed the tag of;
// on the service a file is renamed. The deletions go to the service, and the renewed tag of an
// item gone here is not written.
TEST_F(LocalAsRowsTest, ItemsDeletedHereDecideAsFromTheScan) {
  fake.set_renew_etag_on_rename(true);
  auto docs = fake.add_folder(std::nullopt, "docs");
  auto a = fake.add_file(docs.id, "a.txt", "aaa");
  auto c = fake.add_file(std::nullopt, "c.txt", "ccc");
  auto d = fake.add_file(std::nullopt, "d.txt", "ddd");
  synced_folder(docs.id, "docs");
  synced_file(a.id, "docs/a.txt", "aaa", docs.id, a.etag);
  synced_file(c.id, "c.txt", "ccc", std::nullopt, c.etag);
  synced_file(d.id, "d.txt", "ddd", std::nullopt, d.etag);
  set_cursor(fake.latest_cursor());
  std::filesystem::remove_all(root / "docs");
  std::filesystem::remove(root / "d.txt");
  fake.rename(d.id, "d2.txt");
  fake.rename(c.id, "c2.txt");

  const Decided from_rows = decide("");
  const Decided from_scan = decide("c.txt");
  expect_same(from_rows, from_scan);
  EXPECT_EQ(from_rows.local.rows_not_found.size(), 3u);
  EXPECT_EQ(from_rows.local_changes.size(), 3u);
  ASSERT_EQ(from_rows.row_writes.size(), 1u);
  EXPECT_EQ(from_rows.row_writes[0].remote_id, c.id);
}

// Every synced item gone from the root is left to the pass's own judgement.
TEST_F(LocalAsRowsTest, ARootThatHoldsNoneOfTheItemsIsNotTakenFromTheRows) {
  auto a = fake.add_file(std::nullopt, "a.txt", "aaa");
  synced_file(a.id, "a.txt", "aaa");
  set_cursor(fake.latest_cursor());
  std::filesystem::remove(root / "a.txt");
  const Decided decided = decide("");
  EXPECT_FALSE(decided.local.as_rows);
  EXPECT_TRUE(decided.local.rows_not_found.empty());
}

// One file changed since its row, by its time or by its change time alone (its mode set anew,
// as a save that keeps size and time would leave it): the local side is built from the scan,
// and the row takes the new stats.
TEST_F(LocalAsRowsTest, AFileChangedSinceItsRowIsFoundByTheScan) {
  struct Change {
    const char* what;
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Change changes[] = {
      {"its time", "retimed.txt",
       [](const std::filesystem::path& file) {
         std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) +
                                                    std::chrono::seconds(3));
       }},
      {"its change time", "mode-set.txt",
       [](const std::filesystem::path& file) {
         std::filesystem::permissions(file, std::filesystem::perms::owner_all);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const std::string name = change.name;
    auto a = fake.add_file(std::nullopt, name, "aaa");
    synced_file(a.id, name, "aaa", std::nullopt, a.etag);
    set_cursor(fake.latest_cursor());
    fake.add_file(std::nullopt, name + ".new", "new");
    change.make(root / name);
    const Decided decided = decide("");
    EXPECT_FALSE(decided.local.as_rows);
    ASSERT_EQ(decided.row_writes.size(), 1u);  // the stats refreshed
    EXPECT_EQ(decided.row_writes[0].remote_id, a.id);
    ASSERT_TRUE(run(engine.store.upsert_node(decided.row_writes[0])));
  }
}

}  // namespace
}  // namespace darsk::sync
