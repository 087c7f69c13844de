/*
 * Checks that AsyncMutex grants waiters in the order they asked on one thread, and that
 * AsyncGuarded keeps tasks on four worker threads apart.
 */
#include "darsk/rt/async_mutex.hpp"

#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "darsk/rt/block_on.hpp"
#include "darsk/rt/task_handle.hpp"
#include "poll_support.hpp"

namespace darsk::rt {
namespace {

namespace asio = boost::asio;
using testing::drain;

asio::awaitable<void> take_and_record(AsyncMutex* m, std::vector<int>* order, int id) {
  // The lock is held for the whole body; the tests rely on it being given up when the frame ends.
  AsyncLock lock = co_await m->lock();
  order->push_back(id);
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  asio::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock()) << "held";

  std::vector<int> order;
  for (int id = 1; id <= 3; ++id) {
    // Draining after each spawn queues each task before the next one starts, which fixes the order
    // 1, 2, 3.
    spawn_task(io.get_executor(), take_and_record(&mutex, &order, id));
    drain(io);
  }
  EXPECT_TRUE(order.empty());
  // Hands the lock to task 1. As each task ends, the lock passes to the next, and after the last
  // the mutex is free.
  held->unlock();
  drain(io);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(mutex.try_lock()) << "free again after the last waiter";
}

// Tasks on several threads update a plain counter under the lock; with a suspended coroutine
// in between, so that holders really overlap with waiters.
TEST(AsyncMutexThreads, ExcludesAcrossThreads) {
  Runtime rt({.async_workers = 4, .blocking_workers = 1});
  AsyncGuarded<long> counter(0);
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < 8; ++t) {
    auto body = [](AsyncGuarded<long>* c) -> asio::awaitable<void> {
      for (int i = 0; i < 500; ++i) {
        auto guard = co_await c->lock();
        // Reading, suspending, then writing would lose updates if two holders overlapped. With
        // exclusion the total is exactly 8 × 500 = 4000.
        const long seen = *guard;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        *guard = seen + 1;
      }
    };
    tasks.push_back(spawn_task(rt.executor(), body(&counter)));
  }
  for (auto& t : tasks) block_on(rt, t.wait());
  auto read = [&]() -> asio::awaitable<long> { co_return *co_await counter.lock(); };
  EXPECT_EQ(block_on(rt, read()), 8 * 500);
}

}  // namespace
}  // namespace darsk::rt
