// Tasks still waiting on this library's notifiers, queues and broadcasts when their execution
// context goes away: each waiting frame must be destroyed with the context, whatever refers to
// what. A frame that holds the very channel it waits on (the shape of a daemon's loop) is kept
// alive by nothing else; unless the context drops the wait, it leaks with everything in it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "darsk/rt/bounded_queue.hpp"
#include "darsk/rt/broadcast.hpp"
#include "darsk/rt/notify.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/rt/task_handle.hpp"
#include "poll_support.hpp"

namespace darsk::rt {
namespace {

namespace asio = boost::asio;
using Token = std::shared_ptr<int>;  // held by a frame; expired once the frame is destroyed

asio::awaitable<void> wait_on(std::shared_ptr<Notify> notify, Token, std::shared_ptr<Notify>) {
  co_await notify->wait();
}

asio::awaitable<void> receive_from(std::pair<QueueSender<int>, QueueReceiver<int>> queue, Token) {
  (void)co_await queue.second.receive();
}

asio::awaitable<void> listen_to(BroadcastSender<int> sender, Token) {
  BroadcastReceiver<int> receiver = sender.subscribe();
  (void)co_await receiver.receive();
}

struct Shape {
  std::string name;
  // Spawns the waiting tasks, each holding one of the tokens.
  std::function<void(const asio::any_io_executor&, std::vector<Token>&)> spawn;
};

std::vector<Shape> shapes() {
  return {
      {"NotifyHeldOnlyByItsWaiter",
       [](const asio::any_io_executor& ex, std::vector<Token>& tokens) {
         spawn_task(ex, wait_on(std::make_shared<Notify>(), tokens.emplace_back(new int), {}));
       }},
      {"TwoWaitersEachHoldingTheOthersNotify",
       [](const asio::any_io_executor& ex, std::vector<Token>& tokens) {
         auto a = std::make_shared<Notify>();
         auto b = std::make_shared<Notify>();
         spawn_task(ex, wait_on(a, tokens.emplace_back(new int), b));
         spawn_task(ex, wait_on(b, tokens.emplace_back(new int), a));
       }},
      {"QueueReceiverHoldingItsOwnSender",
       [](const asio::any_io_executor& ex, std::vector<Token>& tokens) {
         spawn_task(ex, receive_from(make_bounded_queue<int>(4), tokens.emplace_back(new int)));
       }},
      {"BroadcastReceiverHoldingItsOwnSender",
       [](const asio::any_io_executor& ex, std::vector<Token>& tokens) {
         spawn_task(ex, listen_to(make_broadcast<int>(4), tokens.emplace_back(new int)));
       }},
  };
}

std::vector<std::weak_ptr<int>> weak(const std::vector<Token>& tokens) {
  return {tokens.begin(), tokens.end()};
}

void expect_all_destroyed(const std::vector<std::weak_ptr<int>>& frames, const std::string& shape) {
  for (const auto& frame : frames) EXPECT_TRUE(frame.expired()) << shape;
}

TEST(Teardown, AnIoContextDestroyedUnderWaitingTasksDestroysTheirFrames) {
  for (const Shape& shape : shapes()) {
    std::vector<std::weak_ptr<int>> frames;
    {
      asio::io_context io;
      std::vector<Token> tokens;
      shape.spawn(io.get_executor(), tokens);
      frames = weak(tokens);
      tokens.clear();
      testing::drain(io);  // every task now waits
      for (const auto& frame : frames) ASSERT_FALSE(frame.expired()) << shape.name;
    }
    expect_all_destroyed(frames, shape.name);
  }
}

TEST(Teardown, ARuntimeDestroyedUnderWaitingTasksDestroysTheirFrames) {
  for (int round = 0; round < 8; ++round) {
    for (const Shape& shape : shapes()) {
      std::vector<std::weak_ptr<int>> frames;
      {
        Runtime runtime(RuntimeOptions{.async_workers = 2, .blocking_workers = 1});
        std::vector<Token> tokens;
        shape.spawn(runtime.executor(), tokens);
        frames = weak(tokens);
      }
      expect_all_destroyed(frames, shape.name);
    }
  }
}

}  // namespace
}  // namespace darsk::rt
