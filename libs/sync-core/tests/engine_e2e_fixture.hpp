// The fixture of the end-to-end engine tests: whole sync cycles, the engine's own replay and
// passes, against the fake drive over real HTTP, a real store file, a real sync folder and the
// desktop trash (under the throw-away XDG_DATA_HOME this test program sets before GLib's first
// use). Local file-system faults go through a FaultyFileSystem over the desktop one.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/sync/disk/file_system.hpp"
#include "darsk/sync/disk/trash.hpp"
#include "darsk/sync/engine/cycle.hpp"
#include "darsk/testing/fake_drive.hpp"
#include "darsk/testing/temp_dir.hpp"

namespace darsk::sync {
namespace local_test {
const std::filesystem::path& trash_home();  // engine_trash_test.cpp
}  // namespace local_test

namespace e2e_test {

namespace fs = std::filesystem;
using testing::DrivePicture;
using testing::PictureEntry;

inline constexpr std::string_view kContentPath = "/api/drive/nodes/*/content";

// What one cycle ended with.
struct CycleResult {
  SyncStatus status;
  std::optional<SyncSummary> summary;  // from WorkspaceSynced; none when the cycle failed
  std::vector<std::string> errors;     // the Error events' messages
  std::vector<SyncStatus> states;      // every StateChanged, in order
};

inline bool is_mutating(const testing::RecordedRequest& r) {
  return r.method == "POST" || r.method == "PUT" || r.method == "PATCH" || r.method == "DELETE";
}

class EngineE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)local_test::trash_home();
    fs::create_directories(root);
    auto opened = rt::block_on(runtime, open_store(runtime, dir.path() / "state.db"));
    ASSERT_TRUE(opened.has_value());
    engine.runtime = &runtime;
    engine.api = client;
    engine.store = *opened;
    engine.fs = faulty;
  }

  CycleResult cycle() {
    EventReceiver receiver = events.subscribe();
    rt::block_on(runtime, run_sync_cycle(engine, root, "Velka Desktop", WatchState{}, status,
                                         events));
    CycleResult out{read_status(status), std::nullopt, {}, {}};
    while (auto event = receiver.try_receive()) {
      if (auto* synced = std::get_if<DaemonEvent::WorkspaceSynced>(&event->value)) {
        out.summary = synced->summary;
      } else if (auto* error = std::get_if<DaemonEvent::Error>(&event->value)) {
        out.errors.push_back(error->message);
      } else if (auto* changed = std::get_if<DaemonEvent::StateChanged>(&event->value)) {
        out.states.push_back(changed->status);
      }
    }
    return out;
  }

  // A cycle that must succeed; its counters.
  SyncSummary synced_cycle() {
    CycleResult r = cycle();
    EXPECT_EQ(r.status, SyncStatus::idle());
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_TRUE(r.summary.has_value());
    return r.summary.value_or(SyncSummary{.skipped = 999999});
  }

  // The end of every scenario: once both sides agree, a cycle finds nothing to do and asks the
  // service to change nothing.
  void expect_quiet_cycle() {
    const std::size_t before = mutating_requests();
    EXPECT_EQ(synced_cycle(), SyncSummary{}) << "a cycle after convergence";
    EXPECT_EQ(mutating_requests(), before) << "a cycle after convergence changes nothing";
    EXPECT_EQ(local_picture(), fake.picture());
  }

  std::size_t mutating_requests() const {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += is_mutating(r) ? 1 : 0;
    return n;
  }

  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary | std::ios::trunc) << content;
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The sync folder in the drive's picture form, without the engine's own hidden folders.
  DrivePicture local_picture() const {
    DrivePicture out;
    if (!fs::is_directory(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string rel = fs::relative(it->path(), root).generic_string();
      if (rel.starts_with(".darsk")) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      out[rel] = it->is_directory() ? PictureEntry::folder() : PictureEntry::file(read(it->path()));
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

  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 4}};
  testing::TempDir dir;
  fs::path root = dir.path() / "Drive";
  testing::FakeDrive fake;
  std::shared_ptr<api::InMemoryTokenSource> token =
      std::make_shared<api::InMemoryTokenSource>(std::string("test-token"));
  std::shared_ptr<api::ApiClient> client = std::make_shared<api::ApiClient>(fake.base_url(), token);
  std::shared_ptr<FileSystem> desktop_fs = make_desktop_file_system();
  std::shared_ptr<FaultyFileSystem> faulty = std::make_shared<FaultyFileSystem>(*desktop_fs);
  SyncEngine engine;
  StatusCell status;
  EventSender events = rt::make_broadcast<DaemonEvent>(kEventSlots);
};

}  // namespace e2e_test
}  // namespace darsk::sync
