// One item that fails for itself never stops the drive: whole cycles against the fake service,
// each with a failure of one item's operation and other changes beside it that must sync in the
// same cycle, the item named with its reason, and nothing lost or sent twice once it can go.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_e2e_fixture.hpp"

namespace darsk::sync {
namespace {

using cycle_test::CycleResult;
using e2e_test::EngineE2eTest;
namespace fs = std::filesystem;
using testing::FakeNode;
using testing::FaultAction;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class ItemFailureTest : public EngineE2eTest {
 protected:
  // The skips a cycle named, as "path: text".
  static std::vector<std::string> skips(const CycleResult& r) {
    std::vector<std::string> out;
    for (const DaemonEvent::Activity& a : r.activities) {
      if (a.detail.starts_with("skipped: ") && a.rel_path) {
        out.push_back(*a.rel_path + ": " + a.detail.substr(9));
      }
    }
    return out;
  }

  // Cycles until one finds nothing to do, then the quiet cycle's checks.
  void expect_converges() {
    for (int i = 0; i < 4; ++i) {
      const CycleResult r = cycle();
      if (r.summary && *r.summary == SyncSummary{} && r.errors.empty()) break;
    }
    expect_quiet_cycle();
  }

  std::string content_path(const std::string& id) const { return "/api/drive/nodes/" + id + "/content"; }
};

// What the item is and how its operation fails; `make` returns the item's path as named.
struct ItemFault {
  const char* what;
  std::function<std::string(int)> make;
  const char* reason;  // a piece of the text the item is named with
};

// Each kind of operation failing for its item alone: the item waits, named, and a new file on
// each side syncs in the same cycle; once the fault is gone (and the item's wait is over), it
// syncs too.
TEST_F(ItemFailureTest, AnItemThatFailsForItselfWaitsNamedWhileTheRestSyncs) {
  auto service_edit = [this](int status) {
    return [this, status](int n) {
      const std::string name = "served" + std::to_string(n) + ".txt";
      const FakeNode node = fake.add_file(std::nullopt, name, "old");
      synced_cycle();
      fake.modify_file(node.id, "new on the service");
      fake.add_fault({.method = "GET", .path = content_path(node.id), .status = status,
                        .body = "no", .times = 1});
      return name;
    };
  };
  auto local_edit = [this](int status) {
    return [this, status](int n) {
      const std::string name = "edited" + std::to_string(n) + ".txt";
      const FakeNode node = fake.add_file(std::nullopt, name, "old");
      synced_cycle();
      write(name, "new here");
      fake.add_fault({.method = "PUT", .path = content_path(node.id), .status = status,
                        .body = "no", .times = 1});
      return name;
    };
  };
  auto disk_fault_on_download = [this](FsOp op, int error) {
    return [this, op, error](int n) {
      const std::string folder = "incoming" + std::to_string(n);
      const FakeNode parent = fake.add_folder(std::nullopt, folder);
      fake.add_file(parent.id, "inside.txt", "inside");
      faulty->add_fault({.op = op, .error = error, .path_contains = "/" + folder, .nth = 0});
      return folder + (op == FsOp::CreateFolders ? "" : "/inside.txt");
    };
  };
  const ItemFault cases[] = {
      {"download 403", service_edit(403), "the service refused it: 403 Forbidden: no"},
      {"download 404 of a listed item", service_edit(404), "the service no longer has it"},
      {"overwrite 409", local_edit(409), ""},
      {"overwrite 403", local_edit(403), "the service refused it: 403 Forbidden"},
      {"overwrite 413", local_edit(413), "too large for the service"},
      {"overwrite 507", local_edit(507), "no room left"},
      {"folder move 403",
       [this](int n) {
         const std::string from = "box" + std::to_string(n);
         const FakeNode box = fake.add_folder(std::nullopt, from);
         fake.add_file(box.id, "in.txt", "in");
         synced_cycle();
         fs::rename(root / from, root / (from + "-moved"));
         fake.add_fault({.method = "PATCH", .path = "/api/drive/nodes/" + box.id, .status = 403,
                           .body = "no", .times = 1});
         return from + "-moved";  // named where the user put it
       },
       "the service refused it"},
      {"ENOTDIR making the folder", disk_fault_on_download(FsOp::CreateFolders, ENOTDIR),
       "another item stands in its place"},
      {"EEXIST placing the file", disk_fault_on_download(FsOp::RenameNoReplace, EEXIST),
       "another item stands in its place"},
      {"EACCES placing the file", disk_fault_on_download(FsOp::RenameNoReplace, EACCES),
       "may not be written to"},
  };
  int n = 0;
  for (const ItemFault& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const std::string item = c.make(n);
    const std::string beside_there = "there" + std::to_string(n) + ".txt";
    const std::string beside_here = "here" + std::to_string(n) + ".txt";
    fake.add_file(std::nullopt, beside_there, "from the service");
    write(beside_here, "from here");

    const CycleResult r = cycle();
    EXPECT_EQ(r.status, SyncStatus::idle());
    EXPECT_THAT(r.errors, IsEmpty());
    EXPECT_EQ(read(root / beside_there), "from the service");
    ASSERT_TRUE(fake.node_by_path(beside_here));
    EXPECT_EQ(fake.node_by_path(beside_here)->content, "from here");
    if (std::string_view(c.reason).empty()) {
      // A clash is counted and planned again from the next listing, as before.
      EXPECT_GE(r.summary.value_or(SyncSummary{}).conflicts, 1u);
    } else {
      EXPECT_THAT(skips(r), Contains(AllOf(StartsWith(item + ": "), HasSubstr(c.reason))));
    }

    fake.clear_faults();
    faulty->clear_faults();
    let_time_pass(std::chrono::hours(2));
    expect_converges();
  }
}

// A vanished file (made and gone between the scan and its upload) and a download that trickles
// are one item's trouble: the rest of the plan runs.
TEST_F(ItemFailureTest, AFileGoneBeforeItsUploadAndATricklingDownloadAreSkipped) {
  write("temp-of-an-editor.txt", "brief");
  write("kept.txt", "kept");
  const CycleResult gone = cycle_changing_after_scan([&] { fs::remove(root / "temp-of-an-editor.txt"); });
  EXPECT_THAT(gone.errors, IsEmpty());
  EXPECT_EQ(fake.node_by_path("kept.txt")->content, "kept");
  EXPECT_FALSE(fake.node_by_path("temp-of-an-editor.txt"));
  expect_converges();

  // A floor of 1000 bytes a second over 2 s: the 5 bytes a second of the trickle are far below.
  engine.api = std::make_shared<api::ApiClient>(
      fake.base_url(), token,
      api::ApiClientOptions{.stall_timeout = std::chrono::seconds(2), .stall_floor = 1000});
  const FakeNode slow = fake.add_file(std::nullopt, "slow.bin", std::string(4096, 's'));
  fake.add_file(std::nullopt, "quick.txt", "quick");
  fake.add_fault({.method = "GET", .path = content_path(slow.id), .action = FaultAction::Trickle,
                  .times = 1});
  const CycleResult trickled = cycle();
  EXPECT_EQ(trickled.status, SyncStatus::idle());
  EXPECT_THAT(trickled.errors, IsEmpty());
  EXPECT_EQ(read(root / "quick.txt"), "quick");
  EXPECT_THAT(skips(trickled), ElementsAre(HasSubstr("slow.bin: the transfer stalled")));
  EXPECT_FALSE(fs::exists(root / "slow.bin"));
  expect_converges();
  EXPECT_EQ(read(root / "slow.bin"), std::string(4096, 's'));
}

// An item refused for itself is not asked for again at every cycle: the next cycle tries it once
// more, then it waits longer; a change of it on the service tries it at once.
TEST_F(ItemFailureTest, ARefusedItemWaitsLongerEachTimeAndAChangeTriesItAtOnce) {
  const FakeNode doc = fake.add_file(std::nullopt, "doc.txt", "v1");
  synced_cycle();
  fake.modify_file(doc.id, "v2");
  const auto refusal = fake.add_fault(
      {.method = "GET", .path = content_path(doc.id), .status = 403, .body = "no", .times = 0});
  auto tries = [&] { return fake.fault_hits(refusal); };

  EXPECT_THAT(skips(cycle()), ElementsAre(HasSubstr("doc.txt: the service refused it")));
  EXPECT_EQ(tries(), 1u);
  cycle();
  EXPECT_EQ(tries(), 2u) << "the next cycle tries once more";
  const CycleResult waiting = cycle();
  EXPECT_EQ(tries(), 2u) << "then it waits";
  EXPECT_THAT(skips(waiting), ElementsAre(HasSubstr("doc.txt: the service refused it")))
      << "and is still named";
  let_time_pass(std::chrono::minutes(1));
  cycle();
  EXPECT_EQ(tries(), 3u) << "a minute later";
  let_time_pass(std::chrono::minutes(1));
  cycle();
  EXPECT_EQ(tries(), 3u) << "the wait has doubled";

  fake.modify_file(doc.id, "v3");
  cycle();
  EXPECT_EQ(tries(), 4u) << "a new version is tried at once";
  fake.clear_faults();
  fake.modify_file(doc.id, "v4");
  expect_converges();
  EXPECT_EQ(read(root / "doc.txt"), "v4");
}

// The journal replay keeps the rule: an entry that fails for its own file waits (or is planned
// afresh) and is named, and the passes of the cycle run.
TEST_F(ItemFailureTest, AJournalEntryThatFailsForItsFileDoesNotStopTheCycle) {
  write("full.txt", "no room for this");
  // The service is unreachable for the upload: its entry stays open for the next cycle's replay.
  fake.add_fault({.method = "POST", .path = "/api/drive/upload", .action = FaultAction::Drop,
                  .times = 0});
  EXPECT_THAT(cycle().errors, Not(IsEmpty()));
  fake.clear_faults();
  ASSERT_EQ(open_journal_entries().size(), 1u);

  fake.add_fault({.method = "POST", .path = "/api/drive/upload", .status = 507, .body = "full",
                  .times = 2});
  fake.add_file(std::nullopt, "arrived.txt", "arrived");
  const CycleResult r = cycle();
  EXPECT_EQ(r.status, SyncStatus::idle()) << "not offline: the service is there, only full";
  EXPECT_THAT(r.errors, IsEmpty());
  EXPECT_EQ(read(root / "arrived.txt"), "arrived");
  EXPECT_THAT(skips(r), ::testing::Contains(HasSubstr("full.txt: the drive has no room left")));
  EXPECT_FALSE(fake.node_by_path("full.txt"));

  let_time_pass(std::chrono::hours(2));
  expect_converges();
  EXPECT_EQ(fake.node_by_path("full.txt")->content, "no room for this");
  EXPECT_THAT(open_journal_entries(), IsEmpty());

  // A journalled file that became unreadable: the entry waits, named, and the passes run.
  write("locked.txt", "mine");
  fake.add_fault({.method = "POST", .path = "/api/drive/upload", .action = FaultAction::Drop,
                  .times = 0});
  EXPECT_THAT(cycle().errors, Not(IsEmpty()));
  fake.clear_faults();
  ASSERT_EQ(open_journal_entries().size(), 1u);
  faulty->add_fault({.op = FsOp::OpenRead, .error = EACCES, .path_contains = "locked", .nth = 0});
  fake.add_file(std::nullopt, "arrived too.txt", "arrived too");
  const CycleResult locked = cycle();
  EXPECT_THAT(locked.errors, IsEmpty());
  EXPECT_EQ(read(root / "arrived too.txt"), "arrived too");
  EXPECT_THAT(skips(locked), Contains(StartsWith("locked.txt: the local file may not be read")));
  EXPECT_EQ(open_journal_entries().size(), 1u) << "the entry waits for its file";
  faulty->clear_faults();
  let_time_pass(std::chrono::hours(2));
  expect_converges();
  EXPECT_EQ(fake.node_by_path("locked.txt")->content, "mine");
  EXPECT_THAT(open_journal_entries(), IsEmpty());
}

// After the service had no room for one upload, the larger ones of the pass wait unsent; a
// smaller one may still fit and is sent.
TEST_F(ItemFailureTest, NoRoomForAnUploadHoldsBackTheLargerOnes) {
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"medium.bin", 2000}, {"large.bin", 8000}, {"small.bin", 10}, {"tiny.bin", 1}};
  for (const auto& [name, size] : files) write(name, std::string(size, 'x'));
  fake.add_fault({.method = "POST", .path = "/api/drive/upload", .status = 507, .body = "full",
                  .times = 1});
  const CycleResult r = cycle();
  EXPECT_THAT(r.errors, IsEmpty());
  // The first upload sent is the refused one, whichever the plan put first.
  std::string refused;
  for (const auto& q : fake.requests()) {
    if (q.method == "POST" && q.path == "/api/drive/upload") {
      refused = q.query.substr(q.query.find("name=") + 5);
      refused = refused.substr(0, refused.find('&'));
      break;
    }
  }
  std::size_t refused_size = 0;
  for (const auto& [name, size] : files) {
    if (name == refused) refused_size = size;
  }
  ASSERT_GT(refused_size, 0u) << refused;
  const std::vector<std::string> named = skips(r);
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    const bool held = size >= refused_size;
    EXPECT_EQ(fake.node_by_path(name).has_value(), !held);
    EXPECT_EQ(std::ranges::count_if(named, [&](const std::string& s) {
                return s.starts_with(name + ": the drive has no room left for it");
              }),
              held ? 1 : 0);
  }
  EXPECT_EQ(fake.count_requests("POST", "/api/drive/upload"),
            1 + static_cast<std::size_t>(std::ranges::count_if(
                    files, [&](const auto& f) { return f.second < refused_size; })))
      << "the held ones were not sent";
  let_time_pass(std::chrono::hours(2));
  expect_converges();
}

