// Whole sync cycles against a fake drive that fails about one request in ten at random (500, 503,
// 409, 412, a connection dropped before or after the drive handled the request, a body cut
// short) over a disk that fails now and then for a while (fault_disk.hpp), while both sides keep
// changing. Once the faults stop, a few cycles must bring both
// sides to the same tree with nothing lost or corrupted, and a last cycle must find nothing to do.
//
// Every case is one seed: the seed drives the changes and the faults, and is printed, so a failure
// replays exactly. CI runs the seeds listed in kCiSeeds; DARSK_FAULT_SEEDS runs others by hand,
// e.g. DARSK_FAULT_SEEDS=1-200 or DARSK_FAULT_SEEDS=7,42;
// DARSK_FAULT_TRACE=1 prints a failed seed's requests and change feed.
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "../tests/engine_cycle_fixture.hpp"
#include "../tests/trash_home.hpp"
#include "darsk/testing/fake_drive.hpp"
#include "engine/cycle.hpp"
#include "fault_disk.hpp"
#include "fault_world.hpp"

namespace darsk::sync::fault_test {
namespace {

namespace fs = std::filesystem;

const TrashHome g_trash_home("/tmp/darsk-fault-trash-XXXXXX");

constexpr std::uint64_t kCiSeeds[] = {1, 2, 3, 4};
constexpr int kFaultyRounds = 12;
// Cycles allowed to converge once the faults stop. A cycle runs up to three passes, and a lost
// answer costs a pass or two to notice, so this is ample.
constexpr int kCalmCycles = 6;

std::vector<std::uint64_t> seeds() {
  const char* text = std::getenv("DARSK_FAULT_SEEDS");
  if (text == nullptr || *text == '\0') return {std::begin(kCiSeeds), std::end(kCiSeeds)};
  std::vector<std::uint64_t> out;
  std::string list(text);
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, comma - at);
    if (const auto dash = item.find('-'); dash != std::string::npos) {
      const std::uint64_t first = std::stoull(item.substr(0, dash));
      const std::uint64_t last = std::stoull(item.substr(dash + 1));
      for (std::uint64_t s = first; s <= last; ++s) out.push_back(s);
    } else if (!item.empty()) {
      out.push_back(std::stoull(item));
    }
    at = comma + 1;
  }
  return out;
}

// A picture in short: each path with "folder" or its version's tag line and size, so that a
// difference prints in a few lines.
std::map<std::string, std::string> outline(const testing::DrivePicture& picture) {
  std::map<std::string, std::string> out;
  for (const auto& [path, entry] : picture) {
    out[path] = entry.kind == testing::FakeNodeKind::Folder
                    ? std::string("folder")
                    : entry.content.substr(0, entry.content.find('\n')) + " (" +
                          std::to_string(entry.content.size()) + " bytes)";
  }
  return out;
}

std::string describe(const std::optional<SyncSummary>& s) {
  if (!s) return "nothing (it failed)";
  return "uploaded=" + std::to_string(s->uploaded) + " downloaded=" + std::to_string(s->downloaded) +
         " moved=" + std::to_string(s->moved) + " deleted=" + std::to_string(s->deleted) +
         " conflicts=" + std::to_string(s->conflicts) + " skipped=" + std::to_string(s->skipped);
}

using cycle_test::CycleResult;

class FaultFixture : public cycle_test::CycleFixture {
 protected:
  // The user here deletes knowingly: asked whether to carry out more deletions than the engine
  // takes on one side's word, they say yes, and the next cycle carries them out.
  void confirm_held_deletions(const CycleResult& r) {
    if (std::ranges::find(r.causes, ErrorCause::DeletionsHeld) != r.causes.end()) {
      engine.held_deletion_choice = HeldDeletionChoice::Delete;
    }
  }

  void SetUp() override { open_engine(disk); }

  std::shared_ptr<DiskFaults> disk = std::make_shared<DiskFaults>(*desktop_fs, root);

  // The suite's own picture (fault_world.cpp), which leaves out exactly the engine's folders.
  static testing::DrivePicture local_picture(const fs::path& folder) {
    return fault_test::local_picture(folder);
  }

  // The mutating requests after the first `skip` of them, one a line with their answer.
  std::string last_changes(std::size_t skip) const {
    std::string out;
    std::size_t seen = 0;
    for (const testing::RecordedRequest& r : fake.requests()) {
      if (r.method == "GET") continue;
      if (seen++ < skip) continue;
      out += r.method + " " + r.target + " -> " + std::to_string(r.status) + " " +
             r.body.substr(0, 120) + "\n";
    }
    return out;
  }

