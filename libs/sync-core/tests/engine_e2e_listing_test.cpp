// Whole cycles where the service's listing or answers are not what the rows expect: a listing that
// empties the folder, entries without a hash, tags renewed with no visible change, a refusal of an
// item the listing moved, an answer longer than its file.
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "darsk/sync/disk/content_hash.hpp"
#include "engine_e2e_fixture.hpp"

namespace darsk::sync::e2e_test {
namespace {

using testing::FaultAction;

constexpr std::string_view kSnapshotPath = "/api/drive/sync/snapshot";
constexpr std::string_view kChangesPath = "/api/drive/sync/changes";

// Three folders and six files, synced.
void seed_tree(testing::FakeDrive& fake) {
  const auto docs = fake.add_folder(std::nullopt, "docs");
  const auto photos = fake.add_folder(std::nullopt, "photos");
  const auto old = fake.add_folder(docs.id, "old");
  fake.add_file(std::nullopt, "top.txt", "top");
  fake.add_file(docs.id, "a.txt", "aaa");
  fake.add_file(docs.id, "b.txt", "bbb");
  fake.add_file(old.id, "c.txt", "ccc");
  fake.add_file(photos.id, "p1.jpg", "p1");
  fake.add_file(photos.id, "p2.jpg", "p2");
}

// After an expired cursor the service answers a snapshot that lists nothing: nothing is trashed
// or deleted, the cycle reports it, the cursor stays, and the sound listing after it is quiet.
TEST_F(EngineE2eTest, AnEmptySnapshotAfterAnExpiredCursorEmptiesNothing) {
  seed_tree(fake);
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 9}));
  const DrivePicture synced = local_picture();
  const auto cursor = stored_cursor();
  ASSERT_TRUE(cursor.has_value());

  fake.add_fault({.method = "GET", .path = std::string(kChangesPath), .status = 410,
                  .body = "Gone"});
  fake.add_fault({.method = "GET",
                  .path = std::string(kSnapshotPath),
                  .status = 200,
                  .body = R"({"items":[],"cursor":)" + std::to_string(fake.latest_cursor()) +
                          R"(,"nextPageToken":null})"});
  const std::size_t before = mutating_requests();
  const CycleResult held = cycle();
  EXPECT_EQ(held.summary, std::nullopt) << "the cycle fails with the reason, as for an empty root";
  ASSERT_EQ(held.errors.size(), 1u);
  EXPECT_NE(held.errors[0].find("Le serveur ne liste plus 9 des 9 éléments"), std::string::npos)
      << held.errors[0];
  EXPECT_EQ(local_picture(), synced);
  EXPECT_EQ(mutating_requests(), before);
  EXPECT_EQ(stored_cursor(), cursor);

  expect_quiet_cycle();
  EXPECT_EQ(local_picture(), synced);
}

// A snapshot without more than half of the synced items is held back like an empty one; one
// without half or fewer is taken as it is.
struct SnapshotOmission {
  const char* name;
  int removed;  // of ten synced files
  bool held;
};

class SnapshotOmissionTest : public EngineE2eTest,
                             public ::testing::WithParamInterface<SnapshotOmission> {};

