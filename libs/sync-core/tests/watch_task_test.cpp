// The watch task on its own, fed batches by hand, against a real folder.
#include "watch/watch_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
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
                          run_watch_task(runtime, root, batches, echo, dirty, kicks, timing, fs),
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
  std::shared_ptr<BatchQueue> batches = std::make_shared<BatchQueue>();
  std::shared_ptr<KickChannel> kicks = make_kick_channel(runtime);
  std::shared_ptr<FileSystem> fs = std::make_shared<PosixFileSystem>();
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

// A link in the root is read as the link itself, and nothing is read through a link: an entry
// that names the state of a file outside the root never matches, whatever leads there.
TEST_F(WatchTaskTest, LinksAreReadAsThemselvesNeverThroughToOutsideTheRoot) {
  darsk::testing::TempDir outside_dir;
  const std::filesystem::path outside = outside_dir.path() / "target.txt";
  write_file(outside, "outside the root");
  const ExpectedLocalState target = state_of(outside);
  std::filesystem::create_symlink(outside, at("link.txt"));
  std::filesystem::create_directory_symlink(outside_dir.path(), at("linked"));
  struct stat own {};
  ASSERT_EQ(::lstat(at("link.txt").c_str(), &own), 0);
  const ExpectedLocalState link_itself =
      ExpectedLocalState::present(static_cast<std::uint64_t>(own.st_size), file_time_ns(own));
  const struct {
    const char* rel;
    ExpectedLocalState expected;
    bool echo;
  } cases[] = {
      {"link.txt", target, false},                                 // the target's state
      {"link.txt", link_itself, true},                             // the link's own
      {"linked/target.txt", target, false},                        // through a linked folder
      {"linked/target.txt", ExpectedLocalState::absent(), true},  // not reached: absent
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rel) + (c.echo ? ", echo" : ", no echo"));
    ASSERT_EQ(take_kicks(*kicks), 0);
    record_expected_state(*echo, c.rel, c.expected);
    send({at(c.rel)});
    if (c.echo) {
      // A wrong kick would be counted by the next case or at the end.
      ASSERT_TRUE(wait_until([&] { return echo->size() == 0; }));
    } else {
      ASSERT_TRUE(wait_until([&] { return dirty->contains(c.rel); }));
      ASSERT_TRUE(wait_until([&] { return take_one_kick() == 1; }));
      (void)dirty->take_all();
    }
  }
  EXPECT_EQ(finish_and_count_kicks(), 0);
  EXPECT_TRUE(dirty->take_all().empty());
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

TEST_F(WatchTaskTest, OverflowMarksEverythingDirtyAndKicksOnce) {
  place("mine.txt", "engine's");
  start();
  forward_debounced_paths(*batches, std::unexpected(std::vector<WatcherError>{
                                        {WatcherError::Kind::QueueOverflow, 0, {}}}));
  // Merged with a batch of echoes, the paths are marked too: nothing can be told apart now.
  batches->send_overflow();
  send({at("mine.txt")});

  EXPECT_TRUE(wait_until([&] { return dirty->all_dirty(); }));
  EXPECT_GE(finish_and_count_kicks(), 1);
  const DirtySet::Taken taken = dirty->take();
  EXPECT_TRUE(taken.all_dirty);
  EXPECT_FALSE(dirty->all_dirty()) << "taken with the paths";
}

// Batches merged while the task waits: echoes alone stay echoes; with one user path among them,
// every path of the merge is marked.
TEST_F(WatchTaskTest, MergedBatchIsAnEchoOnlyIfAllItsPathsAre) {
  start();
  fill_kick_queue_and_block();
  for (std::size_t i = 0; i <= kMaxWaitingBatches; ++i) {
    const std::string rel = "echo-" + std::to_string(i);
    place(rel, "mine");
    send({at(rel)});
  }
  const int taken = take_kicks(*kicks);
  EXPECT_TRUE(wait_until([&] { return echo->size() == 0; }));
  EXPECT_EQ(taken + finish_and_count_kicks(), static_cast<int>(kKickQueueCapacity) + 1)
      << "the user's batches alone kick";
  for (std::size_t i = 0; i <= kMaxWaitingBatches; ++i) {
    EXPECT_FALSE(dirty->contains("echo-" + std::to_string(i)));
  }
}

