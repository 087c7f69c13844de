// The daemon loop with a real store, a manual watcher and scripted passes that wait for the test
// to release them, so that "during a cycle" is a state the test holds rather than a race it hopes
// to win.
#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/daemon_options.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/notify.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/rt/task_handle.hpp"
#include "darsk/testing/temp_dir.hpp"
#include "store_test_fixture.hpp"

namespace darsk::sync {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Event = DaemonEvent;

// Generous: only a daemon that never gets there runs into it.
constexpr auto kPatience = std::chrono::seconds(30);

// The scripted passes: each records when and on which root it ran; the first `hold_first` wait
// for one release() each.
struct Passes {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Clock::time_point> entered;
  std::vector<std::filesystem::path> roots;
  int hold_first = 0;
  bool plant_rows = false;  // the first pass leaves synced state behind in the store
  rt::Notify released;

  void release() { released.poke(); }

  std::size_t count() {
    std::lock_guard lock(mutex);
    return entered.size();
  }

  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return entered.size() >= n; });
  }
};

asio::awaitable<SyncResult<PassOutcome>> scripted_pass(std::shared_ptr<Passes> passes,
                                                       SyncEngine& engine,
                                                       std::filesystem::path root) {
  bool hold = false;
  bool plant = false;
  {
    std::lock_guard lock(passes->mutex);
    passes->entered.push_back(Clock::now());
    passes->roots.push_back(root);
    hold = static_cast<int>(passes->entered.size()) <= passes->hold_first;
    plant = passes->plant_rows && passes->entered.size() == 1;
    passes->changed.notify_all();
  }
  if (plant) {
    EXPECT_TRUE(co_await engine.store.upsert_node(full_node("drive", "n1")));
    EXPECT_TRUE(co_await engine.store.upsert_local_pending("drive", "new.txt", "p1"));
    EXPECT_TRUE(co_await engine.store.journal_op_begin("drive", "upload", "new.txt", "{}"));
    EXPECT_TRUE(co_await engine.store.set_cursor("drive", "42"));
  }
  if (hold) co_await passes->released.wait();
  co_return PassOutcome{{.uploaded = 1}, false};
}

// The manual watchers the daemon started, in order.
struct Watchers {
  std::mutex mutex;
  std::vector<std::filesystem::path> roots;
  std::vector<ManualChangeSender> senders;

  std::optional<ManualChangeSender> sender(std::size_t i) {
    std::lock_guard lock(mutex);
    if (i >= senders.size()) return std::nullopt;
    return senders[i];
  }
  std::vector<std::filesystem::path> started() {
    std::lock_guard lock(mutex);
    return roots;
  }
};

// Every event the daemon sends, as it arrives.
struct EventLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;

  std::vector<Event> all() {
    std::lock_guard lock(mutex);
    return events;
  }

  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return done(events); });
  }
};

asio::awaitable<void> record(EventReceiver receiver, std::shared_ptr<EventLog> log) {
  for (;;) {
    auto event = co_await receiver.receive();
    if (!event) {
      if (event.error().kind == rt::BroadcastErrorKind::closed) co_return;
      ADD_FAILURE() << "the event log lagged";
      continue;
    }
    std::lock_guard lock(log->mutex);
    log->events.push_back(std::move(*event));
    log->changed.notify_all();
  }
}

template <class Kind>
std::size_t count_of(const std::vector<Event>& events) {
  std::size_t n = 0;
  for (const Event& e : events) n += std::holds_alternative<Kind>(e.value) ? 1 : 0;
  return n;
}

std::vector<SyncStatus> states(const std::vector<Event>& events) {
  std::vector<SyncStatus> out;
  for (const Event& e : events) {
    if (const auto* s = std::get_if<Event::StateChanged>(&e.value)) out.push_back(s->status);
  }
  return out;
}

const SyncStatus kSyncing = SyncStatus::syncing("drive");

class DaemonTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt::block_on(runtime_, std::move(task));
  }

  DaemonConfig config(std::chrono::nanoseconds poll = std::chrono::hours(1)) {
    return DaemonConfig{root_, store_path_, "laptop", poll, nullptr};
  }

  DaemonOptions options() {
    DaemonOptions o;
    o.steps.replay = [](SyncEngine&, const std::filesystem::path&)
        -> ReplayTask { co_return std::vector<SkippedItem>{}; };
    o.steps.pass = [p = passes_](SyncEngine& engine, const std::filesystem::path& root,
                                 const std::string&, const WatchState&) {
      return scripted_pass(p, engine, root);
    };
    o.start_watcher = [w = watchers_](rt::Runtime& runtime, const std::filesystem::path& root,
                                      std::shared_ptr<EchoMap>, std::shared_ptr<DirtySet> dirty)
        -> std::expected<WatchHandle, WatcherError> {
      ManualWatch watch = make_manual_watch(runtime, std::move(dirty));
      std::lock_guard lock(w->mutex);
      w->roots.push_back(root);
      w->senders.push_back(watch.sender);
      return std::move(watch.handle);
    };
    return o;
  }

  // Assembles the daemon as start_daemon does, subscribing first so that no event is missed,
  // and keeps a sender for the commands the handle does not offer.
  DaemonHandle& start(DaemonConfig cfg) { return start(std::move(cfg), options()); }
  DaemonHandle& start(DaemonConfig cfg, DaemonOptions o) {
    DaemonChannels channels = make_daemon_channels();
    commands_ = channels.commands;
    recorder_ = rt::spawn_task(runtime_.executor(), record(channels.events.subscribe(), log_));
    rt::TaskHandle task = rt::spawn_task(
        runtime_.executor(), run_daemon(runtime_, std::move(cfg), std::move(channels.daemon),
                                        std::move(o)));
    handle_.emplace(std::move(channels.commands), std::move(channels.events),
                    std::move(channels.status), std::move(task));
    return *handle_;
  }
  DaemonHandle& start() { return start(config()); }

  // Through the application's own entry point; nothing is sent before the first command.
  DaemonHandle& start_through_start_daemon(DaemonOptions o) {
    handle_.emplace(start_daemon(runtime_, config(), std::move(o)));
    recorder_ = rt::spawn_task(runtime_.executor(), record(handle_->subscribe(), log_));
    return *handle_;
  }

  // Shuts the daemon down and drops the handle; the log then holds every event it sent.
  void stop() {
    run(handle_->shutdown());
    last_status_ = handle_->daemon_status();
    handle_.reset();
    commands_ = CommandSender();
    run(recorder_.wait());
  }

  void send(DaemonCommand command) { ASSERT_TRUE(run(commands_.send(std::move(command)))); }

  // SetSelected has a visible effect of its own: once its Activity is in, every command queued
  // before it has been handled.
  void sync_point(bool selected = true) {
    const std::size_t before = markers(log_->all());
    send(DaemonCommand::SetSelected{selected, "marker"});
    ASSERT_TRUE(log_->wait_until([&](const auto& events) { return markers(events) > before; }));
  }

  static std::size_t markers(const std::vector<Event>& events) {
    std::size_t n = 0;
    for (const Event& e : events) {
      const auto* activity = std::get_if<Event::Activity>(&e.value);
      n += activity != nullptr && activity->ws_id == "marker" ? 1 : 0;
    }
    return n;
  }

  bool wait_synced(std::size_t n) {
    return log_->wait_until(
        [&](const auto& events) { return count_of<Event::WorkspaceSynced>(events) >= n; });
  }

  bool wait_status(const SyncStatus& status) {
    return log_->wait_until([&](const auto& events) {
      auto seen = states(events);
      return !seen.empty() && seen.back() == status;
    });
  }

  darsk::testing::TempDir dir_;
  std::filesystem::path root_ = dir_.path() / "Drive";
  std::filesystem::path store_path_ = dir_.path() / "sync.db";
  rt::Runtime runtime_{{.async_workers = 2, .blocking_workers = 4}};
  std::shared_ptr<Passes> passes_ = std::make_shared<Passes>();
  std::shared_ptr<Watchers> watchers_ = std::make_shared<Watchers>();
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  CommandSender commands_;
  std::optional<DaemonHandle> handle_;
  rt::TaskHandle recorder_;
  SyncStatus last_status_;
};