// A local file where the service has a folder: the file goes aside as a conflict copy, which is
// uploaded, the folder and its content arrive, and nothing stops the rest.
TEST_F(ItemFailureTest, AFileWhereTheServiceHasAFolderGoesAsideAndBothSync) {
  struct Case {
    const char* what;
    std::function<void(const std::string& name)> make;
  };
  const Case cases[] = {
      {"a new file here, a new folder there",
       [this](const std::string& name) {
         write(name, "my notes " + name);
         const FakeNode notes = fake.add_folder(std::nullopt, name);
         fake.add_file(notes.id, "todo.txt", "todo");
       }},
      {"a synced folder replaced by a file here while the service adds to it",
       [this](const std::string& name) {
         const FakeNode notes = fake.add_folder(std::nullopt, name);
         fake.add_file(notes.id, "old.txt", "old");
         synced_cycle();
         fs::remove_all(root / name);
         write(name, "my notes " + name);
         fake.add_file(notes.id, "todo.txt", "todo");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "Notes" + std::to_string(++n);
    c.make(name);
    fake.add_file(std::nullopt, "beside" + std::to_string(n) + ".txt", "beside");
    const CycleResult r = cycle();
    EXPECT_THAT(r.errors, IsEmpty());
    EXPECT_EQ(read(root / ("beside" + std::to_string(n) + ".txt")), "beside");
    expect_converges();
    EXPECT_EQ(read(root / name / "todo.txt"), "todo");
    std::vector<std::string> copies;
    for (const auto& [path, entry] : fake.picture()) {
      if (entry.content == "my notes " + name) copies.push_back(path);
    }
    EXPECT_THAT(copies, ElementsAre(StartsWith(name + " (copie en conflit")))
        << "the user's file, kept beside the folder on both sides";
  }
}

}  // namespace
}  // namespace darsk::sync
