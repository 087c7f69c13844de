// A runtime destroyed while a daemon still runs on it, with its real watcher and store: the
// suspended coroutine frames (the loop, its timer, the watch task, the relay) are destroyed in
// whatever order the runtime's parts go, and none may touch a channel or notifier that went
// before it. Repeated, since which frame waits where differs from round to round; the sanitizer
// run shows a use after free or a leak here.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon/daemon_options.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/testing/temp_dir.hpp"

namespace darsk::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kRounds = 24;

DaemonOptions quick_daemon() {
  DaemonOptions o;
  o.steps.replay = [](SyncEngine&, const std::filesystem::path&)
      -> ReplayTask { co_return std::vector<SkippedItem>{}; };
  o.steps.pass = [](SyncEngine&, const std::filesystem::path&, const std::string&,
                    const WatchState&) -> asio::awaitable<SyncResult<PassOutcome>> {
    co_return PassOutcome{};
  };
  o.start_watcher = [](rt::Runtime& runtime, const std::filesystem::path& root,
                       std::shared_ptr<EchoMap> echo, std::shared_ptr<DirtySet> dirty) {
    return start_watcher(runtime, root, std::move(echo), std::move(dirty),
                         WatchOptions{20ms, 5ms, 5ms, 10});
  };
  return o;
}

// Waits for the end of one cycle: the loop, and so its watcher, timer and relay, are running.
asio::awaitable<bool> one_cycle(DaemonHandle& handle) {
  EventReceiver events = handle.subscribe();
  co_await handle.sync_now();
  for (;;) {
    auto event = co_await events.receive();
    if (!event) co_return false;
    if (std::holds_alternative<DaemonEvent::WorkspaceSynced>(event->value)) co_return true;
  }
}

TEST(DaemonTeardown, ARuntimeDestroyedUnderARunningDaemonTearsDownCleanly) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    testing::TempDir dir;
    const std::filesystem::path root = dir.path() / "Drive";
    auto runtime = std::make_unique<rt::Runtime>(
        rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2});
    std::optional<DaemonHandle> handle = start_daemon(
        *runtime, DaemonConfig{root, dir.path() / "state.db", "laptop", 1h, nullptr},
        quick_daemon());
    ASSERT_TRUE(rt::block_on(*runtime, one_cycle(*handle)));
    // Leaves the watch task in a different state from round to round: idle, settling a batch,
    // or waiting to hand over a kick.
    for (int i = 0; i < round % 4; ++i) {
      std::ofstream(root / ("f" + std::to_string(i) + ".txt")) << round;
    }
    if (round % 2 == 0) {
      runtime.reset();
      handle.reset();
    } else {
      handle.reset();
      runtime.reset();
    }
  }
}

}  // namespace
}  // namespace darsk::sync
