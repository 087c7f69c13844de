// The setup step and the tray's actions against the recording shell: the order of the steps, the
// tray as built, the first-run greeting with its marker in a real folder, and every menu item's
// action (drive actions through recording TrayActions, tasks run on a real runtime).
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "darsk/app/first_run.hpp"
#include "darsk/app/notices.hpp"
#include "darsk/app/setup_step.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/testing/temp_dir.hpp"
#include "support/fake_shell.hpp"

namespace darsk::app {
namespace {

using testing::FakeShell;
using testing::Notice;

// Forwards to a FakeShell and writes one line per call into a shared log, so that the order of
// the setup step's calls across the shell and the other ports can be read back.
class LoggingShell final : public ShellPort {
 public:
  // Shares the log with the fixture, whose deep-link hook writes to it too, so one sequence shows
  // the order of calls across ports.
  LoggingShell(std::shared_ptr<FakeShell> inner, std::shared_ptr<std::vector<std::string>> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  ShellResult<std::shared_ptr<MenuItem>> create_menu_item(std::string id, std::string text,
                                                          bool enabled) override {
    log("item " + id);
    return inner_->create_menu_item(std::move(id), std::move(text), enabled);
  }
  ShellResult<std::shared_ptr<Menu>> create_menu(std::vector<MenuEntry> entries) override {
    log("menu");
    return inner_->create_menu(std::move(entries));
  }
  ShellResult<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options) override {
    log("tray");
    return inner_->create_tray_icon(std::move(options));
  }
  // Tray and managed-item lookups, events, exit and restart are passed on unlogged. So the
  // expected log holds only creations, item management, window lookups and notices.
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override {
    return inner_->tray_by_id(id);
  }
  bool manage_tray_menu_items(TrayMenuItems items) override {
    log("manage items");
    return inner_->manage_tray_menu_items(std::move(items));
  }
  std::optional<TrayMenuItems> tray_menu_items() override { return inner_->tray_menu_items(); }
  void emit_event(std::string name, std::string payload) override {
    inner_->emit_event(std::move(name), std::move(payload));
  }
  // The label is logged so the log shows which window the greeting asks for.
  std::shared_ptr<Window> window_by_label(std::string_view label) override {
    log("window " + std::string(label));
    return inner_->window_by_label(label);
  }
  void show_notice(std::string title, std::string body) override {
    log("notice " + title);
    inner_->show_notice(std::move(title), std::move(body));
  }
  void request_exit(int code) override { inner_->request_exit(code); }
  void restart() override { inner_->restart(); }

 private:
  void log(std::string line) { log_->push_back(std::move(line)); }
  std::shared_ptr<FakeShell> inner_;
  std::shared_ptr<std::vector<std::string>> log_;
};

// Reads the whole file as bytes. A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets a fresh temporary folder with the roaming folder below it, and ports() wires
// every port to this fixture's state.
struct SetupFixture : ::testing::Test {
  darsk::testing::TempDir dir;
  // The fake behind the default logging shell, the update notifier and the restarter.
  std::shared_ptr<FakeShell> fake = std::make_shared<FakeShell>();
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  // Spawned tasks are run on this runtime through block_on.
  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 1}};
  std::mutex spawned_mutex;
  // Spawned tasks wait here until run_spawned, so a test can see that a click only queued work.
  std::vector<boost::asio::awaitable<void>> spawned;
  // These are bumped by actions that run inside runtime tasks.
  std::atomic<int> pauses{0}, folders_opened{0};
  std::vector<std::string> drive_log;
  // The sleep port sets this to the delay the start-up check asks for. It stays zero until that
  // task runs.
  std::chrono::milliseconds startup_delay{0};  // stop_engine's view of the shell's exit requests

  std::filesystem::path roaming() const { return dir.path() / "roaming"; }
  // The first-run marker, which the tests expect to hold the single character 1 once written.
  std::filesystem::path marker() const { return roaming() / "ai.velka.app" / ".onboarded-v1"; }

