/*
 * Tests the echo bookkeeping and path mapping. EchoMap holds one expected local state per relative
 * path until taken, DirtySet collects each path once, and is_echo decides whether an observed path
 * state is exactly the one recorded. root_relative and on_disk_relative map a path under the sync
 * root to a relative path, the first normalised per component, the second byte for byte.
 */
#include "darsk/sync/watch/echo.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "watch/watch_paths.hpp"

namespace darsk::sync {
namespace {

// A second record for the same path replaces the first, and take removes the entry, so a repeat
// returns nothing.
TEST(EchoMap, RecordReplacesAndTakeConsumes) {
  EchoMap echo;
  record_expected_state(echo, "a/b", ExpectedLocalState::absent());
  record_expected_state(echo, "a/b", ExpectedLocalState::present(3, 7));
  EXPECT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo.take("a/b"), ExpectedLocalState::present(3, 7));
  EXPECT_EQ(echo.take("a/b"), std::nullopt);
  EXPECT_EQ(echo.size(), 0u);
}

// Duplicates collapse, take_all returns "a" before "b" despite the insertion order, and the set is
// empty afterwards.
TEST(DirtySet, KeepsOneCopyAndTakeAllEmptiesIt) {
  DirtySet dirty;
  mark_dirty(dirty, "b");
  mark_dirty(dirty, "a");
  mark_dirty(dirty, "b");
  EXPECT_EQ(dirty.take_all(), (DirtySet::Paths{"a", "b"}));
  EXPECT_TRUE(dirty.take_all().empty());
}

struct EchoCase {
  const char* what;
  std::optional<ExpectedLocalState> expected;
  PathState actual;
  bool echo;
};

TEST(IsEcho, MatchesOnlyTheExactExpectedState) {
  // A nanosecond time with a non-zero low part, so a one-nanosecond difference can be tested.
  constexpr FileTimeNs kTime = FileTimeNs{1'700'000'000} * 1'000'000'000u + 5;
  const PathState file{true, 10, kTime};
  // No recorded entry is never an echo; an absent record matches only an absent path; a present
  // record matches only equal size and time, and a recorded time of 0 does not match a real time.
  const EchoCase cases[] = {
      {"no entry, file present", std::nullopt, file, false},
      {"no entry, path absent", std::nullopt, PathState{}, false},
      {"absent expected and absent", ExpectedLocalState::absent(), PathState{}, true},
      {"absent expected but present again", ExpectedLocalState::absent(), file, false},
      {"present and equal", ExpectedLocalState::present(10, kTime), file, true},
      {"size one byte off", ExpectedLocalState::present(11, kTime), file, false},
      {"time one ns off", ExpectedLocalState::present(10, kTime - 1), file, false},
      {"time recorded as 0", ExpectedLocalState::present(10, 0), file, false},
      {"present expected but absent", ExpectedLocalState::present(0, 0), PathState{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_echo(c.expected, c.actual), c.echo) << c.what;
}

struct RelCase {
  const char* root;
  const char* path;
  std::optional<std::string> rel;
};

TEST(RootRelative, ComparesComponentsAndNormalisesEach) {
  // The root must be a whole-component prefix of the path; the root itself maps to the empty
  // string; empty and "." components are dropped; absolute and relative forms never match.
  const RelCase cases[] = {
      {"/r", "/r/a/b", "a/b"},
      {"/r", "/r", ""},
      {"/r/", "/r/a", "a"},
      {"/r", "/r//a/./b", "a/b"},
      {"/r", "/rx/a", std::nullopt},           // a longer name is not below the root
      {"/r/s", "/r", std::nullopt},
      {"/r", "/elsewhere/a", std::nullopt},
      {"rel/root", "rel/root/x", "x"},
      {"rel/root", "/rel/root/x", std::nullopt},  // absolute against relative
      {"/r", "/r/a\\b", "a\\b"},                  // backslash is a name character
      {"/r", "/r/e\xcc\x81/x", "\xc3\xa9/x"},     // each component in NFC
      {"/r", "/r/bad\xff/x", "bad\xef\xbf\xbd/x"},  // invalid UTF-8: U+FFFD
      // One U+FFFD per maximal invalid sequence: a cut-off euro sign, a surrogate, a lone trail
      // byte; the valid text around them stays.
      {"/r", "/r/a\xe2\x82" "b\xed\xa0\x80" "c\x80",
       "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "c\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(root_relative(c.root, c.path), c.rel) << c.root << " " << c.path;
  }
}

// The path opened on disk keeps the names' bytes as found; only the text is normalised.
TEST(OnDiskRelative, KeepsEachComponentAsFound) {
  // Same component matching as root_relative, but decomposed or invalid names come back with their
  // bytes unchanged.
  const RelCase cases[] = {
      {"/r", "/r//a/./b", "a/b"},
      {"/r", "/rx/a", std::nullopt},
      {"/r", "/r/e\xcc\x81/x", "e\xcc\x81/x"},
      {"/r", "/r/bad\xff/x", "bad\xff/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(on_disk_relative(c.root, c.path), c.rel) << c.root << " " << c.path;
  }
}

}  // namespace
}  // namespace darsk::sync
