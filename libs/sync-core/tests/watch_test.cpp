// The watcher end to end: real folders, real inotify, the debouncer's threads and the watch task,
// with the timings shortened.
#include "darsk/sync/watch/watch.hpp"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "darsk/rt/runtime.hpp"
#include "darsk/testing/temp_dir.hpp"
#include "watch/debouncer.hpp"
#include "watch/inotify_watcher.hpp"
#include "watch_test_support.hpp"

namespace darsk::sync {
namespace {

using namespace darsk::sync::testing;
namespace fs = std::filesystem;

WatchOptions fast_options(std::chrono::milliseconds debounce = 100ms) {
  return WatchOptions{debounce, 20ms, 20ms, 10};
}

class WatcherTest : public ::testing::Test {
 protected:
  void start(WatchOptions options = fast_options()) {
    auto started = start_watcher(runtime, root, echo, dirty, options);
    ASSERT_TRUE(started) << started.error().message();
    handle.emplace(std::move(*started));
  }

  fs::path at(const std::string& rel) const { return root / rel; }

  bool wait_dirty(const std::vector<std::string>& rels) {
    return wait_until([&] {
      for (const auto& rel : rels) {
        if (!dirty->contains(rel)) return false;
      }
      return true;
    });
  }

  int count_kicks() {
    kicks_seen += take_kicks(handle->kicks());
    return kicks_seen;
  }

  // Writes a file the engine knows nothing of and waits until its kick is queued; returns the
  // kicks queued before it. Batches are handled in order: once the sentinel is marked, every
  // earlier kick is queued, and once a later echo's entry is consumed, so is the sentinel's.
  int kicks_before_sentinel() {
    write_file(at("sentinel"), "user");
    EXPECT_TRUE(wait_dirty({"sentinel"}));
    record_expected_state(*echo, "probe", ExpectedLocalState::absent());
    write_file(at("probe"), "x");
    fs::remove(at("probe"));
    EXPECT_TRUE(wait_until([&] { return !echo->contains("probe"); }));
    return count_kicks() - 1;
  }

