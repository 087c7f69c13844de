// The disk failing under whole cycles: a write, an fsync, an open or a rename refused, a sync
// folder too small for a download, a FIFO in a file's place. Each time the cycle says what failed,
// nothing of the user's is lost or replaced, no temporary file is left behind, and once the disk
// is well again the next cycles converge.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_e2e_fixture.hpp"

namespace darsk::sync::e2e_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct HashFault {
  FsOp op;
  int error;
  const char* text;  // the operating system's words for it
};

// Every way reading a file for its hash can fail: on the look before the open, the open, or a read.
constexpr HashFault kHashFaults[] = {
    {FsOp::Lstat, EACCES, "Permission denied"},
    {FsOp::OpenRead, EACCES, "Permission denied"},
    {FsOp::StatFile, EIO, "Input/output error"},
    {FsOp::Read, EIO, "Input/output error"},
};

// The texts of the skips a cycle reported at `rel`.
std::vector<std::string> skips_of(const CycleResult& r, const std::string& rel) {
  std::vector<std::string> out;
  for (const DaemonEvent::Activity& a : r.activities) {
    if (a.rel_path == rel && a.detail.starts_with("skipped: ")) out.push_back(a.detail);
  }
  return out;
}

class DiskFaultTest : public EngineE2eTest {
 protected:
  // What is left in the engine's folder of temporary downloads.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / ".darsk-tmp", ec)) {
      out.push_back(entry.path().filename().string());
    }
    return out;
  }

  // A cycle in which the file at `name` cannot be read for its hash: it ends well, and names the
  // file as skipped with the fault's reason.
  CycleResult cycle_not_reading(const HashFault& c, const std::string& name) {
    faulty->add_fault({.op = c.op, .error = c.error, .path_contains = name, .nth = 0});
    CycleResult r = cycle();
    EXPECT_GT(faulty->faults_fired(), 0u);
    EXPECT_EQ(r.status, SyncStatus::idle());
    EXPECT_THAT(r.errors, IsEmpty());
    EXPECT_THAT(skips_of(r, name),
                ElementsAre(std::string("skipped: could not be read this pass: ") + c.text));
    return r;
  }

  // Cycles until one finds nothing to do (at most three).
  void expect_converges() {
    for (int i = 0; i < 3; ++i) {
      const CycleResult r = cycle();
      if (r.summary && *r.summary == SyncSummary{} && r.errors.empty()) break;
    }
    expect_quiet_cycle();
    EXPECT_THAT(temp_files(), IsEmpty());
  }
};

struct DownloadFault {
  FsOp op;
  int error;
  const char* text;  // what the cycle reports: its error, or the item's skip
  bool for_the_item;  // the item is skipped and named, the cycle goes on
};

// A newer version on the service whose download the disk refuses: the old local version stays,
// the partial file goes, the error is named (the cycle's for a disk that fails every item, the
// item's for a refusal of that file alone), and the download succeeds once the disk is back.
TEST_F(DiskFaultTest, AFailedDownloadKeepsTheOldVersionAndLeavesNoPartialFile) {
  const DownloadFault cases[] = {
      {FsOp::SyncFile, ENOSPC, "io error: No space left on device (os error 28)", false},
      {FsOp::SyncFile, EIO, "io error: Input/output error (os error 5)", false},
      {FsOp::RenameExchange, EIO, "io error: Input/output error (os error 5)", false},
      {FsOp::OpenWrite, EACCES,
       "skipped: the local folder may not be written to: Permission denied (os error 13)", true},
  };
  int n = 0;
  for (const DownloadFault& c : cases) {
    SCOPED_TRACE(c.text + std::string(" on call kind ") + std::to_string(static_cast<int>(c.op)));
    const std::string name = "doc" + std::to_string(++n) + ".txt";
    const auto node = fake.add_file(std::nullopt, name, "old version");
    ASSERT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1}));

    fake.modify_file(node.id, "the newer version, written on the service");
    faulty->add_fault({.op = c.op, .error = c.error, .path_contains = "", .nth = 0});
    const CycleResult failed = cycle();
    if (c.for_the_item) {
      EXPECT_THAT(failed.errors, IsEmpty());
      EXPECT_THAT(skips_of(failed, name), ElementsAre(c.text));
    } else {
      EXPECT_THAT(failed.errors, ElementsAre(c.text));
    }
    EXPECT_EQ(read(root / name), "old version");
    EXPECT_THAT(temp_files(), IsEmpty());

    faulty->clear_faults();
    expect_converges();
    EXPECT_EQ(read(root / name), "the newer version, written on the service");
  }
}