  // With no shell given, a LoggingShell over the fixture's fake is used. A given shell replaces
  // only the shell port; the notifier and restarter still go to the fixture's fake.
  SetupPorts ports(std::shared_ptr<ShellPort> shell = nullptr) {
    SetupPorts p;
    p.shell = shell ? shell : std::make_shared<LoggingShell>(fake, log);
    // The roaming folder sits under the temporary folder, so the marker path above is inside the
    // test's own folder.
    p.folders = std::make_shared<FixedKnownFolders>(roaming(), dir.path());
    // Logged into the same list, where the first test expects it before any menu item.
    p.register_deep_links = [this] { log->push_back("deep links"); };
    p.update.runtime = &runtime;
    p.update.notifier = make_shell_notifier(fake);
    p.update.restarter = make_shell_restarter(fake);
    // No feed address in the settings: the updater cannot be built.
    p.actions.open_folder = [this]() -> boost::asio::awaitable<void> {
      ++folders_opened;
      co_return;
    };
    p.actions.toggle_pause = [this]() -> boost::asio::awaitable<void> {
      ++pauses;
      co_return;
    };
    // Records how many exit requests the fake has seen when the engine stops, to show that
    // stopping comes before exit.
    p.actions.stop_engine = [this]() -> boost::asio::awaitable<void> {
      drive_log.push_back("engine stopped with " + std::to_string(fake->exit_requests().size()) +
                          " exit requests");
      co_return;
    };
    // Returns at once after recording the delay, so the start-up check does not wait in tests.
    p.sleep = [this](std::chrono::milliseconds delay) -> boost::asio::awaitable<void> {
      startup_delay = delay;
      co_return;
    };
    // Logs the task, then queues it instead of running it. The mutex guards the queue against
    // run_spawned's swap.
    p.spawn = [this](boost::asio::awaitable<void> task) {
      log->push_back("spawn");
      std::lock_guard lock(spawned_mutex);
      spawned.push_back(std::move(task));
    };
    return p;
  }

  // Runs the spawned tasks to their end, in spawn order.
  void run_spawned() {
    // The queue is swapped out under the lock and run outside it. A task that spawns another then
    // does not block on the mutex, and any new task waits for the next call.
    std::vector<boost::asio::awaitable<void>> tasks;
    {
      std::lock_guard lock(spawned_mutex);
      tasks.swap(spawned);
    }
    for (auto& task : tasks) rt::block_on(runtime, std::move(task));
  }

  // Sends a menu event straight to the callback the fake received with the tray options, as a
  // user's click would. With no tray yet, the assert ends the test.
  void click(std::string_view id) {
    auto options = fake->tray_options();
    ASSERT_TRUE(options);
    options->on_menu_event(std::string(id));
  }
};

TEST_F(SetupFixture, BuildsInOrderAndGreetsAFirstRun) {
  auto setup = drive_setup(ports());
  ASSERT_TRUE(setup) << setup.error();

  // The expected order is deep links first, then the seven items in menu order, the menu, the
  // managed items and the tray. The greeting follows, and the start-up check is spawned last.
  EXPECT_EQ(*log, (std::vector<std::string>{
                      "deep links",
                      "item drive-tray-status", "item drive-tray-open-app",
                      "item drive-tray-open-folder", "item drive-tray-pause-resume",
                      "item drive-tray-settings", "item drive-tray-check-updates",
                      "item drive-tray-quit",
                      "menu", "manage items", "tray",
                      "window drive-settings", "notice Velka Drive",
                      "spawn"}));
  // "-" marks a separator, giving four groups of items.
  EXPECT_EQ(fake->menu_layout(),
            (std::vector<std::string>{"drive-tray-status", "-", "drive-tray-open-app",
                                      "drive-tray-open-folder", "drive-tray-pause-resume", "-",
                                      "drive-tray-settings", "drive-tray-check-updates", "-",
                                      "drive-tray-quit"}));
  // The status item starts disabled with the not-signed-in text. Pause/resume starts enabled and
  // offers to pause.
  EXPECT_EQ(fake->item("drive-tray-status"),
            (testing::ItemState{"Velka Drive \u2014 not signed in", false}));
  EXPECT_EQ(fake->item("drive-tray-pause-resume"), (testing::ItemState{"Pause syncing", true}));
  EXPECT_EQ(fake->item("drive-tray-settings"), (testing::ItemState{"Settings\u2026", true}));

  const auto tray = fake->tray_options();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "drive-tray");
  EXPECT_EQ(tray->tooltip, "Velka Drive");
  EXPECT_TRUE(tray->menu_on_left_click);
  EXPECT_TRUE(tray->use_default_window_icon);
  EXPECT_EQ(fake->tooltip("drive-tray"), "Velka Drive");

  // The managed pair is the status item, then the pause/resume item.
  const auto managed = fake->tray_menu_items();
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->status->id(), "drive-tray-status");
  EXPECT_EQ(managed->pause_resume->id(), "drive-tray-pause-resume");

  // First run: the drive window shown and focused (not unminimised), one notice, the marker.
  EXPECT_EQ(fake->window_actions(),
            (std::vector<std::string>{"show drive-settings", "focus drive-settings"}));
  EXPECT_EQ(fake->notices(),
            (std::vector<Notice>{{"Velka Drive", std::string(kFirstRunNoticeBody)}}));
  // The marker is written with the content 1.
  EXPECT_EQ(read_file(marker()), "1");

  // The spawned task is the silent start-up check: it finds no updater and says nothing.
  run_spawned();
  // The start-up check slept 5 seconds first. Finding no updater, it added no notice beyond the
  // greeting.
  EXPECT_EQ(startup_delay, std::chrono::seconds(5));
  EXPECT_EQ(fake->notices().size(), 1u);
}