  rt::Runtime runtime{rt::RuntimeOptions{2, 2}};
  darsk::testing::TempDir dir;
  const fs::path root = dir.path();
  std::shared_ptr<EchoMap> echo = std::make_shared<EchoMap>();
  std::shared_ptr<DirtySet> dirty = std::make_shared<DirtySet>();
  std::optional<WatchHandle> handle;
  int kicks_seen = 0;
};

TEST_F(WatcherTest, StartFailsWhenTheRootIsMissing) {
  auto started = start_watcher(runtime, root / "missing", echo, dirty, fast_options());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, WatcherError::Kind::Io);
  EXPECT_EQ(started.error().os_error, ENOENT);
  EXPECT_NE(started.error().message().find("missing"), std::string::npos);
}

TEST_F(WatcherTest, UserChangesAreMarkedDirtyInNfcAndKick) {
  fs::create_directory(at("old"));
  write_file(at("old/gone.txt"), "x");
  start();
  write_file(at("notes.txt"), "hello");
  write_file(at("e\xcc\x81t\xc3\xa9.txt"), "decomposed name on disk");
  fs::remove(at("old/gone.txt"));

  EXPECT_TRUE(wait_dirty({"notes.txt", "\xc3\xa9t\xc3\xa9.txt", "old/gone.txt"}));
  EXPECT_TRUE(wait_until([&] { return count_kicks() >= 1; }));
}

TEST_F(WatcherTest, EnginesOwnWritesAreDropped) {
  write_file(at("removed.txt"), "old");
  fs::create_directory(at("dir"));
  // Recorded before the disk is touched, as the engine does.
  const std::int64_t sec = 1'600'000'000;
  const long nsec = 123'456'789;
  record_expected_state(*echo, "dir/placed.txt",
                        ExpectedLocalState::present(5, FileTimeNs(sec) * 1'000'000'000u + nsec));
  record_expected_state(*echo, "removed.txt", ExpectedLocalState::absent());
  // A long debounce keeps each file's few events in one batch even on a slow machine.
  start(fast_options(300ms));
  write_file(at("dir/placed.txt"), "hello");
  set_mtime(at("dir/placed.txt"), sec, nsec);
  fs::remove(at("removed.txt"));

  EXPECT_TRUE(wait_until([&] { return echo->size() == 0; }));
  EXPECT_EQ(kicks_before_sentinel(), 0);
  EXPECT_EQ(dirty->take_all(), DirtySet::Paths{"sentinel"});
}

TEST_F(WatcherTest, BurstOfWritesSettlesIntoOneKick) {
  start(fast_options(300ms));
  std::string content;
  for (int i = 0; i < 50; ++i) {
    content += "line\n";
    write_file(at("burst.log"), content);
  }
  EXPECT_TRUE(wait_dirty({"burst.log"}));
  EXPECT_EQ(kicks_before_sentinel(), 1);
  EXPECT_EQ(dirty->take_all(), (DirtySet::Paths{"burst.log", "sentinel"}));
}

TEST_F(WatcherTest, RenameMarksBothPaths) {
  write_file(at("before.txt"), "x");
  start();
  fs::rename(at("before.txt"), at("after.txt"));
  EXPECT_TRUE(wait_dirty({"before.txt", "after.txt"}));
}

TEST_F(WatcherTest, FilesOfNewAndMovedInFoldersAreSeen) {
  darsk::testing::TempDir outside;
  fs::create_directories(outside.path() / "incoming/inner");
  write_file(outside.path() / "incoming/inner/brought.txt", "x");
  start();

  // Created faster than a watch can be added: the walk of the new folder reports them.
  fs::create_directories(at("sub/deeper"));
  write_file(at("sub/deeper/quick.txt"), "x");
  fs::rename(outside.path() / "incoming", at("incoming"));
  EXPECT_TRUE(wait_dirty({"sub", "sub/deeper", "sub/deeper/quick.txt", "incoming",
                          "incoming/inner/brought.txt"}));

  // Both new folders are watched now.
  write_file(at("sub/deeper/later.txt"), "x");
  write_file(at("incoming/inner/later.txt"), "x");
  EXPECT_TRUE(wait_dirty({"sub/deeper/later.txt", "incoming/inner/later.txt"}));
}

// The root itself deleted or moved away: what was still waiting is marked, then the kick queue
// closes and the handle tells why.
TEST_F(WatcherTest, RootDeletedOrMovedAwayClosesTheKickQueueWithTheReason) {
  for (const bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "deleted" : "moved away");
    const fs::path inner = root / "inner";
    fs::create_directories(inner / "sub");
    auto started = start_watcher(runtime, inner, echo, dirty, fast_options(1000ms));
    ASSERT_TRUE(started) << started.error().message();
    WatchHandle watch = std::move(*started);
    write_file(inner / "sub/last.txt", "x");
    if (deleted) {
      fs::remove_all(inner);
    } else {
      fs::rename(inner, root / "elsewhere");
    }

    EXPECT_TRUE(wait_until([&] { return !watch.kicks().is_open(); }));
    EXPECT_EQ(watch.watch_task().wait_for(kPatience), std::future_status::ready);
    const std::optional<WatcherError> failure = watch.failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, WatcherError::Kind::RootGone);
    EXPECT_EQ(failure->path, inner.string());
    EXPECT_NE(failure->message().find(inner.string()), std::string::npos);
    // Delivered before the end, not lost with the watcher.
    EXPECT_TRUE(dirty->contains("sub/last.txt"));
    fs::remove_all(root / "elsewhere");
    dirty->take();
  }
}

TEST_F(WatcherTest, DroppingTheHandleEndsTheIdleTask) {
  start();
  write_file(at("a.txt"), "x");
  ASSERT_TRUE(wait_dirty({"a.txt"}));
  auto task = handle->watch_task();
  handle.reset();
  EXPECT_EQ(task.wait_for(kPatience), std::future_status::ready);
}

TEST_F(WatcherTest, DroppingTheHandleEndsTheTaskWaitingOnAFullKickQueue) {
  start();
  // Nobody takes the kicks: eight fill the queue, the ninth leaves the task waiting.
  for (int i = 0; i <= static_cast<int>(kKickQueueCapacity); ++i) {
    const std::string rel = "f" + std::to_string(i);
    write_file(at(rel), "x");
    ASSERT_TRUE(wait_dirty({rel})) << rel;
  }
  auto task = handle->watch_task();
  handle.reset();
  EXPECT_EQ(task.wait_for(kPatience), std::future_status::ready);
}

// The debouncer alone: what one delivery carries.
class DebouncerTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds timeout = 100ms,
             std::chrono::milliseconds max_wait = std::chrono::minutes(10)) {
    auto started = Debouncer::start(root.string(), std::make_shared<PosixFileSystem>(),
                                    DebounceTiming{timeout, 20ms, max_wait},
                                    [this](DebounceDelivery delivery) {
                                      if (!delivery) return;
                                      std::lock_guard lock(mutex);
                                      for (auto& e : *delivery) events.push_back(e.paths);
                                    });
    ASSERT_TRUE(started) << started.error().message();
    debouncer = std::move(*started);
  }

  bool wait_event(const std::vector<std::string>& paths) {
    return wait_until([&] {
      std::lock_guard lock(mutex);
      for (const auto& e : events) {
        if (e == paths) return true;
      }
      return false;
    });
  }

  std::string at(const std::string& rel) const { return (root / rel).string(); }

  darsk::testing::TempDir dir;
  const fs::path root = dir.path();
  std::mutex mutex;
  std::vector<std::vector<std::string>> events;
  std::unique_ptr<Debouncer> debouncer;
};

