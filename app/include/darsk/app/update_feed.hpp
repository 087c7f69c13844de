// The release feed: a small JSON document of our own that names the newest release,
//   {"version": "0.25.0", "url": "https://…/velka-0.25.0", "signature": "<minisign signature>"}
// and the dotted-number versions it is compared by. The signature is the text of a minisign
// signature file (or the base64 of that text); its trusted comment must carry the release's
// version as a tab-separated field "version:0.25.0", since the feed itself is not signed. Members other than these three are ignored, so
// that a later feed can add some without cutting old clients off from their updates.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace darsk::app {

// The version of this build, which releases must be strictly newer than.
inline constexpr std::string_view kAppVersion = "0.24.0";

// A version of one or more dot-separated decimal numbers ("0.24.0", "1.2"). Missing trailing
// parts count as zero, so "0.24" and "0.24.0" are the same version.
struct Version {
  std::vector<std::uint32_t> parts;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

// Nothing but digits and single dots between them; each part below 10^9.
std::optional<Version> parse_version(std::string_view text);

// The release a feed offers.
struct Release {
  std::string version;    // as the feed wrote it; shown in notices
  std::string url;        // absolute http(s) address of the new executable
  std::string signature;  // minisign signature of the executable's bytes
};

// Parses the feed strictly: one JSON object holding each of "version", "url" and "signature"
// exactly once as a string; the version must parse, the address must be an absolute http(s)
// address without spaces or control characters, the signature must not be empty. The error is a
// short text saying what is wrong.
std::expected<Release, std::string> parse_release_feed(std::string_view text);

}  // namespace darsk::app
