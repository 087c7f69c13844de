/*
 * Tests scan_tree, which walks a root folder and returns a ScanResult. Its entries list each kept
 * file and folder by relative path, depth first. Its side lists name paths that were unreadable,
 * skipped, foreign, misnamed or clashing. Each test builds a tree under a fresh root made in
 * SetUp, runs the scan, and checks the lists, using paths_of where order matters.
 * scan_tree_observed also takes a callback that is handed relative paths as the scan goes, which
 * lets a test change the tree mid-scan. Tests that need permission bits to apply run the scan on a
 * thread stripped of the capabilities that bypass them, and the mount test skips itself where
 * mounting is refused.
 */
#include "darsk/sync/disk/scan.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "darsk/testing/temp_dir.hpp"
#include "disk/scan_observer.hpp"

namespace darsk::sync {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Creates or truncates the file and writes it in binary mode. A failed ASSERT here only returns
// from this helper, though gtest still records the fatal failure against the calling test.
void write_file(const fs::path& path, std::string_view content = {}) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// Keeps the order scan_tree produced, so ElementsAre on the result checks sibling order and
// depth-first order as well as content.
std::vector<std::string> paths_of(const ScanResult& result) {
  std::vector<std::string> paths;
  for (const ScanEntry& entry : result.entries) paths.push_back(entry.rel_path);
  return paths;
}

// For checks where only membership matters, not position.
bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::ranges::find(list, item) != list.end();
}

// Runs `body` on a thread whose effective capabilities lack the two that let root read past
// permission bits. Credentials are per thread, so the rest of the test process keeps its own.
// False when the capabilities could not be dropped.
bool run_with_permission_checks(const std::function<void()>& body) {
  bool dropped = false;
  std::thread thread([&] {
    // Pid 0 in the header targets the calling thread. Both capability numbers are below 32, so
    // clearing bits in the first data word is enough.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    // Only the effective set is cleared. The permitted set is untouched, and the thread ends right
    // after body, so nothing else runs with the reduced set.
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &header, data) != 0) return;
    // Set before body runs, so the caller learns the drop worked even if body's expectations fail.
    dropped = true;
    body();
  });
  // Joined before dropped is read, since the thread writes it through the reference capture.
  thread.join();
  return dropped;
}

class ScanTest : public ::testing::Test {
 protected:
  // The root is a subfolder of the temporary directory, which leaves room beside it for link
  // targets and links to the root that lie outside the scanned tree.
  fs::path root() const { return dir_.path() / "root"; }
  void SetUp() override { fs::create_directory(root()); }

  testing::TempDir dir_;
};

TEST_F(ScanTest, EmptyRootListsNothing) {
  const ScanResult result = scan_tree(root());
  EXPECT_THAT(result.entries, IsEmpty());
  EXPECT_THAT(result.unreadable, IsEmpty());
}

TEST_F(ScanTest, RootThatCannotBeListedIsUnreadableAsAWhole) {
  write_file(root() / "file");
  // Three roots that cannot be listed: one that does not exist, a regular file, and an empty path.
  // Each yields no entries and a single unreadable path "", which stands for the root itself.
  for (const fs::path& bad : {root() / "missing", root() / "file", fs::path()}) {
    const ScanResult result = scan_tree(bad);
    EXPECT_THAT(result.entries, IsEmpty()) << bad;
    EXPECT_THAT(result.unreadable, ElementsAre("")) << bad;
  }
}

TEST_F(ScanTest, ListsDepthFirstWithSiblingsInByteOrder) {
  fs::create_directories(root() / "x" / "y");
  fs::create_directory(root() / "y");
  write_file(root() / "B");
  write_file(root() / "a", "hello");
  write_file(root() / "ab");
  write_file(root() / "x" / "y" / "f", "12345678");
  write_file(root() / "x" / "Z");
  write_file(root() / "\xc3\xa9");  // é sorts after every ASCII name
  write_file(root() / "z");

  const ScanResult result = scan_tree(root());
  // Plain byte order: "B" (0x42) comes before "a" (0x61), "a" before its extension "ab", and "x/Z"
  // before "x/y". Each folder is followed by its whole subtree before the next sibling.
  EXPECT_THAT(paths_of(result), ElementsAre("B", "a", "ab", "x", "x/Z", "x/y", "x/y/f", "y", "z",
                                            "\xc3\xa9"));
  EXPECT_THAT(result.unreadable, IsEmpty());

  const auto& entries = result.entries;
  // entries[1] is "a" with 5 bytes; entries[3] is the folder "x", whose size reads 0; entries[6]
  // is "x/y/f" with 8 bytes.
  EXPECT_FALSE(entries[1].is_dir);
  EXPECT_EQ(entries[1].size, 5u);
  EXPECT_TRUE(entries[3].is_dir);
  EXPECT_EQ(entries[3].size, 0u);
  EXPECT_EQ(entries[6].size, 8u);
}

