// The watch task on its own, fed batches by hand, against a real folder.
#include "watch/watch_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "darsk/rt/block_on.hpp"
#include "darsk/testing/temp_dir.hpp"
#include "watch_test_support.hpp"

namespace darsk::sync {
namespace {

using namespace darsk::sync::testing;
namespace asio = boost::asio;

class WatchTaskTest : public ::testing::Test {
 protected:
  void TearDown() override {
    batches->close();
    close_kick_queue(kicks);
    if (task.valid()) {
      EXPECT_EQ(task.wait_for(kPatience), std::future_status::ready);
    }
  }

  void start(SettleTiming timing = {5ms, 10}) {
    task = asio::co_spawn(kicks->get_executor(),
                          run_watch_task(runtime, root, batches, echo, dirty, kicks, timing),
                          asio::use_future);
  }

  std::string at(const std::string& rel) const { return root + "/" + rel; }

  // A file of the root, recorded in the EchoMap as the engine would after placing it.
  void place(const std::string& rel, const std::string& content) {
    write_file(at(rel), content);
    record_expected_state(*echo, rel, state_of(at(rel)));
  }

  void send(PathBatch batch) { ASSERT_TRUE(batches->send(std::move(batch))); }

  // Closes the batch queue and waits for the task to handle what it holds and end; the kicks
  // it sent are all in the queue then.
  int finish_and_count_kicks() {
    batches->close();
    EXPECT_EQ(task.wait_for(kPatience), std::future_status::ready);
    return take_kicks(*kicks);
  }

  int take_one_kick() {
    int n = 0;
    kicks->try_receive([&](boost::system::error_code) { ++n; });
    return n;
  }

  // Eight handled batches fill the kick queue; the ninth leaves the task waiting to send.
  void fill_kick_queue_and_block() {
    for (int i = 0; i <= static_cast<int>(kKickQueueCapacity); ++i) {
      const std::string rel = "user-" + std::to_string(i);
      send({at(rel)});
      ASSERT_TRUE(wait_until([&] { return dirty->contains(rel); })) << rel;
    }
  }

  rt::Runtime runtime{rt::RuntimeOptions{2, 2}};
  darsk::testing::TempDir dir;
  const std::string root = dir.path().string();
  std::shared_ptr<EchoMap> echo = std::make_shared<EchoMap>();
  std::shared_ptr<DirtySet> dirty = std::make_shared<DirtySet>();
  std::shared_ptr<BatchQueue> batches = std::make_shared<BatchQueue>(runtime.executor());
  std::shared_ptr<KickChannel> kicks =
      std::make_shared<KickChannel>(asio::make_strand(runtime.executor()), kKickQueueCapacity);
  std::future<void> task;
};

TEST_F(WatchTaskTest, BatchOfEchoesIsDroppedAndItsEntriesConsumed) {
  std::filesystem::create_directory(at("sub"));
  place("a.txt", "alpha");
  place("sub/b.txt", "beta");
  record_expected_state(*echo, "gone.txt", ExpectedLocalState::absent());
  start();
  send({at("a.txt"), at("sub/b.txt"), at("gone.txt")});

  EXPECT_EQ(finish_and_count_kicks(), 0);
  EXPECT_TRUE(dirty->take_all().empty());
  EXPECT_EQ(echo->size(), 0u);
}

TEST_F(WatchTaskTest, OneNonEchoMarksEveryPathAndKicksOnce) {
  std::filesystem::create_directory(at(".darsk-tmp"));
  place("a.txt", "alpha");
  write_file(at(".darsk-tmp/dl-1"), "partial");  // the engine records nothing for it
  place("b.txt", "beta");
  start();
  send({at("a.txt"), at(".darsk-tmp/dl-1"), at("b.txt")});

  EXPECT_EQ(finish_and_count_kicks(), 1);
  EXPECT_EQ(dirty->take_all(), (DirtySet::Paths{".darsk-tmp/dl-1", "a.txt", "b.txt"}));
  EXPECT_EQ(echo->size(), 0u) << "entries after the non-echo are consumed all the same";
}

TEST_F(WatchTaskTest, StatesThatDifferFromTheEntryAreNoEcho) {
  write_file(at("back.txt"), "x");
  record_expected_state(*echo, "back.txt", ExpectedLocalState::absent());
  write_file(at("longer.txt"), "xyz");
  auto longer = state_of(at("longer.txt"));
  longer.size -= 1;
  record_expected_state(*echo, "longer.txt", longer);
  write_file(at("touched.txt"), "xyz");
  auto touched = state_of(at("touched.txt"));
  touched.mtime_ns += 1;
  record_expected_state(*echo, "touched.txt", touched);
  write_file(at("unknown-time.txt"), "xyz");
  record_expected_state(*echo, "unknown-time.txt", ExpectedLocalState::present(3, 0));
  start();
  for (const char* rel : {"back.txt", "longer.txt", "touched.txt", "unknown-time.txt"}) {
    send({at(rel)});
  }

  EXPECT_EQ(finish_and_count_kicks(), 4);
  EXPECT_EQ(dirty->take_all().size(), 4u);
  EXPECT_EQ(echo->size(), 0u);
}

TEST_F(WatchTaskTest, RepeatedPathFindsNoEntryTheSecondTime) {
  place("a.txt", "alpha");
  start();
  send({at("a.txt"), at("a.txt")});

  EXPECT_EQ(finish_and_count_kicks(), 1);
  EXPECT_EQ(dirty->take_all(), DirtySet::Paths{"a.txt"});
}

TEST_F(WatchTaskTest, PathOutsideTheRootIsNeverAnEchoAndNotMarked) {
  place("a.txt", "alpha");
  start();
  // The second shares the root's text as a prefix but not its components.
  send({at("a.txt"), "/elsewhere/x.txt", root + "-other/y.txt"});

  EXPECT_EQ(finish_and_count_kicks(), 1);
  EXPECT_EQ(dirty->take_all(), DirtySet::Paths{"a.txt"});
  EXPECT_EQ(echo->size(), 0u);
}

TEST_F(WatchTaskTest, EntriesOfUntestedPathsStay) {
  place("a.txt", "alpha");
  place("later.txt", "kept");
  start();
  send({at("a.txt")});

  EXPECT_EQ(finish_and_count_kicks(), 0);
  EXPECT_TRUE(echo->contains("later.txt"));
  EXPECT_FALSE(echo->contains("a.txt"));
}

TEST_F(WatchTaskTest, FileThatNeverSettlesIsHandledAfterTheLastAttempt) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::string content;
    while (!stop) {
      content += 'x';
      write_file(at("busy.log"), content);
      std::this_thread::sleep_for(1ms);
    }
  });
  start(SettleTiming{20ms, 3});
  send({at("busy.log")});

  EXPECT_TRUE(wait_until([&] { return dirty->contains("busy.log"); }));
  stop = true;
  writer.join();
  EXPECT_EQ(finish_and_count_kicks(), 1);
}