  // Every request with its answer and fault, then the drive's change feed, for replaying a seed
  // by hand (DARSK_FAULT_TRACE=1). Content downloads are left out.
  void print_trace() const {
    for (const testing::RecordedRequest& r : fake.requests()) {
      if (r.method == "GET" && r.path.ends_with("/content")) continue;
      std::fprintf(stderr, "request %s %s -> %d fault=%d reached_drive=%d %s\n", r.method.c_str(),
                   r.target.c_str(), r.status, static_cast<int>(r.fault), r.reached_drive ? 1 : 0,
                   r.method == "PUT" ? "" : r.body.substr(0, 100).c_str());
    }
    for (const testing::FakeChange& c : fake.change_feed()) {
      std::fprintf(stderr, "feed %llu %s %s %s%s%s\n", static_cast<unsigned long long>(c.seq),
                   c.deleted ? "delete" : "update", c.node.id.c_str(), c.path.c_str(),
                   c.old_path ? " from " : "", c.old_path.value_or("").c_str());
    }
  }

  // Every version of this seed a trash holds: the desktop's (shared by the seeds of one run),
  // and the engine's fallback inside the root.
  std::vector<std::string> trashed(std::uint64_t seed) const {
    const std::string tag = "s" + std::to_string(seed) + "v";
    std::vector<std::string> out;
    for (std::string& c : contents_below(g_trash_home.path / "Trash/files")) {
      if (c.starts_with(tag)) out.push_back(std::move(c));
    }
    for (std::string& c : contents_below(root / ".darsk/trash")) out.push_back(std::move(c));
    return out;
  }
};

class FaultSuite : public FaultFixture, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(FaultSuite, ConvergesWithNothingLostOnceFaultsStop) {
  const std::uint64_t seed = GetParam();
  std::fprintf(stderr, "fault suite: seed %llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (DARSK_FAULT_SEEDS=" + std::to_string(seed) +
               " replays it)");

  FaultWorld world(seed, root, fake);
  // A listing that lacks all or nearly all synced items is held back for as long as it does
  // (engine_e2e_listing_test.cpp shows it), and from the snapshot that hold never clears by
  // itself: the cursor waits on it. The other user leaves most of them in place, so that the
  // suite always ends in a sync to compare.
  world.set_may_remove([&](const std::vector<std::string>& ids) {
    const std::unordered_set<std::string> doomed(ids.begin(), ids.end());
    auto rows = rt::block_on(runtime, engine.store.list_nodes(kWorkspaceId));
    if (!rows || rows->empty()) return true;
    const auto missing = std::ranges::count_if(*rows, [&](const NodeRow& row) {
      return doomed.contains(row.remote_id) || !fake.node(row.remote_id).has_value();
    });
    return static_cast<std::size_t>(missing) * 2 < rows->size();
  });
  world.seed_both_sides();
  fake.set_random_faults({.rate = 0.1, .seed = seed});
  disk->start(seed, [&](const std::string& rel, std::uint64_t draw) {
    world.save_in_place(rel, draw);
  });
  for (int round = 0; round < kFaultyRounds; ++round) {
    const int local = std::uniform_int_distribution<int>(0, 3)(world.rng());
    const int remote = std::uniform_int_distribution<int>(0, 3)(world.rng());
    for (int i = 0; i < local; ++i) world.local_change();
    for (int i = 0; i < remote; ++i) world.remote_change();
    if (std::bernoulli_distribution(0.15)(world.rng())) world.both_create();
    const int cycles = std::uniform_int_distribution<int>(1, 2)(world.rng());
    for (int i = 0; i < cycles; ++i) {
      const std::size_t disk_before = disk->hits();
      const CycleResult r = cycle();
      confirm_held_deletions(r);
      // Whatever failed, the cycle ends in a status from which the next one starts.
      EXPECT_NE(r.status.kind(), SyncStatusKind::Syncing) << "round " << round;
      EXPECT_NE(r.status.kind(), SyncStatusKind::AuthRequired) << "round " << round;
      // A failed disk call is never passed over in silence.
      if (disk->hits() != disk_before) {
        EXPECT_FALSE(r.errors.empty() && r.summary && r.summary->skipped == 0)
            << "round " << round << ": " << disk->hits() - disk_before
            << " disk faults and a clean cycle: " << describe(r.summary);
      }
    }
  }
  const std::size_t faults = fake.random_fault_hits();
  fake.stop_random_faults();
  const std::size_t disk_faults = disk->hits();
  const std::size_t saves = disk->saves();
  disk->stop();

