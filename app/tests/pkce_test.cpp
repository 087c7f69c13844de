/*
 * Checks the PKCE helpers: the S256 challenge against a published example, unpadded base64url
 * encoding, the length, alphabet and freshness of generated values, and how a failing random
 * source is reported.
 */
#include "darsk/app/pkce.hpp"

#include <gtest/gtest.h>

#include <set>

namespace darsk::app {
namespace {

// True when every character is a letter, digit, '-' or '_'. An empty string passes, and '='
// padding fails.
bool only_base64url(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TEST(Pkce, ChallengeIsTheS256TransformOfTheVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Three bytes give four characters and one byte gives two, with no '=' padding in either case.
  const unsigned char bytes[] = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64url_unpadded(bytes), "-__-");
  EXPECT_EQ(base64url_unpadded(std::span(bytes, 1)), "-w");
}

TEST(Pkce, GeneratesFreshUrlSafeValues) {
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto pkce = generate_pkce();
    ASSERT_TRUE(pkce.has_value());
    // 43 characters is the unpadded base64url length of 32 bytes, and 22 is that of 16 bytes.
    EXPECT_EQ(pkce->verifier.size(), 43u);
    EXPECT_EQ(pkce->challenge.size(), 43u);
    EXPECT_EQ(pkce->state.size(), 22u);
    EXPECT_TRUE(only_base64url(pkce->verifier + pkce->challenge + pkce->state));
    EXPECT_EQ(pkce->challenge, s256_challenge(pkce->verifier));
    // insert reports false on a repeat, so any verifier seen twice across the three calls fails
    // the test.
    EXPECT_TRUE(seen.insert(pkce->verifier).second);
  }
}

TEST(Pkce, RandomSourceFailureIsTerminal) {
  // This random source always fails, and generate_pkce wraps its message in the terminal-error
  // text checked below.
  auto failing = [](std::span<unsigned char>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("entropy pool gone"));
  };
  auto pkce = generate_pkce(failing);
  ASSERT_FALSE(pkce.has_value());
  EXPECT_EQ(pkce.error().message(), "terminal error: RNG unavailable: entropy pool gone");
}

}  // namespace
}  // namespace darsk::app
