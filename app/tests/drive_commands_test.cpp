/*
 * Drives the command bodies (control, choose root, status, logout, open folder) and the
 * CommandRouter that dispatches them by name, each on a fresh DriveAppFixture. start() stores a
 * token and starts an engine, after which the fake daemon log begins "start 1", "1 SyncNow". Each
 * test then compares what a command did against the daemon log, the fake shell's tray state, the
 * credential store, the shared sync-root slot and the recording opener. Routed calls go through
 * invoke, which waits on a promise filled by the router's callback, as the shell's calls do.
 */
#include "darsk/app/drive_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "darsk/app/drive_events.hpp"
#include "darsk/app/engine_start.hpp"
#include "drive_app_fixture.hpp"

namespace darsk::app {
namespace {

using sync::DaemonEvent;
using sync::SyncStatus;

class DriveCommandsTest : public DriveAppFixture {
 protected:
  void start() {
    // The token is stored for the bare base URL while the engine is started with a trailing slash;
    // normalization makes the two keys meet.
    store_token(kBase);
    auto started = run(start_engine(*app, std::string(kBase) + "/", "org-1", "/sync/a", "Desk"));
    ASSERT_TRUE(started) << started.error();
  }

  // One call through the router, as the shell makes it.
  CommandResult invoke(CommandRouter& router, std::string command, nlohmann::json args) {
    // The callback may run on a runtime thread; the promise hands its result to the test thread,
    // which waits in future.get(). Capturing answer by reference holds only because invoke waits.
    std::promise<CommandResult> answer;
    auto future = answer.get_future();
    EXPECT_TRUE(router.dispatch(std::move(command), std::move(args),
                                [&answer](CommandResult r) { answer.set_value(std::move(r)); }));
    return future.get();
  }

  std::optional<std::filesystem::path> chosen_root() {
    return run([](DriveState& d) -> boost::asio::awaitable<std::optional<std::filesystem::path>> {
      // Copies the optional root out while holding the slot's lock.
      auto slot = co_await d.sync_root->lock();
      co_return *slot;
    }(app->drive));
  }
};

TEST_F(DriveCommandsTest, WithoutAnEngine) {
  const std::string not_running =
      "engine not running \xE2\x80\x94 call drive_login or drive_start first";
  // All three controls fail with the same text while no engine is in the slot.
  for (auto control : {EngineControl::Pause, EngineControl::Resume, EngineControl::SyncNow}) {
    auto answer = run(drive_control(app->drive, control));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), not_running);
  }
  // Without an engine, choosing a root still records it and answers null, and drive_status then
  // reports it with running false.
  EXPECT_EQ(run(drive_choose_root(*app, {"/picked"})), CommandResult(nullptr));
  EXPECT_EQ(chosen_root(), "/picked");
  EXPECT_EQ(compact_json(run(drive_status(app->drive))),
            R"({"state":{"state":"idle"},"running":false,"root":"/picked","closeQuits":false})");
  // drive_status reads close_quits when it runs, so the change shows in the next status.
  app->drive.close_quits->store(true);
  EXPECT_TRUE(run(drive_status(app->drive)).value("closeQuits", false));
}

TEST_F(DriveCommandsTest, TheRouterRunsTheWiredBodies) {
  CommandRouter router(runtime.executor());
  register_drive_commands(router, *app);
  EXPECT_EQ(invoke(router, "drive_pause", nlohmann::json::object()).error(),
            "engine not running \xE2\x80\x94 call drive_login or drive_start first");
  EXPECT_EQ(compact_json(*invoke(router, "drive_status", nlohmann::json::object())),
            R"({"state":{"state":"idle"},"running":false,"root":null,"closeQuits":false})");
  EXPECT_EQ(invoke(router, "drive_start", {{"baseUrl", "https://x.example.com"}}).error(),
            "no stored credentials for https://x.example.com \xE2\x80\x94 call drive_login first");
  EXPECT_EQ(invoke(router, "drive_cancel_browser_login", nlohmann::json::object()),
            CommandResult(nullptr));
  // The leading "~" expands against the fixture's home folder, temp/home, as the next check shows.
  EXPECT_EQ(invoke(router, "drive_choose_root", {{"path", "~/Elsewhere"}}), CommandResult(nullptr));
  EXPECT_EQ(chosen_root(), temp.path() / "home" / "Elsewhere");
}

TEST_F(DriveCommandsTest, CommandsReachTheRunningDaemon) {
  start();
  for (auto control : {EngineControl::Pause, EngineControl::Resume, EngineControl::SyncNow}) {
    EXPECT_EQ(run(drive_control(app->drive, control)), CommandResult(nullptr));
  }
  EXPECT_EQ(run(drive_choose_root(*app, {"/new/root"})), CommandResult(nullptr));
  // Six lines: the start, the engine's own first SyncNow, the three controls in call order, then
  // SetRoot from the choose-root call on the running engine.
  ASSERT_TRUE(eventually([&] { return daemons->lines().size() >= 6; }));
  EXPECT_EQ(daemons->lines(), (std::vector<std::string>{"start 1", "1 SyncNow", "1 Pause", "1 Resume",
                                            "1 SyncNow", "1 SetRoot /new/root"}));
  EXPECT_EQ(chosen_root(), "/new/root");
}