// This uses the same temporary folder as the first call, so the marker from the first start is
// already there.
TEST_F(SetupFixture, SecondStartDoesNotGreet) {
  ASSERT_TRUE(drive_setup(ports()));
  auto second = std::make_shared<FakeShell>();
  auto p = ports(second);
  ASSERT_TRUE(drive_setup(std::move(p)));
  EXPECT_TRUE(second->notices().empty());
  EXPECT_TRUE(second->window_actions().empty());
  EXPECT_EQ(read_file(marker()), "1");
}

TEST_F(SetupFixture, UnwritableMarkerGreetsAtEveryStart) {
  // A file where the application's folder should be: neither folder nor marker can be made.
  std::filesystem::create_directories(roaming());
  // A plain file takes the application folder's name, so neither that folder nor the marker can be
  // created.
  std::ofstream(roaming() / "ai.velka.app") << "not a folder";
  for (int start = 0; start < 2; ++start) {
    auto shell = std::make_shared<FakeShell>();
    // The greeting comes at each start because no marker is ever left behind, and the tray is
    // still built.
    ASSERT_TRUE(drive_setup(ports(shell))) << "start-up otherwise succeeds";
    EXPECT_EQ(shell->notices().size(), 1u) << "start " << start;
    EXPECT_TRUE(shell->tray_by_id("drive-tray"));
  }
}

TEST_F(SetupFixture, MarkerOfAnyKindCountsAndUnresolvableFolderSkipsTheGreeting) {
  // A folder of that name counts as the marker too.
  std::filesystem::create_directories(marker());
  auto shell = std::make_shared<FakeShell>();
  ASSERT_TRUE(drive_setup(ports(shell)));
  EXPECT_TRUE(shell->notices().empty());

  auto unresolved = std::make_shared<FakeShell>();
  auto p = ports(unresolved);
  // With neither folder resolved there is no marker path, and the greeting is skipped rather than
  // repeated.
  p.folders = std::make_shared<FixedKnownFolders>(std::nullopt, std::nullopt);
  ASSERT_TRUE(drive_setup(std::move(p)));
  EXPECT_TRUE(unresolved->notices().empty());
  EXPECT_TRUE(unresolved->window_actions().empty());
}

TEST_F(SetupFixture, CreationFailuresEndTheSetupStep) {
  struct Case {
    const char* name;
    std::function<void(FakeShell&)> plant;
    const char* error;
  };
  // Each case makes one creation step fail: the quit item (the last item), the menu, or the tray
  // icon.
  const Case cases[] = {
      {"item", [](FakeShell& s) { s.fail_menu_item("drive-tray-quit", "no quit item"); },
       "no quit item"},
      {"menu", [](FakeShell& s) { s.fail_menu("no menu"); }, "no menu"},
      {"tray", [](FakeShell& s) { s.fail_tray_icon("no tray"); }, "no tray"},
  };
  for (const Case& c : cases) {
    // A fresh folder per case, so a marker would show if a failed setup had written one.
    darsk::testing::TempDir fresh;
    auto shell = std::make_shared<FakeShell>();
    c.plant(*shell);
    auto p = ports(shell);
    p.folders = std::make_shared<FixedKnownFolders>(fresh.path(), fresh.path());
    bool spawned_check = false;
    // Swaps the queuing spawn for a flag, to show that no start-up check is spawned after a
    // failure.
    p.spawn = [&](boost::asio::awaitable<void>) { spawned_check = true; };
    auto setup = drive_setup(std::move(p));
    ASSERT_FALSE(setup) << c.name;
    // The shell's failure message comes back unchanged as the setup's error.
    EXPECT_EQ(setup.error(), c.error);
    EXPECT_FALSE(shell->tray_by_id("drive-tray")) << c.name;
    EXPECT_TRUE(shell->notices().empty()) << c.name << ": no greeting after a failure";
    EXPECT_FALSE(spawned_check) << c.name;
    EXPECT_FALSE(std::filesystem::exists(fresh.path() / "ai.velka.app" / ".onboarded-v1"));
  }
}

