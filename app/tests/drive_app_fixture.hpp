// A whole DriveApp on test parts: the recording shell with the tray built as the setup step builds
// it, secrets in memory, known folders in a temporary folder, a recording URL opener, and fake
// daemons that log every command they receive, so a test sees what the engine was asked to do.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "darsk/app/accounts.hpp"
#include "darsk/app/credential_store.hpp"
#include "darsk/app/drive_app.hpp"
#include "darsk/app/known_folders.hpp"
#include "darsk/app/tray_menu.hpp"
#include "darsk/app/url_opener.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/rt/task_handle.hpp"
#include "darsk/sync/daemon/daemon_channels.hpp"
#include "darsk/testing/temp_dir.hpp"
#include "support/fake_shell.hpp"

namespace darsk::app {

// Records every URL it is asked to open, under mutex, and fails with the set text while failure
// holds one.
class RecordingUrlOpener final : public UrlOpener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    std::lock_guard lock(mutex);
    // The URL is recorded before the failure check, so a refused open still counts in urls.
    // OpenFolder expects three entries, one of them from a failed open.
    urls.push_back(url);
    if (failure) return std::unexpected(*failure);
    return {};
  }
  // Guards urls and failure against calls from runtime threads; tests take it before reading urls.
  std::mutex mutex;
  std::vector<std::string> urls;
  std::optional<std::string> failure;
};

// What the fake daemons were started with and what they received, as "start 1", "1 SyncNow",
// "1 Shutdown", "1 ended", ... in order.
struct FakeDaemons {
  // One entry per started daemon, in start order; daemon(n) indexes it from 1.
  struct Started {
    sync::DaemonConfig config;
    sync::EventSender events;    // a sending end of its broadcast, kept open for the test
    sync::SharedStatus status;
  };

  // Appends one log line under the lock. lines() returns a copy, so callers can compare it while
  // the daemons keep logging.
  void note(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return log;
  }
  // Through at(), an n of 0 or above the number started throws std::out_of_range. The reference
  // points into started, so it holds only until a later start grows that vector.
  Started& daemon(std::size_t n) {  // from 1
    std::lock_guard lock(mutex);
    return started.at(n - 1);
  }

  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<Started> started;
};

// Turns a command into the word the tests compare in the log.
inline std::string command_name(const sync::DaemonCommand& command) {
  constexpr const char* kNames[] = {"SyncNow", "Pause",    "Resume", "SetSelected",
                                    "SetRoot", "Kick",     "Shutdown", "ResolveHeldDeletions"};
  // The kind's integer value indexes kNames, so entry i is taken as the name of the kind whose
  // value is i.
  std::string name = kNames[static_cast<int>(command.kind())];
  // Only SetRoot carries more: its root path follows a space, e.g. "SetRoot /new/root".
  if (const auto* set = std::get_if<sync::DaemonCommand::SetRoot>(&command.value)) {
    name += " " + set->root.string();
  }
  return name;
}

// Stands in for a daemon task. It logs each command as "<n> <name>" until Shutdown or an empty
// receive, then logs "<n> ended".
inline boost::asio::awaitable<void> run_fake_daemon(std::size_t n, std::shared_ptr<FakeDaemons> log,
                                                    sync::DaemonEnds ends) {
  for (;;) {
    auto command = co_await ends.commands.receive();
    if (!command) break;
    log->note(fmt::format("{} {}", n, command_name(*command)));
    // Shutdown is logged before the loop ends, so a stop shows "1 Shutdown" then "1 ended".
    if (command->kind() == sync::DaemonCommandKind::Shutdown) break;
  }
  log->note(fmt::format("{} ended", n));
}