TEST_F(DebouncerTest, RenameIsOneEventWithBothPaths) {
  write_file(at("a.txt"), "x");
  start();
  fs::rename(at("a.txt"), at("b.txt"));
  EXPECT_TRUE(wait_event({at("a.txt"), at("b.txt")}));
}

TEST_F(DebouncerTest, MovedFolderKeepsItsWatchesUnderTheNewPath) {
  fs::create_directories(at("d/sub"));
  start();
  fs::rename(at("d"), at("e"));
  EXPECT_TRUE(wait_event({at("d"), at("e")}));
  write_file(at("e/sub/f.txt"), "x");
  EXPECT_TRUE(wait_event({at("e/sub/f.txt")}));
}

TEST_F(DebouncerTest, MoveOutOfTheTreeReportsTheOldPathAndStopsWatchingIt) {
  darsk::testing::TempDir outside;
  fs::create_directory(at("leaving"));
  start();
  fs::rename(at("leaving"), outside.path() / "left");
  EXPECT_TRUE(wait_event({at("leaving")}));
  // Written out there, then a change inside the tree: only the latter is reported.
  write_file(outside.path() / "left/out.txt", "x");
  write_file(at("inside.txt"), "x");
  EXPECT_TRUE(wait_event({at("inside.txt")}));
  std::lock_guard lock(mutex);
  for (const auto& e : events) {
    for (const auto& p : e) EXPECT_EQ(p.find("out.txt"), std::string::npos) << p;
  }
}

TEST_F(DebouncerTest, FolderMadeWhereOneMovedOutIsWatched) {
  darsk::testing::TempDir outside;
  fs::create_directory(at("d"));
  start(300ms);  // delivers d only after the moved-out half has been given up
  fs::rename(at("d"), outside.path() / "d");
  fs::create_directory(at("d"));
  ASSERT_TRUE(wait_event({at("d")}));
  write_file(at("d/new.txt"), "x");
  EXPECT_TRUE(wait_event({at("d/new.txt")}));
}

// Moved out and back in before the move out is given up: the folder keeps its descriptors, and
// the expiry of the move out must not remove them.
TEST_F(DebouncerTest, FolderMovedOutAndBackKeepsItsWatches) {
  darsk::testing::TempDir outside;
  fs::create_directories(at("d/sub"));
  start();
  fs::rename(at("d"), outside.path() / "d");
  fs::rename(outside.path() / "d", at("d"));
  ASSERT_TRUE(wait_event({at("d")}));
  // Long past the grace of the move out.
  std::this_thread::sleep_for(200ms);
  write_file(at("d/sub/f.txt"), "x");
  write_file(at("d/g.txt"), "x");
  EXPECT_TRUE(wait_event({at("d/sub/f.txt")}));
  EXPECT_TRUE(wait_event({at("d/g.txt")}));
}

