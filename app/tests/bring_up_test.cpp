#include "darsk/app/bring_up.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "darsk/app/accounts.hpp"
#include "drive_app_fixture.hpp"

namespace darsk::app {
namespace {

class BringUpTest : public DriveAppFixture {
 protected:
  api::DeviceTokenResponse response(std::string org_name = "Acme") {
    return {.device_id = "dev-1",
            .token = "fresh-token",
            .expires_at = "",
            .organization_id = "org-1",
            .organization_name = std::move(org_name)};
  }

  std::expected<SignedInDevice, std::string> bring_up(api::DeviceTokenResponse r) {
    return run(bring_up_engine_after_login(*app, std::string(kBase) + "/", std::move(r), "Desk"));
  }

  void choose(std::filesystem::path root) {
    run([](DriveState& d, std::filesystem::path p) -> boost::asio::awaitable<void> {
      auto slot = co_await d.sync_root->lock();
      *slot = std::move(p);
    }(app->drive, std::move(root)));
  }

  // The folder slot as a sign-out leaves it.
  void signed_out() {
    run([](DriveState& d) -> boost::asio::awaitable<void> {
      auto slot = co_await d.sync_root->lock();
      slot->reset();
    }(app->drive));
  }

  // Nothing chosen in this process and nothing remembered on disk.
  void forget_root() {
    run([](DriveState& d) -> boost::asio::awaitable<void> {
      auto slot = co_await d.sync_root->lock();
      slot->reset();
    }(app->drive));
    std::filesystem::remove(*accounts_file_path(*folders));
  }

  // The root the last daemon was started with.
  std::filesystem::path started_root() {
    return daemons->daemon(daemons->started.size()).config.sync_root;
  }

  std::filesystem::path home() { return temp.path() / "home"; }
  std::string key() { return account_key(kBase, "org-1"); }
};

TEST_F(BringUpTest, StoresTheTokenFirstAndKeepsItWhenTheStartFails) {
  app->folders = std::make_shared<FixedKnownFolders>(std::nullopt, home());
  auto failed = bring_up(response());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "could not resolve a user data directory for this OS");
  EXPECT_EQ(credentials->lookup(kCredentialService, kBase), "fresh-token");
}

TEST_F(BringUpTest, ReturnsTheIdsAndSignsInUnderTheBaseUrlAsReceived) {
  auto device = bring_up(response());
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ(*device, (SignedInDevice{"dev-1", "org-1"}));
  EXPECT_EQ(daemons->daemon(1).config.device_label, "Desk");
}

TEST_F(BringUpTest, RootOrder) {
  // No choice and nothing stored: the organisation's name as a folder.
  ASSERT_TRUE(bring_up(response("Acme: Sales / EU.. ")));
  EXPECT_EQ(started_root(), home() / "Velka Drive" / "Acme Sales EU");

  // A reserved or empty name gives the account key.
  forget_root();
  ASSERT_TRUE(bring_up(response("con")));
  EXPECT_EQ(started_root(), home() / "Velka Drive" / key());
  forget_root();
  ASSERT_TRUE(bring_up(response("")));
  EXPECT_EQ(started_root(), home() / "Velka Drive" / key());

  // The stored root wins over the default...
  forget_root();
  write_account_record(*folders, kBase, "org-1", "/stored/root");
  ASSERT_TRUE(bring_up(response()));
  EXPECT_EQ(started_root(), "/stored/root");

  // ...and a folder chosen in this process over the stored one.
  choose("/chosen/root");
  ASSERT_TRUE(bring_up(response()));
  EXPECT_EQ(started_root(), "/chosen/root");
}

// Signing out of one organization and into another of the same service: the other's stored
// folder is not taken, and two organizations of one name get two default folders.
TEST_F(BringUpTest, AnotherOrganizationNeverTakesTheFolderOfTheFirst) {
  forget_root();
  ASSERT_TRUE(bring_up(response("Acme")));
  const std::filesystem::path first = started_root();
  EXPECT_EQ(first, home() / "Velka Drive" / "Acme");
  forget_root();
  write_account_record(*folders, kBase, "org-1", first);

  api::DeviceTokenResponse other = response("Acme");
  other.organization_id = "org-2";
  signed_out();
  ASSERT_TRUE(bring_up(other));
  const std::filesystem::path second = started_root();
  EXPECT_EQ(second, home() / "Velka Drive" / ("Acme (" + account_key(kBase, "org-2") + ")"));
  EXPECT_EQ(daemons->daemon(daemons->started.size()).config.organization_id, "org-2");
  EXPECT_EQ(stored_local_root(*folders, kBase, "org-1"), first);
  EXPECT_EQ(stored_local_root(*folders, kBase, "org-2"), second);

  // Back to the first: its own folder again.
  signed_out();
  ASSERT_TRUE(bring_up(response("Acme")));
  EXPECT_EQ(started_root(), first);
}

class DriveStartTest : public BringUpTest {
 protected:
  std::expected<void, std::string> drive_start_with(std::string base_url,
                                                    std::optional<std::string> root) {
    return run(drive_start(*app, StartArgs{std::move(base_url), std::move(root)}));
  }
};

TEST_F(DriveStartTest, FailureTexts) {
  write_account_record(*folders, kBase, "org-1", "/stored/root");
  EXPECT_EQ(drive_start_with("https://drive.example.com/", std::nullopt).error(),
            "no stored credentials for https://drive.example.com/ \xE2\x80\x94 call drive_login first");

  store_token("https://new.example.com");
  EXPECT_EQ(drive_start_with("https://new.example.com//", std::nullopt).error(),
            "no cached organization for https://new.example.com// \xE2\x80\x94 call drive_login first");
  EXPECT_TRUE(daemons->lines().empty());
}

TEST_F(DriveStartTest, RootOrder) {
  store_token(kBase);
  // A record without a root: the default under the profile folder.
  {
    auto path = *accounts_file_path(*folders);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << R"([{"base_url":"https://drive.example.com","organization_id":"org-1",)"
                           R"("local_root":null}])";
  }
  ASSERT_TRUE(drive_start_with(std::string(kBase) + "/", std::nullopt));
  EXPECT_EQ(started_root(), home() / "Velka Drive" / key());
  EXPECT_EQ(daemons->daemon(1).config.device_label, "Velka Desktop");

  // start_engine remembered that root; a root argument wins over it.
  ASSERT_TRUE(drive_start_with(std::string(kBase), "/given/root"));
  EXPECT_EQ(started_root(), "/given/root");
  // Without an argument the remembered root wins.
  ASSERT_TRUE(drive_start_with(std::string(kBase), std::nullopt));
  EXPECT_EQ(started_root(), "/given/root");
  // "~/" is the profile folder.
  ASSERT_TRUE(drive_start_with(std::string(kBase), "~/My Drive"));
  EXPECT_EQ(started_root(), home() / "My Drive");
}

TEST_F(DriveStartTest, RefusesEmptyAndRelativeRoots) {
  store_token(kBase);
  write_account_record(*folders, kBase, "org-1", "/stored/root");
  EXPECT_EQ(drive_start_with(std::string(kBase), "").error(), "sync root must not be empty");
  EXPECT_EQ(drive_start_with(std::string(kBase), "~Drive").error(),
            "sync root must be an absolute path: ~Drive");
  EXPECT_EQ(drive_start_with(std::string(kBase), "Drive/sub").error(),
            "sync root must be an absolute path: Drive/sub");
  EXPECT_TRUE(daemons->lines().empty());
}

}  // namespace
}  // namespace darsk::app
