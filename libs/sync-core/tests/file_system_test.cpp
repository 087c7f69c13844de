/*
 * Checks the POSIX file system the sync engine uses, on real folders. It covers renames that do or
 * do not replace, writing, reading and stat through open handles, removal, and three kinds of
 * folder listing. It also checks that no call leaves the root through a link, a ".." or another
 * mount. Each test creates files under a TempDir whose folder acts as the root: the calls under
 * test reach them through RootedPath, and std::filesystem checks use plain paths. ListingByLstat
 * and ListingByCalls run the base class's default listings over the same object, so the listing
 * tests compare both ways. The last test drives FaultyFileSystem, which fails chosen calls and
 * passes the rest on.
 */
#include "darsk/sync/disk/file_system.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "darsk/testing/temp_dir.hpp"
#include "folding_mount.hpp"

namespace darsk::sync {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
std::string read_text(const fs::path& p) {
  std::ostringstream out;
  out << std::ifstream(p).rdbuf();
  return out.str();
}
// A view over the string's own bytes with no copy, so `s` must outlive the span.
std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s)); }

class PosixFileSystemTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  PosixFileSystem fs;
  // A plain path for std::filesystem checks; `in` below gives the same place as the calls under
  // test take it.
  fs::path at(const char* name) const { return dir.path() / name; }
  // The same place as the engine names it: below the test folder, which stands for the root.
  RootedPath in(const char* rel) const { return {dir.path(), rel}; }
};

TEST_F(PosixFileSystemTest, RenameNoReplaceRefusesAnOccupiedTargetAndLeavesBoth) {
  write_text(at("a"), "mine");
  write_text(at("b"), "theirs");
  // Results are error codes. EXPECT_EQ compares against an errc, and EXPECT_FALSE means success,
  // an empty code.
  EXPECT_EQ(fs.rename_no_replace(in("a"), in("b")), std::errc::file_exists);
  EXPECT_EQ(read_text(at("a")), "mine");
  EXPECT_EQ(read_text(at("b")), "theirs");
  // An occupied folder is refused too, even an empty one rename(2) would replace.
  fs::create_directory(at("d1"));
  fs::create_directory(at("d2"));
  EXPECT_EQ(fs.rename_no_replace(in("d1"), in("d2")), std::errc::file_exists);

  EXPECT_FALSE(fs.rename_no_replace(in("a"), in("c")));
  EXPECT_FALSE(fs::exists(at("a")));
  EXPECT_EQ(read_text(at("c")), "mine");
  // A missing source is reported as missing, not as an occupied target.
  EXPECT_EQ(fs.rename_no_replace(in("missing"), in("x")), std::errc::no_such_file_or_directory);
}

// Where case counts, a name in another case is another item's and is never renamed onto.
TEST_F(PosixFileSystemTest, RenameNoReplaceOntoANameInAnotherCaseRefusesWhereCaseCounts) {
  write_text(at("notes.txt"), "lower");
  write_text(at("Notes.txt"), "upper");
  // Where case counts, these are two files, so the target is occupied.
  EXPECT_EQ(fs.rename_no_replace(in("notes.txt"), in("Notes.txt")), std::errc::file_exists);
  EXPECT_EQ(read_text(at("notes.txt")), "lower");
  EXPECT_EQ(read_text(at("Notes.txt")), "upper");
}

