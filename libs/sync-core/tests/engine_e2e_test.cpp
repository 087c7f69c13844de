// Whole sync cycles end to end: the engine's own replay and passes against the fake drive over
// real HTTP, a real store file, a real sync folder and the desktop trash (under the throw-away
// XDG_DATA_HOME this test program sets before GLib's first use).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/sync/disk/trash.hpp"
#include "darsk/sync/engine/cycle.hpp"
#include "darsk/testing/fake_drive.hpp"
#include "darsk/testing/temp_dir.hpp"

namespace darsk::sync {
namespace local_test {
const std::filesystem::path& trash_home();  // engine_trash_test.cpp
}  // namespace local_test

namespace {

namespace fs = std::filesystem;
using testing::DrivePicture;
using testing::PictureEntry;

constexpr std::string_view kContentPath = "/api/drive/nodes/*/content";

// What one cycle ended with.
struct CycleResult {
  SyncStatus status;
  std::optional<SyncSummary> summary;  // from WorkspaceSynced; none when the cycle failed
  std::vector<std::string> errors;     // the Error events' messages
};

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
    engine.fs = make_desktop_file_system();
  }

  CycleResult cycle() {
    EventReceiver receiver = events.subscribe();
    rt::block_on(runtime, run_sync_cycle(engine, root, "Velka Desktop", WatchState{}, status,
                                         events));
    CycleResult out{read_status(status), std::nullopt, {}};
    while (auto event = receiver.try_receive()) {
      if (auto* synced = std::get_if<DaemonEvent::WorkspaceSynced>(&event->value)) {
        out.summary = synced->summary;
      } else if (auto* error = std::get_if<DaemonEvent::Error>(&event->value)) {
        out.errors.push_back(error->message);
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

  std::size_t mutating_requests() const {
    return fake.count_requests("POST") + fake.count_requests("PUT") +
           fake.count_requests("PATCH") + fake.count_requests("DELETE");
  }

  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary | std::ios::trunc) << content;
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The sync folder in the drive's picture form, without the engine's own hidden folder.
  DrivePicture local_picture() const {
    DrivePicture out;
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

  // A name no earlier run of this program left in the shared trash.
  static std::string unique_name(const std::string& stem) {
    static int counter = 0;
    return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".txt";
  }

  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 4}};
  testing::TempDir dir;
  fs::path root = dir.path() / "Drive";
  testing::FakeDrive fake;
  std::shared_ptr<api::ApiClient> client = std::make_shared<api::ApiClient>(
      fake.base_url(), std::make_shared<api::InMemoryTokenSource>(std::string("test-token")));
  SyncEngine engine;
  StatusCell status;
  EventSender events = rt::make_broadcast<DaemonEvent>(kEventSlots);
};

TEST_F(EngineE2eTest, FirstSyncBothWaysThenAQuietCycle) {
  const auto docs = fake.add_folder(std::nullopt, "docs");
  fake.add_file(docs.id, "a.txt", "remote a");
  fake.add_file(std::nullopt, "top.txt", "remote top");
  write("local.txt", "local one");
  write("notes/b.txt", "local b");

  // A folder made on the other side counts with the files it carries over.
  EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = 3, .downloaded = 3}));
  const DrivePicture expected = {
      {"docs", PictureEntry::folder()},
      {"docs/a.txt", PictureEntry::file("remote a")},
      {"local.txt", PictureEntry::file("local one")},
      {"notes", PictureEntry::folder()},
      {"notes/b.txt", PictureEntry::file("local b")},
      {"top.txt", PictureEntry::file("remote top")},
  };
  EXPECT_EQ(fake.picture(), expected);
  EXPECT_EQ(local_picture(), expected);

  const std::size_t before = mutating_requests();
  EXPECT_EQ(synced_cycle(), SyncSummary{});
  EXPECT_EQ(mutating_requests(), before);
  EXPECT_EQ(local_picture(), expected);
}

