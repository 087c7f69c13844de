/*
 * Tests the Store handle through with_connection and with_connection_txn, which run a body against
 * the raw sqlite3 connection, and through the handle's own operations. A body that throws comes
 * back as a Join error and poisons that Store and its copies, so later operations fail as Poisoned
 * without running. A throwing transaction is rolled back first. Bodies in flight together run one
 * at a time and see each other's writes. An operation runs to completion even after its caller
 * drops the future and the Store, and arguments are copied when an operation is created.
 * Awaitables run either through the fixture's run or via co_spawn with use_future on runtime_'s
 * executor.
 */
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>

#include "store/connection.hpp"
#include "store/sqlite.hpp"
#include "store_test_fixture.hpp"

namespace darsk::sync {
namespace {

namespace asio = boost::asio;
using StoreHandleTest = StoreTest;
using namespace std::chrono_literals;

// Polls `done` until it holds or a generous limit passes.
template <class Pred>
bool eventually(Pred done) {
  // The 60 s limit only ends a hung test; polling every 5 ms keeps the normal wait short.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(StoreHandleTest, BodyThatThrowsPoisonsTheStoreForGood) {
  auto store = open();
  // This row lets the test show later that nothing poisoned writes is applied, and that a new
  // Store still reads it.
  ASSERT_TRUE(run(store.upsert_workspace("drive", "Velka Drive", "/r")));

  auto throwing = [](sqlite3*) -> StoreResult<int> { throw std::runtime_error("disk on fire"); };
  auto thrown = run(with_connection(store, std::move(throwing)));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, StoreErrorKind::Join);
  // The task number varies between runs, so only its shape is matched; the exception's text is
  // carried into the message.
  EXPECT_THAT(thrown.error().message(),
              ::testing::MatchesRegex(
                  R"(background task join error: task [0-9]+ panicked with message "disk on fire")"));

  // The flag proves the refused body is never invoked, not merely that its result is dropped.
  std::atomic<bool> body_ran = false;
  auto later = [&body_ran](sqlite3*) -> StoreResult<int> {
    body_ran = true;
    return 1;
  };
  auto refused = run(with_connection(store, std::move(later)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "store connection mutex poisoned");
  EXPECT_FALSE(body_ran);

  // A copy made after the failure is poisoned too, so copies share the poisoned state rather than
  // each holding its own.
  const Store copy = store;
  for (const auto& error :
       {error_of(run(copy.get_workspace("drive"))), error_of(run(copy.set_cursor("drive", "9"))),
        error_of(run(copy.journal_op_begin("drive", "upload", "k", "{}")))}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, StoreErrorKind::Poisoned);
  }
  RawDb db(db_path_);
  // The cursor is still NULL and no op row exists, so set_cursor and journal_op_begin wrote
  // nothing.
  EXPECT_EQ(db.scalar("SELECT quote(cursor) FROM sync_workspaces"), "NULL");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM ops"), "0");

  // A new Store on the same file starts unpoisoned.
  auto reopened = open();
  EXPECT_TRUE(run(reopened.get_workspace("drive")));
}

TEST_F(StoreHandleTest, ThrowInsideTheTransactionRollsItBackBeforePoisoning) {
  auto store = open();
  auto throwing = [](sqlite3* db) -> StoreResult<void> {
    (void)sqlite::exec(db, "INSERT INTO local_pending VALUES ('drive', 'a', 'id')");
    throw std::runtime_error("midway");
  };
  auto thrown = run(with_connection_txn(store, std::move(throwing)));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, StoreErrorKind::Join);
  auto later = run(store.get_local_pending("drive", "a"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, StoreErrorKind::Poisoned);

  // Another connection sees nothing of the insert and can write at once: the poisoned Store does
  // not sit on an open transaction and its write lock.
  RawDb db(db_path_);
  // Makes this connection wait up to 1 s for a lock instead of failing at once. The insert below
  // then proves no write lock is left behind.
  db.exec("PRAGMA busy_timeout = 1000");
  // A count of 0 shows the insert made before the throw was rolled back.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM local_pending"), "0");
  db.exec("INSERT INTO local_pending VALUES ('drive', 'b', 'id')");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM local_pending"), "1");
}

TEST_F(StoreHandleTest, OperationsInFlightTogetherRunOneAtATimeAndSeeEachOthersWrites) {
  auto store = open();
  constexpr int kCount = 8;
  std::atomic<int> inside = 0;
  std::atomic<int> most_inside = 0;
  std::vector<std::future<StoreResult<std::int64_t>>> futures;
  for (int i = 0; i < kCount; ++i) {
    // Each body adds a row and counts the rows it sees: with one body at a time, and each seeing
    // the writes of those before it, the counts are exactly 1..kCount.
    auto body = [&, i](sqlite3* db) -> StoreResult<std::int64_t> {
      // Counts bodies running at this moment and raises most_inside to the highest count seen. On
      // failure, compare_exchange_weak reloads seen, and the loop ends once seen is at least now.
      const int now = ++inside;
      int seen = most_inside.load();
      while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
      }
      auto inserted = sqlite::execute(db, "INSERT INTO local_pending VALUES ('drive', ?1, 'id')",
                                      std::to_string(i));
      if (!inserted) return std::unexpected(inserted.error());
      auto stmt = sqlite::Statement::prepare(db, "SELECT count(*) FROM local_pending");
      if (!stmt) return std::unexpected(stmt.error());
      (void)stmt->step();
      auto count = stmt->integer(0);
      --inside;
      return count;
    };
    // All eight operations are spawned before any result is awaited, so they are all in flight
    // together.
    futures.push_back(asio::co_spawn(runtime_.executor(), with_connection(store, std::move(body)),
                                     asio::use_future));
  }
  std::vector<std::int64_t> counts;
  for (auto& f : futures) counts.push_back(ok(f.get()));
  // Completion order is not fixed, so only the set of counts is compared.
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // No two bodies ever overlapped.
  EXPECT_EQ(most_inside.load(), 1);
}