TEST_F(WatchTaskTest, FullKickQueueMakesTheTaskWait) {
  start();
  fill_kick_queue_and_block();
  // While the task waits, a later batch stays in the batch queue untested.
  place("echo.txt", "mine");
  send({at("echo.txt")});
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(echo->contains("echo.txt"));

  // One kick taken makes room: the waiting kick goes in and the next batch is handled.
  EXPECT_EQ(take_one_kick(), 1);
  EXPECT_TRUE(wait_until([&] { return !echo->contains("echo.txt"); }));
  EXPECT_EQ(finish_and_count_kicks(), static_cast<int>(kKickQueueCapacity));
}

TEST_F(WatchTaskTest, WaitingTaskEndsWhenTheKickQueueCloses) {
  start();
  fill_kick_queue_and_block();
  close_kick_queue(kicks);
  EXPECT_EQ(task.wait_for(kPatience), std::future_status::ready);
}

TEST_F(WatchTaskTest, TaskEndsOnceTheClosedBatchQueueIsEmpty) {
  start();
  batches->close();
  EXPECT_EQ(task.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(batches->send({at("late.txt")})) << "a batch sent after the end is dropped";
}

TEST(ForwardDebouncedPaths, JoinsEventsInOrderAndDropsErrors) {
  rt::Runtime runtime{rt::RuntimeOptions{1, 1}};
  BatchQueue queue(runtime.executor());
  forward_debounced_paths(queue, std::unexpected(std::vector<WatcherError>{{}}));
  forward_debounced_paths(queue, std::vector<DebouncedEvent>{});
  forward_debounced_paths(queue, std::vector<DebouncedEvent>{{{"/r/a", "/r/b"}}, {{"/r/a"}}});
  queue.close();

  auto all = rt::block_on(runtime, [&]() -> asio::awaitable<std::vector<PathBatch>> {
    std::vector<PathBatch> got;
    while (auto batch = co_await queue.receive()) got.push_back(std::move(*batch));
    co_return got;
  }());
  EXPECT_EQ(all, (std::vector<PathBatch>{{"/r/a", "/r/b", "/r/a"}}));
}

}  // namespace
}  // namespace darsk::sync