TEST_F(DaemonTest, PauseDuringACycleTakesEffectAfterItsFinalStatus) {
  passes_->hold_first = 1;
  DaemonHandle& handle = start();
  run(handle.sync_now());
  ASSERT_TRUE(passes_->wait_for(1));
  run(handle.pause());
  passes_->release();
  ASSERT_TRUE(wait_status(SyncStatus::paused()));
  EXPECT_EQ(states(log_->all()),
            (std::vector<SyncStatus>{kSyncing, SyncStatus::idle(), SyncStatus::paused()}));

  // Paused: SyncNow and Kick start nothing; a second Pause changes nothing.
  run(handle.sync_now());
  send(DaemonCommand::Kick{});
  run(handle.pause());
  sync_point(false);
  EXPECT_EQ(passes_->count(), 1u);
  EXPECT_EQ(states(log_->all()).size(), 3u);
  const auto events = log_->all();
  EXPECT_EQ(events.back(), (Event{Event::Activity{"marker", ActivityKind::Deselected, std::nullopt,
                                                  "workspace deselected — local files preserved"}}));

  // Resume sets Idle and starts a cycle whatever came before.
  run(handle.resume());
  ASSERT_TRUE(wait_synced(2));
  ASSERT_TRUE(wait_status(SyncStatus::idle()));
  EXPECT_EQ(states(log_->all()),
            (std::vector<SyncStatus>{kSyncing, SyncStatus::idle(), SyncStatus::paused(),
                                     SyncStatus::idle(), kSyncing, SyncStatus::idle()}));
  stop();
}

TEST_F(DaemonTest, SetSelectedStoresTheFlagAndReportsIt) {
  start();
  send(DaemonCommand::SetSelected{false, "drive"});
  send(DaemonCommand::SetSelected{true, "team"});
  ASSERT_TRUE(log_->wait_until([](const auto& e) { return count_of<Event::Activity>(e) == 2; }));
  stop();
  EXPECT_EQ(log_->all(),
            (std::vector<Event>{
                Event::Activity{"drive", ActivityKind::Deselected, std::nullopt,
                                "workspace deselected — local files preserved"},
                Event::Activity{"team", ActivityKind::Selected, std::nullopt,
                                "workspace selected for sync"},
            }));

  RawDb raw(store_path_);
  EXPECT_EQ(raw.query("SELECT id, selected FROM sync_workspaces ORDER BY id"),
            (RawRows{{"drive", "0"}, {"team", "1"}}));
  EXPECT_EQ(passes_->count(), 0u) << "no cycle";
}

TEST_F(DaemonTest, EveryQueuedKickAndSyncNowIsACycleOfItsOwn) {
  passes_->hold_first = 1;
  DaemonHandle& handle = start();
  run(handle.sync_now());
  ASSERT_TRUE(passes_->wait_for(1));
  auto sender = watchers_->sender(0);
  ASSERT_TRUE(sender);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sender->send({"a.txt"}));
  send(DaemonCommand::Kick{});
  run(handle.sync_now());
  passes_->release();

  ASSERT_TRUE(wait_synced(6));
  sync_point();
  EXPECT_EQ(passes_->count(), 6u) << "one cycle each, not merged, and no more";
  EXPECT_EQ(count_of<Event::WorkspaceSynced>(log_->all()), 6u);
  stop();
}

TEST_F(DaemonTest, TheTimerTicksOnePeriodInAndMakesUpNoMissedTicks) {
  const auto period = std::chrono::milliseconds(200);
  passes_->hold_first = 1;
  const Clock::time_point started = Clock::now();
  start(config(period));

  ASSERT_TRUE(passes_->wait_for(1));
  std::vector<Clock::time_point> entered;
  {
    std::lock_guard lock(passes_->mutex);
    entered = passes_->entered;
  }
  EXPECT_GE(entered[0] - started, period) << "no tick at once";

  // The cycle outlasts several periods; afterwards one tick is pending, not one per period.
  std::this_thread::sleep_for(3 * period);
  const Clock::time_point released = Clock::now();
  passes_->release();
  ASSERT_TRUE(passes_->wait_for(3));
  {
    std::lock_guard lock(passes_->mutex);
    entered = passes_->entered;
  }
  EXPECT_GE(entered[1], released);
  EXPECT_GE(entered[2] - released, period)
      << "the tick after the pending one is due a full period after that one was taken";
  stop();
}