TEST_F(StoreHandleTest, CallerThatStopsWaitingStillCommitsEvenWithTheStoreGone) {
  std::latch entered(1);
  std::latch release(1);
  std::future<StoreResult<int>> holder;
  {
    auto store = open();
    // Hold the connection so that the write below has to wait for it.
    auto hold = [&](sqlite3*) -> StoreResult<int> {
      entered.count_down();
      release.wait();
      return 0;
    };
    holder = asio::co_spawn(runtime_.executor(), with_connection(store, std::move(hold)),
                            asio::use_future);
    // Waiting here guarantees the hold body has the connection before the write is queued behind
    // it.
    entered.wait();
    // The caller drops its future at once, and then the Store itself.
    (void)asio::co_spawn(runtime_.executor(), store.upsert_workspace("drive", "Velka Drive", "/r"),
                         asio::use_future);
  }
  // Released only after the Store and the write's future are gone, so the queued write can only
  // run afterwards.
  release.count_down();
  EXPECT_TRUE(ok(holder.get()) == 0);
  RawDb db(db_path_);
  // No future remains for the write, so the test polls the file until the row appears.
  EXPECT_TRUE(eventually([&] { return db.scalar("SELECT count(*) FROM sync_workspaces") == "1"; }));
}

// The way the engine calls the store: awaited one after another from its own coroutine, with
// temporaries as arguments.
asio::awaitable<StoreResult<std::vector<NodeRow>>> write_then_list(Store store) {
  // The Store is taken by value, so the handle lives in the coroutine frame across both awaits.
  auto written = co_await store.upsert_node(full_node("drive", "n1"));
  if (!written) co_return std::unexpected(written.error());
  // The temporary string ends before the await resumes, which is harmless only because arguments
  // are copied when the operation is created.
  auto rows = co_await store.list_nodes(std::string("drive"));
  co_return rows;
}

TEST_F(StoreHandleTest, AwaitedFromACoroutineWithTemporaryArguments) {
  auto store = open();
  EXPECT_EQ(ok(run(write_then_list(store))), std::vector<NodeRow>{full_node("drive", "n1")});
}

TEST_F(StoreHandleTest, ArgumentsAreCopiedWhenTheOperationIsCalled) {
  auto store = open();
  std::string id = "drive";
  std::string name = "Velka Drive";
  auto pending = store.upsert_workspace(id, name, std::string("/r"));
  // Both strings change after the operation is created but before it runs; the stored row must
  // still hold the original values.
  id = "changed";
  name.assign(100, 'x');
  ASSERT_TRUE(run(std::move(pending)));
  EXPECT_EQ(ok(run(store.get_workspace("drive"))),
            std::optional(WorkspaceRow{"drive", "Velka Drive", "/r", std::nullopt, true}));
}

TEST_F(StoreHandleTest, EmptyHandleFailsWithoutTouchingAnything) {
  const Store empty;
  // A default-constructed Store has no connection, and the failure is reported as an sqlite-kind
  // error.
  auto row = run(empty.get_workspace("drive"));
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().message(), "sqlite error: store is not open");
}

}  // namespace
}  // namespace darsk::sync
