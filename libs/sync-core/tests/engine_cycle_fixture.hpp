// The base of the fixtures that run whole sync cycles: the engine against the fake drive over real
// HTTP, a real store file and a real sync folder. Each fixture chooses the file system the engine
// works through (see open_engine) and gives the desktop trash a throw-away home of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/sync/disk/file_system.hpp"
#include "darsk/sync/disk/trash.hpp"
#include "darsk/testing/fake_drive.hpp"
#include "darsk/testing/temp_dir.hpp"
#include "engine/cycle.hpp"

namespace darsk::sync::cycle_test {

// What one cycle ended with.
struct CycleResult {
  SyncStatus status;
  std::optional<SyncSummary> summary;  // from WorkspaceSynced; none when the cycle failed
  std::vector<std::string> errors;     // the Error events' messages
  std::vector<SyncStatus> states;      // every StateChanged, in order
  std::vector<DaemonEvent::Activity> activities = {};  // in order
  std::vector<ErrorCause> causes = {};                  // the Error events' causes
};

class CycleFixture : public ::testing::Test {
 protected:
  // Creates the sync folder, opens the store and wires the engine to the fake drive and to
  // `file_system`. Called from the fixture's SetUp.
  void open_engine(std::shared_ptr<FileSystem> file_system) {
    std::filesystem::create_directories(root);
    auto opened = rt::block_on(runtime, open_store(runtime, dir.path() / "state.db"));
    ASSERT_TRUE(opened.has_value());
    engine.runtime = &runtime;
    engine.api = client;
    engine.store = *opened;
    engine.fs = std::move(file_system);
  }

  CycleResult cycle() {
    EventReceiver receiver = events.subscribe();
    rt::block_on(runtime, run_sync_cycle(engine, root, "Velka Desktop", WatchState{}, status,
                                         events));
    CycleResult out{read_status(status), std::nullopt, {}, {}, {}};
    while (auto event = receiver.try_receive()) {
      if (auto* synced = std::get_if<DaemonEvent::WorkspaceSynced>(&event->value)) {
        out.summary = synced->summary;
      } else if (auto* error = std::get_if<DaemonEvent::Error>(&event->value)) {
        out.errors.push_back(error->message);
        out.causes.push_back(error->cause);
      } else if (auto* changed = std::get_if<DaemonEvent::StateChanged>(&event->value)) {
        out.states.push_back(changed->status);
      } else if (auto* activity = std::get_if<DaemonEvent::Activity>(&event->value)) {
        out.activities.push_back(*activity);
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

  // Moves the engine's clock on: the wait of an item that keeps failing for itself.
  void let_time_pass(std::chrono::steady_clock::duration by) {
    clock_offset_ += by;
    engine.clock = [this] { return std::chrono::steady_clock::now() + clock_offset_; };
  }

  // The requests so far that asked the service to change something.
  std::size_t mutating_requests() const {
    return fake.count_requests("POST") + fake.count_requests("PUT") +
           fake.count_requests("PATCH") + fake.count_requests("DELETE");
  }

  void write(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary | std::ios::trunc) << content;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The sync folder in the drive's picture form, without the engine's own hidden folders.
  testing::DrivePicture local_picture() const {
    namespace fs = std::filesystem;
    testing::DrivePicture out;
    if (!fs::is_directory(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string rel = fs::relative(it->path(), root).generic_string();
      if (rel.starts_with(".darsk")) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      out[rel] = it->is_directory() ? testing::PictureEntry::folder()
                                    : testing::PictureEntry::file(read(it->path()));
    }
    return out;
  }

  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 4}};
  testing::TempDir dir;
  std::filesystem::path root = dir.path() / "Drive";
  testing::FakeDrive fake;
  std::shared_ptr<api::InMemoryTokenSource> token =
      std::make_shared<api::InMemoryTokenSource>(std::string("test-token"));
  std::shared_ptr<api::ApiClient> client = std::make_shared<api::ApiClient>(fake.base_url(), token);
  // The engine's file system, or the one below a fault layer; it outlives whatever wraps it.
  std::shared_ptr<FileSystem> desktop_fs = make_desktop_file_system();
  SyncEngine engine;
  std::chrono::steady_clock::duration clock_offset_{};
  StatusCell status;
  EventSender events = rt::make_broadcast<DaemonEvent>(kEventSlots);
};

}  // namespace darsk::sync::cycle_test