TEST_F(ScanTest, PassesOverLitterAndTemporaryNamesInAnyLetterCase) {
  struct NameCase {
    std::string name;
    bool listed;
  };
  // listed false means the name is expected to be passed over. The true cases show that a bare
  // suffix such as ".tmp" or ".part", a suffix followed by more text, and a near-miss of a litter
  // name are all kept.
  const std::vector<NameCase> cases = {
      {"Thumbs.DB", false},        {"thumbs.db", false},
      {"DESKTOP.INI", false},      {".DS_Store", false},
      {"report.TMP", false},       {"movie.mp4.part", false},
      {"setup.CRDOWNLOAD", false}, {"x.Tmp", false},
      // KELVIN SIGN lower-cases to k.
      {"des\xe2\x84\xaatop.ini", false},
      // The full mapping turns U+0130 into i and a combining dot, which is not "desktop.ini".
      {"DESKTOP.\xc4\xb0NI", true},
      {".tmp", true},              {"name.", true},
      {"a.tmp.txt", true},         {"thumbs.db.txt", true},
      {"tmp", true},               {"desktop.ini2", true},
      {".part", true},             {"x.tmpx", true},
  };
  for (const auto& c : cases) write_file(root() / c.name);
  // A passed-over name on a folder drops its whole subtree, as the two checks below show.
  fs::create_directory(root() / "cache.tmp");
  write_file(root() / "cache.tmp" / "inside");

  const std::vector<std::string> listed = paths_of(scan_tree(root()));
  for (const auto& c : cases) EXPECT_EQ(contains(listed, c.name), c.listed) << c.name;
  EXPECT_FALSE(contains(listed, "cache.tmp"));
  EXPECT_FALSE(contains(listed, "cache.tmp/inside"));
}

TEST_F(ScanTest, PassesOverTheEngineFoldersAtAnyDepthOnlyByTheirExactNames) {
  // Each engine folder is made both at the top and two levels down, each with a nested folder and
  // a file, so exclusion is checked at depth and with content.
  for (const fs::path& base : {root(), root() / "sub" / "deeper"}) {
    for (const char* name : {".darsk-tmp", ".darsk"}) {
      fs::create_directories(base / name / "nested");
      write_file(base / name / "file");
    }
  }
  // Near-misses that differ in case, carry an extra suffix, or put the name after other text are
  // all kept.
  for (const char* name : {".Darsk", ".DARSK-TMP", ".darsk-tmp2", ".darskx", "x.darsk"}) {
    write_file(root() / name);
  }
  const ScanResult result = scan_tree(root());
  // sub and sub/deeper stay listed while the engine folders inside them and their contents vanish;
  // ".DARSK-TMP" sorts before ".Darsk" because 'A' < 'a'.
  EXPECT_THAT(paths_of(result), ElementsAre(".DARSK-TMP", ".Darsk", ".darsk-tmp2", ".darskx",
                                            "sub", "sub/deeper", "x.darsk"));
  EXPECT_THAT(result.unreadable, IsEmpty());
}

TEST_F(ScanTest, PassesOverNamesThatAreNotUtf8WithTheirSubtree) {
  fs::create_directory(root() / "bad\xff");
  write_file(root() / "bad\xff" / "inside");
  write_file(root() / "\xc3\x28.txt");
  write_file(root() / "good");
  // A valid UTF-8 name holding a backslash is also kept out of the entries and shows up in
  // misnamed, as the last check shows.
  write_file(root() / "back\\slash");
  const ScanResult result = scan_tree(root());
  // Only "good" remains: the non-UTF-8 folder vanishes together with its file "inside".
  EXPECT_THAT(paths_of(result), ElementsAre("good"));
  EXPECT_THAT(result.unreadable, IsEmpty());
  // Named for the user, the replacement character standing for the bytes that are not UTF-8.
  EXPECT_THAT(result.misnamed, ElementsAre("back\\slash", "bad\xef\xbf\xbd", "\xef\xbf\xbd(.txt"));
}

