#include "darsk/rt/spawn_blocking.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <regex>
#include <stdexcept>
#include <string>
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

// The task number in a join text of the form "task <n> <rest>", checking <rest>; 0 when the text
// has another form.
std::uint64_t task_number(const std::string& text, const std::string& rest) {
  std::smatch m;
  if (!std::regex_match(text, m, std::regex("task ([1-9][0-9]*) (.*)")) || m[2] != rest) return 0;
  return std::stoull(m[1]);
}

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

TEST(SpawnBlocking, ThrowingBodyBecomesJoinErrorWithItsQuotedTextAndTaskNumber) {
  Runtime rt({.async_workers = 1, .blocking_workers = 1});
  auto r = block_on(rt, [&]() -> asio::awaitable<JoinResult<int>> {
    co_return co_await spawn_blocking(rt, []() -> int {
      throw std::runtime_error("disk \"on\" fire\n");
    });
  }());
  ASSERT_FALSE(r.has_value());
  const auto first = task_number(r.error().message, R"(panicked with message "disk \"on\" fire\n")");
  EXPECT_NE(first, 0u) << r.error().message;

  auto v = block_on(rt, [&]() -> asio::awaitable<JoinResult<void>> {
    co_return co_await spawn_blocking(rt, [] { throw 7; });
  }());
  ASSERT_FALSE(v.has_value());
  // Every spawned task takes the next number, so the second one counts on from the first.
  EXPECT_GT(task_number(v.error().message, "panicked"), first) << v.error().message;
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
  EXPECT_NE(task_number(r.error().message, "was cancelled"), 0u) << r.error().message;
  EXPECT_FALSE(second_ran);
}

// Shutdown of a whole runtime with jobs queued behind busy ones: every queued awaiter is resumed
// with the cancelled text (not destroyed unresumed), and a spawn after shutdown completes at once.
TEST(SpawnBlocking, RuntimeShutdownResumesQueuedAwaitersWithJoinErrors) {
  // One asynchronous worker makes the order of the coroutines' first steps exact.
  auto rt = std::make_unique<Runtime>(RuntimeOptions{.async_workers = 1, .blocking_workers = 2});
  constexpr int kBusy = 2;
  constexpr int kQueued = 5;
  std::latch busy_started(kBusy);
  std::latch release(1);
  std::atomic<int> queued_ran = 0;

  std::vector<std::future<JoinResult<int>>> busy;
  for (int i = 0; i < kBusy; ++i) {
    busy.push_back(asio::co_spawn(rt->executor(), spawn_blocking(*rt, [&, i] {
      busy_started.count_down();
      release.wait();
      return i;
    }), asio::use_future));
  }
  busy_started.wait();
  // Each awaiter's coroutine resumes on the worker with what its job gave, and reports that.
  // (A named lambda: a coroutine lambda's captures live in the closure, not in its frame.)
  auto report = [&]() -> asio::awaitable<std::string> {
    auto result = co_await spawn_blocking(*rt, [&] { return ++queued_ran; });
    co_return result ? std::string("ran") : result.error().message;
  };
  std::vector<std::future<std::string>> queued;
  for (int i = 0; i < kQueued; ++i) {
    queued.push_back(asio::co_spawn(rt->executor(), report(), asio::use_future));
  }
  // Behind the coroutines' first steps, so every queued job is in the pool's queue.
  asio::post(rt->executor(), asio::use_future).get();

  std::thread stopper([&] { rt->shutdown(); });
  while (!rt->stopping()) std::this_thread::yield();
  release.count_down();
  stopper.join();

  for (int i = 0; i < kBusy; ++i) EXPECT_EQ(busy[i].get().value(), i);
  for (auto& f : queued) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto text = f.get();
    EXPECT_NE(task_number(text, "was cancelled"), 0u) << text;
  }
  EXPECT_EQ(queued_ran, 0);

  // A spawn on the stopped runtime completes at once, on an executor of the caller's own.
  asio::io_context io;
  std::atomic<bool> late_ran = false;
  auto late = asio::co_spawn(io, spawn_blocking(*rt, [&] { late_ran = true; }), asio::use_future);
  io.run();
  auto r = late.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(task_number(r.error().message, "was cancelled"), 0u) << r.error().message;
  EXPECT_FALSE(late_ran);
  rt.reset();
}

// With several workers, an awaiter resumed by the shutdown may still be running on one of them
// when the others are idle; the blocking work it queues then must still be answered before the
// workers stop, or its coroutine never ends.
TEST(SpawnBlocking, ShutdownWaitsForResumedAwaitersThatSpawnAgain) {
  auto rt = std::make_unique<Runtime>(RuntimeOptions{.async_workers = 4, .blocking_workers = 1});
  std::latch busy_started(1);
  auto busy = asio::co_spawn(rt->executor(), spawn_blocking(*rt, [&] {
    busy_started.count_down();
    while (!rt->stopping()) std::this_thread::yield();
  }), asio::use_future);
  busy_started.wait();

  std::atomic<bool> second_answered = false;
  auto retry = [&]() -> asio::awaitable<void> {
    auto first = co_await spawn_blocking(*rt, [] { return 1; });  // dropped by the shutdown
    EXPECT_FALSE(first.has_value());
    // Still busy on this worker while the others take whatever the shutdown posts behind it;
    // bounded, so that a shutdown that does wait for it is not held up for long.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!rt->io().stopped() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    auto second = co_await spawn_blocking(*rt, [] { return 2; });
    EXPECT_FALSE(second.has_value());
    second_answered = true;
  };
  auto done = asio::co_spawn(rt->executor(), retry(), asio::use_future);
  asio::post(rt->executor(), asio::use_future).get();  // its job is queued behind the busy one

  rt->shutdown();
  busy.get();
  EXPECT_TRUE(second_answered);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  rt.reset();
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
