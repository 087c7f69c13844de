/*
 * Tests a handle to a spawned coroutine. wait suspends until the task ends and then returns at
 * once, join hands back any exception the task threw, and a default handle counts as finished. The
 * helper tasks block on a Notify, so each test decides when its task ends.
 */
#include "darsk/rt/task_handle.hpp"

#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "darsk/rt/block_on.hpp"
#include "darsk/rt/notify.hpp"
#include "poll_support.hpp"

namespace darsk::rt {
namespace {

namespace asio = boost::asio;
using testing::drain;

asio::awaitable<void> wait_for(Notify* n, bool fail) {
  co_await n->wait();
  if (fail) throw std::runtime_error("task failed");
}

// Takes the handle by value; the copy still observes the same task.
asio::awaitable<void> await_end(TaskHandle task, bool* done) {
  co_await task.wait();
  *done = true;
}

TEST(TaskHandle, WaitReturnsWhenTheTaskEndsAndAtOnceAfterwards) {
  asio::io_context io;
  Notify release;
  auto task = spawn_task(io.get_executor(), wait_for(&release, false));
  bool done = false;
  spawn_task(io.get_executor(), await_end(task, &done));
  drain(io);
  EXPECT_FALSE(done);
  EXPECT_FALSE(task.finished());

  release.poke();
  drain(io);
  EXPECT_TRUE(done);
  EXPECT_TRUE(task.finished());

  bool again = false;
  // The task has already ended, so this wait completes within a single drain.
  auto late = spawn_task(io.get_executor(), await_end(task, &again));
  drain(io);
  EXPECT_TRUE(again);
}

TEST(TaskHandle, AnExceptionIsReportedByJoinAndDiscardedByWait) {
  Runtime rt({.async_workers = 2, .blocking_workers = 1});
  Notify release;
  auto task = spawn_task(rt.executor(), wait_for(&release, true));
  release.poke();
  // wait returns normally even though the task threw; the exception is seen only through join.
  block_on(rt, task.wait());
  std::exception_ptr error = block_on(rt, task.join());
  ASSERT_NE(error, nullptr);
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
}

TEST(TaskHandle, EmptyHandleIsFinished) {
  Runtime rt({.async_workers = 1, .blocking_workers = 1});
  TaskHandle none;
  EXPECT_TRUE(none.finished());
  block_on(rt, none.wait());
}

}  // namespace
}  // namespace darsk::rt
