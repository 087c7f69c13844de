// The setup step and the tray's actions. `drive_setup` runs once on the main thread after the
// windows exist: it registers the deep-link scheme, builds the seven menu items, the menu and the
// tray icon, keeps the status and pause/resume items as TrayMenuItems, greets a first run and
// spawns the silent start-up update check. The tray's menu clicks then go to
// `on_tray_menu_event`, which shows windows on the main thread and spawns the other actions.
//
// The drive's own actions (open the folder, pause or resume, stop the engine) belong to the drive
// commands; they come in through TrayActions so that this step knows nothing of DriveState.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "darsk/app/known_folders.hpp"
#include "darsk/app/shell_port.hpp"
#include "darsk/app/update_check.hpp"

namespace darsk::app {

// The drive's side of the tray. Each runs as its own task on the asynchronous runtime; an empty
// one does nothing.
struct TrayActions {
  // tray_open_folder: opens the sync root in the file manager; a failure is dropped.
  std::function<boost::asio::awaitable<void>()> open_folder;
  // toggle_pause: under the `engine` lock, resume a Paused daemon and pause any other; nothing
  // without a daemon.
  std::function<boost::asio::awaitable<void>()> toggle_pause;
  // Quit's first part: under `lifecycle_lock`, take the daemon out of `engine`, shut it down and
  // wait until it has ended; returns at once without one.
  std::function<boost::asio::awaitable<void>()> stop_engine;
};

// Starts a task on the asynchronous runtime and returns at once.
using SpawnSetupTask = std::function<void(boost::asio::awaitable<void>)>;

struct SetupPorts {
  std::shared_ptr<ShellPort> shell;  // kept alive by the caller for the life of the process
  std::shared_ptr<const KnownFolders> folders;
  // Registers the deep-link scheme with the system; its failure is dropped.
  std::function<void()> register_deep_links;
  UpdateApp update;  // the start-up check and the tray's "Check for updates…"
  TrayActions actions;
  SpawnSetupTask spawn;    // empty: co_spawn on update.runtime's executor, detached
  UpdateSleep sleep;       // the start-up check's wait; empty: a timer
  std::chrono::milliseconds startup_check_delay = kStartupCheckDelay;
};

// What the setup step built; the tray's clicks use it.
class TraySetup {
 public:
  explicit TraySetup(SetupPorts ports) : ports_(std::move(ports)) {}
  // on_tray_menu_event, main thread: the item id compared exactly; unknown ids and the status item
  // do nothing.
  void on_tray_menu_event(std::string_view item_id);
  // tray_quit: stops the engine, then asks the shell to end with exit code 0.
  boost::asio::awaitable<void> tray_quit();
  // Spawns startup_update_check: the silent check after the start-up delay.
  void spawn_startup_check();
  const SetupPorts& ports() const { return ports_; }

 private:
  void spawn(boost::asio::awaitable<void> task);
  SetupPorts ports_;
};

// show_main_window: show, unminimise, focus the window `main`; nothing when it does not exist.
void show_main_window(ShellPort& shell);
// The settings item: show and focus the drive window, not unminimised.
void show_drive_window(ShellPort& shell);

// The setup step. On success the returned TraySetup must be kept for the life of the process (the
// tray's handler holds it weakly); the error is the failed creation's text.
std::expected<std::shared_ptr<TraySetup>, std::string> drive_setup(SetupPorts ports);

}  // namespace darsk::app