TEST_P(SnapshotOmissionTest, NearlyAllLeftOutIsHeldBack) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(fake.add_file(std::nullopt, "f" + std::to_string(i) + ".txt", "x").id);
  }
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 10}));
  const DrivePicture synced = local_picture();
  const auto cursor = stored_cursor();
  for (int i = 0; i < GetParam().removed; ++i) fake.remove(ids[static_cast<std::size_t>(i)]);
  fake.add_fault({.method = "GET", .path = std::string(kChangesPath), .status = 410,
                  .body = "Gone"});

  const CycleResult r = cycle();
  if (GetParam().held) {
    EXPECT_EQ(r.summary, std::nullopt);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find(fmt::format("Le serveur ne liste plus {} des 10 éléments",
                                           GetParam().removed)),
              std::string::npos)
        << r.errors[0];
    EXPECT_EQ(local_picture(), synced);
    EXPECT_EQ(stored_cursor(), cursor);
  } else {
    EXPECT_EQ(r.summary, (SyncSummary{.deleted = static_cast<std::uint64_t>(GetParam().removed)}));
    expect_quiet_cycle();
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, SnapshotOmissionTest,
                         ::testing::Values(SnapshotOmission{"HalfOfTen", 5, false},
                                           SnapshotOmission{"SixOfTen", 6, true},
                                           SnapshotOmission{"NineOfTen", 9, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Listings that leave the hash of each of `contents` out, as the wire format allows.
void list_without_hash(testing::FakeDrive& fake, const std::vector<std::string>& contents) {
  std::vector<std::pair<std::string, std::string>> rewrite;
  for (const std::string& content : contents) {
    rewrite.emplace_back("\"" + sha256_hex(std::string_view(content)) + "\"", "null");
  }
  for (std::string_view path : {kSnapshotPath, kChangesPath}) {
    fake.add_fault({.method = "GET",
                    .path = std::string(path),
                    .action = FaultAction::Rewrite,
                    .rewrite = rewrite,
                    .times = 0});
  }
}

// A file listed without its hash, new and then edited there: each download is the last transfer,
// with no conflict copy and no upload of its own bytes after it.
TEST_F(EngineE2eTest, AFileListedWithoutItsHashIsDownloadedOnce) {
  list_without_hash(fake, {"first version", "second, longer version"});
  const auto file = fake.add_file(std::nullopt, "n.txt", "first version");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1}));
  expect_quiet_cycle();

  fake.modify_file(file.id, "second, longer version");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1}));
  expect_quiet_cycle();
  EXPECT_EQ(read(root / "n.txt"), "second, longer version");
}

// An answer longer than the listed size stops there: nothing of it is placed, and the download
// is tried again once the service answers soundly. Without a hash only the size can tell.
TEST_F(EngineE2eTest, ADownloadStopsAtTheListedSize) {
  list_without_hash(fake, {"thirteen byte"});
  fake.add_fault({.method = "GET",
                  .path = std::string(kContentPath),
                  .action = FaultAction::Pad,
                  .pad_bytes = 4 * 1024 * 1024});
  fake.add_file(std::nullopt, "small.txt", "thirteen byte");

  EXPECT_EQ(synced_cycle(), (SyncSummary{.skipped = 1}));
  EXPECT_FALSE(fs::exists(root / "small.txt"));
  EXPECT_TRUE(fs::is_empty(root / ".darsk-tmp"));
  EXPECT_EQ(stored_cursor(), std::nullopt);

  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1}));
  EXPECT_EQ(read(root / "small.txt"), "thirteen byte");
  expect_quiet_cycle();
}

// The service renames a file away and back, which renews its tag and leaves no change in the
// trees; an edit here then goes up with the current tag, in the same cycle or a later one.
class RenamedAwayAndBackTest : public EngineE2eTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RenamedAwayAndBackTest, AnEditHereStillUploads) {
  const bool same_cycle = GetParam();
  const auto file = fake.add_file(std::nullopt, "x.txt", "v1");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1}));

  fake.rename(file.id, "away.txt");
  fake.rename(file.id, "x.txt");
  if (!same_cycle) EXPECT_EQ(synced_cycle(), SyncSummary{});
  write("x.txt", "edited here");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = 1}));
  EXPECT_EQ(fake.node(file.id)->content, "edited here");
  expect_quiet_cycle();
}

INSTANTIATE_TEST_SUITE_P(When, RenamedAwayAndBackTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "EditInTheSameCycle" : "EditInALaterCycle";
                         });

// A folder deleted here while the service moves a file out of it, and the deletion of that file
// refused once: the listing's move is not lost with the refusal, and both sides end alike.
TEST_F(EngineE2eTest, ARefusedDeletionOfAnItemMovedThereIsDecidedAgain) {
  const auto docs = fake.add_folder(std::nullopt, "docs");
  const auto a = fake.add_file(docs.id, "a.txt", "moved out there");
  fake.add_file(docs.id, "b.txt", "bbb");
  fake.add_file(std::nullopt, "top.txt", "stays");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 4}));

  fs::remove_all(root / "docs");
  fake.move(a.id, std::nullopt);
  fake.add_fault({.method = "DELETE", .path = "/api/drive/nodes/" + a.id, .status = 409});
  bool quiet = false;
  for (int i = 0; i < 4 && !quiet; ++i) {
    const CycleResult r = cycle();
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    quiet = r.summary == SyncSummary{};
  }
  EXPECT_TRUE(quiet);
  EXPECT_EQ(local_picture(), fake.picture());
  expect_quiet_cycle();
}

}  // namespace
}  // namespace darsk::sync::e2e_test