TEST_F(DaemonTest, ShutdownWaitsForTheRunningCycle) {
  passes_->hold_first = 1;
  DaemonHandle& handle = start_through_start_daemon(options());
  run(handle.sync_now());
  ASSERT_TRUE(passes_->wait_for(1));

  rt::TaskHandle stopping = rt::spawn_task(runtime_.executor(), handle.shutdown());
  EXPECT_FALSE(stopping.finished());
  passes_->release();
  run(stopping.wait());
  // The cycle had set its final status before the daemon ended.
  EXPECT_EQ(handle.daemon_status(), SyncStatus::idle());

  run(handle.sync_now());  // to a daemon that has ended: dropped, and no failure
  stop();                  // a second shutdown returns at once
  std::vector<Event> events = log_->all();
  EXPECT_EQ(count_of<Event::WorkspaceSynced>(events), 1u);
  EXPECT_EQ(states(events), (std::vector<SyncStatus>{kSyncing, SyncStatus::idle()}));
  EXPECT_EQ(passes_->count(), 1u);
}

TEST_F(DaemonTest, AStoreThatCannotOpenLeavesTheDaemonDraining) {
  std::filesystem::create_directories(store_path_);  // a folder cannot be opened as a database
  DaemonHandle& handle = start();
  ASSERT_TRUE(log_->wait_until([](const auto& e) { return e.size() == 2; }));

  run(handle.sync_now());
  run(handle.pause());
  run(handle.resume());
  run(handle.set_root(dir_.path() / "Elsewhere"));
  send(DaemonCommand::SetSelected{true, "drive"});
  send(DaemonCommand::Kick{});
  stop();

  const std::vector<Event> events = log_->all();
  ASSERT_EQ(events.size(), 2u) << "nothing after the failure";
  const auto* changed = std::get_if<Event::StateChanged>(&events[0].value);
  ASSERT_NE(changed, nullptr);
  const auto* status = std::get_if<SyncStatus::Error>(&changed->status.value);
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->message.starts_with("could not open the local sync store: sqlite error: "))
      << status->message;
  EXPECT_EQ(events[1], (Event{Event::Error{std::nullopt, status->message}}));
  EXPECT_EQ(last_status_, changed->status);
  EXPECT_EQ(passes_->count(), 0u);
  EXPECT_TRUE(watchers_->started().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Elsewhere"));
}

// Pointing the daemon at another folder makes the next cycle a first sync of that folder: the
// rows of the old one would otherwise read as items deleted there.
TEST_F(DaemonTest, SetRootForgetsTheOldFolderAndMovesTheWatcher) {
  passes_->plant_rows = true;
  DaemonHandle& handle = start();
  run(handle.sync_now());
  ASSERT_TRUE(wait_synced(1));

  // While paused: the root and the watcher change, no cycle runs.
  run(handle.pause());
  const std::filesystem::path next_root = dir_.path() / "Other" / "Drive";
  run(handle.set_root(next_root));
  sync_point();
  EXPECT_EQ(watchers_->started(), (std::vector<std::filesystem::path>{root_, next_root}));
  EXPECT_TRUE(std::filesystem::is_directory(next_root));
  EXPECT_EQ(passes_->count(), 1u);
  {
    RawDb raw(store_path_);
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM nodes"), "0");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM local_pending"), "0");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM ops"), "0");
    EXPECT_EQ(raw.scalar("SELECT cursor FROM sync_workspaces WHERE id = 'drive'"), "NULL");
  }

  run(handle.resume());
  ASSERT_TRUE(wait_synced(2));
  // The new watcher's kicks start cycles; the old watcher is gone.
  auto sender = watchers_->sender(1);
  ASSERT_TRUE(sender);
  EXPECT_TRUE(sender->send({"b.txt"}));
  ASSERT_TRUE(wait_synced(3));
  stop();

  std::vector<std::filesystem::path> roots;
  {
    std::lock_guard lock(passes_->mutex);
    roots = passes_->roots;
  }
  EXPECT_EQ(roots, (std::vector<std::filesystem::path>{root_, next_root, next_root}));
  RawDb raw(store_path_);
  EXPECT_EQ(raw.scalar("SELECT local_root FROM sync_workspaces WHERE id = 'drive'"),
            next_root.string());
}

