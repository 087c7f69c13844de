#include <gtest/gtest.h>

#include "darsk/app/update_feed.hpp"

namespace darsk::app {
namespace {

struct NewerCase {
  std::string_view offered;
  bool newer;
};
// Against the running version 0.24.0: numeric, not textual, and missing parts are zero.
constexpr NewerCase kNewer[] = {
    {"0.24.1", true},  {"0.25", true},    {"1.0.0", true},   {"0.100.0", true},
    {"0.24.0.1", true}, {"0.24.0", false}, {"0.24", false},  {"0.24.0.0", false},
    {"0.23.9", false}, {"0.3.0", false},  {"0", false},      {"00.024.000", false},
};

TEST(UpdateVersion, ComparesAsDottedNumbers) {
  const auto current = parse_version(kAppVersion);
  ASSERT_TRUE(current);
  for (auto [offered, newer] : kNewer) {
    const auto version = parse_version(offered);
    ASSERT_TRUE(version) << offered;
    EXPECT_EQ(*version > *current, newer) << offered;
  }
}

TEST(UpdateVersion, RefusesAnythingButDigitsAndDots) {
  for (std::string_view text : {"", ".", "1.", ".1", "1..2", "v1.0", "1.0-beta", " 1.0", "1.0 ",
                                "-1", "+1", "1.2.3a", "1,2", "1234567890", "0x10"}) {
    EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
  }
}

TEST(ReleaseFeed, ReadsTheThreeMembers) {
  const auto release = parse_release_feed(
      R"({"version": "0.25.0", "url": "https://releases.example/velka-0.25.0",
          "signature": "untrusted comment: x\nRUQ\ntrusted comment: y\nZZ\n"})");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "0.25.0");
  EXPECT_EQ(release->url, "https://releases.example/velka-0.25.0");
  EXPECT_EQ(release->signature, "untrusted comment: x\nRUQ\ntrusted comment: y\nZZ\n");
}

TEST(ReleaseFeed, IgnoresMembersItDoesNotKnow) {
  const auto release = parse_release_feed(
      R"({"notes": {"version": "9.9.9", "list": [1, {"url": 2}]}, "version": "0.25.0",
          "pub_date": null, "url": "http://127.0.0.1:8080/a", "signature": "s", "size": 12.5})");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "0.25.0");
  EXPECT_EQ(release->url, "http://127.0.0.1:8080/a");
}

TEST(ReleaseFeed, RefusesWhatIsNotAReleaseFeed) {
  constexpr std::string_view kBad[] = {
      "",
      "not json",
      R"(["0.25.0"])",
      R"("0.25.0")",
      "null",
      R"({"version": "0.25.0", "url": "https://h/a"})",
      R"({"version": "0.25.0", "signature": "s"})",
      R"({"url": "https://h/a", "signature": "s"})",
      R"({"version": "0.25.0", "version": "0.26.0", "url": "https://h/a", "signature": "s"})",
      R"({"version": 25, "url": "https://h/a", "signature": "s"})",
      R"({"version": ["0.25.0"], "url": "https://h/a", "signature": "s"})",
      R"({"version": "0.25.0", "url": null, "signature": "s"})",
      R"({"version": "0.25.0", "url": "https://h/a", "signature": {"s": 1}})",
      R"({"version": "v0.25.0", "url": "https://h/a", "signature": "s"})",
      R"({"version": "0.25.0", "url": "ftp://h/a", "signature": "s"})",
      R"({"version": "0.25.0", "url": "/velka-0.25.0", "signature": "s"})",
      R"({"version": "0.25.0", "url": "https://h/a b", "signature": "s"})",
      R"({"version": "0.25.0", "url": "https://", "signature": "s"})",
      R"({"version": "0.25.0", "url": "https://h/a", "signature": ""})",
      R"({"version": "0.25.0", "url": "https://h/a", "signature": "s"} trailing)",
      R"({"version": "0.25.0", "url": "https://h/a", "signature": "s")",
      "{\"version\": \"0.25.0\", \"url\": \"https://h/\xff\", \"signature\": \"s\"}",
  };
  for (std::string_view text : kBad) EXPECT_FALSE(parse_release_feed(text)) << text;
}

}  // namespace
}  // namespace darsk::app