// A file system that folds case and refuses the no-replace flag and hard links: renames still
// never replace, and a rename that changes only the case of a name goes through.
TEST_F(PosixFileSystemTest, RenameNoReplaceOnAFileSystemThatFoldsCase) {
  fs::create_directory(at("mnt"));
  // The mount is built from an image file in the test folder; where it cannot be mounted, the test
  // is skipped.
  test_mounts::FoldingMount mount(at("fs.img"), at("mnt"));
  if (!mount.failure().empty()) GTEST_SKIP() << mount.failure();
  const fs::path root = at("mnt");
  const auto rooted = [&](const char* rel) { return RootedPath{root, rel}; };
  write_text(root / "a.txt", "mine");
  write_text(root / "b.txt", "theirs");
  fs::create_directory(root / "d1");
  fs::create_directory(root / "d2");

  EXPECT_EQ(fs.rename_no_replace(rooted("a.txt"), rooted("b.txt")), std::errc::file_exists);
  // Here B.TXT names b.txt, so that target is occupied too.
  EXPECT_EQ(fs.rename_no_replace(rooted("a.txt"), rooted("B.TXT")), std::errc::file_exists);
  EXPECT_EQ(fs.rename_no_replace(rooted("d1"), rooted("d2")), std::errc::file_exists);
  EXPECT_EQ(read_text(root / "a.txt"), "mine");
  EXPECT_EQ(read_text(root / "b.txt"), "theirs");

  // a.txt moves into d1, and d1 then becomes d3, so the file ends up at d3/c.txt.
  EXPECT_FALSE(fs.rename_no_replace(rooted("a.txt"), rooted("d1/c.txt")));
  EXPECT_FALSE(fs.rename_no_replace(rooted("d1"), rooted("d3")));
  EXPECT_EQ(read_text(root / "d3/c.txt"), "mine");
  // Case-only renames of a file and of a folder succeed, even though the target name already
  // resolves to the source.
  EXPECT_FALSE(fs.rename_no_replace(rooted("b.txt"), rooted("B.txt")));
  EXPECT_FALSE(fs.rename_no_replace(rooted("d3"), rooted("D3")));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  // What is left: B.txt (was b.txt), D3 (was d1, holding c.txt) and d2; a.txt is no longer at the
  // top.
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "D3", "d2"}));
  EXPECT_EQ(read_text(root / "B.txt"), "theirs");
}

TEST_F(PosixFileSystemTest, RenameReplacePlacesTheFileOverTheOldOne) {
  write_text(at("tmp"), "new");
  write_text(at("file"), "old");
  EXPECT_FALSE(fs.rename_replace(in("tmp"), in("file")));
  EXPECT_EQ(read_text(at("file")), "new");
  EXPECT_FALSE(fs::exists(at("tmp")));
}

TEST_F(PosixFileSystemTest, WriteSyncReadAndStat) {
  {
    // The file is written in two pieces that read back as "hello".
    auto file = fs.open_write(in("f"), OpenMode::CreateNew);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_FALSE(fs.write(*file, bytes_of("hel")));
    EXPECT_FALSE(fs.write(*file, bytes_of("lo")));
    EXPECT_FALSE(fs.sync_file(*file));
    EXPECT_FALSE(file->close());
  }
  // in("") names the root folder itself.
  EXPECT_FALSE(fs.sync_folder(in("")));
  EXPECT_EQ(fs.open_write(in("f"), OpenMode::CreateNew).error(), std::errc::file_exists);

  auto file = fs.open_read(in("f"));
  ASSERT_TRUE(file);
  std::byte buffer[16];
  // One read into a 16-byte buffer returns the 5 bytes there are; the next returns 0 at the end.
  auto n = fs.read(*file, buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), *n), "hello");
  EXPECT_EQ(fs.read(*file, buffer).value(), 0u);
  auto opened = fs.stat_file(*file);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->type, FileStat::Type::Regular);
  EXPECT_EQ(opened->size, 5u);
  // The open file is still the one read after its path moved on.
  ASSERT_FALSE(fs.rename_no_replace(in("f"), in("g")));
  write_text(at("f"), "other content");
  // stat_file asks the open handle, so it sees the 5-byte file now named g, not the new 13-byte f.
  EXPECT_EQ(fs.stat_file(*file)->size, 5u);
  ASSERT_FALSE(fs.rename_replace(in("g"), in("f")));

  // stat takes a plain path rather than a RootedPath.
  auto st = fs.stat(at("f"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, FileStat::Type::Regular);
  EXPECT_EQ(st->size, 5u);
  EXPECT_GT(st->mtime_ns, 0u);

  {
    // Truncate empties the existing file on open; the handle closes at the end of the block.
    auto again = fs.open_write(in("f"), OpenMode::Truncate);
    ASSERT_TRUE(again);
  }
  EXPECT_EQ(fs.stat(at("f"))->size, 0u);
}