TEST_F(DaemonTest, ADaemonWithoutAWatcherStillSyncsOnCommands) {
  DaemonOptions failing = options();
  failing.start_watcher = [](rt::Runtime&, const std::filesystem::path& root,
                             std::shared_ptr<EchoMap>, std::shared_ptr<DirtySet>)
      -> std::expected<WatchHandle, WatcherError> {
    return std::unexpected(WatcherError{WatcherError::Kind::Io, ENOENT, root.string()});
  };
  DaemonHandle& handle = start_through_start_daemon(std::move(failing));
  run(handle.sync_now());
  ASSERT_TRUE(wait_synced(1));
  stop();
  EXPECT_EQ(last_status_, SyncStatus::idle());
}


// The real watcher, with short timings: a file written under the root kicks one cycle, whose pass
// finds the path in the DirtySet; dropping the watcher at shutdown ends its relay.
TEST_F(DaemonTest, TheRealWatchersKickStartsACycle) {
  auto dirty_seen = std::make_shared<std::atomic<bool>>(false);
  DaemonOptions o = options();
  o.start_watcher = [](rt::Runtime& runtime, const std::filesystem::path& root,
                       std::shared_ptr<EchoMap> echo, std::shared_ptr<DirtySet> dirty) {
    using namespace std::chrono_literals;
    return start_watcher(runtime, root, std::move(echo), std::move(dirty),
                         WatchOptions{100ms, 20ms, 20ms, 10});
  };
  o.steps.pass = [p = passes_, dirty_seen](SyncEngine& engine, const std::filesystem::path& root,
                                           const std::string&, const WatchState& watch) {
    if (watch.dirty->contains("hello.txt")) dirty_seen->store(true);
    return scripted_pass(p, engine, root);
  };
  start(config(), std::move(o));
  sync_point();  // the loop, and so the watcher on the root it created, is running
  std::ofstream(root_ / "hello.txt") << "hello";

  ASSERT_TRUE(wait_synced(1));
  EXPECT_TRUE(dirty_seen->load());
  stop();
}


// A watcher whose root went away ends; once the root is back, the next cycle starts another, and
// its kicks start cycles again.
TEST_F(DaemonTest, AWatcherThatEndedStartsAgainWhenTheRootIsBack) {
  auto started = std::make_shared<std::atomic<int>>(0);
  DaemonOptions o = options();
  o.start_watcher = [started](rt::Runtime& runtime, const std::filesystem::path& root,
                              std::shared_ptr<EchoMap> echo, std::shared_ptr<DirtySet> dirty) {
    using namespace std::chrono_literals;
    auto watch = start_watcher(runtime, root, std::move(echo), std::move(dirty),
                               WatchOptions{100ms, 20ms, 20ms, 10});
    if (watch) started->fetch_add(1);
    return watch;
  };
  DaemonHandle& handle = start(config(), std::move(o));
  sync_point();
  ASSERT_EQ(started->load(), 1);

  // The watch was on the folder that went: the one made in its place is watched by nothing
  // until the daemon has seen its watcher end and a cycle starts another.
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(root_);
  const auto deadline = Clock::now() + kPatience;
  for (std::size_t n = 1; started->load() == 1 && Clock::now() < deadline; ++n) {
    run(handle.sync_now());
    ASSERT_TRUE(wait_synced(n));
  }
  ASSERT_EQ(started->load(), 2);
  const std::size_t before = passes_->count();
  std::ofstream(root_ / "back.txt") << "back";
  ASSERT_TRUE(passes_->wait_for(before + 1));
  stop();
}

