/*
 * Checks the service-address rules: which base URLs are accepted, and the message each refused one
 * gets. Also covers trailing-slash trimming, form encoding, and how the browser sign-in address is
 * built from a base, challenge, state and device name.
 */
#include "darsk/app/service_url.hpp"

#include <gtest/gtest.h>

namespace darsk::app {
namespace {

TEST(CheckServiceUrl, AcceptsHttpsAndLoopbackOnly) {
  struct Case {
    std::string_view base;
    std::string_view error;  // "" when accepted
  };
  const Case cases[] = {
      {"https://drive.example.com", ""},
      {"HTTPS://Drive.Example.com", ""},
      {"http://localhost", ""},
      {"http://LOCALHOST:8080", ""},
      {"http://127.0.0.1:3000", ""},
      {"http://[::1]:3000", ""},
      {"ftp://localhost", "base_url must use https"},
      {"ws://127.0.0.1", "base_url must use https"},
      {"file://localhost", "base_url must use https"},
      {"FILE://localhost/etc", "base_url must use https"},
      {"http://example.com", "base_url must use https"},
      {"ftp://example.com", "base_url must use https"},
      {"http://127.0.0.2", "base_url must use https"},
      {"http://localhost.example.com", "base_url must use https"},
      {"http://user:pw@example.com", "base_url must use https"},  // the scheme is checked first
      {"https://user:pw@example.com", "base_url must not contain credentials"},
      {"https://user@example.com", "base_url must not contain credentials"},
      {"https://:pw@example.com", "base_url must not contain credentials"},
      {"http://user:pw@127.0.0.1:8080", "base_url must not contain credentials"},
      {"drive.example.com", "invalid base_url: Bad scheme"},
      {"", "invalid base_url: Bad scheme"},
  };
  for (const auto& c : cases) {
    // Every case uses the same path, so only the base decides the outcome here.
    auto got = check_service_url(c.base, "/api/auth/sign-in/email");
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.base << ": " << got.error();
    } else {
      ASSERT_FALSE(got.has_value()) << c.base;
      EXPECT_EQ(got.error(), c.error) << c.base;
    }
  }
}

TEST(TrimTrailingSlashes, RemovesEveryTrailingSlash) {
  EXPECT_EQ(trim_trailing_slashes("https://h/base///"), "https://h/base");
  EXPECT_EQ(trim_trailing_slashes("https://h"), "https://h");
  // A string made only of slashes trims to empty.
  EXPECT_EQ(trim_trailing_slashes("///"), "");
}

TEST(FormUrlencode, EncodesAsFormsDo) {
  // Letters, digits and the four characters * - . _ pass through unchanged.
  EXPECT_EQ(form_urlencode("aZ09*-._"), "aZ09*-._");
  // A space becomes '+'. '~' is escaped as %7E, and the hex digits are uppercase.
  EXPECT_EQ(form_urlencode(" ~+&=/%"), "+%7E%2B%26%3D%2F%25");
  // Non-ASCII text is escaped byte by byte in its UTF-8 form.
  EXPECT_EQ(form_urlencode("été"), "%C3%A9t%C3%A9");
}

TEST(AuthorizeUrl, AppendsThePairsInOrderAfterAnExistingQuery) {
  // The base is used as plain text and /desktop/authorize is appended to it. The pairs then follow
  // '?', or '&' when the base already has a '?'. The device name is form-encoded, so a space
  // becomes '+', and platform is windows in every result here.
  auto url = authorize_url("https://h.example/base", "C", "S", "Mon PC");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, "https://h.example/base/desktop/authorize?code_challenge=C&state=S"
                  "&device_name=Mon+PC&platform=windows");
  EXPECT_EQ(*authorize_url("https://h.example/app?tenant=a%7E", "C", "S", "~"),
            "https://h.example/app?tenant=a%7E/desktop/authorize&code_challenge=C&state=S"
            "&device_name=%7E&platform=windows");
  // A base that check_service_url refuses gives that same error.
  EXPECT_EQ(authorize_url("http://example.com", "C", "S", "d").error(), "base_url must use https");
}

}  // namespace
}  // namespace darsk::app
