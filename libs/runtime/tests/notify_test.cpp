/*
 * Tests a wake signal. A poke with nobody waiting is stored as one pending wake, and a poke with a
 * waiter resumes that waiter through its executor, not inside poke.
 */
#include "darsk/rt/notify.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "darsk/rt/task_handle.hpp"
#include "poll_support.hpp"

namespace darsk::rt {
namespace {

namespace asio = boost::asio;
using testing::drain;

asio::awaitable<void> wait_and_count(Notify* n, int* woken, int times) {
  for (int i = 0; i < times; ++i) {
    co_await n->wait();
    ++*woken;
  }
}

TEST(Notify, PokeWithNobodyWaitingIsRememberedOnce) {
  asio::io_context io;
  Notify notify;
  notify.poke();
  notify.poke();
  int woken = 0;
  // The task waits twice: the stored wake satisfies the first wait, and the second suspends until
  // another poke.
  auto task = spawn_task(io.get_executor(), wait_and_count(&notify, &woken, 2));
  drain(io);
  EXPECT_EQ(woken, 1) << "two pokes before the wait count as one";

  notify.poke();
  drain(io);
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(task.finished());
}

TEST(Notify, PokeWakesAWaiterOnItsExecutorNotInline) {
  asio::io_context io;
  Notify notify;
  int woken = 0;
  spawn_task(io.get_executor(), wait_and_count(&notify, &woken, 1));
  drain(io);
  notify.poke();
  EXPECT_EQ(woken, 0) << "the waiter resumes through its executor";
  drain(io);
  EXPECT_EQ(woken, 1);
  // The poke went to the waiter, so no wake was left stored.
  EXPECT_FALSE(notify.try_consume());
}

}  // namespace
}  // namespace darsk::rt