TEST_F(ScanTest, PassesOverTheDesktopTrashAtTheTopOnly) {
  for (const char* name : {".Trash", ".Trash-0", ".Trash-1000"}) {
    fs::create_directories(root() / name / "files");
    write_file(root() / name / "files" / "gone.txt");
  }
  fs::create_directory(root() / "sub");
  // Kept: ".Trash-" with no suffix, ".Trash-x" with a non-digit suffix, ".trash-0" in another
  // letter case, and a trash name below the top.
  for (const char* name : {".Trash-", ".Trash-x", ".trash-0", "sub/.Trash-1000"}) {
    write_file(root() / name);
  }
  const ScanResult result = scan_tree(root());
  EXPECT_THAT(paths_of(result),
              ElementsAre(".Trash-", ".Trash-x", ".trash-0", "sub", "sub/.Trash-1000"));
  // Trash folders are passed over without being reported as skipped.
  EXPECT_THAT(result.skipped, IsEmpty());
}

TEST_F(ScanTest, NeverListsNorFollowsLinks) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directory(outside);
  write_file(outside / "secret");
  fs::create_directory(root() / "real");
  write_file(root() / "real" / "f");
  fs::create_directory_symlink(outside, root() / "to_outside_dir");
  fs::create_symlink(outside / "secret", root() / "to_outside_file");
  fs::create_directory_symlink(root() / "real", root() / "to_inside_dir");
  fs::create_symlink(root() / "real" / "f", root() / "real" / "to_inside_file");
  fs::create_symlink("nowhere", root() / "dangling");
  // A link to its own folder, which would repeat the subtree endlessly if it were followed.
  fs::create_symlink(".", root() / "real" / "loop");

  const ScanResult result = scan_tree(root());
  // Only the real folder and its real file are listed, so neither kind of link, inside or outside
  // the root, is entered.
  EXPECT_THAT(paths_of(result), ElementsAre("real", "real/f"));
  EXPECT_THAT(result.unreadable, IsEmpty());
  // Each link's name is recorded as one the sync does not own.
  EXPECT_THAT(result.foreign, ElementsAre("dangling", "real/loop", "real/to_inside_file",
                                          "to_inside_dir", "to_outside_dir", "to_outside_file"));
}

