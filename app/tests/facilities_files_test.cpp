// The page's file-system read and settings store on real temporary folders: the scope holds
// against "..", absolute paths and links, and the store's file survives a new start, is written
// whole, and is never overwritten when it is not a store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "darsk/app/facilities/file_read.hpp"
#include "darsk/app/facilities/settings_store.hpp"
#include "darsk/testing/temp_dir.hpp"

namespace darsk::app::facilities {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders, then writes in binary so zero bytes are kept.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// <temp>/data/ai.velka.app and <temp>/cache/ai.velka.app are the scope; <temp>/secret and a
// sibling whose name merely starts like the scope's are outside it.
struct FsScopeFixture : ::testing::Test {
  darsk::testing::TempDir temp;
  fs::path data = temp.path() / "data" / "ai.velka.app";
  fs::path cache = temp.path() / "cache" / "ai.velka.app";
  // Members are built in declaration order, so temp exists before data and cache are derived from
  // it. The scope is then made from both roots.
  FsScope scope{{data, cache}};

  void SetUp() override {
    write(data / "settings" / "a.txt", "hello");
    write(cache / "c.bin", std::string("\x00\xff\x10", 3));
    write(temp.path() / "secret" / "s.txt", "secret");
    write(temp.path() / "data" / "ai.velka.app-evil" / "e.txt", "evil");
    // link-out leads from inside the data folder to the secret folder outside. link-in stays
    // inside and points at a file. dangling-out points at a missing name outside.
    fs::create_directory_symlink(temp.path() / "secret", data / "link-out");
    fs::create_symlink(data / "settings" / "a.txt", data / "link-in");
    fs::create_symlink(temp.path() / "secret" / "gone", data / "dangling-out");
  }
};

// Each refused path must fail on every call, not only on the text read, so no call answers about
// what lies outside.
TEST_F(FsScopeFixture, ReadsOnlyWithinTheApplicationFolders) {
  const std::string d = data.string();
  const std::string t = temp.path().string();
  struct Case {
    std::string path;
    bool allowed;
  };
  // The case with a zero byte has an explicit length of 16: the 14 characters of "settings/a.txt",
  // then the zero and "x". This way the zero reaches the scope check instead of ending the
  // literal.
  const Case cases[] = {
      {d + "/settings/a.txt", true},
      {"settings/a.txt", true},  // relative to the data folder
      {d + "/settings/../settings/a.txt", true},
      {d + "/link-in", true},  // a link that stays inside
      {(cache / "c.bin").string(), true},
      {d + "/../../secret/s.txt", false},
      {"../../secret/s.txt", false},
      {t + "/secret/s.txt", false},
      {d + "/link-out/s.txt", false},
      {t + "/data/ai.velka.app-evil/e.txt", false},
      {"/etc/passwd", false},
      {std::string("settings/a.txt\0x", 16), false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto text = read_text_file(scope, c.path);
    EXPECT_EQ(text.has_value(), c.allowed) << c.path << ": " << (text ? *text : text.error());
    if (c.allowed) {
      // Each accepted path must also stat as a regular file, including the link that stays inside.
      EXPECT_EQ(stat(scope, c.path).value().at("isFile"), true) << c.path;
    } else {
      // For a refused path, exists gives an error rather than the answer false.
      EXPECT_FALSE(exists(scope, c.path).has_value()) << c.path;
      EXPECT_FALSE(stat(scope, c.path).has_value()) << c.path;
      EXPECT_FALSE(read_file(scope, c.path).has_value()) << c.path;
    }
  }
  // A missing file outside is refused as outside, so the answer says nothing of what is there.
  EXPECT_NE(read_text_file(scope, t + "/secret/none").error().find("forbidden path"),
            std::string::npos);
  // Listing through a link that leaves the scope is refused too.
  EXPECT_NE(read_dir(scope, d + "/link-out").error().find("forbidden path"), std::string::npos);
}

TEST_F(FsScopeFixture, ReadsFilesFoldersAndEntries) {
  EXPECT_EQ(read_text_file(scope, "settings/a.txt").value(), "hello");
  // Binary content comes back as base64 text.
  EXPECT_EQ(read_file(scope, (cache / "c.bin").string()).value(), "AP8Q");
  EXPECT_EQ(exists(scope, "settings/a.txt").value(), true);
  EXPECT_EQ(exists(scope, "settings/none.txt").value(), false);
  // The dangling link answers false, not an error.
  EXPECT_EQ(exists(scope, "dangling-out").value(), false);
  EXPECT_FALSE(read_text_file(scope, "settings").has_value());  // a folder is no file

  // Entries come in name order. A link reports its target's type in isDirectory and isFile.
  // link-out is listed even though reading through it is refused.
  const auto listing = read_dir(scope, data.string()).value();
  ASSERT_EQ(listing.size(), 4u);  // the dangling link resolves nowhere and is listed as a link
  EXPECT_EQ(listing[0].dump(),
            R"({"name":"dangling-out","isDirectory":false,"isFile":false,"isSymlink":true})");
  EXPECT_EQ(listing[1].dump(),
            R"({"name":"link-in","isDirectory":false,"isFile":true,"isSymlink":true})");
  EXPECT_EQ(listing[2].dump(),
            R"({"name":"link-out","isDirectory":true,"isFile":false,"isSymlink":true})");
  EXPECT_EQ(listing[3].dump(),
            R"({"name":"settings","isDirectory":true,"isFile":false,"isSymlink":false})");

  const auto info = stat(scope, "settings/a.txt").value();
  // Five is the byte count of "hello".
  EXPECT_EQ(info.at("size"), 5);
  EXPECT_EQ(info.at("isDirectory"), false);
  EXPECT_GT(info.at("mtime").get<std::int64_t>(), 0);
}

struct SettingsStoreFixture : ::testing::Test {
  darsk::testing::TempDir temp;
  // Nothing creates this folder here; the store's first successful set creates it.
  fs::path folder = temp.path() / "ai.velka.app" / "stores";
};

// The inner block ends the first store before the file is read back. The file has two-space
// indentation, a trailing newline and keys in insertion order.
TEST_F(SettingsStoreFixture, KeepsValuesAcrossStartsInOneJsonFile) {
  {
    SettingsStore store(folder);
    ASSERT_TRUE(store.set("settings.json", "theme", "dark").has_value());
    ASSERT_TRUE(store.set("settings.json", "size", nlohmann::ordered_json{{"w", 3}}).has_value());
    ASSERT_TRUE(store.set("ui/layout.json", "open", true).has_value());
    // Removing a key that is absent succeeds with the answer false.
    EXPECT_EQ(store.remove("settings.json", "missing").value(), false);
  }
  EXPECT_EQ(slurp(folder / "settings.json"),
            "{\n  \"theme\": \"dark\",\n  \"size\": {\n    \"w\": 3\n  }\n}\n");

  SettingsStore again(folder);
  EXPECT_EQ(again.get("settings.json", "theme").value(), "dark");
  // A missing key reads as null rather than as an error.
  EXPECT_EQ(again.get("settings.json", "nothing").value(), nullptr);
  EXPECT_EQ(again.has("ui/layout.json", "open").value(), true);
  // Keys are listed in insertion order.
  EXPECT_EQ(again.keys("settings.json").value(), (std::vector<std::string>{"theme", "size"}));
  EXPECT_EQ(again.remove("settings.json", "theme").value(), true);
  EXPECT_EQ(again.has("settings.json", "theme").value(), false);
  ASSERT_TRUE(again.clear("ui/layout.json").has_value());
  // clear rewrites the file at once, leaving an empty object.
  EXPECT_EQ(slurp(folder / "ui" / "layout.json"), "{}\n");
  // A third store no longer sees theme, so remove also reached the file.
  EXPECT_EQ(SettingsStore(folder).keys("settings.json").value(), std::vector<std::string>{"size"});
}

TEST_F(SettingsStoreFixture, RefusesNamesThatLeaveItsFolder) {
  fs::create_directories(folder);
  fs::create_directory_symlink(temp.path(), folder / "up");
  SettingsStore store(folder);
  // Each name is empty, absolute, climbs with "..", starts with "./", has an empty part, ends in a
  // slash, or passes through the link up to the folder above.
  for (const std::string name : {"", "/etc/x.json", "../x.json", "a/../../x.json", "./x.json",
                                 "a//x.json", "a/", "up/x.json"}) {
    EXPECT_FALSE(store.set(name, "k", 1).has_value()) << name;
  }
  // No refused name left a file in the folder above the store.
  EXPECT_FALSE(fs::exists(temp.path() / "x.json"));
  // A store on an empty folder path refuses writes.
  EXPECT_FALSE(SettingsStore("").set("x.json", "k", 1).has_value());
}

TEST_F(SettingsStoreFixture, LeavesAFileThatIsNoStoreAsItIs) {
  // "[1, 2" is not a JSON object: every call on it fails, and even clear leaves the bytes as they
  // were.
  write(folder / "settings.json", "[1, 2");
  SettingsStore store(folder);
  EXPECT_FALSE(store.get("settings.json", "k").has_value());
  EXPECT_FALSE(store.set("settings.json", "k", 1).has_value());
  EXPECT_FALSE(store.clear("settings.json").has_value());
  EXPECT_EQ(slurp(folder / "settings.json"), "[1, 2");
}

// Values in memory change only when the write succeeds. Once a folder takes the file's place, set
// and remove fail, while get and keys still give the old value.
TEST_F(SettingsStoreFixture, AFailedWriteChangesNothing) {
  SettingsStore store(folder);
  ASSERT_TRUE(store.set("settings.json", "k", 1).has_value());
  // The file's place is taken by a folder: the replacing rename fails.
  fs::remove(folder / "settings.json");
  fs::create_directory(folder / "settings.json");
  EXPECT_FALSE(store.set("settings.json", "k", 2).has_value());
  EXPECT_FALSE(store.remove("settings.json", "k").has_value());
  EXPECT_EQ(store.get("settings.json", "k").value(), 1);
  EXPECT_EQ(store.keys("settings.json").value(), std::vector<std::string>{"k"});
}

}  // namespace
}  // namespace darsk::app::facilities