// Temporary downloads a killed process left in the engine's folder are gone before the first
// cycle; what else lies there stays.
TEST_F(DaemonTest, StaleTemporaryDownloadsAreRemovedBeforeTheFirstCycle) {
  const std::filesystem::path temp = root_ / ".darsk-tmp";
  std::filesystem::create_directories(temp);
  for (const char* name : {"4242-0.tmp", "17-123.tmp", "notes.txt", "x-1.tmp", "12-.tmp"}) {
    std::ofstream(temp / name) << "partial";
  }
  std::filesystem::create_directory(temp / "99-1.tmp");
  std::filesystem::create_symlink(dir_.path(), temp / "98-1.tmp");
  // A link of our name to a user's file outside the root: the link is no download of ours.
  const std::filesystem::path outside_file = dir_.path() / "7-7.tmp";
  std::ofstream(outside_file) << "the user's";
  std::filesystem::create_symlink(outside_file, temp / "97-1.tmp");
  auto left = std::make_shared<std::vector<std::string>>();
  DaemonOptions o = options();
  o.steps.pass = [p = passes_, left, temp](SyncEngine& engine, const std::filesystem::path& root,
                                           const std::string&, const WatchState&) {
    for (const auto& entry : std::filesystem::directory_iterator(temp)) {
      left->push_back(entry.path().filename().string());
    }
    std::ranges::sort(*left);
    return scripted_pass(p, engine, root);
  };
  DaemonHandle& handle = start(config(), std::move(o));
  run(handle.sync_now());
  ASSERT_TRUE(wait_synced(1));
  stop();
  EXPECT_EQ(*left, (std::vector<std::string>{"12-.tmp", "97-1.tmp", "98-1.tmp", "99-1.tmp",
                                             "notes.txt", "x-1.tmp"}));
  EXPECT_TRUE(std::filesystem::exists(dir_.path()));
  EXPECT_TRUE(std::filesystem::is_regular_file(outside_file));
}

// A temporary folder that is a link leads out of the root: nothing is removed through it, however
// its files are named.
TEST_F(DaemonTest, StaleDownloadCleanupNeverFollowsALinkedTemporaryFolder) {
  const std::filesystem::path outside = dir_.path() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(root_);
  for (const char* name : {"4242-0.tmp", "17-123.tmp"}) std::ofstream(outside / name) << "user";
  std::filesystem::create_directory_symlink(outside, root_ / ".darsk-tmp");
  DaemonHandle& handle = start();
  run(handle.sync_now());
  ASSERT_TRUE(wait_synced(1));
  stop();
  EXPECT_TRUE(std::filesystem::is_regular_file(outside / "4242-0.tmp"));
  EXPECT_TRUE(std::filesystem::is_regular_file(outside / "17-123.tmp"));
  EXPECT_TRUE(std::filesystem::is_symlink(root_ / ".darsk-tmp"));
}

// With rows on record a missing root is an unmounted disk or a moved folder: neither the start
// nor a SetRoot to the same folder makes an empty one in its place (the cycle reports it).
TEST_F(DaemonTest, AMissingRootWithSyncedRowsIsNotMadeAgain) {
  {
    rt::Runtime runtime({.async_workers = 1, .blocking_workers = 1});
    auto store = rt::block_on(runtime, open_store(runtime, store_path_));
    ASSERT_TRUE(store);
    ASSERT_TRUE(rt::block_on(runtime, store->upsert_node(full_node("drive", "n1"))));
  }
  DaemonHandle& handle = start();
  sync_point();
  EXPECT_FALSE(std::filesystem::exists(root_));
  run(handle.set_root(root_));
  sync_point();
  EXPECT_FALSE(std::filesystem::exists(root_));
  stop();
}

}  // namespace
}  // namespace darsk::sync

namespace darsk::sync {
namespace {

// A second daemon on one store, whatever started it, is refused while the first runs, and
// touches neither the store nor the folder.
TEST_F(DaemonTest, ASecondDaemonOnTheSameStoreIsRefused) {
  start();
  sync_point();
  DaemonChannels channels = make_daemon_channels();
  EventReceiver events = channels.events.subscribe();
  DaemonHandle second(std::move(channels.commands), std::move(channels.events),
                      std::move(channels.status),
                      rt::spawn_task(runtime_.executor(),
                                     run_daemon(runtime_, config(), std::move(channels.daemon),
                                                options())));
  run(second.sync_now());
  std::optional<DaemonEvent> error_event;
  for (int i = 0; i < 1000 && !error_event; ++i) {
    if (auto event = events.try_receive()) {
      if (event->kind() == DaemonEventKind::Error) error_event = std::move(*event);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(error_event.has_value());
  const auto& error = std::get<DaemonEvent::Error>(error_event->value);
  EXPECT_EQ(error.cause, ErrorCause::OtherEngine);
  EXPECT_NE(error.message.find("déjà synchronisé par un autre processus"), std::string::npos)
      << error.message;
  run(second.shutdown());
  EXPECT_EQ(passes_->count(), 0u) << "only the first daemon's commands ran cycles";
  stop();
}

}  // namespace
}  // namespace darsk::sync
