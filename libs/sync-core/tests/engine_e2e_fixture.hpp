// The fixture of the end-to-end engine tests: whole sync cycles, the engine's own replay and
// passes, against the fake drive over real HTTP, a real store file, a real sync folder and the
// desktop trash (under the throw-away XDG_DATA_HOME this test program sets before GLib's first
// use). Local file-system faults go through a FaultyFileSystem over the desktop one.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "darsk/rt/block_on.hpp"
#include "darsk/sync/disk/file_system.hpp"
#include "engine/cycle.hpp"
#include "engine_cycle_fixture.hpp"
#include "pass/pass_steps.hpp"

namespace darsk::sync {
namespace local_test {
const std::filesystem::path& trash_home();  // engine_trash_test.cpp
}  // namespace local_test

namespace e2e_test {

namespace fs = std::filesystem;
using testing::DrivePicture;
using testing::PictureEntry;

inline constexpr std::string_view kContentPath = "/api/drive/nodes/*/content";

using cycle_test::CycleResult;

class EngineE2eTest : public cycle_test::CycleFixture {
 protected:
  void SetUp() override {
    (void)local_test::trash_home();
    open_engine(faulty);
  }

  // The end of every scenario: once both sides agree, a cycle finds nothing to do and asks the
  // service to change nothing.
  void expect_quiet_cycle() {
    const std::size_t before = mutating_requests();
    EXPECT_EQ(synced_cycle(), SyncSummary{}) << "a cycle after convergence";
    EXPECT_EQ(mutating_requests(), before) << "a cycle after convergence changes nothing";
    EXPECT_EQ(local_picture(), fake.picture());
  }

  // A cycle whose pass is the engine's own, with `between` run after the pass has scanned and
  // decided and before it applies: what another program does meanwhile.
  CycleResult cycle_changing_after_scan(std::function<void()> between) {
    CycleSteps steps;
    steps.pass = [&between](SyncEngine& e, const fs::path& sync_root, const std::string& label,
                            const WatchState& watch)
        -> boost::asio::awaitable<SyncResult<PassOutcome>> {
      auto plan = co_await prepare_sync_pass(e, sync_root, label, watch);
      if (!plan) co_return std::unexpected(std::move(plan.error()));
      if (between) std::exchange(between, nullptr)();
      co_return co_await apply_sync_pass(e, sync_root, watch, *plan);
    };
    EventReceiver receiver = events.subscribe();
    rt::block_on(runtime, run_sync_cycle(engine, root, "Velka Desktop", WatchState{}, status,
                                         events, steps));
    CycleResult out{read_status(status), std::nullopt, {}, {}};
    while (auto event = receiver.try_receive()) {
      if (auto* synced = std::get_if<DaemonEvent::WorkspaceSynced>(&event->value)) {
        out.summary = synced->summary;
      } else if (auto* error = std::get_if<DaemonEvent::Error>(&event->value)) {
        out.errors.push_back(error->message);
      }
    }
    return out;
  }

  std::optional<std::string> stored_cursor() {
    auto ws = rt::block_on(runtime, engine.store.get_workspace(kWorkspaceId));
    return ws && *ws ? (*ws)->cursor : std::nullopt;
  }

  std::vector<OpRow> open_journal_entries() {
    auto ops = rt::block_on(runtime, engine.store.journal_pending_ops(kWorkspaceId));
    EXPECT_TRUE(ops.has_value());
    return ops.value_or(std::vector<OpRow>{});
  }

  std::optional<NodeRow> row(const std::string& remote_id) {
    auto got = rt::block_on(runtime, engine.store.get_node(kWorkspaceId, remote_id));
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::nullopt;
  }

  // A name no earlier run of this program left in the shared trash.
  static std::string unique_name(const std::string& stem) {
    static int counter = 0;
    return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".txt";
  }

  std::shared_ptr<FaultyFileSystem> faulty = std::make_shared<FaultyFileSystem>(*desktop_fs);
};

}  // namespace e2e_test
}  // namespace darsk::sync