TEST_F(DebouncerTest, PathThatKeepsChangingIsDeliveredEveryMaximumWait) {
  // No pause of the writer comes near the timeout; the maximum wait is what delivers.
  start(std::chrono::minutes(5), 200ms);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::string content;
    while (!stop) {
      content += 'x';
      write_file(at("growing.log"), content);
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto deliveries = [&] {
    std::lock_guard lock(mutex);
    return std::count(events.begin(), events.end(), std::vector<std::string>{at("growing.log")});
  };
  // Delivered, and then again: each delivery starts the wait over.
  const bool delivered_twice = wait_until([&] { return deliveries() >= 2; });
  stop = true;
  writer.join();
  EXPECT_TRUE(delivered_twice);
}

// With nothing waiting the thread sleeps without a deadline: the first event must wake it, and it
// must still wait out the timeout, after every idle spell.
TEST_F(DebouncerTest, EventAfterAnIdleSpellIsDeliveredOnceItsTimeoutHasPassed) {
  constexpr auto kTimeout = 150ms;
  start(kTimeout);
  for (const std::string name : {"first.txt", "second.txt"}) {
    std::this_thread::sleep_for(100ms);  // idle: nothing waiting
    const auto written = std::chrono::steady_clock::now();
    write_file(at(name), "x");
    ASSERT_TRUE(wait_event({at(name)})) << name;
    EXPECT_GE(std::chrono::steady_clock::now() - written, kTimeout) << name;
  }
}

TEST_F(DebouncerTest, EngineFoldersAndTheirContentAreNotReported) {
  fs::create_directories(at(".darsk-tmp/old"));
  fs::create_directories(at("docs"));
  start();
  write_file(at(".darsk-tmp/download.part"), "partial");
  write_file(at(".darsk-tmp/old/x"), "x");
  fs::create_directories(at(".darsk/trash"));
  write_file(at(".darsk/trash/t"), "x");
  fs::create_directories(at("docs/.darsk"));
  write_file(at("docs/.darsk/y"), "y");
  // A finished download moved into place is reported at its destination alone.
  fs::rename(at(".darsk-tmp/download.part"), at("docs/file.txt"));
  // Renamed to an engine folder's name: it leaves what is synced, like a move out.
  fs::create_directories(at("gone/inner"));
  ASSERT_TRUE(wait_event({at("gone/inner")}));
  fs::rename(at("gone"), at("docs/.darsk-tmp"));
  write_file(at("docs/.darsk-tmp/inner/z"), "z");
  write_file(at("marker.txt"), "x");

  EXPECT_TRUE(wait_event({at("docs/file.txt")}));
  EXPECT_TRUE(wait_event({at("marker.txt")}));
  std::lock_guard lock(mutex);
  for (const auto& e : events) {
    for (const auto& p : e) EXPECT_EQ(p.find(".darsk"), std::string::npos) << p;
  }
}

TEST_F(DebouncerTest, EventsOfOnePathAreMergedIntoOne) {
  start(500ms);  // longer than any pause a loaded machine puts between the writes
  for (int i = 0; i < 20; ++i) write_file(at("many.txt"), std::string(i, 'x'));
  write_file(at("marker.txt"), "x");
  EXPECT_TRUE(wait_event({at("many.txt")}));
  EXPECT_TRUE(wait_event({at("marker.txt")}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(events.begin(), events.end(), std::vector<std::string>{at("many.txt")}), 1);
}

// The inotify reader alone, with a sink that can hold the reader up so the kernel's queue fills.
class HeldSink : public WatchSink {
 public:
  void on_event(std::vector<std::string> paths) override {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return !hold; });
    events.push_back(std::move(paths));
  }
  void on_error(WatcherError error) override {
    std::lock_guard lock(mutex);
    errors.push_back(error);
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      hold = false;
    }
    released.notify_all();
  }
  bool seen(const std::string& path) {
    std::lock_guard lock(mutex);
    return std::any_of(events.begin(), events.end(),
                       [&](const auto& e) { return e == std::vector<std::string>{path}; });
  }

  std::mutex mutex;
  std::condition_variable released;
  bool hold = true;
  std::vector<std::vector<std::string>> events;
  std::vector<WatcherError> errors;
};

