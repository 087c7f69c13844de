// The daemon handle against a stand-in daemon task: a coroutine that takes commands from the
// daemon's ends as the test tells it to.
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "darsk/rt/block_on.hpp"
#include "darsk/rt/notify.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/rt/task_handle.hpp"
#include "darsk/sync/daemon/daemon_handle.hpp"

namespace darsk::sync {
namespace {

namespace asio = boost::asio;

void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Receives commands until Shutdown or the end of the queue, recording their kinds. It waits on
// `go` before each receive, so that the test decides when the daemon is "busy".
struct FakeDaemon {
  std::vector<DaemonCommandKind> seen;
  rt::Notify go;
  bool free_running = false;
  bool throw_at_end = false;
};

asio::awaitable<void> fake_daemon(DaemonEnds ends, std::shared_ptr<FakeDaemon> d) {
  for (;;) {
    if (!d->free_running) co_await d->go.wait();
    auto command = co_await ends.commands.receive();
    if (!command) break;
    d->seen.push_back(command->kind());
    if (command->kind() == DaemonCommandKind::Shutdown) break;
  }
  if (d->throw_at_end) throw std::runtime_error("daemon failed");
}

struct HandleFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();

  DaemonHandle start() {
    auto channels = make_daemon_channels();
    auto task = rt::spawn_task(io.get_executor(), fake_daemon(std::move(channels.daemon), daemon));
    return DaemonHandle(std::move(channels.commands), std::move(channels.events),
                        std::move(channels.status), std::move(task));
  }

  // Runs `op` to its end or until it can go no further; true when it completed.
  bool run(asio::awaitable<void> op) {
    auto task = rt::spawn_task(io.get_executor(), std::move(op));
    drain(io);
    return task.finished();
  }
};

TEST_F(HandleFixture, ThirtyThirdCommandWaitsUntilTheDaemonTakesOne) {
  DaemonHandle handle = start();
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(run(handle.sync_now())) << i;

  auto waiting = rt::spawn_task(io.get_executor(), handle.pause());
  drain(io);
  EXPECT_FALSE(waiting.finished()) << "the queue holds 32 commands";

  daemon->go.poke();  // the daemon takes one
  drain(io);
  EXPECT_TRUE(waiting.finished());
  ASSERT_EQ(daemon->seen.size(), 1u);

  daemon->free_running = true;
  daemon->go.poke();
  EXPECT_TRUE(run(handle.shutdown()));
  ASSERT_EQ(daemon->seen.size(), 34u);
  EXPECT_EQ(daemon->seen[32], DaemonCommandKind::Pause) << "commands arrive in order";
  EXPECT_EQ(daemon->seen[33], DaemonCommandKind::Shutdown);
}

TEST_F(HandleFixture, SendsAfterTheDaemonEndedReturnNormally) {
  daemon->free_running = true;
  DaemonHandle handle = start();
  EXPECT_TRUE(run(handle.resume()));
  EXPECT_TRUE(run(handle.shutdown()));
  EXPECT_TRUE(run(handle.sync_now()));
  EXPECT_TRUE(run(handle.set_root("/elsewhere")));
  EXPECT_TRUE(run(handle.shutdown())) << "a second shutdown returns promptly";
  EXPECT_EQ(daemon->seen, (std::vector{DaemonCommandKind::Resume, DaemonCommandKind::Shutdown}));
}

TEST_F(HandleFixture, ShutdownWaitsForTheTaskAndDiscardsItsFailure) {
  daemon->throw_at_end = true;
  DaemonHandle handle = start();
  drain(io);
  auto stopping = rt::spawn_task(io.get_executor(), handle.shutdown());
  drain(io);
  EXPECT_FALSE(stopping.finished()) << "the daemon has not taken Shutdown yet";
  daemon->go.poke();
  drain(io);
  EXPECT_TRUE(stopping.finished());
  EXPECT_EQ(daemon->seen, std::vector{DaemonCommandKind::Shutdown});
}

TEST_F(HandleFixture, StatusAndEventsReachTheHandle) {
  auto channels = make_daemon_channels();
  DaemonEnds ends = std::move(channels.daemon);
  DaemonHandle handle(std::move(channels.commands), std::move(channels.events),
                      std::move(channels.status), rt::TaskHandle());
  auto rx = handle.subscribe();
  set_status(*ends.status, ends.events, SyncStatus::error("store failed"));
  EXPECT_EQ(handle.daemon_status(), SyncStatus::error("store failed"));
  auto got = rx.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, DaemonEvent(DaemonEvent::StateChanged{SyncStatus::error("store failed")}));

  // Once the daemon's sending end and the handle are gone, the stream ends.
  ends = DaemonEnds{};
  { DaemonHandle gone = std::move(handle); }
  EXPECT_EQ(rx.try_receive().error().kind, rt::BroadcastErrorKind::closed);
}

// The handle on real threads: a free-running daemon on the runtime, many sends, one shutdown.
TEST(DaemonHandleThreads, ShutdownAfterManySends) {
  rt::Runtime runtime({.async_workers = 4, .blocking_workers = 1});
  auto daemon = std::make_shared<FakeDaemon>();
  daemon->free_running = true;
  auto channels = make_daemon_channels();
  auto task = rt::spawn_task(runtime.executor(), fake_daemon(std::move(channels.daemon), daemon));
  DaemonHandle handle(std::move(channels.commands), std::move(channels.events),
                      std::move(channels.status), std::move(task));
  auto body = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) co_await handle.sync_now();
    co_await handle.shutdown();
  };
  rt::block_on(runtime, body());
  EXPECT_EQ(daemon->seen.size(), 201u);  // the daemon has ended: no race on `seen`
}

}  // namespace
}  // namespace darsk::sync
