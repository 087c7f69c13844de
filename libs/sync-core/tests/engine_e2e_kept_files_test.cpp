// Whole sync cycles over a user's files kept as they were: the mode of a file a service edit
// replaces, a save landing at the instant a download takes the file's place, and a file renamed
// or moved on disk carried to the service as the same item.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_e2e_fixture.hpp"

namespace darsk::sync::e2e_test {
namespace {

using ::testing::IsEmpty;
using testing::FakeNode;

std::uint32_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the file's last-write time, as `touch -d` does.
void set_time(const fs::path& path, __int128 mtime_ns) {
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(mtime_ns / 1'000'000'000), static_cast<long>(mtime_ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Runs `before` once, just before the first call of kind `op` whose first path ends in `suffix`
// reaches the disk: another program's work at that very step.
class HookedFileSystem final : public ForwardingFileSystem {
 public:
  HookedFileSystem(FileSystem& inner, FsOp op, std::string suffix, std::function<void()> before)
      : ForwardingFileSystem(inner),
        op_(op),
        suffix_(std::move(suffix)),
        before_(std::move(before)) {}

 private:
  std::error_code intercept(FsOp op, const fs::path& a, const fs::path&) override {
    if (op == op_ && before_ && a.native().ends_with(suffix_)) std::exchange(before_, nullptr)();
    return {};
  }
  FsOp op_;
  std::string suffix_;
  std::function<void()> before_;
};

class KeptFilesTest : public EngineE2eTest {
 protected:
  // An editor's save: a temporary file renamed over the file.
  void save_by_rename(const std::string& rel, const std::string& content) {
    const fs::path temp = root / (rel + ".saving");
    std::ofstream(temp, std::ios::binary) << content;
    fs::rename(temp, root / rel);
  }

  std::vector<std::string> conflict_copies(const std::string& stem) const {
    std::vector<std::string> out;
    for (const auto& [path, entry] : local_picture()) {
      if (path.starts_with(stem + " (copie en conflit")) out.push_back(entry.content);
    }
    return out;
  }
};

TEST_F(KeptFilesTest, AFileReplacedByAServiceEditKeepsItsMode) {
  synced_cycle();
  ASSERT_TRUE(engine.folder_traits.has_value()) << "found out at the first cycle";
  EXPECT_FALSE(engine.folder_traits->folds_case);
  EXPECT_TRUE(engine.folder_traits->own_change_time);
  for (const std::uint32_t mode : {0600u, 0755u}) {
    SCOPED_TRACE(mode);
    const std::string name = "file-" + std::to_string(mode) + ".sh";
    write(name, "#!/bin/sh\necho one\n");
    ASSERT_EQ(::chmod((root / name).c_str(), mode), 0);
    synced_cycle();
    fake.modify_file(fake.node_by_path(name)->id, "#!/bin/sh\necho two\n");
    EXPECT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1}));
    EXPECT_EQ(read(root / name), "#!/bin/sh\necho two\n");
    EXPECT_EQ(mode_of(root / name), mode);
  }
  // A new file takes the user's umask; the engine's own folders are the account's alone.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  fake.add_file(std::nullopt, "new.txt", "new");
  synced_cycle();
  EXPECT_EQ(mode_of(root / "new.txt"), 0666u & ~mask);
  EXPECT_EQ(mode_of(root / ".darsk-tmp"), 0700u);
  expect_quiet_cycle();
}

// A save landing between the download's check of the file and its placing: the save is the
// user's newest version, and is kept as a conflict copy beside the service's, on both sides.
// Where the file system has no exchange, the same through the hidden name, with the save landing
// before the file is hidden or in the emptied place.
TEST_F(KeptFilesTest, ASaveAtTheInstantOfPlacingIsKept) {
  struct Case {
    std::string name;
    bool exchange;
    FsOp saved_before;
    std::string on_path_ending;  // the call's first path
  };
  for (const Case& c : {Case{"exchanged.txt", true, FsOp::RenameExchange, ".tmp"},
                        Case{"hidden.txt", false, FsOp::RenameNoReplace, "/hidden.txt"},
                        Case{"emptied.txt", false, FsOp::RenameNoReplace, ".tmp"}}) {
    SCOPED_TRACE(c.name);
    write(c.name, "synced");
    synced_cycle();
    const FakeNode node = *fake.node_by_path(c.name);
    fake.modify_file(node.id, "from the service");
    HookedFileSystem hooked(*faulty, c.saved_before, c.on_path_ending,
                            [&] { save_by_rename(c.name, "saved at the instant"); });
    std::shared_ptr<FileSystem> inner = engine.fs;
    engine.fs = std::shared_ptr<FileSystem>(&hooked, [](FileSystem*) {});
    if (!c.exchange) faulty->add_fault({FsOp::RenameExchange, EINVAL, "", 0});
    const CycleResult r = cycle();
    engine.fs = inner;
    faulty->clear_faults();
    EXPECT_THAT(r.errors, IsEmpty());
    synced_cycle();
    EXPECT_EQ(read(root / c.name), "from the service");
    EXPECT_THAT(conflict_copies(c.name.substr(0, c.name.size() - 4)),
                ::testing::ElementsAre("saved at the instant"));
    EXPECT_EQ(fake.node_by_path(c.name)->id, node.id);
    expect_quiet_cycle();
  }
}

// The save that came out of its place cannot be moved aside (a failing disk): the exchange is
// undone, the user's save stays where it was, and the next cycle keeps both versions.
TEST_F(KeptFilesTest, ASaveThatCameOutAndCannotBeMovedAsideGoesBack) {
  write("notes.txt", "synced");
  synced_cycle();
  fake.modify_file(fake.node_by_path("notes.txt")->id, "from the service");
  HookedFileSystem hooked(*faulty, FsOp::RenameExchange, ".tmp",
                          [&] { save_by_rename("notes.txt", "saved at the instant"); });
  std::shared_ptr<FileSystem> inner = engine.fs;
  engine.fs = std::shared_ptr<FileSystem>(&hooked, [](FileSystem*) {});
  faulty->add_fault({FsOp::RenameNoReplace, EIO, ".tmp", 1});
  const CycleResult r = cycle();
  engine.fs = inner;
  faulty->clear_faults();
  EXPECT_FALSE(r.errors.empty());
  EXPECT_EQ(read(root / "notes.txt"), "saved at the instant");
  synced_cycle();
  synced_cycle();
  std::vector<std::string> contents;
  for (const auto& [path, entry] : fake.picture()) contents.push_back(entry.content);
  EXPECT_THAT(contents,
              ::testing::UnorderedElementsAre("from the service", "saved at the instant"));
  expect_quiet_cycle();
}

// A file renamed in its folder and one moved to another folder: one request each, no upload, the
// item's id kept. A file gone and another of the same size and time but other content is no move.
TEST_F(KeptFilesTest, AFileRenamedOrMovedHereIsOneRequest) {
  const FakeNode folder = fake.add_folder(std::nullopt, "archive");
  const FakeNode renamed = fake.add_file(std::nullopt, "draft.txt", "a draft of some length");
  const FakeNode moved = fake.add_file(std::nullopt, "report.pdf", "a report");
  ASSERT_EQ(synced_cycle(), (SyncSummary{.downloaded = 3}));
  struct Case {
    const char* what;
    std::string from;
    std::string to;
    std::string id;
  };
  for (const Case& c : {Case{"renamed", "draft.txt", "final draft.txt", renamed.id},
                        Case{"moved", "report.pdf", "archive/report.pdf", moved.id}}) {
    SCOPED_TRACE(c.what);
    fs::rename(root / c.from, root / c.to);
    fake.clear_requests();
    EXPECT_EQ(synced_cycle(), (SyncSummary{.uploaded = 0, .moved = 1}));
    EXPECT_EQ(mutating_requests(), 1u);
    EXPECT_EQ(fake.count_requests("POST"), 0u) << "nothing uploaded";
    ASSERT_TRUE(fake.node_by_path(c.to).has_value());
    EXPECT_EQ(fake.node_by_path(c.to)->id, c.id);
    EXPECT_FALSE(fake.node_by_path(c.from).has_value());
  }
  EXPECT_EQ(fake.node_by_path("archive/report.pdf")->parent_id, folder.id);
  expect_quiet_cycle();

  // Same size and time, other content: a new item, the old one deleted.
  const auto synced_row = row(renamed.id);
  ASSERT_TRUE(synced_row.has_value() && synced_row->local_mtime_ns.has_value());
  fs::remove(root / "final draft.txt");
  write("other.txt", "a draft of some lengtX");
  ASSERT_NO_FATAL_FAILURE(set_time(root / "other.txt", *synced_row->local_mtime_ns));
  synced_cycle();
  ASSERT_TRUE(fake.node_by_path("other.txt").has_value());
  EXPECT_NE(fake.node_by_path("other.txt")->id, renamed.id);
  EXPECT_EQ(fake.node_by_path("other.txt")->content, "a draft of some lengtX");
  EXPECT_FALSE(fake.node(renamed.id).has_value());
  expect_quiet_cycle();
}

}  // namespace
}  // namespace darsk::sync::e2e_test
