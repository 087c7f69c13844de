/*
 * Tests the credential layer: the display texts of CredentialError, and CredentialEntry, which is
 * opened per user against a shared store and reads, writes and deletes that user's token.
 * InMemoryCredentialStore's put_raw and set_failure let the tests plant invalid bytes and platform
 * failures. Coverage includes isolation between users, the length limits, UTF-8 checks, the
 * awaitable forms run through a runtime, and a token source that reads the store on every call.
 */
#include <gtest/gtest.h>

#include "darsk/app/credential_store.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"

namespace darsk::app {
namespace {

using E = CredentialError;

TEST(CredentialError, DisplayTexts) {
  struct Case { CredentialError error; std::string_view text; };
  const Case kCases[] = {
      {E::platform_failure("Secret Service: boom"), "Platform secure storage failure: Secret Service: boom"},
      {E::no_storage_access("no bus"), "Couldn't access platform secure storage: no bus"},
      {E::no_entry(), "No matching entry found in secure storage"},
      {E::bad_encoding(), "Data is not UTF-8 encoded"},
      {E::too_long("user", 513), "Attribute 'user' is longer than platform limit of 513 chars"},
      {E::too_long("password encoded as UTF-16", 2560),
       "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"},
      {E::invalid("password", "not valid UTF-8 text"), "Attribute password is invalid: not valid UTF-8 text"},
      {E::ambiguous({"/a/1", "/b/\"2\""}),
       "Entry is matched by 2 credentials: [\"/a/1\", \"/b/\\\"2\\\"\"]"},
  };
  // Each message is compared verbatim. The ambiguous case quotes every path and escapes the quotes
  // and backslashes inside them.
  for (const auto& [error, text] : kCases) EXPECT_EQ(error.message(), text);
}

class InMemoryCredentials : public ::testing::Test {
 protected:
  // Records a failure if the entry cannot be opened. Every entry shares the fixture's store, which
  // is how put_raw and set_failure on store_ reach it.
  CredentialEntry entry(std::string_view user) {
    auto opened = credential_entry(store_, user);
    EXPECT_TRUE(opened) << opened.error().message();
    return *opened;
  }
  std::shared_ptr<InMemoryCredentialStore> store_ = std::make_shared<InMemoryCredentialStore>();
};

TEST_F(InMemoryCredentials, StoresReadsAndDeletes) {
  auto a = entry("https://a.example");
  auto b = entry("https://b.example");
  EXPECT_EQ(a.read_token_blocking().error().message(), "No matching entry found in secure storage");
  ASSERT_TRUE(a.set_token_blocking("tok-1"));
  ASSERT_TRUE(a.set_token_blocking("tok-2"));
  ASSERT_TRUE(b.set_token_blocking(""));
  EXPECT_EQ(a.read_token_blocking(), "tok-2");
  // An empty token is a stored value, distinct from having no entry, and writing one user's token
  // leaves the other's untouched.
  EXPECT_EQ(b.read_token_blocking(), "");
  ASSERT_TRUE(a.delete_credential_blocking());
  // A second delete reports no_entry, and errors compare equal by value.
  EXPECT_EQ(a.delete_credential_blocking().error(), E::no_entry());
  EXPECT_EQ(a.read_token_blocking().error(), E::no_entry());
  EXPECT_EQ(b.read_token_blocking(), "");
}

TEST_F(InMemoryCredentials, UserAndTargetLimits) {
  // The user limit is inclusive: 513 bytes opens, 514 is refused.
  EXPECT_TRUE(credential_entry(store_, std::string(513, 'u')));
  auto too_long = credential_entry(store_, std::string(514, 'u'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(),
            "Attribute 'user' is longer than platform limit of 513 chars");
}

TEST_F(InMemoryCredentials, TokenLimitCountsUtf16Bytes) {
  auto e = entry("https://a.example");
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 code units
  std::string four_byte_ok, four_byte_over;
  for (int i = 0; i < 640; ++i) four_byte_ok += emoji;
  four_byte_over = four_byte_ok + emoji;
  struct Case { std::string token; bool ok; };
  // The limit is 2560 bytes of UTF-16. 1280 ASCII characters give 2560 bytes and pass, while 1281
  // give 2562 and fail. Two-byte UTF-8 sequences are also one unit each, so they obey the same
  // bound. 640 four-byte characters are 1280 units and pass, while 641 give 2564 bytes and fail.
  const Case kCases[] = {
      {std::string(1280, 'x'), true},
      {std::string(1281, 'x'), false},
      {[] { std::string s; for (int i = 0; i < 1280; ++i) s += "\xC3\xA9"; return s; }(), true},
      {[] { std::string s; for (int i = 0; i < 1281; ++i) s += "\xC3\xA9"; return s; }(), false},
      {four_byte_ok, true},
      {four_byte_over, false},
  };
  for (const auto& [token, ok] : kCases) {
    auto result = e.set_token_blocking(token);
    EXPECT_EQ(result.has_value(), ok) << token.size();
    if (!ok) {
      EXPECT_EQ(result.error().message(),
                "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
    }
  }
}

TEST_F(InMemoryCredentials, RefusesSecretsThatAreNotText) {
  auto e = entry("https://a.example");
  // put_raw skips set_token's checks to plant a value ending in a byte that is not valid UTF-8,
  // under the service and user this entry uses.
  store_->put_raw(std::string(kCredentialService), "https://a.example", "tok\xFF");
  EXPECT_EQ(e.read_token_blocking().error().message(), "Data is not UTF-8 encoded");
  auto refused = e.set_token_blocking("secret-\xFF");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CredentialErrorKind::Invalid);
  // The refusal text must not contain any of the secret.
  EXPECT_EQ(refused.error().message().find("secret-"), std::string::npos);
}

TEST_F(InMemoryCredentials, PassesPlatformFailuresThrough) {
  auto e = entry("https://a.example");
  // The planted failure is returned by both set and delete until it is cleared with nullopt.
  store_->set_failure(E::no_storage_access("Secret Service: no bus"));
  EXPECT_EQ(e.set_token_blocking("t").error().message(),
            "Couldn't access platform secure storage: Secret Service: no bus");
  EXPECT_EQ(e.delete_credential_blocking().error().kind, CredentialErrorKind::NoStorageAccess);
  store_->set_failure(std::nullopt);
  EXPECT_TRUE(e.set_token_blocking("t"));
}

TEST_F(InMemoryCredentials, AsynchronousFormsRunOnTheBlockingPool) {
  rt::Runtime runtime(rt::RuntimeOptions{2, 2});
  auto e = entry("https://a.example");
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    // The awaitable forms take the runtime and are awaited one after another, and block_on drives
    // the coroutine to completion.
    auto stored = co_await e.set_token(runtime, "tok-async");
    if (!stored) co_return stored.error().message();
    auto read = co_await e.read_token(runtime);
    if (!read) co_return read.error().message();
    auto deleted = co_await e.delete_credential(runtime);
    if (!deleted) co_return deleted.error().message();
    auto again = co_await e.read_token(runtime);
    co_return *read + "|" + (again ? *again : again.error().message());
  };
  EXPECT_EQ(rt::block_on(runtime, task()), "tok-async|No matching entry found in secure storage");
}

TEST_F(InMemoryCredentials, TokenSourceReadsBeforeEveryRequest) {
  auto e = entry("https://a.example");
  CredentialTokenSource source(e);
  // read_token goes to the store on each call, so new tokens show at once. Both a missing entry
  // and a platform failure come back as nullopt.
  EXPECT_EQ(source.read_token(), std::nullopt);
  ASSERT_TRUE(e.set_token_blocking("tok-1"));
  EXPECT_EQ(source.read_token(), "tok-1");
  ASSERT_TRUE(e.set_token_blocking("tok-2"));
  EXPECT_EQ(source.read_token(), "tok-2");
  store_->set_failure(E::platform_failure("x"));
  EXPECT_EQ(source.read_token(), std::nullopt);
}

}  // namespace
}  // namespace darsk::app
