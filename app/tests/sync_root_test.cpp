/*
 * Table tests for naming and placing the sync root folder. root_folder_name cleans up an
 * organization name and falls back to the account key when nothing usable remains.
 * sanitize_folder_name keeps at most 64 Unicode scalar values and repairs invalid UTF-8.
 * is_reserved_folder_name matches the reserved names exactly, ignoring ASCII case. Choosing the
 * default root, picking among candidates and resolving a root argument are each checked case by
 * case.
 */
#include "darsk/app/sync_root.hpp"

#include <gtest/gtest.h>

namespace darsk::app {
namespace {

// One row of the table: an organization name and the folder name expected from it.
struct NameCase {
  std::string organization;
  std::string folder;  // "" means the account key is used
};

// A 64-scalar accented name (2 bytes each), and 70 ASCII letters whose cut leaves a space.
const std::string kAccented64 = [] {
  // Each "é" is two bytes in UTF-8, so the result is 128 bytes but 64 scalar values. That is
  // exactly the cap, so it passes unchanged, while one more "x" is cut off.
  std::string s;
  for (int i = 0; i < 64; ++i) s += "é";
  return s;
}();
// This is 70 characters. A cut at 64 keeps the 63 letters plus the space, the trailing space is
// then trimmed, and the expected result is the first 63 letters.
const std::string kCutAtSpace = std::string(63, 'a') + " bcdefg";

TEST(SanitizeFolderName, MakesOneFolderNameOrFallsBackToTheKey) {
  // Forbidden and control characters become spaces, runs of white space collapse to one, and
  // leading or trailing spaces and dots are trimmed. A reserved name falls back to the key even
  // with a trailing dot or space. For the last row, the cut at 64 leaves 62 "b" plus "..", and
  // trimming the dots leaves the 62 letters.
  const NameCase cases[] = {
      {"Acme: Sales / EU.. ", "Acme Sales EU"},
      {"a\"b*c/d:e<f>g?h\\i|j", "a b c d e f g h i j"},
      {"tab\there\x01then\x7f" "del\xc2\x85nel\xc2\x9f" "end", "tab here then del nel end"},
      // White space beyond ASCII: no-break space, em space, ideographic space, line separator.
      {"\xc2\xa0" "Caf\xc3\xa9\xe2\x80\x83" "Cr\xc3\xa8me\xe3\x80\x80\xe2\x80\xa8", "Café Crème"},
      {"  many    spaces  ", "many spaces"},
      {". . .:/ ..", ""},
      {"", ""},
      {"con", ""},
      {"Lpt5", ""},
      {"NUL.", ""},
      {"aux", ""},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"CON x", "CON x"},
      {"COM1 ", ""},
      {kAccented64, kAccented64},
      {kAccented64 + "x", kAccented64},
      {kCutAtSpace, kCutAtSpace.substr(0, 63)},
      {std::string(62, 'b') + "..xyz", std::string(62, 'b')},
  };
  for (const auto& c : cases) {
    // An empty expected folder stands for the key "0123456789abcdef"; the streamed input names the
    // failing row.
    std::string expected = c.folder.empty() ? "0123456789abcdef" : c.folder;
    EXPECT_EQ(root_folder_name(c.organization, "0123456789abcdef"), expected) << c.organization;
  }
}

TEST(SanitizeFolderName, KeepsSixtyFourScalarValuesOfMultiByteText) {
  std::string four_byte;
  // 70 four-byte scalars are 280 bytes and must be cut to 64 scalars, which is 256 bytes. The size
  // check catches a cut counted in bytes or one that splits a scalar.
  for (int i = 0; i < 70; ++i) four_byte += "\xf0\x9f\x93\x81";  // U+1F4C1
  std::string name = sanitize_folder_name(four_byte);
  EXPECT_EQ(name.size(), 64u * 4);
  EXPECT_EQ(name, four_byte.substr(0, 64 * 4));
  // Invalid UTF-8 is read as U+FFFD, so the result is always valid text.
  EXPECT_EQ(sanitize_folder_name("a\xff" "b"), "a\xef\xbf\xbd" "b");
}

// The match is exact: a trailing space, a digit 0, two digits, fullwidth letters and an empty name
// are all refused.
TEST(IsReservedFolderName, ComparesTheWholeNameIgnoringAsciiCase) {
  for (std::string_view name : {"CON", "prn", "Aux", "nul", "com1", "COM9", "lpt1", "LpT9"}) {
    EXPECT_TRUE(is_reserved_folder_name(name)) << name;
  }
  for (std::string_view name : {"COM0", "COM10", "LPT", "CONSOLE", "CON ", "ＣＯＮ", ""}) {
    EXPECT_FALSE(is_reserved_folder_name(name)) << name;
  }
}

// With no profile folder, the root is built under the relative ".".
TEST(DefaultSyncRoot, JoinsProfileDriveFolderAndSubFolder) {
  EXPECT_EQ(default_sync_root(std::filesystem::path("/home/ana"), "Acme"),
            std::filesystem::path("/home/ana/Velka Drive/Acme"));
  EXPECT_EQ(default_sync_root(std::nullopt, "k"), std::filesystem::path("./Velka Drive/k"));
}

// The first value present wins: the chosen one, then the stored one, then the default.
TEST(ChooseSyncRoot, ChosenThenStoredThenDefault) {
  std::filesystem::path chosen = "/c", stored = "/s", fallback = "/d";
  EXPECT_EQ(choose_sync_root(chosen, stored, fallback), chosen);
  EXPECT_EQ(choose_sync_root(std::nullopt, stored, fallback), stored);
  EXPECT_EQ(choose_sync_root(std::nullopt, std::nullopt, fallback), fallback);
}

// "~/" expands only against an absolute profile folder. A bare "~", "~name/..." and relative paths
// are refused as not absolute, and the error text quotes the argument.
TEST(ResolveRootArgument, ExpandsHomeAndRefusesRelativeRoots) {
  const std::optional<std::filesystem::path> home = std::filesystem::path("/home/ana");
  struct Case {
    std::string_view root;
    std::optional<std::filesystem::path> profile;
    std::string_view path_or_error;
    bool ok;
  };
  const Case cases[] = {
      {"~/Drive", home, "/home/ana/Drive", true},
      {"~/Velka Drive/Acme", home, "/home/ana/Velka Drive/Acme", true},
      {"/srv/drive", home, "/srv/drive", true},
      {"/srv/drive", std::nullopt, "/srv/drive", true},
      {"", home, "sync root must not be empty", false},
      {"Drive", home, "sync root must be an absolute path: Drive", false},
      {"./Drive", home, "sync root must be an absolute path: ./Drive", false},
      {"~", home, "sync root must be an absolute path: ~", false},
      {"~ana/Drive", home, "sync root must be an absolute path: ~ana/Drive", false},
      {"~/Drive", std::nullopt, "could not resolve the user profile folder for ~/Drive", false},
      {"~/Drive", std::filesystem::path("rel"),
       "could not resolve the user profile folder for ~/Drive", false},
  };
  // ASSERT stops the test at the first row whose result is of the wrong kind, before the value or
  // the error is read from it.
  for (const auto& c : cases) {
    auto got = resolve_root_argument(c.root, c.profile);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.root << ": " << got.error();
      EXPECT_EQ(*got, std::filesystem::path(c.path_or_error)) << c.root;
    } else {
      ASSERT_FALSE(got.has_value()) << c.root;
      EXPECT_EQ(got.error(), c.path_or_error) << c.root;
    }
  }
}

}  // namespace
}  // namespace darsk::app