inline DaemonStarter fake_daemon_starter(std::shared_ptr<FakeDaemons> log) {
  // Each call makes fresh channels and records the config, a sending end of the events and the
  // status in the shared FakeDaemons.
  return [log](rt::Runtime& runtime, sync::DaemonConfig config) {
    auto channels = sync::make_daemon_channels();
    std::size_t n = 0;
    {
      // The number and the "start n" line are made under one lock, so two starts at once still get
      // numbers that agree with the log order.
      std::lock_guard lock(log->mutex);
      log->started.push_back({config, channels.events, channels.status});
      n = log->started.size();
      log->log.push_back(fmt::format("start {}", n));
    }
    // The fake runs detached on the runtime's executor, so its lines appear later; this is why
    // tests poll with eventually.
    rt::TaskHandle task =
        rt::spawn_task(runtime.executor(), run_fake_daemon(n, log, std::move(channels.daemon)));
    // The app gets the command sender, events, status and task, just as a real starter would hand
    // them over.
    return sync::DaemonHandle(std::move(channels.commands), std::move(channels.events),
                              std::move(channels.status), std::move(task));
  };
}

// Builds one DriveApp per test from the members below. Members are destroyed in reverse order, so
// app goes first and runtime last.
class DriveAppFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kBase = "https://drive.example.com";

  // folders uses temp, which is declared earlier and so is already constructed. Passing false
  // hands DriveApp a default-constructed DaemonStarter, as EngineStartWithTheDaemon does.
  explicit DriveAppFixture(bool fake_daemons = true)
      : folders(std::make_shared<FixedKnownFolders>(temp.path() / "data", temp.path() / "home")) {
    // The tray exists before DriveApp is built, in the same order the setup step follows.
    build_tray();
    app = std::make_unique<DriveApp>(
        runtime, DriveAppParts{.shell = shell,
                               .credentials = credentials,
                               .folders = folders,
                               .opener = opener,
                               .start_daemon = fake_daemons ? fake_daemon_starter(daemons)
                                                            : DaemonStarter{}});
  }

  // The tray as the setup step leaves it.
  void build_tray() {
    std::vector<std::shared_ptr<MenuItem>> items;
    for (const auto& spec : kTrayItems) {
      // Each created item is dereferenced without a check, so creation on the fake shell has to
      // succeed.
      items.push_back(*shell->create_menu_item(std::string(spec.id), std::string(spec.text),
                                               spec.enabled));
    }
    // Only the first and fourth entries of kTrayItems are handed to the shell as managed items.
    shell->manage_tray_menu_items({items[0], items[3]});
    TrayIconOptions options;
    options.id = std::string(kTrayIconId);
    options.tooltip = std::string(kTrayTooltipAtStart);
    (void)shell->create_tray_icon(std::move(options));
  }

  void store_token(std::string_view base_url, std::string token = "device-token") {
    // The key is the normalized base URL, so a later start with the same URL plus trailing slashes
    // finds this token. ASSERT_TRUE here returns only from this helper, not from the calling test.
    ASSERT_TRUE(credentials->store(kCredentialService, normalize_base_url(base_url), token));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Blocks the test thread until the awaitable finishes on the runtime.
    return rt::block_on(runtime, std::move(task));
  }

  // Polls `done` with a generous limit; for effects of detached tasks.
  static bool eventually(const std::function<bool()>& done) {
    // Polls every 2 ms for up to 30 s. A false return means the limit passed, and callers wrap it
    // in ASSERT_TRUE.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  bool shell_saw_event(const std::string& payload) {
    for (const auto& e : shell->events()) {
      if (e.payload == payload) return true;
    }
    return false;
  }

  // A missing item reads as a default ItemState's text.
  std::string status_text() { return shell->item(kTrayStatusId).value_or(testing::ItemState{}).text; }
  testing::ItemState pause_item() {
    return shell->item(kTrayPauseResumeId).value_or(testing::ItemState{});
  }

  rt::Runtime runtime{{.async_workers = 2, .blocking_workers = 2}};
  darsk::testing::TempDir temp;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  std::shared_ptr<InMemoryCredentialStore> credentials = std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<FixedKnownFolders> folders;
  std::shared_ptr<RecordingUrlOpener> opener = std::make_shared<RecordingUrlOpener>();
  // Shared with the starter closure and each fake daemon task, so the log stays alive as long as
  // any of them.
  std::shared_ptr<FakeDaemons> daemons = std::make_shared<FakeDaemons>();
  std::unique_ptr<DriveApp> app;
};

}  // namespace darsk::app