// A file system mounted inside the root (a USB disk, a network share): never entered, and its
// mount point's name recorded as not the sync's. Here a tmpfs, and a bind mount of a folder of the
// root's own file system, which only the mount id tells apart.
TEST_F(ScanTest, AMountPointInsideTheRootIsNotEnteredAndIsForeign) {
  fs::create_directories(root() / "a" / "usb");
  fs::create_directories(root() / "a" / "bound");
  fs::create_directories(root() / "source");
  write_file(root() / "source" / "s");
  // Mounting needs privileges the test runner may lack; without the tmpfs there is nothing to
  // check.
  if (::mount("tmpfs", (root() / "a" / "usb").c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // The bind mount is optional. If it fails, "a/bound" stays an ordinary empty folder of the root
  // and must be listed, which the else branch expects.
  const bool bound = ::mount((root() / "source").c_str(), (root() / "a" / "bound").c_str(),
                             nullptr, MS_BIND, nullptr) == 0;
  write_file(root() / "a" / "usb" / "photo.jpg", "jpeg");

  const ScanResult result = scan_tree(root());
  // Both mounts are detached right after the scan and before any checks, so the temporary
  // directory can be removed whatever the checks find. MNT_DETACH lets the unmount succeed even
  // while the mount is busy.
  if (bound) ::umount2((root() / "a" / "bound").c_str(), MNT_DETACH);
  ::umount2((root() / "a" / "usb").c_str(), MNT_DETACH);
  if (bound) {
    EXPECT_THAT(paths_of(result), ElementsAre("a", "source", "source/s"));
    EXPECT_THAT(result.foreign, ElementsAre("a/bound", "a/usb"));
  } else {
    EXPECT_THAT(paths_of(result), ElementsAre("a", "a/bound", "source", "source/s"));
    EXPECT_THAT(result.foreign, ElementsAre("a/usb"));
  }
  EXPECT_THAT(result.unreadable, IsEmpty());
  // The tmpfs mount point is recorded as skipped as well as foreign, and "photo.jpg" inside it is
  // never listed.
  EXPECT_TRUE(contains(result.skipped, "a/usb"));
}

// A folder swapped for a link to the outside while the scan is in it: the folders below are
// opened through the real one, never through the link now carrying its name.
TEST_F(ScanTest, AFolderSwappedForALinkMidScanDoesNotLeadOutOfTheRoot) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside / "b");
  write_file(outside / "b" / "secret");
  fs::create_directories(root() / "a" / "b");
  write_file(root() / "a" / "b" / "mine");

  bool swapped = false;
  // At the moment the callback is handed "a", the real folder is renamed to "moved" and a link to
  // the outside takes the name "a".
  const ScanResult result = scan_tree_observed(root(), [&](std::string_view rel) {
    if (rel != "a" || swapped) return;
    fs::rename(root() / "a", root() / "moved");
    fs::create_directory_symlink(outside, root() / "a");
    swapped = true;
  });
  // Without this check the test would also pass if the callback were never handed "a", leaving the
  // tree untouched.
  ASSERT_TRUE(swapped);
  // "a/b/mine" is listed, and the outside's "b/secret" is not, so the subfolder came from the real
  // folder rather than through the link now named "a".
  EXPECT_THAT(paths_of(result), ElementsAre("a", "a/b", "a/b/mine"));
  EXPECT_THAT(result.unreadable, IsEmpty());
}

TEST_F(ScanTest, PassedOverEntriesAreListedAsSkippedButNotTheEngineFolders) {
  fs::create_directories(root() / "d" / "cache.tmp");
  write_file(root() / "d" / "cache.tmp" / "inner");
  write_file(root() / "Thumbs.db");
  write_file(root() / "bad\xff");
  fs::create_directory(root() / ".darsk-tmp");
  fs::create_directory_symlink(dir_.path(), root() / "link");
  ASSERT_EQ(::mkfifo((root() / "d" / "pipe").c_str(), 0600), 0);
  write_file(root() / "kept");

  const ScanResult result = scan_tree(root());
  EXPECT_THAT(paths_of(result), ElementsAre("d", "kept"));
  // Skipped holds the names as shown to the user: the non-UTF-8 name appears with the replacement
  // character. The top-level names come before those in "d", and for "d/cache.tmp" only the
  // passed-over folder is reported, not the file inside it. The engine folder ".darsk-tmp" is
  // neither listed nor reported.
  EXPECT_THAT(result.skipped,
              ElementsAre("Thumbs.db", "bad\xef\xbf\xbd", "link", "d/cache.tmp", "d/pipe"));
  // The scan leaves file_id unset on every listed entry.
  for (const ScanEntry& entry : result.entries) EXPECT_FALSE(entry.file_id);
}

TEST_F(ScanTest, RootReachedThroughALinkIsScannedLikeTheRootItself) {
  fs::create_directory(root() / "d");
  write_file(root() / "d" / "f");
  fs::create_directory_symlink(root(), dir_.path() / "link");
  const ScanResult result = scan_tree(dir_.path() / "link");
  // Relative paths come out identical, so the link is resolved once for the root itself, while
  // links met below the root are still not followed.
  EXPECT_EQ(result.entries, scan_tree(root()).entries);
  EXPECT_THAT(paths_of(result), ElementsAre("d", "d/f"));
}

TEST_F(ScanTest, PassesOverFifosSocketsAndOtherNonFiles) {
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  write_file(root() / "plain");
  const ScanResult result = scan_tree(root());
  EXPECT_THAT(paths_of(result), ElementsAre("plain"));
  EXPECT_THAT(result.unreadable, IsEmpty());
}

