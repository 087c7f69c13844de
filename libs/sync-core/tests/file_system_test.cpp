#include "darsk/sync/disk/file_system.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "darsk/testing/temp_dir.hpp"

namespace darsk::sync {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
std::string read_text(const fs::path& p) {
  std::ostringstream out;
  out << std::ifstream(p).rdbuf();
  return out.str();
}
std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s)); }

class PosixFileSystemTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  PosixFileSystem fs;
  fs::path at(const char* name) const { return dir.path() / name; }
};

TEST_F(PosixFileSystemTest, RenameNoReplaceRefusesAnOccupiedTargetAndLeavesBoth) {
  write_text(at("a"), "mine");
  write_text(at("b"), "theirs");
  EXPECT_EQ(fs.rename_no_replace(at("a"), at("b")), std::errc::file_exists);
  EXPECT_EQ(read_text(at("a")), "mine");
  EXPECT_EQ(read_text(at("b")), "theirs");
  // An occupied folder is refused too, even an empty one rename(2) would replace.
  fs::create_directory(at("d1"));
  fs::create_directory(at("d2"));
  EXPECT_EQ(fs.rename_no_replace(at("d1"), at("d2")), std::errc::file_exists);

  EXPECT_FALSE(fs.rename_no_replace(at("a"), at("c")));
  EXPECT_FALSE(fs::exists(at("a")));
  EXPECT_EQ(read_text(at("c")), "mine");
  EXPECT_EQ(fs.rename_no_replace(at("missing"), at("x")), std::errc::no_such_file_or_directory);
}

TEST_F(PosixFileSystemTest, RenameReplacePlacesTheFileOverTheOldOne) {
  write_text(at("tmp"), "new");
  write_text(at("file"), "old");
  EXPECT_FALSE(fs.rename_replace(at("tmp"), at("file")));
  EXPECT_EQ(read_text(at("file")), "new");
  EXPECT_FALSE(fs::exists(at("tmp")));
}

TEST_F(PosixFileSystemTest, WriteSyncReadAndStat) {
  {
    auto file = fs.open_write(at("f"), OpenMode::CreateNew);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_FALSE(file->write_all(bytes_of("hello")));
    EXPECT_FALSE(fs.sync_file(*file));
    EXPECT_FALSE(file->close());
  }
  EXPECT_FALSE(fs.sync_folder(dir.path()));
  EXPECT_EQ(fs.open_write(at("f"), OpenMode::CreateNew).error(), std::errc::file_exists);

  auto file = fs.open_read(at("f"));
  ASSERT_TRUE(file);
  std::byte buffer[16];
  auto n = file->read_some(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), *n), "hello");
  EXPECT_EQ(file->read_some(buffer).value(), 0u);

  auto st = fs.stat(at("f"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, FileStat::Type::Regular);
  EXPECT_EQ(st->size, 5u);
  EXPECT_GT(st->mtime_ns, 0u);

  {
    auto again = fs.open_write(at("f"), OpenMode::Truncate);
    ASSERT_TRUE(again);
  }
  EXPECT_EQ(fs.stat(at("f"))->size, 0u);
}

TEST_F(PosixFileSystemTest, StatFollowsALinkAndLstatDoesNot) {
  write_text(at("target"), "abc");
  fs::create_symlink(at("target"), at("link"));
  EXPECT_EQ(fs.stat(at("link"))->type, FileStat::Type::Regular);
  EXPECT_EQ(fs.lstat(at("link"))->type, FileStat::Type::Symlink);
  EXPECT_EQ(fs.stat(at("missing")).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(fs.open_read(at("missing")).error(), std::errc::no_such_file_or_directory);
  // CreateNew does not write through a link left in the file's place.
  EXPECT_EQ(fs.open_write(at("link"), OpenMode::CreateNew).error(), std::errc::file_exists);
  EXPECT_EQ(read_text(at("target")), "abc");
}

TEST_F(PosixFileSystemTest, CreateFoldersMakesParentsAndRefusesAFileInTheWay) {
  EXPECT_FALSE(fs.create_folders(at("a") / "b" / "c"));
  EXPECT_EQ(fs.stat(at("a") / "b" / "c")->type, FileStat::Type::Folder);
  EXPECT_FALSE(fs.create_folders(at("a") / "b"));  // already there
  write_text(at("file"), "x");
  EXPECT_TRUE(fs.create_folders(at("file")));
  EXPECT_TRUE(fs.create_folders(at("file") / "sub"));
  EXPECT_EQ(fs.sync_folder(at("nowhere")), std::errc::no_such_file_or_directory);
}

TEST_F(PosixFileSystemTest, TrashIsNotProvidedHere) {
  write_text(at("f"), "x");
  EXPECT_EQ(fs.trash(at("f")), std::errc::function_not_supported);
  EXPECT_TRUE(fs::exists(at("f")));
}

TEST_F(PosixFileSystemTest, FaultyFileSystemFailsTheChosenCallAndPassesTheRest) {
  FaultyFileSystem faulty(fs);
  faulty.add_fault({FsOp::RenameNoReplace, ENOSPC, "", 2});
  faulty.add_fault({FsOp::SyncFolder, EIO, "sub", 0});
  write_text(at("a"), "1");
  write_text(at("b"), "2");

  EXPECT_FALSE(faulty.rename_no_replace(at("a"), at("a2")));  // first call passes
  EXPECT_EQ(faulty.rename_no_replace(at("b"), at("b2")), std::errc::no_space_on_device);
  EXPECT_TRUE(fs::exists(at("b")));  // a failed call does nothing
  EXPECT_FALSE(fs::exists(at("b2")));
  EXPECT_FALSE(faulty.rename_no_replace(at("b"), at("b2")));  // only the second one failed

  ASSERT_FALSE(faulty.create_folders(at("sub")));
  EXPECT_FALSE(faulty.sync_folder(dir.path()));  // path does not match
  EXPECT_EQ(faulty.sync_folder(at("sub")), std::errc::io_error);
  EXPECT_EQ(faulty.sync_folder(at("sub")), std::errc::io_error);  // nth 0: every call
  // The inner implementation's own errors come through unchanged.
  EXPECT_EQ(faulty.rename_no_replace(at("a2"), at("b2")), std::errc::file_exists);
  EXPECT_EQ(faulty.faults_fired(), 3u);

  faulty.add_fault({FsOp::OpenWrite, EACCES, "locked", 1});
  EXPECT_EQ(faulty.open_write(at("locked"), OpenMode::CreateNew).error(),
            std::errc::permission_denied);
  EXPECT_FALSE(fs::exists(at("locked")));
  auto file = faulty.open_write(at("locked"), OpenMode::CreateNew);
  ASSERT_TRUE(file);
  faulty.add_fault({FsOp::SyncFile, EIO, "locked", 1});
  EXPECT_EQ(faulty.sync_file(*file), std::errc::io_error);

  faulty.clear_faults();
  EXPECT_FALSE(faulty.sync_folder(at("sub")));
}

}  // namespace
}  // namespace darsk::sync
