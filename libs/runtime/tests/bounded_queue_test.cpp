/*
 * Tests the bounded queue: senders waiting on a full queue, the receiver closing or going away,
 * the last sender leaving, observer pokes, and multithreaded stress. The fixture runs each
 * operation as a task on a single-threaded io_context and drains it. A result still empty after
 * the drain therefore means the operation is suspended, not just slow. The last two tests use the
 * Runtime's worker threads to race many senders against one receiver.
 */
#include "darsk/rt/bounded_queue.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "darsk/rt/block_on.hpp"
#include "darsk/rt/notify.hpp"
#include "darsk/rt/task_handle.hpp"
#include "poll_support.hpp"

namespace darsk::rt {
namespace {

namespace asio = boost::asio;
using testing::drain;

// Sends `value` and records the outcome in `*result`.
asio::awaitable<void> send_into(QueueSender<int> sender, int value,
                                std::shared_ptr<std::optional<bool>> result) {
  *result = co_await sender.send(value);
}

// The outer optional shows completion; an inner nullopt means the queue reported closed.
asio::awaitable<void> receive_into(QueueReceiver<int>* receiver,
                                   std::shared_ptr<std::optional<std::optional<int>>> result) {
  *result = co_await receiver->receive();
}

struct QueueFixture : ::testing::Test {
  asio::io_context io;

  // send_into takes the sender by value, so a suspended send keeps its own copy alive until its
  // task ends.
  std::shared_ptr<std::optional<bool>> start_send(const QueueSender<int>& sender, int value) {
    auto result = std::make_shared<std::optional<bool>>();
    spawn_task(io.get_executor(), send_into(sender, value, result));
    drain(io);
    return result;
  }

  // If the receive is still suspended, the failed expectation is recorded and nullopt is returned,
  // so the test carries on.
  std::optional<int> receive_now(QueueReceiver<int>& receiver) {
    auto result = std::make_shared<std::optional<std::optional<int>>>();
    spawn_task(io.get_executor(), receive_into(&receiver, result));
    drain(io);
    EXPECT_TRUE(result->has_value()) << "receive did not complete";
    return result->value_or(std::nullopt);
  }
};

// Capacity 2: the first two sends finish at once and the next two suspend. Each receive frees one
// slot, which wakes the oldest waiting sender (third before fourth).
TEST_F(QueueFixture, FullQueueMakesTheSenderWaitUntilTheReceiverTakesOne) {
  auto [tx, rx] = make_bounded_queue<int>(2);
  EXPECT_EQ(*start_send(tx, 1), true);
  EXPECT_EQ(*start_send(tx, 2), true);

  auto third = start_send(tx, 3);
  auto fourth = start_send(tx, 4);
  EXPECT_FALSE(third->has_value()) << "a send into a full queue must wait";
  EXPECT_FALSE(fourth->has_value());

  EXPECT_EQ(receive_now(rx), 1);
  drain(io);
  EXPECT_EQ(*third, true) << "taking one makes room for the first waiting sender";
  EXPECT_FALSE(fourth->has_value()) << "only one room was made";

  EXPECT_EQ(receive_now(rx), 2);
  drain(io);
  EXPECT_EQ(*fourth, true);
  EXPECT_EQ(receive_now(rx), 3);
  EXPECT_EQ(receive_now(rx), 4);
  // The queue is open because tx still exists, so try_receive reports empty, not closed.
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::empty);
}

TEST_F(QueueFixture, SendAfterTheReceiverEndedFailsAtOnce) {
  auto [tx, rx] = make_bounded_queue<int>(1);
  EXPECT_EQ(*start_send(tx, 1), true);
  auto waiting = start_send(tx, 2);
  EXPECT_FALSE(waiting->has_value());

  { QueueReceiver<int> gone = std::move(rx); }
  drain(io);
  EXPECT_EQ(*waiting, false) << "a waiting send fails when the receiver goes";
  EXPECT_EQ(*start_send(tx, 3), false) << "a later send fails at once";
  EXPECT_FALSE(tx.is_open());
}

// Closing refuses waiting and later sends, but the value already queued is still delivered.
// Receive then reports closed even though tx still exists.
TEST_F(QueueFixture, CloseFailsWaitingAndLaterSendsButKeepsQueuedValues) {
  auto [tx, rx] = make_bounded_queue<int>(1);
  EXPECT_EQ(*start_send(tx, 1), true);
  auto second = start_send(tx, 2);
  auto third = start_send(tx, 3);

  rx.close();
  drain(io);
  EXPECT_EQ(*second, false);
  EXPECT_EQ(*third, false);
  EXPECT_EQ(*start_send(tx, 4), false);

  EXPECT_EQ(receive_now(rx), 1);
  EXPECT_EQ(receive_now(rx), std::nullopt) << "closed once drained, though a sender remains";
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::closed);
}