TEST_F(ScanTest, DecomposedNamesAreListedInNfcAndFoldersAreOpenedThroughTheirStoredNames) {
  const std::string decomposed_file = "e\xcc\x81.txt";  // e + COMBINING ACUTE ACCENT
  const std::string decomposed_dir = "cafe\xcc\x81";
  // The file "e" plus combining accent is written with content "x".
  write_file(root() / decomposed_file, "x");
  fs::create_directory(root() / decomposed_dir);
  write_file(root() / decomposed_dir / "inside");

  // The file system keeps names as given: the NFC path of the folder does not exist, yet its
  // content is listed, under the NFC path.
  const ScanResult result = scan_tree(root());
  // Sorted by the NFC bytes: "caf" comes before the two-byte é, so the folder and its content come
  // before "é.txt".
  EXPECT_THAT(paths_of(result), ElementsAre("caf\xc3\xa9", "caf\xc3\xa9/inside", "\xc3\xa9.txt"));
  EXPECT_TRUE(result.entries[0].is_dir);
  EXPECT_THAT(result.unreadable, IsEmpty());
  // No two names here share an NFC form, so nothing clashes.
  EXPECT_THAT(result.clashing, IsEmpty());
}

TEST_F(ScanTest, ALinkCarryingTheNfcNameOfADecomposedFolderIsNotFollowed) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directory(outside);
  write_file(outside / "secret");
  fs::create_directory(root() / "cafe\xcc\x81");
  write_file(root() / "cafe\xcc\x81" / "mine");
  // The link's name is the NFC form of the decomposed folder's name.
  fs::create_directory_symlink(outside, root() / "caf\xc3\xa9");

  const ScanResult result = scan_tree(root());
  // The listing under "café" is the real folder's "mine", not the outside's "secret". The folder
  // is opened by its stored decomposed name, so the link carrying the NFC name is never the one
  // entered.
  EXPECT_THAT(paths_of(result), ElementsAre("caf\xc3\xa9", "caf\xc3\xa9/mine"));
  EXPECT_THAT(result.unreadable, IsEmpty());
}

// Names of one folder that differ only in normal form share one path: one entry stands there,
// the one stored in NFC where there is one, and the path is reported.
TEST_F(ScanTest, NamesThatShareOneNfcFormListOneEntryAndReportThePath) {
  write_file(root() / "e\xcc\x81.txt", "decomposed");
  write_file(root() / "\xc3\xa9.txt", "composed");
  fs::create_directory(root() / "cafe\xcc\x81");
  write_file(root() / "cafe\xcc\x81" / "a");
  // Kelvin sign and "K" form one clashing pair. The composed and decomposed "é.txt" form a second.
  write_file(root() / "\xe2\x84\xaa", "kelvin");  // KELVIN SIGN, whose NFC form is "K"
  write_file(root() / "K", "k");
  // Neither in NFC (a, acute, dot below; a, dot below, acute): the first by bytes stays.
  write_file(root() / "a\xcc\x81\xcc\xa3", "first");
  write_file(root() / "a\xcc\xa3\xcc\x81", "second");

  const ScanResult result = scan_tree(root());
  // The NFC form shared by the two names written above, under which their one entry is listed.
  const std::string nfc_a = "\xe1\xba\xa1\xcc\x81";
  EXPECT_THAT(paths_of(result),
              ElementsAre("K", nfc_a, "caf\xc3\xa9", "caf\xc3\xa9/a", "\xc3\xa9.txt"));
  // The entry "K" is the file stored as "K" (content "k", 1 byte), which wins over the Kelvin sign
  // because it is already in NFC.
  EXPECT_EQ(result.entries[0].size, 1u);
  EXPECT_EQ(result.entries[1].size, std::string("first").size());
  // "é.txt" is listed last and is the composed file, 8 bytes, not the decomposed one.
  EXPECT_EQ(result.entries.back().size, std::string("composed").size());
  // Each shared path is reported once, in any order. "café" is absent because only one name maps
  // to it.
  EXPECT_THAT(result.clashing, UnorderedElementsAre("K", nfc_a, "\xc3\xa9.txt"));
  EXPECT_THAT(result.unreadable, IsEmpty());
}