TEST(InotifyWatcher, AfterAQueueOverflowFoldersMadeMeanwhileAreWatched) {
  darsk::testing::TempDir dir;
  const fs::path root = dir.path();
  write_file(root / "a", "");
  write_file(root / "b", "");
  HeldSink sink;
  auto watcher = InotifyWatcher::start(root.string(), sink, std::make_shared<PosixFileSystem>());
  ASSERT_TRUE(watcher) << watcher.error().message();

  // The reader stops at its first event; far more than the kernel queues pile up behind it
  // (alternating files, since the kernel merges a repeat of the last event), and the new
  // folder's own event is lost with them.
  for (int i = 0; i < 40'000; ++i) set_mtime(root / (i % 2 == 0 ? "a" : "b"), i, 0);
  fs::create_directory(root / "late");
  sink.release();

  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(sink.mutex);
    return std::any_of(sink.errors.begin(), sink.errors.end(), [](const WatcherError& e) {
      return e.kind == WatcherError::Kind::QueueOverflow;
    });
  }));
  write_file(root / "late/x.txt", "x");
  EXPECT_TRUE(wait_until([&] { return sink.seen((root / "late/x.txt").string()); }));
}

// A poll that fails with the errno set here, once armed: the first call that fails disarms it.
std::atomic<int> g_poll_failure{0};
std::atomic<int> g_failed_polls{0};

int failing_poll(pollfd* fds, nfds_t count, int timeout_ms) {
  if (const int err = g_poll_failure.exchange(0); err != 0) {
    g_failed_polls.fetch_add(1);
    errno = err;
    return -1;
  }
  return ::poll(fds, count, timeout_ms);
}

// A failed wait for events ends the reader with a fatal error naming the root, instead of leaving
// it silent; an interrupted one is only retried.
TEST(InotifyWatcher, FailedPollEndsTheReaderWithAFatalErrorAndAnInterruptedOneIsRetried) {
  for (const int err : {ENOMEM, EINTR}) {
    SCOPED_TRACE(std::strerror(err));
    darsk::testing::TempDir dir;
    const fs::path root = dir.path();
    HeldSink sink;
    sink.release();
    g_failed_polls = 0;
    auto watcher = InotifyWatcher::start(root.string(), sink, std::make_shared<PosixFileSystem>(),
                                         failing_poll);
    ASSERT_TRUE(watcher) << watcher.error().message();

    // The reader may be in a poll already: the event wakes it, and its next poll fails.
    g_poll_failure = err;
    write_file(root / "first.txt", "x");
    ASSERT_TRUE(wait_until([&] { return g_failed_polls.load() == 1; }));
    if (err == EINTR) {
      write_file(root / "second.txt", "x");
      EXPECT_TRUE(wait_until([&] { return sink.seen((root / "second.txt").string()); }));
    } else {
      EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(sink.mutex);
        return !sink.errors.empty();
      }));
    }
    // Joins the reader: it ended at the failure (or still runs after the retry), and a failed
    // poll was never tried again.
    watcher->reset();
    EXPECT_EQ(g_failed_polls.load(), 1);
    std::lock_guard lock(sink.mutex);
    if (err == EINTR) {
      EXPECT_TRUE(sink.errors.empty());
    } else {
      ASSERT_EQ(sink.errors.size(), 1u);
      const WatcherError& error = sink.errors.front();
      EXPECT_EQ(error.kind, WatcherError::Kind::Io);
      EXPECT_EQ(error.os_error, ENOMEM);
      EXPECT_EQ(error.path, root.string());
      EXPECT_TRUE(error.fatal);
    }
  }
}

// The tree's walk, through the file system the engine uses.
class InotifyWalk : public ::testing::Test {
 protected:
  void start(std::shared_ptr<FileSystem> fs) {
    auto started = InotifyWatcher::start(root.string(), sink, std::move(fs));
    ASSERT_TRUE(started) << started.error().message();
    watcher = std::move(*started);
    sink.release();
  }