TEST_F(DriveCommandsTest, ChooseRootRefusesEmptyAndRelativePaths) {
  // Both refusals happen before anything is stored, so the slot stays empty.
  EXPECT_EQ(run(drive_choose_root(*app, {""})).error(), "sync root must not be empty");
  EXPECT_EQ(run(drive_choose_root(*app, {"Drive"})).error(),
            "sync root must be an absolute path: Drive");
  EXPECT_EQ(chosen_root(), std::nullopt);
}

TEST_F(DriveCommandsTest, RootsWhoseDeletionWouldTrashTheHomeOrTheAppsDataAreRefused) {
  namespace fs = std::filesystem;
  CommandRouter router(runtime.executor());
  register_drive_commands(router, *app);
  start();
  const fs::path home = temp.path() / "home";
  // The app's own folder under the fixture's data directory; it holds an accounts folder below.
  const fs::path data = temp.path() / "data" / "ai.velka.app";
  fs::create_directories(home);
  fs::create_directories(data / "accounts");
  // A link to home, "/tmp/.." and a ".." under home are refused like their targets, so the checks
  // compare resolved paths.
  fs::create_directory_symlink(home, temp.path() / "home-link");
  std::ofstream(home / "notes.txt") << "a file\n";
  const std::string system = "c'est la racine du système.";
  const std::string personal = "c'est votre dossier personnel.";
  const std::string holds = "il contient les données de Velka.";
  const std::string inside = "il fait partie des données de Velka.";
  // Reasons by kind: the system root, the home folder, a folder that contains the app's data
  // (temp, temp/data, the app folder), a folder inside that data, and a plain file.
  const std::pair<std::string, std::string> cases[] = {
      {"/", system},
      {"/tmp/..", system},
      {home.string(), personal},
      {home.string() + "/", personal},
      {"~/", personal},
      {(temp.path() / "home-link").string(), personal},
      {(home / "Velka Drive" / "..").string(), personal},
      {temp.path().string(), holds},
      {(temp.path() / "data").string(), holds},
      {data.string(), holds},
      {(data / "accounts").string(), inside},
      {(home / "notes.txt").string(), "c'est un fichier, pas un dossier."},
  };
  for (const auto& [root, reason] : cases) {
    // The message echoes the path as given except that "~/" appears expanded to home plus its
    // slash; "/tmp/.." stays unresolved in the text.
    const auto shown = root == "~/" ? home.string() + "/" : root;
    EXPECT_EQ(invoke(router, "drive_choose_root", {{"path", root}}),
              CommandResult(std::unexpected(
                  "Le dossier " + shown + " ne peut pas être synchronisé : " + reason)))
        << root;
    // start_engine refuses the same paths with the same text, and it does so before stopping the
    // running engine, as the log check below shows.
    EXPECT_EQ(run(start_engine(*app, std::string(kBase), "org-1", shown, "Desk")),
              (std::expected<void, std::string>(std::unexpected(
                  "Le dossier " + shown + " ne peut pas être synchronisé : " + reason))))
        << root;
  }
  EXPECT_EQ(chosen_root(), "/sync/a");
  EXPECT_EQ(daemons->lines(), (std::vector<std::string>{"start 1", "1 SyncNow"}))
      << "the running engine kept its root and no other engine started";

  // A folder beside them is fine.
  EXPECT_EQ(invoke(router, "drive_choose_root", {{"path", "~/Velka Drive"}}), CommandResult(nullptr));
}

// Shuts the daemon down directly and leaves its handle in the slot; Pause on that ended handle
// still answers null rather than an error.
TEST_F(DriveCommandsTest, PausingADaemonThatEndedStillResolves) {
  start();
  run([](DriveState& d) -> boost::asio::awaitable<void> {
    auto slot = co_await d.engine->lock();
    co_await (*slot)->shutdown();  // ended, but still in the slot
  }(app->drive));
  EXPECT_EQ(run(drive_control(app->drive, EngineControl::Pause)), CommandResult(nullptr));
}

