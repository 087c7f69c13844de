/*
 * Checks start_engine end to end against the fixture: what a missing token, failing credentials or
 * folders, or a refused lock reports, with no daemon started and the running engine left alone;
 * that a restart sends Shutdown to the old daemon and waits for its end before the next start; and
 * the config, per-account folder, account records and signed-in URL a start leaves. A second
 * DriveApp on the same folders shows the engine lock file, and the forwarder tests show a replaced
 * daemon's events reaching the pages but not the tray. The last test runs with the real daemon
 * starter and stops it before the runtime ends.
 */
#include "darsk/app/engine_start.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "darsk/app/accounts.hpp"
#include "darsk/app/drive_events.hpp"
#include "drive_app_fixture.hpp"

namespace darsk::app {
namespace {

using sync::DaemonEvent;
using sync::SyncStatus;

class EngineStartTest : public DriveAppFixture {
 protected:
  std::expected<void, std::string> start(std::string base_url, std::string org,
                                         std::filesystem::path root, std::string label = "Desk") {
    return run(start_engine(*app, std::move(base_url), std::move(org), std::move(root),
                            std::move(label)));
  }

  std::vector<AccountRecord> records() {
    // Dereferences the path result, so the data folder must resolve when this is called.
    return read_account_records(*accounts_file_path(*folders));
  }