TEST_F(SetupFixture, TrayActions) {
  // The fake itself is passed as the shell, so nothing is logged and clicks go straight to it.
  auto setup = drive_setup(ports(fake));
  ASSERT_TRUE(setup);
  run_spawned();  // the start-up check
  const auto baseline_notices = fake->notices().size();
  const auto baseline_actions = fake->window_actions().size();
  // Returns the window actions recorded after the baseline, leaving out those from the greeting
  // and start-up.
  auto actions_since = [&] {
    auto all = fake->window_actions();
    return std::vector<std::string>(all.begin() + static_cast<long>(baseline_actions), all.end());
  };

  // The disabled status item and unknown ids do nothing.
  for (const char* id : {"drive-tray-status", "drive-tray-quit ", "DRIVE-TRAY-QUIT", ""}) click(id);
  EXPECT_TRUE(spawned.empty());
  EXPECT_TRUE(actions_since().empty());

  // Opening the app acts on the main window at once: show, unminimise, then focus.
  click("drive-tray-open-app");
  EXPECT_EQ(actions_since(), (std::vector<std::string>{"show main", "unminimize main",
                                                       "focus main"}));
  click("drive-tray-settings");
  EXPECT_EQ(actions_since(),
            (std::vector<std::string>{"show main", "unminimize main", "focus main",
                                      "show drive-settings", "focus drive-settings"}))
      << "settings shows and focuses the drive window without unminimising it";
  EXPECT_TRUE(spawned.empty()) << "window items act on the spot";

  // Each click on pause/resume is its own task.
  click("drive-tray-pause-resume");
  click("drive-tray-pause-resume");
  click("drive-tray-open-folder");
  run_spawned();
  EXPECT_EQ(pauses.load(), 2);
  EXPECT_EQ(folders_opened.load(), 1);

  // Check for updates runs interactively: with no updater it says so.
  click("drive-tray-check-updates");
  run_spawned();
  auto notices = fake->notices();
  ASSERT_EQ(notices.size(), baseline_notices + 1);
  EXPECT_EQ(notices.back(), (Notice{"Velka", "Mise à jour indisponible pour le moment."}));

  // Quit stops the engine first, then asks for exit code 0.
  click("drive-tray-quit");
  EXPECT_TRUE(fake->exit_requests().empty()) << "Quit is a task";
  run_spawned();
  EXPECT_EQ(drive_log, std::vector<std::string>{"engine stopped with 0 exit requests"});
  EXPECT_EQ(fake->exit_requests(), std::vector<int>{0});
}

TEST_F(SetupFixture, QuitWithoutEngineActionsExitsAtOnce) {
  auto p = ports(fake);
  // With every drive action unset, the pause and folder items queue nothing, while quit still
  // leads to exit code 0.
  p.actions = {};
  auto setup = drive_setup(std::move(p));
  ASSERT_TRUE(setup);
  run_spawned();
  click("drive-tray-pause-resume");  // no drive: nothing
  click("drive-tray-open-folder");
  EXPECT_TRUE(spawned.empty());
  click("drive-tray-quit");
  run_spawned();
  EXPECT_EQ(fake->exit_requests(), std::vector<int>{0});
}

TEST_F(SetupFixture, AnUpdatesRestartStopsTheEngineFirst) {
  auto p = ports(fake);
  // Records the restart count at the moment the engine stops.
  p.actions.stop_engine = [this]() -> boost::asio::awaitable<void> {
    drive_log.push_back("engine stopped with " + std::to_string(fake->restarts()) + " restarts");
    co_return;
  };
  auto setup = drive_setup(std::move(p));
  ASSERT_TRUE(setup);
  run_spawned();
  (*setup)->ports().update.restarter->restart();
  EXPECT_EQ(fake->restarts(), 0) << "not before the engine has ended";
  run_spawned();
  EXPECT_EQ(drive_log, std::vector<std::string>{"engine stopped with 0 restarts"});
  EXPECT_EQ(fake->restarts(), 1);
}

// The tray callback stays registered with the fake after the setup object is destroyed, but a
// click then queues nothing.
TEST_F(SetupFixture, TrayHandlerDoesNothingOnceTheSetupIsGone) {
  auto setup = drive_setup(ports(fake));
  ASSERT_TRUE(setup);
  run_spawned();
  setup->reset();
  click("drive-tray-quit");
  EXPECT_TRUE(spawned.empty());
}

// A notifier and restarter built on a shell pass their calls through to it while it lives.
TEST(ShellNotices, PassTheBodyOnAndDropWhenTheShellIsGone) {
  auto shell = std::make_shared<FakeShell>();
  auto notifier = make_shell_notifier(shell);
  auto restarter = make_shell_restarter(shell);
  // Already markup: passed on as it is, not escaped twice.
  notifier->notify("Velka", downloading_notice("<1&2>"));
  restarter->restart();
  EXPECT_EQ(shell->notices(),
            (std::vector<Notice>{{"Velka", "Téléchargement de la mise à jour &lt;1&amp;2&gt;…"}}));
  EXPECT_EQ(shell->restarts(), 1);
  // After the shell is gone both calls are dropped, and the test only needs them to return.
  shell.reset();
  notifier->notify("Velka", "dropped");
  restarter->restart();
}

}  // namespace
}  // namespace darsk::app
