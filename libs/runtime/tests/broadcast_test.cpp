/*
 * Tests a broadcast channel in which every subscriber reads held values from its own position. A
 * receiver that falls behind the ring's capacity is told how many values it lost, and the stream
 * ends once every sender copy is gone. The single-threaded cases spawn coroutines on a hand-driven
 * io_context and call drain, so each suspension can be checked exactly. The last case uses real
 * worker threads and checks only totals and the order of each sender's values.
 */
#include "darsk/rt/broadcast.hpp"

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "darsk/rt/block_on.hpp"
#include "darsk/rt/task_handle.hpp"
#include "poll_support.hpp"

namespace darsk::rt {
namespace {

namespace asio = boost::asio;
using testing::drain;
using Got = std::expected<int, BroadcastError>;

// Both carry a missed count of 0; only a lagged error carries a nonzero count.
constexpr BroadcastError kEmpty{BroadcastErrorKind::empty, 0};
constexpr BroadcastError kClosed{BroadcastErrorKind::closed, 0};

TEST(Broadcast, LaggingReceiverIsToldWhatItMissedAndGetsTheOldestHeld) {
  auto tx = make_broadcast<int>(256);
  auto rx = tx.subscribe();
  for (int i = 0; i < 300; ++i) tx.send(i);

  // With capacity 256 and 300 sends, values 0 to 43 were overwritten. The first read reports 300 -
  // 256 = 44 missed, and reading resumes at 44.
  EXPECT_EQ(rx.try_receive(), Got(std::unexpected(BroadcastError{BroadcastErrorKind::lagged, 44})));
  for (int i = 44; i < 300; ++i) ASSERT_EQ(rx.try_receive(), Got(i));
  EXPECT_EQ(rx.try_receive(), Got(std::unexpected(kEmpty)));
}

TEST(Broadcast, EachReceiverHasItsOwnPositionAndItsOwnCopy) {
  auto tx = make_broadcast<std::vector<int>>(4);
  auto early = tx.subscribe();
  // Only early exists here, so late never sees this value.
  tx.send({1});
  auto late = tx.subscribe();
  tx.send({2});

  EXPECT_EQ(early.try_receive().value(), std::vector<int>{1});
  EXPECT_EQ(early.try_receive().value(), std::vector<int>{2});
  EXPECT_EQ(late.try_receive().value(), std::vector<int>{2}) << "subscribe starts after the last";
  EXPECT_EQ(late.try_receive().error().kind, BroadcastErrorKind::empty);
}

TEST(Broadcast, SendWithNobodySubscribedIsDropped) {
  auto tx = make_broadcast<int>(4);
  tx.send(1);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_receive(), Got(std::unexpected(kEmpty)));
  tx.send(2);
  EXPECT_EQ(rx.try_receive(), Got(2));
}

TEST(Broadcast, EndOfStreamAfterTheLastSenderAndTheHeldEvents) {
  asio::io_context io;
  // Both optionals hold senders of one channel, and the stream ends only after both are destroyed.
  std::optional<BroadcastSender<int>> first(make_broadcast<int>(8));
  std::optional<BroadcastSender<int>> second(*first);
  auto rx = first->subscribe();
  first->send(1);
  // Destroying this copy does not close the channel, because second still exists.
  first.reset();
  second->send(2);

  std::vector<Got> got;
  auto body = [](BroadcastReceiver<int>* r, std::vector<Got>* out) -> asio::awaitable<void> {
    for (;;) {
      out->push_back(co_await r->receive());
      // The loop stops at the first error, so closed is the last entry recorded.
      if (!out->back()) co_return;
    }
  };
  auto task = spawn_task(io.get_executor(), body(&rx, &got));
  drain(io);
  EXPECT_EQ(got, (std::vector<Got>{1, 2})) << "still waiting: one sender remains";
  // The coroutine stays suspended in receive, because neither a value nor a close has arrived.
  EXPECT_FALSE(task.finished());

  // Destroying the last sender resumes the waiting receiver with closed, after the two held values
  // were read.
  second.reset();
  drain(io);
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(got, (std::vector<Got>{1, 2, std::unexpected(kClosed)}));
}

TEST(Broadcast, WaitingReceiverWakesOnSend) {
  asio::io_context io;
  auto tx = make_broadcast<int>(8);
  auto rx = tx.subscribe();
  std::optional<Got> got;
  auto body = [](BroadcastReceiver<int>* r, std::optional<Got>* out) -> asio::awaitable<void> {
    *out = co_await r->receive();
  };
  spawn_task(io.get_executor(), body(&rx, &got));
  drain(io);
  // drain ran the task up to its await, and nothing has been sent yet.
  EXPECT_FALSE(got.has_value());
  tx.send(5);
  // send only schedules the waiter, and this drain is what resumes it.
  drain(io);
  EXPECT_EQ(got, Got(5));
}

// Senders and receivers on the runtime's worker threads at once. Every receiver sees each
// sender's values in order, and what it received plus what it was told it missed is everything
// sent after it subscribed.
TEST(BroadcastThreads, ManySendersAndReceiversAtOnce) {
  Runtime rt({.async_workers = 4, .blocking_workers = 1});
  constexpr int kSenders = 4;
  constexpr int kPerSender = 3000;
  constexpr int kReceivers = 4;
  // A capacity of 256 is far below the 12000 values sent, so the receivers are expected to lag.
  std::optional<BroadcastSender<std::pair<int, int>>> tx(make_broadcast<std::pair<int, int>>(256));

  struct Tally {
    std::uint64_t received = 0;
    std::uint64_t missed = 0;
    bool in_order = true;
  };
  auto listen = [](BroadcastReceiver<std::pair<int, int>> rx) -> asio::awaitable<Tally> {
    Tally tally;
    std::map<int, int> last;
    for (;;) {
      auto got = co_await rx.receive();
      if (!got) {
        // Only closed ends the listener; a lagged error adds its count and reading goes on.
        if (got.error().kind == BroadcastErrorKind::closed) co_return tally;
        tally.missed += got.error().missed;
        continue;
      }
      ++tally.received;
      // The first value from a sender id is only recorded; each later one must be strictly greater
      // than the last seen from that id.
      auto [it, fresh] = last.try_emplace(got->first, got->second);
      if (!fresh) {
        if (got->second <= it->second) tally.in_order = false;
        it->second = got->second;
      }
    }
  };
  std::vector<std::future<Tally>> listeners;
  for (int r = 0; r < kReceivers; ++r) {
    // Every receiver subscribes before any sender task starts, so each must account for all 4 ×
    // 3000 = 12000 values.
    listeners.push_back(
        asio::co_spawn(rt.executor(), listen(tx->subscribe()), asio::use_future));
  }
  std::vector<TaskHandle> senders;
  for (int s = 0; s < kSenders; ++s) {
    auto send_all = [](BroadcastSender<std::pair<int, int>> out, int id) -> asio::awaitable<void> {
      for (int i = 0; i < kPerSender; ++i) out.send({id, i});
      co_return;
    };
    // Each task gets its own sender copy, taken by value.
    senders.push_back(spawn_task(rt.executor(), send_all(*tx, s)));
  }
  // Dropping the original leaves only the tasks' copies, so the channel closes when the last
  // send_all ends.
  tx.reset();
  for (auto& s : senders) block_on(rt, s.wait());

  for (auto& l : listeners) {
    // get blocks until that listener has seen closed.
    Tally tally = l.get();
    EXPECT_TRUE(tally.in_order);
    EXPECT_EQ(tally.received + tally.missed, std::uint64_t{kSenders} * kPerSender);
  }
}

}  // namespace
}  // namespace darsk::rt