TEST_F(QueueFixture, ReceiverLearnsClosedOnceEverySenderIsGoneAndTheQueueIsEmpty) {
  auto [tx, rx] = make_bounded_queue<int>(4);
  // Holding the copy in an optional lets the test drop it at a chosen moment. Reassigning tx drops
  // the original sender first.
  std::optional<QueueSender<int>> copy(tx);
  EXPECT_EQ(*start_send(*copy, 7), true);
  tx = QueueSender<int>();
  EXPECT_EQ(receive_now(rx), 7);

  // A receive waiting on the empty queue wakes with "closed" when the last sender goes.
  auto result = std::make_shared<std::optional<std::optional<int>>>();
  spawn_task(io.get_executor(), receive_into(&rx, result));
  drain(io);
  EXPECT_FALSE(result->has_value());
  copy.reset();
  drain(io);
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, std::nullopt);
}

TEST_F(QueueFixture, ValuesQueuedBeforeTheLastSenderLeftAreStillReceived) {
  auto [tx, rx] = make_bounded_queue<int>(4);
  EXPECT_EQ(*start_send(tx, 1), true);
  EXPECT_EQ(*start_send(tx, 2), true);
  tx = QueueSender<int>();
  // The value is already queued, so try_receive gets it without waiting.
  EXPECT_EQ(rx.try_receive().value(), 1);
  EXPECT_EQ(receive_now(rx), 2);
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::closed);
}

TEST_F(QueueFixture, ObserverIsPokedForEveryArrivalAndForTheClose) {
  auto [tx, rx] = make_bounded_queue<int>(4);
  EXPECT_EQ(*start_send(tx, 1), true);
  auto observer = std::make_shared<Notify>();
  rx.attach_observer(observer);
  // try_consume takes the single poked flag, so a second call finds nothing until another arrival
  // or the close.
  EXPECT_TRUE(observer->try_consume()) << "a value already queued is announced at once";
  EXPECT_FALSE(observer->try_consume());

  EXPECT_EQ(*start_send(tx, 2), true);
  EXPECT_TRUE(observer->try_consume());
  tx = QueueSender<int>();
  EXPECT_TRUE(observer->try_consume()) << "the close is announced too";
}

// Many senders on the runtime's worker threads against one receiver, through a small queue so
// that senders keep waiting: every value arrives once, each sender's values in its own order.
TEST(BoundedQueueThreads, ManySendersOneReceiver) {
  Runtime rt({.async_workers = 4, .blocking_workers = 1});
  constexpr int kSenders = 8;
  constexpr int kPerSender = 2000;
  // 8 senders × 2000 values through 32 slots keeps senders waiting often.
  auto [tx, rx] = make_bounded_queue<std::pair<int, int>>(32);

  std::vector<TaskHandle> senders;
  for (int s = 0; s < kSenders; ++s) {
    auto body = [](QueueSender<std::pair<int, int>> out, int id) -> asio::awaitable<void> {
      for (int i = 0; i < kPerSender; ++i) {
        if (!co_await out.send({id, i})) throw std::runtime_error("send refused");
      }
    };
    senders.push_back(spawn_task(rt.executor(), body(tx, s)));
  }
  // Dropping the original sender leaves only the tasks' copies, so receive_all ends once every
  // task finishes.
  tx = {};

  auto receive_all = [&]() -> asio::awaitable<std::map<int, std::vector<int>>> {
    std::map<int, std::vector<int>> seen;
    while (auto value = co_await rx.receive()) seen[value->first].push_back(value->second);
    co_return seen;
  };
  auto seen = block_on(rt, receive_all());

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kSenders));
  for (auto& [id, values] : seen) {
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kPerSender)) << "sender " << id;
    for (int i = 0; i < kPerSender; ++i) ASSERT_EQ(values[i], i) << "sender " << id;
  }
  // A null exception shows that no send was refused.
  for (auto& s : senders) EXPECT_EQ(block_on(rt, s.join()), nullptr);
}

// Senders on real threads race the receiver's end: each send either succeeds or fails, none
// hangs, and every accepted value before the close is received.
TEST(BoundedQueueThreads, CloseWhileManySendersWait) {
  Runtime rt({.async_workers = 4, .blocking_workers = 1});
  auto [tx, rx] = make_bounded_queue<int>(2);
  std::vector<TaskHandle> senders;
  auto accepted = std::make_shared<std::atomic<int>>(0);
  // 6 senders × 500 values against 2 slots. The receiver makes 100 receive calls, closes, then
  // drains whatever was accepted before the close.
  for (int s = 0; s < 6; ++s) {
    auto body = [](QueueSender<int> out,
                   std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
      for (int i = 0; i < 500; ++i) {
        if (!co_await out.send(i)) co_return;
        ++*count;
      }
    };
    senders.push_back(spawn_task(rt.executor(), body(tx, accepted)));
  }
  tx = {};
  auto take_some_then_close = [&]() -> asio::awaitable<int> {
    int received = 0;
    for (int i = 0; i < 100; ++i) {
      if (co_await rx.receive()) ++received;
    }
    rx.close();
    while (co_await rx.receive()) ++received;
    co_return received;
  };
  const int received = block_on(rt, take_some_then_close());
  for (auto& s : senders) block_on(rt, s.wait());
  EXPECT_EQ(received, accepted->load());
  // Every accepted value must be received, and the close must have refused some of the 3000 sends.
  EXPECT_LT(received, 6 * 500);
}

}  // namespace
}  // namespace darsk::rt