// A file the engine may not open for its upload (it could for its hash, a moment before): named
// as skipped with the reason while the rest syncs, sent once it can be.
TEST_F(DiskFaultTest, AnUploadThatCannotOpenItsFileIsReportedAndSentLater) {
  write("locked.txt", "mine");
  write("free.txt", "free");
  // The first open is the pass's hash, the second the upload's.
  faulty->add_fault({.op = FsOp::OpenRead, .error = EACCES, .path_contains = "locked", .nth = 2});
  const CycleResult failed = cycle();
  EXPECT_EQ(faulty->faults_fired(), 1u);
  EXPECT_THAT(failed.errors, IsEmpty());
  EXPECT_THAT(skips_of(failed, "locked.txt"),
              ElementsAre(HasSubstr("Permission denied (os error 13)")));
  EXPECT_EQ(fake.node_by_path("free.txt")->content, "free");
  EXPECT_FALSE(fake.node_by_path("locked.txt").has_value());
  EXPECT_EQ(read(root / "locked.txt"), "mine");

  faulty->clear_faults();
  expect_converges();
  EXPECT_EQ(fake.node_by_path("locked.txt")->content, "mine");
}

// A new file that cannot be read for its hash: the other files sync, it is named as skipped with
// the reason, nothing of it is sent, and it is sent once it can be read.
TEST_F(DiskFaultTest, ANewFileThatCannotBeReadForItsHashIsNamedAndSentOnceReadable) {
  int n = 0;
  for (const HashFault& c : kHashFaults) {
    SCOPED_TRACE(std::string(c.text) + " on call kind " + std::to_string(static_cast<int>(c.op)));
    const std::string name = "unreadable" + std::to_string(++n) + ".txt";
    const std::string other = "other" + std::to_string(n) + ".txt";
    write(name, "not readable for now");
    write(other, "readable");
    const CycleResult r = cycle_not_reading(c, name);
    ASSERT_TRUE(r.summary.has_value());
    EXPECT_GE(r.summary->skipped, 1u);
    EXPECT_FALSE(fake.node_by_path(name).has_value());
    EXPECT_EQ(fake.node_by_path(other)->content, "readable");
    EXPECT_EQ(read(root / name), "not readable for now");

    faulty->clear_faults();
    expect_converges();
    EXPECT_EQ(fake.node_by_path(name)->content, "not readable for now");
  }
}

// A synced file edited here that cannot be read for its hash, with or without an edit on the
// service meanwhile: it is not taken for deleted (nothing deleted or trashed on either side), the
// service's version does not replace the unread edit, the row keeps its state, and once the file
// can be read the edit is sent (beside the service's version, as a conflict copy, when both
// changed).
TEST_F(DiskFaultTest, ASyncedFileThatCannotBeReadForItsHashIsNeitherDeletedNorReplaced) {
  int n = 0;
  for (const bool service_edits : {false, true}) {
    for (const HashFault& c : kHashFaults) {
      SCOPED_TRACE(std::string(c.text) + " on call kind " + std::to_string(static_cast<int>(c.op)) +
                   (service_edits ? ", the service edits it too" : ""));
      const std::string name = "synced" + std::to_string(++n) + ".txt";
      const auto node = fake.add_file(std::nullopt, name, "v1");
      ASSERT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1}));
      const std::optional<NodeRow> before = row(node.id);
      ASSERT_TRUE(before.has_value());

      write(name, "edited here, not readable for now");
      if (service_edits) fake.modify_file(node.id, "edited on the service");
      const std::size_t deletes = fake.count_requests("DELETE");
      const CycleResult r = cycle_not_reading(c, name);
      EXPECT_EQ(read(root / name), "edited here, not readable for now");
      EXPECT_EQ(fake.count_requests("DELETE"), deletes);
      ASSERT_TRUE(fake.node(node.id).has_value());
      EXPECT_EQ(fake.node(node.id)->content, service_edits ? "edited on the service" : "v1");
      EXPECT_EQ(row(node.id), before);

      faulty->clear_faults();
      expect_converges();
      if (service_edits) {
        EXPECT_EQ(fake.node(node.id)->content, "edited on the service");
        EXPECT_EQ(read(root / name), "edited on the service");
        const auto copies = std::ranges::count_if(fake.picture(), [&](const auto& entry) {
          return entry.first.starts_with("synced" + std::to_string(n) + " (") &&
                 entry.second.content == "edited here, not readable for now";
        });
        EXPECT_EQ(copies, 1);
      } else {
        EXPECT_EQ(fake.node(node.id)->content, "edited here, not readable for now");
      }
    }
  }
}

