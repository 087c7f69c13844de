// These tests reach a real Secret Service. They run only inside tests/run_with_keyring.sh (a
// private bus and a throw-away keyring) or with no session bus at all, never against the keyring
// of whoever runs the test binary.
#include <cstdlib>

#include <gtest/gtest.h>

#include "darsk/app/credential_store.hpp"
#include "darsk/app/secret_service_store.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"

namespace darsk::app {
namespace {

// Only the exact value "1" switches a gate on. An unset variable or any other text, such as
// "true", leaves it off.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

class SecretService : public ::testing::Test {
 protected:
  // GTEST_SKIP here stops the test body from running. store_ has already been made by then,
  // because members are built before SetUp.
  void SetUp() override {
    if (!env_set("DARSK_TEST_SECRET_SERVICE")) GTEST_SKIP() << "needs tests/run_with_keyring.sh";
  }
  // Opens the entry for one user name in this fixture's store. An opening error is reported as a
  // test failure, with its message.
  CredentialEntry entry(std::string_view user) {
    auto opened = credential_entry(store_, user);
    EXPECT_TRUE(opened) << opened.error().message();
    return *opened;
  }
  std::shared_ptr<CredentialStore> store_ = make_secret_service_store();
};

TEST_F(SecretService, StoresReplacesReadsAndClears) {
  // In these two user names, one is a prefix of the other. The checks below show they name
  // separate items: b keeps its token through a's replacement and deletion.
  auto a = entry("https://a.example");
  auto b = entry("https://a.example/other");
  EXPECT_EQ(a.read_token_blocking().error().message(), "No matching entry found in secure storage");
  ASSERT_TRUE(a.set_token_blocking("tok-1")) << a.set_token_blocking("tok-1").error().message();
  // A token holding a multi-byte UTF-8 character replaces the first value stored under the same
  // user.
  ASSERT_TRUE(a.set_token_blocking("tok-\xC3\xA9-2"));
  ASSERT_TRUE(b.set_token_blocking("tok-b"));
  EXPECT_EQ(a.read_token_blocking(), "tok-\xC3\xA9-2");  // replaced, not a second item
  EXPECT_EQ(b.read_token_blocking(), "tok-b");
  ASSERT_TRUE(a.delete_credential_blocking());
  // Once the item is deleted, a read gives the no-entry error. Deleting again is also an error,
  // with the same message, rather than a silent success.
  EXPECT_EQ(a.read_token_blocking().error(), CredentialError::no_entry());
  EXPECT_EQ(a.delete_credential_blocking().error().message(),
            "No matching entry found in secure storage");
  EXPECT_EQ(b.read_token_blocking(), "tok-b");
  ASSERT_TRUE(b.delete_credential_blocking());
}

TEST_F(SecretService, AsynchronousFormsAndTokenSource) {
  rt::Runtime runtime(rt::RuntimeOptions{2, 2});
  auto e = entry("https://async.example");
  // The token source reads through the entry on each call and keeps no copy. It goes from nullopt
  // to the stored token and back to nullopt as the async calls change the store.
  CredentialTokenSource source(e);
  EXPECT_EQ(source.read_token(), std::nullopt);
  // The asynchronous forms return awaitables, and block_on runs each one to completion on the
  // runtime.
  auto stored = rt::block_on(runtime, e.set_token(runtime, "tok-async"));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(source.read_token(), "tok-async");
  EXPECT_EQ(rt::block_on(runtime, e.read_token(runtime)), "tok-async");
  EXPECT_TRUE(rt::block_on(runtime, e.delete_credential(runtime)));
  EXPECT_EQ(source.read_token(), std::nullopt);
}

TEST_F(SecretService, SecretThatIsNotTextIsRefusedOnRead) {
  auto e = entry("https://raw.example");
  // This writes straight through the store under kCredentialService, bypassing the entry, so a
  // byte sequence that is not valid UTF-8 gets saved. The entry refuses it only on reading.
  ASSERT_TRUE(store_->store(kCredentialService, "https://raw.example", "tok\xFF"));
  EXPECT_EQ(e.read_token_blocking().error().message(), "Data is not UTF-8 encoded");
  ASSERT_TRUE(e.delete_credential_blocking());
}

TEST_F(SecretService, LongestAllowedTokenRoundTrips) {
  auto e = entry(std::string("https://") + std::string(505, 'h'));  // 513 bytes
  const std::string token(1280, 't');
  ASSERT_TRUE(e.set_token_blocking(token));
  EXPECT_EQ(e.read_token_blocking(), token);
  // A token one byte over 1280 is refused, and the refused write leaves the stored token as it
  // was.
  EXPECT_FALSE(e.set_token_blocking(token + "t"));
  EXPECT_EQ(e.read_token_blocking(), token);
  ASSERT_TRUE(e.delete_credential_blocking());
}

// Runs only in a process started with no session bus. There, each of the three operations must
// fail with NoStorageAccess and a fixed message prefix, and no message may contain the token it
// was given.
TEST(NoSecretService, ReportsThatStorageCannotBeReached) {
  if (!env_set("DARSK_TEST_NO_SECRET_SERVICE")) GTEST_SKIP() << "needs a process without a bus";
  auto e = credential_entry(make_secret_service_store(), "https://a.example");
  // Opening the entry succeeds even without a bus; only the operations themselves reach the
  // storage.
  ASSERT_TRUE(e);
  for (auto error : {e->read_token_blocking().error(), e->set_token_blocking("tok-secret").error(),
                     e->delete_credential_blocking().error()}) {
    EXPECT_EQ(error.kind, CredentialErrorKind::NoStorageAccess) << error.message();
    EXPECT_TRUE(error.message().starts_with("Couldn't access platform secure storage: "))
        << error.message();
    EXPECT_EQ(error.message().find("tok-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace darsk::app
