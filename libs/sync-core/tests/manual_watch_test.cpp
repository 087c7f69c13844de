#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/sync/watch/watch.hpp"

namespace darsk::sync {
namespace {

// True for a kick, false once the queue is closed.
bool receive_kick(rt::Runtime& runtime, KickChannel& kicks) {
  return rt::block_on(runtime, [&]() -> boost::asio::awaitable<bool> {
    auto [ec] = co_await kicks.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }());
}

TEST(ManualWatch, MarksPathsBeforeTheKickAndClosesWithTheHandle) {
  rt::Runtime runtime{rt::RuntimeOptions{2, 2}};
  auto dirty = std::make_shared<DirtySet>();
  auto watch = std::make_unique<ManualWatch>(make_manual_watch(runtime, dirty));
  ManualChangeSender sender = watch->sender;

  EXPECT_TRUE(sender.send({"a.txt", "docs/b.txt"}));
  ASSERT_TRUE(receive_kick(runtime, watch->handle.kicks()));
  EXPECT_EQ(dirty->take_all(), (DirtySet::Paths{"a.txt", "docs/b.txt"}));

  // A full queue drops the extra kicks, never the paths, and never blocks the sender.
  for (std::size_t i = 0; i < kKickQueueCapacity + 3; ++i) EXPECT_TRUE(sender.send({"c"}));
  for (std::size_t i = 0; i < kKickQueueCapacity; ++i) {
    ASSERT_TRUE(receive_kick(runtime, watch->handle.kicks()));
  }
  EXPECT_TRUE(dirty->contains("c"));

  std::shared_future<void> task = watch->handle.watch_task();
  EXPECT_EQ(task.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  watch.reset();
  EXPECT_EQ(task.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The queue closes on its strand; a send after it reports the end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sender.send({"d"}) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(sender.send({"d"}));
  EXPECT_TRUE(dirty->contains("d"));
}

}  // namespace
}  // namespace darsk::sync