TEST_F(PosixFileSystemTest, RemoveTakesAFileALinkOrAnEmptyFolderAndNothingElse) {
  write_text(at("target"), "abc");
  fs::create_symlink(at("target"), at("link"));
  fs::create_directories(at("full/inner"));
  fs::create_directory(at("empty"));
  write_text(at("plain"), "x");

  EXPECT_FALSE(fs.remove(in("link")));
  EXPECT_EQ(read_text(at("target")), "abc");  // the link went, not what it named
  EXPECT_FALSE(fs.remove(in("plain")));
  EXPECT_FALSE(fs.remove(in("empty")));
  // "full" still holds "inner", so it is refused and stays.
  EXPECT_EQ(fs.remove(in("full")), std::errc::directory_not_empty);
  EXPECT_EQ(fs.remove(in("missing")), std::errc::no_such_file_or_directory);
  EXPECT_EQ(fs.remove(in("")), std::errc::device_or_resource_busy);  // never the root
  EXPECT_FALSE(fs::exists(at("link")));
  EXPECT_FALSE(fs::exists(at("plain")));
  EXPECT_FALSE(fs::exists(at("empty")));
  EXPECT_TRUE(fs::exists(at("full/inner")));
}

TEST_F(PosixFileSystemTest, ListFolderNamesWhatIsThereAsStored) {
  fs::create_directories(at("sub/deeper"));
  write_text(at("sub/eÌtÃ©"), "x");  // the first é decomposed, as stored
  fs::create_symlink("nowhere", at("sub/dangling"));
  // Names come as stored, including a link whose target does not exist.
  auto names = fs.list_folder(in("sub"));
  ASSERT_TRUE(names) << names.error().message();
  std::ranges::sort(*names);
  EXPECT_EQ(*names, (std::vector<std::string>{"dangling", "deeper", "eÌtÃ©"}));
  EXPECT_TRUE(fs.list_folder(in("sub/deeper"))->empty());
  EXPECT_EQ(fs.list_folder(in("missing")).error(), std::errc::no_such_file_or_directory);
  // Listing through a link fails with ELOOP instead of following it.
  EXPECT_EQ(fs.list_folder(in("sub/dangling")).error(), std::errc::too_many_symbolic_link_levels);
}

// The default listing with types, made of list_folder and lstat, as a decorator without its own
// would give it.
class ListingByLstat final : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // Calls the FileSystem default explicitly, skipping the forwarding. The listing is then built
  // from calls that still go to the wrapped object.
  std::expected<std::vector<FolderEntry>, std::error_code> list_folder_entries(
      const RootedPath& folder) override {
    return FileSystem::list_folder_entries(folder);
  }
};

TEST_F(PosixFileSystemTest, ListFolderEntriesGivesEachItemsOwnTypeNeverFollowingALink) {
  fs::create_directories(at("sub/deeper"));
  write_text(at("sub/file"), "x");
  fs::create_directory_symlink(dir.path() / "sub/deeper", at("sub/to-folder"));
  fs::create_symlink("nowhere", at("sub/dangling"));
  ASSERT_EQ(::mkfifo(at("sub/fifo").c_str(), 0600), 0);
  const std::vector<FolderEntry> expected = {
      {"dangling", FileStat::Type::Symlink}, {"deeper", FileStat::Type::Folder},
      {"fifo", FileStat::Type::Other},       {"file", FileStat::Type::Regular},
      {"to-folder", FileStat::Type::Symlink},
  };
  ListingByLstat by_lstat(fs);
  // The direct listing and the default one run the same checks, so they must agree.
  for (FileSystem* listing : {static_cast<FileSystem*>(&fs), static_cast<FileSystem*>(&by_lstat)}) {
    auto entries = listing->list_folder_entries(in("sub"));
    ASSERT_TRUE(entries) << entries.error().message();
    std::ranges::sort(*entries, {}, &FolderEntry::name);
    EXPECT_EQ(*entries, expected);
    EXPECT_TRUE(listing->list_folder_entries(in("sub/deeper"))->empty());
    // A link to a folder is refused as a link, and a file as not a folder.
    EXPECT_EQ(listing->list_folder_entries(in("sub/to-folder")).error(),
              std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(listing->list_folder_entries(in("sub/file")).error(), std::errc::not_a_directory);
  }
}

// The base class's listing, by list_folder and lstat, as a file system without its own has it.
class ListingByCalls final : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::expected<std::vector<FolderEntryStat>, std::error_code> list_folder_stats(
      const RootedPath& folder) override {
    return FileSystem::list_folder_stats(folder);
  }
};