TEST_F(EngineE2eTest, EditsAndARemoteRenameTravel) {
  const auto up = fake.add_file(std::nullopt, "up.txt", "v1");
  const auto down = fake.add_file(std::nullopt, "down.txt", "v1");
  const auto moved = fake.add_file(std::nullopt, "old.txt", "stays the same");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 3}));

  write("up.txt", "edited here, longer");
  fake.modify_file(down.id, "edited there, longer");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = 1, .downloaded = 1}));
  EXPECT_EQ(fake.node(up.id)->content, "edited here, longer");
  EXPECT_EQ(read(root / "down.txt"), "edited there, longer");

  fake.rename(moved.id, "new.txt");
  const std::size_t uploads = fake.count_requests("PUT") + fake.count_requests("POST");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.moved = 1}));
  EXPECT_EQ(fake.count_requests("PUT") + fake.count_requests("POST"), uploads);
  EXPECT_FALSE(fs::exists(root / "old.txt"));
  EXPECT_EQ(read(root / "new.txt"), "stays the same");
  EXPECT_EQ(local_picture(), fake.picture());
}

TEST_F(EngineE2eTest, A503MidwayGoesOfflineAndTheNextCycleFinishes) {
  fake.add_file(std::nullopt, "one.txt", "1");
  fake.add_file(std::nullopt, "two.txt", "22");
  fake.add_file(std::nullopt, "three.txt", "333");
  fake.add_fault({.method = "GET",
                  .path = std::string(kContentPath),
                  .status = 503,
                  .body = "Service Unavailable",
                  .skip = 1});

  CycleResult failed = cycle();
  EXPECT_EQ(failed.status, SyncStatus::offline());
  EXPECT_FALSE(failed.summary.has_value());
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_NE(failed.errors[0].find("503"), std::string::npos) << failed.errors[0];
  EXPECT_EQ(stored_cursor(), std::nullopt) << "the cursor moves only when a pass completes";

  const SyncSummary second = synced_cycle();
  EXPECT_EQ(second.uploaded, 0u);
  EXPECT_GE(second.downloaded, 2u);
  EXPECT_LE(second.downloaded, 3u);
  EXPECT_EQ(local_picture(), fake.picture());
  EXPECT_EQ(local_picture().size(), 3u);
  EXPECT_TRUE(stored_cursor().has_value());
}

TEST_F(EngineE2eTest, BothSidesEditedKeepsBothVersions) {
  const auto file = fake.add_file(std::nullopt, "report.txt", "original");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1}));

  write("report.txt", "mine, edited locally");
  fake.modify_file(file.id, "theirs, edited remotely");
  const SyncSummary summary = synced_cycle();
  EXPECT_EQ(summary.conflicts, 1u);

  EXPECT_EQ(read(root / "report.txt"), "theirs, edited remotely");
  EXPECT_EQ(fake.node_by_path("report.txt")->content, "theirs, edited remotely");
  const DrivePicture local = local_picture();
  ASSERT_EQ(local.size(), 2u);
  std::string copy;
  for (const auto& [path, entry] : local) {
    if (path != "report.txt") copy = path;
  }
  EXPECT_EQ(local.at(copy), PictureEntry::file("mine, edited locally"));
  EXPECT_EQ(fake.picture(), local) << "the copy " << copy << " reaches the drive";
}

TEST_F(EngineE2eTest, DeletionsTravelAndALocalOneIsTrashed) {
  const std::string gone_here = unique_name("gone-here");
  const std::string gone_there = unique_name("gone-there");
  fake.add_file(std::nullopt, gone_here, "deleted locally");
  const auto there = fake.add_file(std::nullopt, gone_there, "deleted remotely");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 2}));

  fs::remove(root / gone_here);
  EXPECT_EQ(synced_cycle(), (SyncSummary{.deleted = 1}));
  EXPECT_FALSE(fake.node_by_path(gone_here).has_value());

  fake.remove(there.id);
  EXPECT_EQ(synced_cycle(), (SyncSummary{.deleted = 1}));
  EXPECT_FALSE(fs::exists(root / gone_there));
  EXPECT_EQ(read(local_test::trash_home() / "Trash/files" / gone_there), "deleted remotely");
  EXPECT_EQ(local_picture(), fake.picture());
}

}  // namespace
}  // namespace darsk::sync
