// A file saved again while the engine uploads it: the user's newest save is what both sides end
// with, never a conflict copy of it, an older upload over it, or a mix of two versions.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine_e2e_fixture.hpp"

namespace darsk::sync::e2e_test {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string pattern(std::size_t size, char first) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + (i * 7) % 26);
  return out;
}

class SaveDuringUploadTest : public EngineE2eTest {
 protected:
  // Runs a cycle while the request the `Hold` rule `hold` stops is held, calls `save` then, and
  // lets the request go on.
  template <class Save>
  CycleResult cycle_saving_during(testing::FaultId hold, Save save) {
    CycleResult result;
    std::thread runner([&] { result = cycle(); });
    const bool held = fake.wait_for_fault_hits(hold, 1);
    if (held) save();
    fake.release(hold);
    runner.join();
    EXPECT_TRUE(held) << "the upload never reached the held request";
    return result;
  }

  // Rewrites `rel` in place with `content` (same size), as an editor that saves into the open
  // file does, and moves its time on so that the save shows even on a coarse clock; or sets it
  // back to what it was, as a copy that keeps times does.
  void save_in_place(const std::string& rel, const std::string& content, bool keep_time = false) {
    const auto time = fs::last_write_time(root / rel);
    std::fstream out(root / rel, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(0);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    fs::last_write_time(root / rel, keep_time ? time : time + std::chrono::seconds(2));
  }

  void expect_no_conflict_copy() {
    for (const auto& [path, entry] : local_picture()) {
      EXPECT_EQ(path.find("conflit"), std::string::npos) << path;
    }
  }
};

// One request: the overwrite carries the first save; the second, made while it is on its way,
// is uploaded by the next cycle as an edit here, with no conflict and no download over it.
TEST_F(SaveDuringUploadTest, ASaveDuringAOneRequestUploadIsUploadedNext) {
  const auto file = fake.add_file(std::nullopt, "notes.txt", "v1");
  EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1}));

  write("notes.txt", "v2, saved first");
  const auto hold = fake.add_fault({.method = "PUT",
                                    .path = std::string(kContentPath),
                                    .action = testing::FaultAction::Hold});
  const CycleResult first =
      cycle_saving_during(hold, [&] { write("notes.txt", "v3, the newest save, longer"); });
  EXPECT_EQ(first.summary, (SyncSummary{.uploaded = 1}));
  EXPECT_EQ(fake.node(file.id)->content, "v2, saved first");

  EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = 1}));
  EXPECT_EQ(fake.node(file.id)->content, "v3, the newest save, longer");
  EXPECT_EQ(read(root / "notes.txt"), "v3, the newest save, longer");
  expect_no_conflict_copy();
  expect_quiet_cycle();
}

// A session: the file is rewritten in place while its second part is held, so the third would be
// read from the new save. The session is aborted instead of completed, and the next pass sends
// the new save whole; also when the save kept the file's size and time.
TEST_F(SaveDuringUploadTest, ASaveDuringASessionAbortsItAndTheNewSaveIsSent) {
  for (const bool keep_time : {false, true}) {
    SCOPED_TRACE(keep_time ? "the save keeps the file's time" : "the save moves its time on");
    fake.set_part_size(4 * kMiB);
    const std::string old_version = pattern(12 * kMiB, keep_time ? 'c' : 'a');
    const std::string new_version = pattern(12 * kMiB, keep_time ? 'm' : 'k');
    const std::string name = keep_time ? "kept.bin" : "big.bin";
    write(name, old_version);
    const std::size_t completed = fake.count_requests("POST", "/api/drive/uploads/*/complete");
    const auto hold = fake.add_fault({.method = "PUT",
                                      .path = "/api/drive/uploads/*/parts/2",
                                      .action = testing::FaultAction::Hold});
    const CycleResult first =
        cycle_saving_during(hold, [&] { save_in_place(name, new_version, keep_time); });
    fake.clear_faults();
    EXPECT_TRUE(first.errors.empty()) << first.errors.front();
    EXPECT_EQ(first.summary, (SyncSummary{.uploaded = 1, .skipped = 1}));
    EXPECT_EQ(fake.count_requests("POST", "/api/drive/uploads/*/complete"), completed + 1)
        << "only the session of the new save is completed";
    EXPECT_EQ(fake.open_upload_sessions(), 0u);

    const auto node = fake.node_by_path(name);
    ASSERT_TRUE(node.has_value());
    EXPECT_TRUE(node->content == new_version) << "the service holds another version";
    EXPECT_TRUE(read(root / name) == new_version);
    EXPECT_TRUE(open_journal_entries().empty());
    expect_no_conflict_copy();
    expect_quiet_cycle();
  }
}

}  // namespace
}  // namespace darsk::sync::e2e_test