  std::optional<std::string> signed_in_base_url() {
    // Reads the URL as passed to start_engine, not normalized, as the "///" case shows.
    return run([](DriveState& d) -> boost::asio::awaitable<std::optional<std::string>> {
      auto slot = co_await d.signed_in_base_url->lock();
      co_return *slot;
    }(app->drive));
  }
};

TEST_F(EngineStartTest, WithoutATokenNamesTheBaseUrlAsPassedAndLeavesTheEngineRunning) {
  store_token("https://other.example.com");
  ASSERT_TRUE(start("https://other.example.com", "org-o", "/sync/other"));
  ASSERT_TRUE(eventually([&] { return daemons->lines().size() >= 2; }));

  // Only the other URL has a token; the failure names this URL as passed, trailing slash included,
  // and leaves the first engine, record and signed-in URL in place.
  auto failed = start("https://drive.example.com/", "org-1", "/sync/a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "no stored credentials for https://drive.example.com/ \xE2\x80\x94 call drive_login first");
  EXPECT_EQ(daemons->lines(), (std::vector<std::string>{"start 1", "1 SyncNow"}));
  EXPECT_EQ(signed_in_base_url(), "https://other.example.com");
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].base_url, "https://other.example.com");
  EXPECT_EQ(compact_json(run(drive_status(app->drive))),
            R"({"state":{"state":"idle"},"running":true,"root":"/sync/other","closeQuits":false})");
}

TEST_F(EngineStartTest, CredentialAndFolderFailuresGiveTheirTexts) {
  // A store that cannot be reached is reported as the plain no-credentials text, not with its own
  // message.
  credentials->set_failure(CredentialError::no_storage_access("no bus"));
  EXPECT_EQ(start(std::string(kBase), "org-1", "/sync/a").error(),
            no_stored_credentials_text(kBase));
  credentials->set_failure(std::nullopt);

  // The 600-character base URL is rejected by the credential layer with its length-limit text.
  EXPECT_EQ(start(std::string(600, 'x'), "org-1", "/sync/a").error(),
            "Attribute 'user' is longer than platform limit of 513 chars");

  store_token(kBase);
  // A folders object with no data directory is swapped into the app directly; no daemon starts in
  // any of the three cases.
  folders = std::make_shared<FixedKnownFolders>(std::nullopt, temp.path());
  app->folders = folders;
  EXPECT_EQ(start(std::string(kBase), "org-1", "/sync/a").error(),
            "could not resolve a user data directory for this OS");
  EXPECT_TRUE(daemons->lines().empty());
}

TEST_F(EngineStartTest, ARestartEndsTheOldDaemonFirstAndKeepsARecordPerOrganization) {
  store_token(kBase);
  ASSERT_TRUE(start(std::string(kBase) + "/", "org-1", "/sync/first", "Desk one"));
  // The "///" URL normalizes to the same token key as the one stored.
  ASSERT_TRUE(start(std::string(kBase) + "///", "org-2", "/sync/second", "Desk two"));
  ASSERT_TRUE(eventually([&] { return daemons->lines().size() >= 6; }));

  // The first daemon has taken Shutdown and ended before the second was started; each daemon's
  // first command is the first sync.
  EXPECT_EQ(daemons->lines(), (std::vector<std::string>{"start 1", "1 SyncNow", "1 Shutdown",
                                                        "1 ended", "start 2", "2 SyncNow"}));

  // The config carries the normalized address, a 60 s poll, and a store under the data directory's
  // account folder keyed by account_key.
  const auto& config = daemons->daemon(2).config;
  EXPECT_EQ(config.sync_root, "/sync/second");
  EXPECT_EQ(config.device_label, "Desk two");
  EXPECT_EQ(config.poll_interval, std::chrono::seconds(60));
  EXPECT_EQ(config.service_address, kBase);
  EXPECT_EQ(config.organization_id, "org-2");
  const auto account = temp.path() / "data" / "darsk-drive" / account_key(kBase, "org-2");
  EXPECT_EQ(config.store_path, account / "sync.db");
  ASSERT_NE(config.api, nullptr);
  struct stat info {};
  ASSERT_EQ(::stat(account.c_str(), &info), 0);
  // Mode 0700: only the owner may read, write or enter the account folder.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Each organization keeps its folder; the one started last comes first.
  EXPECT_EQ(records(), (std::vector<AccountRecord>{
                           AccountRecord{std::string(kBase), "org-2", "/sync/second"},
                           AccountRecord{std::string(kBase), "org-1", "/sync/first"}}));
  EXPECT_EQ(signed_in_base_url(), std::string(kBase) + "///");
}

TEST_F(EngineStartTest, ASecondInstanceOnTheSameDataFolderStartsNoEngine) {
  // Another instance of the program: its own state, the same folders.
  auto other_daemons = std::make_shared<FakeDaemons>();
  // Shares shell, credentials and folders with the fixture's app but has its own state and its own
  // fake daemon log.
  DriveApp other(runtime, DriveAppParts{.shell = shell,
                                        .credentials = credentials,
                                        .folders = folders,
                                        .opener = opener,
                                        .start_daemon = fake_daemon_starter(other_daemons)});
  store_token(kBase);
  ASSERT_TRUE(start(std::string(kBase), "org-1", "/sync/a"));
  const auto data = temp.path() / "data" / "ai.velka.app";
  const auto refused =
      run(start_engine(other, std::string(kBase), "org-1", "/sync/a", "Desk"));
  ASSERT_FALSE(refused);
  // The refusal names the shared data folder and starts nothing for the second app.
  EXPECT_EQ(refused.error(),
            "Velka synchronise déjà ce compte dans une autre instance (données : " +
                data.string() + "). Quittez-la avant de démarrer la synchronisation ici.");
  EXPECT_TRUE(other_daemons->lines().empty());
  struct stat st {};
  ASSERT_EQ(::stat((data / "engine.lock").c_str(), &st), 0);
  // The lock file is created with mode 0600, owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The instance holding the lock restarts its engine freely.
  ASSERT_TRUE(start(std::string(kBase), "org-1", "/sync/b"));
  // At least four lines: the first daemon's start and SyncNow, then its Shutdown and end before
  // the restart.
  ASSERT_TRUE(eventually([&] { return daemons->lines().size() >= 4; }));
}

TEST_F(EngineStartTest, TheForwarderCarriesTheNewDaemonsEvents) {
  store_token(kBase);
  ASSERT_TRUE(start(std::string(kBase), "org-1", "/sync/a"));
  auto& daemon = daemons->daemon(1);
  // The fake's status end and broadcast feed both the forwarder and drive_status, which reports
  // the new state with running true.
  sync::set_status(*daemon.status, daemon.events, SyncStatus::syncing("drive"));
  const std::string payload = R"({"type":"stateChanged","state":{"state":"syncing","activeWs":"drive"}})";
  ASSERT_TRUE(eventually([&] { return shell_saw_event(payload); }));
  EXPECT_EQ(status_text(), "Velka Drive \xE2\x80\x94 syncing drive");
  EXPECT_EQ(compact_json(run(drive_status(app->drive))),
            R"({"state":{"state":"syncing","activeWs":"drive"},"running":true,"root":"/sync/a",)"
            R"("closeQuits":false})");
}

TEST_F(EngineStartTest, AReplacedDaemonsForwarderNoLongerTouchesTheTray) {
  store_token(kBase);
  ASSERT_TRUE(start(std::string(kBase), "org-1", "/sync/a"));
  ASSERT_TRUE(start(std::string(kBase), "org-1", "/sync/a"));
  auto& second = daemons->daemon(2);
  // Only the second daemon's forwarder holds the current generation, so its offline state retitles
  // the tray.
  sync::set_status(*second.status, second.events, SyncStatus::offline());
  ASSERT_TRUE(eventually(
      [&] { return shell_saw_event(R"({"type":"stateChanged","state":{"state":"offline"}})"); }));

  // The first daemon's broadcast is still open here (the fixture keeps a sender): a late status of
  // it reaches the pages, not the tray.
  auto& first = daemons->daemon(1);
  first.events.send(DaemonEvent::StateChanged{SyncStatus::paused()});
  ASSERT_TRUE(eventually(
      [&] { return shell_saw_event(R"({"type":"stateChanged","state":{"state":"paused"}})"); }));
  // The first daemon's late paused state was emitted but left the tray at the second's offline
  // text.
  EXPECT_EQ(status_text(), "Velka Drive \xE2\x80\x94 offline \xE2\x80\x94 retrying");
  EXPECT_EQ(pause_item(), (testing::ItemState{"Pause syncing", true}));
}

class EngineStartWithTheDaemon : public DriveAppFixture {
 protected:
  // Passing false gives DriveApp the default daemon starter, so a real daemon task runs.
  EngineStartWithTheDaemon() : DriveAppFixture(/*fake_daemons=*/false) {}
};

TEST_F(EngineStartWithTheDaemon, StartsTheEnginesDaemonTask) {
  // A port nothing listens on: the daemon's cycles fail fast, as offline.
  const std::string base = "http://127.0.0.1:9";
  store_token(base);
  ASSERT_TRUE(run(start_engine(*app, base, "org-1", temp.path() / "root", "Desk")));
  // Whatever the daemon does first, its status is what drive_status reports, with running true.
  ASSERT_TRUE(eventually([&] {
    auto status = run(drive_status(app->drive));
    return status["running"] == true && status["state"]["state"] != "idle";
  }));
  // The daemon and its watcher must end before the runtime does.
  auto stop = [this]() -> boost::asio::awaitable<void> {
    // The handle is taken out of the slot under the lock and shut down after the lock is released,
    // leaving the slot empty.
    std::optional<sync::DaemonHandle> handle;
    {
      auto engine = co_await app->drive.engine->lock();
      handle = std::exchange(*engine, std::nullopt);
    }
    if (handle) co_await handle->shutdown();
  };
  run(stop());
}

}  // namespace
}  // namespace darsk::app
