#include "darsk/rt/spawn_blocking.hpp"

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "darsk/rt/block_on.hpp"

namespace darsk::rt {
namespace {

namespace asio = boost::asio;

TEST(SpawnBlocking, RunsOnThePoolAndResumesOnTheCoroutinesExecutor) {
  Runtime rt({.async_workers = 2, .blocking_workers = 2});
  struct Seen {
    std::thread::id body_thread;
    bool body_on_io = true;
    bool resumed_on_io = false;
    int value = 0;
  };
  Seen seen = block_on(rt, [&]() -> asio::awaitable<Seen> {
    Seen s;
    auto r = co_await spawn_blocking(rt, [&] {
      s.body_thread = std::this_thread::get_id();
      s.body_on_io = rt.io().get_executor().running_in_this_thread();
      return 42;
    });
    s.resumed_on_io = rt.io().get_executor().running_in_this_thread();
    s.value = r.value();
    co_return s;
  }());
  EXPECT_EQ(seen.value, 42);
  EXPECT_FALSE(seen.body_on_io);
  EXPECT_TRUE(seen.resumed_on_io);
  EXPECT_NE(seen.body_thread, std::this_thread::get_id());
}

TEST(SpawnBlocking, ThrowingBodyBecomesJoinErrorWithItsText) {
  Runtime rt({.async_workers = 1, .blocking_workers = 1});
  auto r = block_on(rt, [&]() -> asio::awaitable<JoinResult<int>> {
    co_return co_await spawn_blocking(rt, []() -> int { throw std::runtime_error("disk on fire"); });
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "blocking task panicked: disk on fire");

  auto v = block_on(rt, [&]() -> asio::awaitable<JoinResult<void>> {
    co_return co_await spawn_blocking(rt, [] { throw 7; });
  }());
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "blocking task panicked with an unknown exception");
}

TEST(SpawnBlocking, JobDroppedUnrunIsReportedAsJoinError) {
  // A hand-driven io_context makes the order exact: poll() runs each coroutine up to its await,
  // so both jobs are queued on the one-thread pool before it is stopped.
  asio::io_context io;
  auto pool = std::make_unique<asio::thread_pool>(1);
  std::latch first_started(1);
  std::latch release(1);
  std::atomic<bool> second_ran = false;

  auto first = asio::co_spawn(io, spawn_blocking(pool->get_executor(), [&] {
    first_started.count_down();
    release.wait();
    return 1;
  }), asio::use_future);
  io.poll();
  first_started.wait();
  auto second = asio::co_spawn(io, spawn_blocking(pool->get_executor(), [&] {
    second_ran = true;
    return 2;
  }), asio::use_future);
  io.poll();

  pool->stop();
  release.count_down();
  pool->join();
  pool.reset();
  io.restart();
  io.run();

  EXPECT_EQ(first.get().value(), 1);
  auto r = second.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kJobDroppedText);
  EXPECT_FALSE(second_ran);
}

TEST(SpawnBlocking, ManyConcurrentJobsEachGetTheirOwnResult) {
  Runtime rt({.async_workers = 4, .blocking_workers = 8});
  constexpr int kJobs = 500;
  std::vector<std::future<JoinResult<int>>> futures;
  for (int i = 0; i < kJobs; ++i) {
    futures.push_back(asio::co_spawn(rt.executor(), spawn_blocking(rt, [i] { return i * 3; }),
                                     asio::use_future));
  }
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(futures[i].get().value(), i * 3);
}

TEST(SpawnBlocking, MoveOnlyResultsAndBodies) {
  Runtime rt({.async_workers = 1, .blocking_workers = 1});
  auto owned = std::make_unique<int>(5);
  auto r = block_on(rt, [&]() -> asio::awaitable<JoinResult<std::unique_ptr<int>>> {
    auto body = [p = std::move(owned)]() mutable {
      *p += 1;
      return std::move(p);
    };
    auto result = co_await spawn_blocking(rt, std::move(body));
    co_return result;
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 6);
}

}  // namespace
}  // namespace darsk::rt