  int calm = 0;
  CycleResult last;
  std::size_t before = 0;
  for (; calm < kCalmCycles; ++calm) {
    // An item that kept failing for itself while the faults lasted waits a while before it is
    // tried again: the calm cycles come after that wait.
    let_time_pass(std::chrono::hours(2));
    before = mutating_requests();
    last = cycle();
    confirm_held_deletions(last);
    if (!last.summary || *last.summary != SyncSummary{} || !last.errors.empty()) continue;
    if (mutating_requests() == before) break;
    // The journal's replay finished an upload the faults had cut off: that happens before the
    // pass and counts nothing in the summary, so the cycle looks quiet but changed the service.
    // No divergence; the next cycle must be quiet.
    std::fprintf(stderr, "fault suite: seed %llu: calm cycle %d finished a replayed upload\n",
                 static_cast<unsigned long long>(seed), calm + 1);
  }
  std::fprintf(stderr,
               "fault suite: seed %llu: %zu random faults, %zu disk faults, %zu saves during a "
               "read, %d calm cycles\n",
               static_cast<unsigned long long>(seed), faults, disk_faults, saves,
               std::min(calm + 1, kCalmCycles));
  // The checks below still run without a quiet cycle: a loss says more than a loop.
  EXPECT_LT(calm, kCalmCycles) << "no quiet cycle; the last one ended "
                               << (last.errors.empty() ? std::string("without an error")
                                                       : last.errors.front())
                               << " and counted " << describe(last.summary);
  EXPECT_EQ(last.status, SyncStatus::idle());
  EXPECT_EQ(mutating_requests(), before) << "the last cycle changed the service:\n"
                                         << last_changes(before);
  EXPECT_EQ(outline(local_picture(root)), outline(fake.picture()));
  EXPECT_TRUE(local_picture(root) == fake.picture()) << "the same tree with other bytes";
  for (const std::string& problem : world.check(trashed(seed))) ADD_FAILURE() << problem;
  // Every temporary download was placed or removed, whatever failed on its way.
  EXPECT_EQ(contents_below(root / ".darsk-tmp").size(), 0u) << "litter in .darsk-tmp";
  if (HasFailure() && std::getenv("DARSK_FAULT_TRACE") != nullptr) print_trace();
}

INSTANTIATE_TEST_SUITE_P(Seeds, FaultSuite, ::testing::ValuesIn(seeds()),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                           return "seed" + std::to_string(info.param);
                         });

// Cases the suite found, each cut down to the changes and the one fault that make it.
class FaultCases : public FaultFixture {
 protected:
  // Cycles until one finds nothing to do (at most `most`); that cycle must send no change.
  void expect_converges(int most = 3) {
    for (int i = 0; i < most; ++i) {
      const std::size_t before = mutating_requests();
      const CycleResult r = cycle();
      if (r.summary && *r.summary == SyncSummary{} && r.errors.empty()) {
        EXPECT_EQ(mutating_requests(), before);
        return;
      }
    }
    ADD_FAILURE() << "no quiet cycle in " << most << "; the last changes:\n" << last_changes(0);
  }
};

// The service deletes a folder while a file in it is edited locally: the folder and the file are
// created there anew. The first creation of the file is refused, after which the pass stores a
// cursor past the deletion.
TEST_F(FaultCases, AKeptItemWhoseRecreationIsRefusedIsCreatedByALaterPass) {
  const auto docs = fake.add_folder(std::nullopt, "docs");
  fake.add_file(docs.id, "a.txt", "v1");
  ASSERT_EQ(cycle().summary, (SyncSummary{.downloaded = 2}));

  write("docs/a.txt", "edited here while the folder went");
  fake.remove(docs.id);
  fake.add_fault({.method = "POST", .path = "/api/drive/upload", .status = 412});
  expect_converges();
  EXPECT_EQ(fake.picture(), local_picture(root));
  EXPECT_EQ(fake.node_by_path("docs/a.txt")->content, "edited here while the folder went");
}

// A folder deleted locally while another user moves a file into it: the folder comes back with
// the file, rather than a plan that has no place for the file and fails every pass.
TEST_F(FaultCases, AFolderDeletedLocallyThatGainsAFileThereComesBack) {
  const auto d = fake.add_folder(std::nullopt, "d");
  fake.add_file(d.id, "old.txt", "was in d");
  const auto y = fake.add_file(std::nullopt, "y.txt", "moved into d there");
  ASSERT_EQ(cycle().summary, (SyncSummary{.downloaded = 3}));

  fs::remove_all(root / "d");
  fake.move(y.id, d.id);
  expect_converges();
  EXPECT_EQ(fake.picture(), local_picture(root));
  EXPECT_EQ(read(root / "d/y.txt"), "moved into d there");
}

// A file edited here and renamed there (which gives it a new tag): the first upload of the edit
// is refused on its way, after which the pass stores a cursor past the rename.
TEST_F(FaultCases, AnEditWhoseFirstUploadIsRefusedAfterARenameThereStillUploads) {
  const auto x = fake.add_file(std::nullopt, "x.txt", "v1");
  ASSERT_EQ(cycle().summary, (SyncSummary{.downloaded = 1}));

  write("x.txt", "edited here, and longer");
  fake.rename(x.id, "y.txt");
  fake.add_fault({.method = "PUT", .path = "/api/drive/nodes/*/content", .status = 412});
  expect_converges();
  EXPECT_EQ(fake.picture(), local_picture(root));
  EXPECT_EQ(fake.node(x.id)->content, "edited here, and longer");
}

}  // namespace
}  // namespace darsk::sync::fault_test