  // Whether a change at `path` was reported before one made after it: events come in the
  // order they were made, so once the later one is seen the earlier one is too, if ever.
  bool reported_before_a_later_change(const fs::path& path) {
    write_file(root / "later.txt", "x");
    EXPECT_TRUE(wait_until([&] { return sink.seen((root / "later.txt").string()); }));
    return sink.seen(path.string());
  }

  std::vector<WatcherError> errors() {
    std::lock_guard lock(sink.mutex);
    return sink.errors;
  }

  darsk::testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  HeldSink sink;
  std::unique_ptr<InotifyWatcher> watcher;
};

// A folder the walk cannot list is reported by name with the file system's error; the rest of
// the tree is watched.
TEST_F(InotifyWalk, AFolderTheFileSystemCannotListIsReportedAndTheRestWatched) {
  fs::create_directories(root / "bad/deeper");
  fs::create_directories(root / "good/deeper");
  PosixFileSystem posix;
  auto faulty = std::make_shared<FaultyFileSystem>(posix);
  faulty->add_fault({.op = FsOp::ListFolder, .error = EIO, .path_contains = "bad", .nth = 0});
  start(faulty);
  write_file(root / "good/deeper/x.txt", "x");
  EXPECT_TRUE(wait_until([&] { return sink.seen((root / "good/deeper/x.txt").string()); }));
  const std::vector<WatcherError> seen = errors();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.front().kind, WatcherError::Kind::Io);
  EXPECT_EQ(seen.front().os_error, EIO);
  EXPECT_EQ(seen.front().path, (root / "bad").string());
  EXPECT_FALSE(seen.front().fatal);
}

// Swaps the folder "a" for a link to a folder outside the root once its listing has been read,
// as another program could while the walk is below it.
class SwapForLinkOnListing final : public ForwardingFileSystem {
 public:
  SwapForLinkOnListing(FileSystem& inner, fs::path root, fs::path target)
      : ForwardingFileSystem(inner), root_(std::move(root)), target_(std::move(target)) {}
  bool swapped = false;

  std::expected<std::vector<FolderEntry>, std::error_code> list_folder_entries(
      const RootedPath& folder) override {
    auto entries = ForwardingFileSystem::list_folder_entries(folder);
    if (!swapped && folder.rel == "a") {
      swapped = true;
      fs::rename(root_ / "a", root_ / "a-moved");
      fs::create_directory_symlink(target_, root_ / "a");
    }
    return entries;
  }

 private:
  fs::path root_;
  fs::path target_;
};

// The walk never goes through a link: a folder reached through one swapped in on the way is not
// watched, and nothing in it is reported, nor any error.
TEST_F(InotifyWalk, AFolderReachedThroughALinkSwappedInOnTheWayIsNotWatched) {
  fs::create_directories(root / "a/b");
  fs::create_directories(outside / "b");
  PosixFileSystem posix;
  auto swapping = std::make_shared<SwapForLinkOnListing>(posix, root, outside);
  start(swapping);
  ASSERT_TRUE(swapping->swapped);
  write_file(outside / "b/x.txt", "not the sync's");
  EXPECT_FALSE(reported_before_a_later_change(root / "a/b/x.txt"));
  EXPECT_TRUE(errors().empty());
}

// A folder on another mount (a mount point inside the root) is not the sync's: not watched.
TEST_F(InotifyWalk, AFolderOnAnotherMountIsNotWatched) {
  fs::create_directories(root / "mnt");
  if (::mount("tmpfs", (root / "mnt").c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{root / "mnt"};
  fs::create_directories(root / "mnt/inner");
  start(std::make_shared<PosixFileSystem>());
  write_file(root / "mnt/x.txt", "x");
  write_file(root / "mnt/inner/y.txt", "y");
  EXPECT_FALSE(reported_before_a_later_change(root / "mnt/x.txt"));
  EXPECT_FALSE(sink.seen((root / "mnt/inner/y.txt").string()));
  EXPECT_TRUE(errors().empty());
}

}  // namespace
}  // namespace darsk::sync
