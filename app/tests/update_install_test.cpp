#include <fstream>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "darsk/app/update_install.hpp"
#include "darsk/testing/temp_dir.hpp"
#include "update_signing.hpp"

namespace darsk::app {
namespace {

namespace fs = std::filesystem;
using testing::to_bytes;

const std::string kOld = "#!/bin/sh\necho old\n";
const std::string kNew = "#!/bin/sh\necho new\n";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

VerifiedUpdate verified(const std::string& content) {
  const testing::TestKey key;
  auto update = verify_update(to_bytes(content), key.sign(to_bytes(content)),
                              *MinisignPublicKey::parse(key.public_key_line()));
  EXPECT_TRUE(update);
  return std::move(*update);
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct InstallFixture : ::testing::Test {
  darsk::testing::TempDir temp;
  fs::path bin = temp.path() / "bin";
  fs::path exe = bin / "velka";

  void SetUp() override {
    fs::create_directory(bin);
    std::ofstream(exe, std::ios::binary) << kOld;
    fs::permissions(exe, fs::perms(0755));
  }
};

TEST_F(InstallFixture, ReplacesTheExecutableByRename) {
  struct stat before {};
  ASSERT_EQ(::stat(exe.c_str(), &before), 0);

  ASSERT_TRUE(install_update(verified(kNew), exe));

  EXPECT_EQ(read_file(exe), kNew);
  struct stat after {};
  ASSERT_EQ(::stat(exe.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed into place, not a rewrite";
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  EXPECT_EQ(folder_names(bin), std::vector<std::string>{"velka"}) << "no temporary file left";
}

TEST_F(InstallFixture, FollowsALinkToTheRealExecutable) {
  const fs::path link = temp.path() / "velka-link";
  fs::create_symlink(exe, link);
  ASSERT_TRUE(install_update(verified(kNew), link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(exe), kNew);
}

TEST_F(InstallFixture, FailsWhenThereIsNoExecutable) {
  EXPECT_FALSE(install_update(verified(kNew), bin / "missing"));
  EXPECT_FALSE(install_update(verified(kNew), bin));  // a folder
}

// Runs `body` without the right to write into `bin` (nor into the executable, when `exe_too`).
// Root writes everywhere, so there the thread's file-system identity is changed to nobody's,
// which also drops the capabilities that override file permissions; it is restored afterwards.
template <class Body>
void without_write_access(const fs::path& bin, const fs::path& exe, bool exe_too, Body body) {
  fs::permissions(exe, exe_too ? fs::perms(0555) : fs::perms(0777));
  fs::permissions(bin, fs::perms(exe_too ? 0755 : 0555));
  fs::permissions(bin.parent_path(), fs::perms(0755));
  const bool root = ::geteuid() == 0;
  if (root) {
    if (!exe_too) fs::permissions(bin, fs::perms(0755));  // root-owned: nobody cannot write
    ::setfsuid(65534);
    ASSERT_EQ(::setfsuid(static_cast<uid_t>(-1)), 65534) << "cannot drop the file-system identity";
  }
  body();
  if (root) ::setfsuid(0);
  fs::permissions(bin, fs::perms(0755));
  fs::permissions(exe, fs::perms(0755));
}

TEST_F(InstallFixture, RefusedWhenTheFolderOrTheExecutableIsNotWritable) {
  for (bool exe_too : {false, true}) {
    std::expected<void, std::string> result;
    without_write_access(bin, exe, exe_too,
                         [&] { result = install_update(verified(kNew), exe); });
    ASSERT_FALSE(result) << (exe_too ? "executable" : "folder");
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(read_file(exe), kOld);
    EXPECT_EQ(folder_names(bin), std::vector<std::string>{"velka"});
  }
}

}  // namespace
}  // namespace darsk::app