TEST_F(ScanTest, ModificationTimesInNanosecondsAndZeroBefore1970) {
  write_file(root() / "new");
  write_file(root() / "old");
  // UTIME_OMIT leaves the access time alone. Only the modification time is set, to 1'700'000'000 s
  // and 123'456'789 ns.
  const timespec recent[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "new").c_str(), recent, 0), 0);
  const timespec before_1970[2] = {{0, UTIME_OMIT}, {-86'400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "old").c_str(), before_1970, 0), 0);

  const ScanResult result = scan_tree(root());
  ASSERT_EQ(result.entries.size(), 2u);
  // 1'700'000'000 s × 10^9 + 123'456'789 ns = 1'700'000'000'123'456'789 ns. The type compared
  // against, FileTimeNs, is built from that literal.
  EXPECT_TRUE(result.entries[0].mtime_ns == FileTimeNs{1'700'000'000'123'456'789});
  // One day before 1970 (-86'400 s) is reported as 0, not as a negative count.
  EXPECT_TRUE(result.entries[1].mtime_ns == 0);
}

TEST_F(ScanTest, AFolderThatCannotBeListedStandsForItsSubtree) {
  fs::create_directory(root() / "locked");
  write_file(root() / "locked" / "hidden");
  write_file(root() / "open");
  // Mode 0 stops listing, but root would bypass it unless the scan runs with the capabilities
  // dropped.
  ASSERT_EQ(::chmod((root() / "locked").c_str(), 0), 0);

  ScanResult result;
  if (!run_with_permission_checks([&] { result = scan_tree(root()); })) {
    GTEST_SKIP() << "permission bits cannot be made to apply: the capabilities that bypass them "
                    "could not be dropped";
  }
  // The locked folder itself is still listed, since its own metadata is readable from the root.
  // "hidden" inside it is not listed.
  EXPECT_THAT(paths_of(result), ElementsAre("locked", "open"));
  EXPECT_THAT(result.unreadable, ElementsAre("locked"));
}

TEST_F(ScanTest, EntriesWhoseMetadataCannotBeReadAreUnreadableUnlessPassedOver) {
  // Readable but not searchable: the names can be listed, their metadata cannot be read.
  fs::create_directory(root() / "listable");
  write_file(root() / "listable" / "a");
  fs::create_directory(root() / "listable" / "b");
  write_file(root() / "listable" / "c.tmp");
  write_file(root() / "listable" / "Thumbs.db");
  // Read permission without execute permission: the folder's names can be listed, but none of them
  // can be opened or stat'ed.
  ASSERT_EQ(::chmod((root() / "listable").c_str(), S_IRUSR), 0);

  ScanResult result;
  if (!run_with_permission_checks([&] { result = scan_tree(root()); })) {
    GTEST_SKIP() << "permission bits cannot be made to apply: the capabilities that bypass them "
                    "could not be dropped";
  }
  EXPECT_THAT(paths_of(result), ElementsAre("listable"));
  // "c.tmp" and "Thumbs.db" are passed over by name before their metadata is needed, so they are
  // not unreadable. "a" and "b" are unreadable, and "listable" itself stays listed.
  EXPECT_THAT(result.unreadable, ElementsAre("listable/a", "listable/b"));
}

TEST_F(ScanTest, EntriesTooLongToReachThroughTheirFullPathAreUnreadable) {
  // Built relative to open folders: the full path exceeds what the kernel resolves.
  const std::string component(200, 'd');
  // Each level is created and opened relative to the previous folder's descriptor, so no call here
  // ever resolves the full path.
  int fd = ::open(root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string rel;
  // The loop adds levels of 201 bytes (the name plus a slash) while the path of the next file
  // would stay under PATH_MAX. It stops once root, rel, the name and two slashes reach PATH_MAX,
  // and the file created next has exactly that path length.
  while (root().string().size() + rel.size() + component.size() + 2 < PATH_MAX) {
    ASSERT_EQ(::mkdirat(fd, component.c_str(), 0700), 0);
    const int child = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(child, 0);
    fd = child;
    rel += rel.empty() ? component : "/" + component;
  }
  const int file = ::openat(fd, component.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);

  const ScanResult result = scan_tree(root());
  ASSERT_FALSE(result.entries.empty());
  // The deepest folder still fits within PATH_MAX, so it is the last entry listed.
  EXPECT_EQ(result.entries.back().rel_path, rel);
  // The file inside it cannot be reached by its full path, so it is reported as unreadable instead
  // of listed.
  EXPECT_THAT(result.unreadable, ElementsAre(rel + "/" + component));
}

}  // namespace
}  // namespace darsk::sync