TEST_F(DriveCommandsTest, LogoutStopsTheEngineForgetsTheTokenAndResetsTheTray) {
  start();
  auto& daemon = daemons->daemon(1);
  // Sets the daemon's status and publishes it on its broadcast; the forwarder turns paused into a
  // "Resume syncing" item.
  sync::set_status(*daemon.status, daemon.events, SyncStatus::paused());
  ASSERT_TRUE(eventually([&] { return pause_item().text == "Resume syncing"; }));

  EXPECT_EQ(run(drive_logout(*app)), CommandResult(nullptr));
  // Checked without polling: logout returns only after the daemon has taken Shutdown and logged
  // its end.
  EXPECT_EQ(daemons->lines(), (std::vector<std::string>{"start 1", "1 SyncNow", "1 Shutdown", "1 ended"}));
  EXPECT_EQ(credentials->size(), 0u);
  EXPECT_EQ(shell->tooltip(kTrayIconId), kTrayNotSignedInText);
  EXPECT_EQ(status_text(), kTrayNotSignedInText);
  EXPECT_EQ(pause_item(), (testing::ItemState{"Pause syncing", false}));
  // The folder in use goes with the account: the next sign-in, maybe to another organization,
  // takes that account's own folder.
  EXPECT_EQ(compact_json(run(drive_status(app->drive))),
            R"({"state":{"state":"idle"},"running":false,"root":null,"closeQuits":false})");

  // The old forwarder still forwards a late event to the pages, but the tray keeps its reset.
  daemon.events.send(DaemonEvent::StateChanged{SyncStatus::syncing("drive")});
  ASSERT_TRUE(eventually([&] {
    return shell_saw_event(R"({"type":"stateChanged","state":{"state":"syncing","activeWs":"drive"}})");
  }));
  EXPECT_EQ(status_text(), kTrayNotSignedInText);
  EXPECT_EQ(pause_item(), (testing::ItemState{"Pause syncing", false}));

  // Nothing stored any more: still a success.
  EXPECT_EQ(run(drive_logout(*app)), CommandResult(nullptr));
}

TEST_F(DriveCommandsTest, LogoutWithNothingSignedInResetsTheTray) {
  // A stale status text shows that logout rewrites the tray even when nothing was signed in.
  shell->tray_menu_items()->status->set_text("stale");
  EXPECT_EQ(run(drive_logout(*app)), CommandResult(nullptr));
  EXPECT_EQ(status_text(), kTrayNotSignedInText);
  EXPECT_EQ(pause_item(), (testing::ItemState{"Pause syncing", false}));
}

TEST_F(DriveCommandsTest, LogoutCredentialFailureKeepsTheTray) {
  start();
  // With the store failing, logout reports the store's text, leaves the tooltip and an enabled
  // pause item, yet the engine has already been stopped.
  credentials->set_failure(CredentialError::platform_failure("locked"));
  const auto tooltip = shell->tooltip(kTrayIconId);
  auto answer = run(drive_logout(*app));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Platform secure storage failure: locked");
  EXPECT_EQ(shell->tooltip(kTrayIconId), tooltip);
  EXPECT_EQ(pause_item(), (testing::ItemState{"Pause syncing", true}));
  // The engine is stopped all the same.
  EXPECT_FALSE(run(drive_status(app->drive))["running"].get<bool>());
}

TEST_F(DriveCommandsTest, OpenFolder) {
  const auto fallback = temp.path() / "home" / "Velka Drive";
  // With no root chosen, the fallback folder under home is created and opened.
  EXPECT_EQ(run(drive_open_folder(*app)), CommandResult(nullptr));
  EXPECT_TRUE(std::filesystem::is_directory(fallback));

  // A root with a space and a '#' shows the URL escaping: space becomes %20 and '#' becomes %23.
  ASSERT_TRUE(run(drive_choose_root(*app, {(temp.path() / "my root #1").string()})));
  EXPECT_EQ(run(drive_open_folder(*app)), CommandResult(nullptr));
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "my root #1"));

  // Without a file manager: French, with the folder's path; the system's own text goes to the log.
  opener->failure = "No application is registered as handling this file";
  ::testing::internal::CaptureStderr();
  // The opener's failure is replaced by a French text naming the folder, and the opener's own text
  // goes to stderr.
  EXPECT_EQ(run(drive_open_folder(*app)).error(),
            "Impossible d'ouvrir le dossier " + (temp.path() / "my root #1").string() +
                " : aucune application de ce système ne sait ouvrir les dossiers. Ouvrez-le "
                "depuis votre gestionnaire de fichiers.");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("No application is registered"),
            std::string::npos);

  // A file that took the chosen folder's place is not handed to whatever opens its type.
  const auto file = temp.path() / "not a folder.sh";
  // The root is chosen first and the file is written only afterwards, so the file sits where the
  // chosen folder should be when drive_open_folder runs.
  ASSERT_TRUE(run(drive_choose_root(*app, {file.string()})));
  std::ofstream(file) << "#!/bin/sh\n";
  opener->failure.reset();
  EXPECT_EQ(run(drive_open_folder(*app)).error(),
            file.string() + " n'est pas un dossier : il ne peut pas être ouvert.");

  std::lock_guard lock(opener->mutex);
  // Three URLs: the fallback, the chosen root, and the open that failed. The file case never
  // reaches the opener.
  ASSERT_EQ(opener->urls.size(), 3u);
  EXPECT_EQ(opener->urls[0], "file://" + temp.path().string() + "/home/Velka%20Drive");
  EXPECT_EQ(opener->urls[1], "file://" + temp.path().string() + "/my%20root%20%231");
}

}  // namespace
}  // namespace darsk::app