// Replaces the file with a FIFO just before the upload opens it (the second open: the first is
// the pass's hash): the place where an open without O_NONBLOCK would wait for a writer for ever.
class FifoOnOpen final : public ForwardingFileSystem {
 public:
  FifoOnOpen(FileSystem& inner, std::string rel)
      : ForwardingFileSystem(inner), rel_(std::move(rel)) {}
  bool swapped = false;

  std::expected<File, std::error_code> open_read(const RootedPath& path) override {
    if (!swapped && path.rel == rel_ && ++opens_ == 2) {
      swapped = true;
      std::filesystem::remove(path.full());
      if (::mkfifo(path.full().c_str(), 0600) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
      }
    }
    return ForwardingFileSystem::open_read(path);
  }

 private:
  std::string rel_;
  int opens_ = 0;
};

TEST_F(DiskFaultTest, AFifoInTheFilesPlaceAtTheUploadIsNotWaitedForNorSent) {
  auto fifo = std::make_shared<FifoOnOpen>(*faulty, "pipe.txt");
  engine.fs = fifo;
  write("pipe.txt", "a file, for now");
  write("plain.txt", "sent as ever");
  const CycleResult r = cycle();
  ASSERT_TRUE(fifo->swapped);
  EXPECT_EQ(r.status, SyncStatus::idle());
  EXPECT_FALSE(fake.node_by_path("pipe.txt").has_value());
  EXPECT_EQ(fake.node_by_path("plain.txt")->content, "sent as ever");
  struct stat st {};
  ASSERT_EQ(::lstat((root / "pipe.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The scan leaves a FIFO out: nothing more to do, and the FIFO stays.
  const std::size_t before = mutating_requests();
  EXPECT_EQ(synced_cycle(), SyncSummary{});
  EXPECT_EQ(mutating_requests(), before);
}

// The sync folder on a file system of its own, too small for the service's new version.
class SmallDiskTest : public DiskFaultTest {
 protected:
  void SetUp() override {
    DiskFaultTest::SetUp();
    if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs on the sync folder here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(root.c_str(), MNT_DETACH);
  }

  bool remount(const char* size) {
    const std::string options = std::string("size=") + size;
    return ::mount("tmpfs", root.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

  bool mounted_ = false;
};

TEST_F(SmallDiskTest, ADownloadLargerThanTheFreeSpaceKeepsTheOldVersionUntilSpaceIsBack) {
  const auto node = fake.add_file(std::nullopt, "big.bin", "the small old version");
  ASSERT_EQ(synced_cycle(), (SyncSummary{.downloaded = 1}));

  const std::string large(1024 * 1024, 'x');
  fake.modify_file(node.id, large);
  const CycleResult failed = cycle();
  EXPECT_THAT(failed.errors, ElementsAre("io error: No space left on device (os error 28)"));
  EXPECT_EQ(read(root / "big.bin"), "the small old version");
  EXPECT_THAT(temp_files(), IsEmpty());

  ASSERT_TRUE(remount("4m")) << std::strerror(errno);
  expect_converges();
  EXPECT_EQ(read(root / "big.bin"), large);
}

}  // namespace
}  // namespace darsk::sync::e2e_test