// Each item's own state, a link's as a link's: both ways of listing agree with lstat.
TEST_F(PosixFileSystemTest, ListFolderStatsGivesEachItemsOwnStateWithoutFollowingLinks) {
  fs::create_directories(at("sub/deeper"));
  fs::create_directories(at("elsewhere"));
  write_text(at("sub/file"), "12345");
  // The target is 24 bytes, so a followed link would show a size other than the link's own.
  write_text(at("elsewhere/big"), "far more than five bytes");
  fs::create_directory_symlink(at("elsewhere"), at("sub/to-folder"));
  fs::create_symlink(at("elsewhere/big"), at("sub/to-file"));
  ListingByCalls by_calls(fs);
  for (FileSystem* lister : {static_cast<FileSystem*>(&fs), static_cast<FileSystem*>(&by_calls)}) {
    auto entries = lister->list_folder_stats(in("sub"));
    ASSERT_TRUE(entries) << entries.error().message();
    std::ranges::sort(*entries, {}, &FolderEntryStat::name);
    std::vector<std::string> names;
    for (const FolderEntryStat& entry : *entries) {
      names.push_back(entry.name);
      const std::string rel = "sub/" + entry.name;
      // lstat gives each item's own state, and each listed entry must match it field for field.
      auto own = fs.lstat(in(rel.c_str()));
      ASSERT_TRUE(own);
      EXPECT_EQ(entry.stat.type, own->type) << entry.name;
      EXPECT_EQ(entry.stat.size, own->size) << entry.name;
      EXPECT_EQ(entry.stat.mtime_ns, own->mtime_ns) << entry.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"deeper", "file", "to-file", "to-folder"}));
    // After sorting by name, the order is 0 deeper, 1 file, 2 to-file, 3 to-folder. to-file stays
    // a link rather than the 24-byte file it names.
    EXPECT_EQ((*entries)[1].stat.type, FileStat::Type::Regular);
    EXPECT_EQ((*entries)[1].stat.size, 5u);
    EXPECT_EQ((*entries)[2].stat.type, FileStat::Type::Symlink);
    EXPECT_EQ((*entries)[3].stat.type, FileStat::Type::Symlink);
    EXPECT_TRUE(lister->list_folder_stats(in("sub/deeper"))->empty());
    EXPECT_EQ(lister->list_folder_stats(in("missing")).error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(lister->list_folder_stats(in("sub/to-folder")).error(),
              std::errc::too_many_symbolic_link_levels);
  }
}