TEST_F(WatchTaskTest, MergedBatchWithOneUserPathMarksAllItsPaths) {
  static_assert(kMaxWaitingBatches == 4, "five sends merge the first four waiting batches");
  start();
  fill_kick_queue_and_block();
  // The user's batch is among the waiting ones when the last send merges them.
  for (std::size_t i = 0; i < 5; ++i) {
    const std::string rel = "mine-" + std::to_string(i);
    place(rel, "mine");
    if (i == 1) send({at("user.txt")});
    send({at(rel)});
  }
  take_kicks(*kicks);
  EXPECT_TRUE(wait_until([&] { return dirty->contains("user.txt"); }));
  EXPECT_TRUE(dirty->contains("mine-0"));
  EXPECT_TRUE(dirty->contains("mine-1"));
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
  BatchQueue queue;
  forward_debounced_paths(queue, std::unexpected(std::vector<WatcherError>{{}}));
  forward_debounced_paths(queue, std::vector<DebouncedEvent>{});
  forward_debounced_paths(queue, std::vector<DebouncedEvent>{{{"/r/a", "/r/b"}}, {{"/r/a"}}});
  queue.close();

  auto all = rt::block_on(runtime, [&]() -> asio::awaitable<std::vector<WatchBatch>> {
    std::vector<WatchBatch> got;
    while (auto batch = co_await queue.receive()) got.push_back(std::move(*batch));
    co_return got;
  }());
  EXPECT_EQ(all, (std::vector<WatchBatch>{{{"/r/a", "/r/b", "/r/a"}, false}}));
  EXPECT_FALSE(queue.failure());
}

TEST(ForwardDebouncedPaths, OverflowBecomesABatchAndAFatalErrorFailsTheQueue) {
  rt::Runtime runtime{rt::RuntimeOptions{1, 1}};
  BatchQueue queue;
  forward_debounced_paths(queue, std::unexpected(std::vector<WatcherError>{
                                     {WatcherError::Kind::QueueOverflow, 0, {}}}));
  forward_debounced_paths(queue, std::vector<DebouncedEvent>{{{"/r/a"}}});
  forward_debounced_paths(queue, std::unexpected(std::vector<WatcherError>{
                                     {WatcherError::Kind::RootGone, 0, "/r", true}}));
  EXPECT_FALSE(queue.send({"/r/late"})) << "a failed queue is closed";

  auto all = rt::block_on(runtime, [&]() -> asio::awaitable<std::vector<WatchBatch>> {
    std::vector<WatchBatch> got;
    while (auto batch = co_await queue.receive()) got.push_back(std::move(*batch));
    co_return got;
  }());
  EXPECT_EQ(all, (std::vector<WatchBatch>{{{}, true}, {{"/r/a"}, false}}));
  ASSERT_TRUE(queue.failure());
  EXPECT_EQ(queue.failure()->kind, WatcherError::Kind::RootGone);
}

// Batches piling up behind a busy task are merged: none is lost, and the queue stays short.
TEST(WatchBatchQueue, MergesWaitingBatchesKeepingEveryPathAtMostTwice) {
  rt::Runtime runtime{rt::RuntimeOptions{1, 1}};
  BatchQueue queue;
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    const std::string own = "/r/" + std::to_string(i);
    ASSERT_TRUE(queue.send({"/r/log", own}));
    expected.push_back(own);
  }
  queue.send_overflow();
  queue.close();

  auto all = rt::block_on(runtime, [&]() -> asio::awaitable<std::vector<WatchBatch>> {
    std::vector<WatchBatch> got;
    while (auto batch = co_await queue.receive()) got.push_back(std::move(*batch));
    co_return got;
  }());
  EXPECT_LE(all.size(), kMaxWaitingBatches);
  std::vector<std::string> own;
  std::size_t logs = 0;
  bool overflowed = false;
  for (const auto& batch : all) {
    overflowed = overflowed || batch.overflowed;
    const auto n = static_cast<std::size_t>(std::count(batch.paths.begin(), batch.paths.end(),
                                                       std::string("/r/log")));
    EXPECT_LE(n, 2u);
    logs += n;
    for (const auto& p : batch.paths) {
      if (p != "/r/log") own.push_back(p);
    }
  }
  EXPECT_EQ(own, expected) << "every path once, in order";
  EXPECT_GE(logs, all.size());
  EXPECT_TRUE(overflowed);
}

TEST(WatchBatchQueue, MergeKeepsARepeatedPathTwiceAndTheOverflow) {
  WatchBatch into{{"/r/a", "/r/b"}, false};
  merge_batch(into, WatchBatch{{"/r/a", "/r/a", "/r/c", "/r/b", "/r/c", "/r/c"}, true});
  EXPECT_EQ(into, (WatchBatch{{"/r/a", "/r/b", "/r/a", "/r/c", "/r/b", "/r/c"}, true}));
}

}  // namespace
}  // namespace darsk::sync
