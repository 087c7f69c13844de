// The store's connection closes on the blocking pool, wherever its last reference is dropped:
// the final checkpoint of the write-ahead log must not hold up an asynchronous worker.
#include <sqlite3.h>

#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "store/connection.hpp"
#include "store_test_fixture.hpp"

namespace darsk::sync {
namespace {

struct CloseWatch {
  rt::Runtime* runtime = nullptr;
  std::promise<bool> closed_on_pool;
};

int on_trace(unsigned type, void* context, void*, void*) {
  if (type == SQLITE_TRACE_CLOSE) {
    auto* watch = static_cast<CloseWatch*>(context);
    watch->closed_on_pool.set_value(
        watch->runtime->blocking_pool().get_executor().running_in_this_thread());
  }
  return 0;
}

class StoreClose : public StoreTest {
 protected:
  // Opens a store whose close is reported to `watch`.
  Store open_watched(CloseWatch& watch) {
    Store store = open();
    watch.runtime = &runtime_;
    sqlite3* db = StoreAccess::connection(store)->db;
    sqlite3_trace_v2(db, SQLITE_TRACE_CLOSE, on_trace, &watch);
    return store;
  }
};

TEST_F(StoreClose, LastReferenceDroppedOnAnAsynchronousWorker) {
  CloseWatch watch;
  auto closed = watch.closed_on_pool.get_future();
  auto holder = [](Store store) -> boost::asio::awaitable<void> {
    ok(co_await store.upsert_workspace("drive", "Drive", "/root"));
  };
  boost::asio::co_spawn(runtime_.executor(), holder(open_watched(watch)), boost::asio::use_future)
      .get();
  EXPECT_TRUE(closed.get());
}

TEST_F(StoreClose, LastReferenceDroppedOnAnotherThread) {
  CloseWatch watch;
  auto closed = watch.closed_on_pool.get_future();
  { Store store = open_watched(watch); }
  EXPECT_TRUE(closed.get());
  // The data written before the close is there for the next opening.
  Store again = open();
  EXPECT_EQ(ok(run(again.get_workspace("drive"))), std::nullopt);
}

}  // namespace
}  // namespace darsk::sync