// stat takes a plain path and follows the link; lstat takes a RootedPath and reports the link
// itself.
TEST_F(PosixFileSystemTest, StatFollowsALinkAndLstatDoesNot) {
  write_text(at("target"), "abc");
  fs::create_symlink(at("target"), at("link"));
  EXPECT_EQ(fs.stat(at("link"))->type, FileStat::Type::Regular);
  EXPECT_EQ(fs.lstat(in("link"))->type, FileStat::Type::Symlink);
  EXPECT_EQ(fs.stat(at("missing")).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(fs.open_read(in("missing")).error(), std::errc::no_such_file_or_directory);
  // CreateNew does not write through a link left in the file's place.
  EXPECT_EQ(fs.open_write(in("link"), OpenMode::CreateNew).error(), std::errc::file_exists);
  EXPECT_EQ(read_text(at("target")), "abc");
}

TEST_F(PosixFileSystemTest, CreateFoldersMakesParentsAndRefusesAFileInTheWay) {
  EXPECT_FALSE(fs.create_folders(in("a/b/c")));
  EXPECT_EQ(fs.stat(at("a/b/c"))->type, FileStat::Type::Folder);
  // A folder that already exists is fine. A file anywhere on the path is an error, a non-empty
  // code, which EXPECT_TRUE sees.
  EXPECT_FALSE(fs.create_folders(in("a/b")));  // already there
  write_text(at("file"), "x");
  EXPECT_TRUE(fs.create_folders(in("file")));
  EXPECT_TRUE(fs.create_folders(in("file/sub")));
  EXPECT_EQ(fs.sync_folder(in("nowhere")), std::errc::no_such_file_or_directory);
}

// The engine names every item below the root: a link on the way, or in the item's place, never
// leads a call out of it, whatever the call.
TEST_F(PosixFileSystemTest, NoCallReachesThroughALinkOutOfTheRoot) {
  const fs::path root = at("root");
  const fs::path outside = at("outside");
  fs::create_directories(root);
  fs::create_directories(outside);
  write_text(outside / "f", "outside");
  write_text(root / "in.txt", "inside");
  fs::create_directory_symlink(outside, root / "out");
  fs::create_symlink(outside / "f", root / "f-link");
  const auto here = [&](const char* rel) { return RootedPath{root, rel}; };

  struct Case {
    const char* what;
    std::function<std::error_code()> call;
    std::errc expected;
  };
  // Turns a value-or-error result into an error code, empty on success, so every case compares
  // alike.
  const auto error_of = [](const auto& result) {
    return result ? std::error_code() : result.error();
  };
  // Each case goes through root/out to the outside, opens the link f-link itself, or climbs with
  // "..". The link cases must fail with ELOOP; the ".." path is refused as invalid.
  const Case cases[] = {
      {"lstat below", [&] { return error_of(fs.lstat(here("out/f"))); },
       std::errc::too_many_symbolic_link_levels},
      {"read below", [&] { return error_of(fs.open_read(here("out/f"))); },
       std::errc::too_many_symbolic_link_levels},
      {"read the link", [&] { return error_of(fs.open_read(here("f-link"))); },
       std::errc::too_many_symbolic_link_levels},
      {"write below", [&] { return error_of(fs.open_write(here("out/new"), OpenMode::Truncate)); },
       std::errc::too_many_symbolic_link_levels},
      {"write the link", [&] { return error_of(fs.open_write(here("f-link"), OpenMode::Truncate)); },
       std::errc::too_many_symbolic_link_levels},
      {"folders below", [&] { return fs.create_folders(here("out/sub/deeper")); },
       std::errc::too_many_symbolic_link_levels},
      {"sync the link", [&] { return fs.sync_folder(here("out")); },
       std::errc::too_many_symbolic_link_levels},
      {"rename into", [&] { return fs.rename_no_replace(here("in.txt"), here("out/in.txt")); },
       std::errc::too_many_symbolic_link_levels},
      {"rename out of", [&] { return fs.rename_replace(here("out/f"), here("in.txt")); },
       std::errc::too_many_symbolic_link_levels},
      {"remove below", [&] { return fs.remove(here("out/f")); },
       std::errc::too_many_symbolic_link_levels},
      {"list the link", [&] { return error_of(fs.list_folder(here("out"))); },
       std::errc::too_many_symbolic_link_levels},
      {"list with states", [&] { return error_of(fs.list_folder_stats(here("out"))); },
       std::errc::too_many_symbolic_link_levels},
      {"list below", [&] { return error_of(fs.list_folder_entries(here("out/sub"))); },
       std::errc::too_many_symbolic_link_levels},
      {"dot-dot", [&] { return error_of(fs.open_read(here("../outside/f"))); },
       std::errc::invalid_argument},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  // After all cases, both files keep their text, outside still holds only f, and f-link is still a
  // link.
  EXPECT_EQ(read_text(outside / "f"), "outside");
  EXPECT_EQ(read_text(root / "in.txt"), "inside");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_EQ(fs.lstat(here("f-link"))->type, FileStat::Type::Symlink);
}

// A file system mounted on a folder inside the root is not the root's: nothing is made or opened
// in it.
TEST_F(PosixFileSystemTest, NoCallEntersAnotherMountInsideTheRoot) {
  fs::create_directories(at("mnt"));
  // Mounting needs privileges; without them the test is skipped.
  if (::mount("tmpfs", at("mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  write_text(at("mnt") / "there", "x");
  // Creating, making a folder and opening across the mount all fail with EXDEV.
  EXPECT_EQ(fs.open_write(in("mnt/new"), OpenMode::CreateNew).error(), std::errc::cross_device_link);
  EXPECT_EQ(fs.create_folders(in("mnt/sub")), std::errc::cross_device_link);
  EXPECT_EQ(fs.open_read(in("mnt/there")).error(), std::errc::cross_device_link);
  // Checked before unmounting, since after the detach mnt shows the folder underneath instead of
  // the mount.
  const bool left_alone = !fs::exists(at("mnt") / "new") && !fs::exists(at("mnt") / "sub");
  ::umount2(at("mnt").c_str(), MNT_DETACH);
  EXPECT_TRUE(left_alone);
}

TEST_F(PosixFileSystemTest, TrashIsNotProvidedHere) {
  write_text(at("f"), "x");
  // Moving to a trash is refused, and the file stays.
  EXPECT_EQ(fs.trash(in("f")), std::errc::function_not_supported);
  EXPECT_TRUE(fs::exists(at("f")));
}

TEST_F(PosixFileSystemTest, FaultyFileSystemFailsTheChosenCallAndPassesTheRest) {
  FaultyFileSystem faulty(fs);
  // A fault is op, errno, path and nth. Here the second rename fails with ENOSPC; the empty path
  // lets the renames of both a and b count.
  faulty.add_fault({FsOp::RenameNoReplace, ENOSPC, "", 2});
  // nth 0 fails every sync_folder of "sub".
  faulty.add_fault({FsOp::SyncFolder, EIO, "sub", 0});
  write_text(at("a"), "1");
  write_text(at("b"), "2");

  EXPECT_FALSE(faulty.rename_no_replace(in("a"), in("a2")));  // first call passes
  EXPECT_EQ(faulty.rename_no_replace(in("b"), in("b2")), std::errc::no_space_on_device);
  EXPECT_TRUE(fs::exists(at("b")));  // a failed call does nothing
  EXPECT_FALSE(fs::exists(at("b2")));
  EXPECT_FALSE(faulty.rename_no_replace(in("b"), in("b2")));  // only the second one failed

  ASSERT_FALSE(faulty.create_folders(in("sub")));
  EXPECT_FALSE(faulty.sync_folder(in("")));  // path does not match
  EXPECT_EQ(faulty.sync_folder(in("sub")), std::errc::io_error);
  EXPECT_EQ(faulty.sync_folder(in("sub")), std::errc::io_error);  // nth 0: every call
  // The inner implementation's own errors come through unchanged.
  EXPECT_EQ(faulty.rename_no_replace(in("a2"), in("b2")), std::errc::file_exists);
  // 3 is the one failed rename plus the two failed syncs. The file_exists came from the inner file
  // system and is not counted.
  EXPECT_EQ(faulty.faults_fired(), 3u);

  // Only the first open of "locked" fails, so the file is not created and the second open works.
  faulty.add_fault({FsOp::OpenWrite, EACCES, "locked", 1});
  EXPECT_EQ(faulty.open_write(in("locked"), OpenMode::CreateNew).error(),
            std::errc::permission_denied);
  EXPECT_FALSE(fs::exists(at("locked")));
  auto file = faulty.open_write(in("locked"), OpenMode::CreateNew);
  ASSERT_TRUE(file);
  // Faults on handle calls match the path the handle was opened with.
  faulty.add_fault({FsOp::SyncFile, EIO, "locked", 1});
  EXPECT_EQ(faulty.sync_file(*file), std::errc::io_error);
  faulty.add_fault({FsOp::Write, ENOSPC, "locked", 1});
  EXPECT_EQ(faulty.write(*file, bytes_of("abc")), std::errc::no_space_on_device);
  EXPECT_FALSE(faulty.write(*file, bytes_of("abc")));
  EXPECT_FALSE(file->close());
  EXPECT_EQ(read_text(at("locked")), "abc");  // the failed write wrote nothing
  faulty.add_fault({FsOp::Remove, EIO, "locked", 1});
  EXPECT_EQ(faulty.remove(in("locked")), std::errc::io_error);
  EXPECT_TRUE(fs::exists(at("locked")));

  faulty.clear_faults();
  // With the faults cleared, the sync of "sub" passes through again.
  EXPECT_FALSE(faulty.sync_folder(in("sub")));
}

}  // namespace
}  // namespace darsk::sync
