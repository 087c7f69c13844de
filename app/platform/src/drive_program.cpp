#include "darsk/app/platform/drive_program.hpp"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "darsk/app/browser_login.hpp"
#include "darsk/app/drive_commands.hpp"
#include "darsk/app/known_folders.hpp"
#include "darsk/app/platform/gtk_setup.hpp"
#include "darsk/app/platform/gtk_shell_port.hpp"
#include "darsk/app/secret_service_store.hpp"
#include "darsk/app/url_opener.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "facilities_gtk.hpp"

namespace darsk::app::gtk {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The tray's drive actions, on the same drive state as the drive commands.
TrayActions drive_tray_actions(DriveApp& app) {
  TrayActions actions;
  actions.open_folder = [&app]() -> boost::asio::awaitable<void> {
    co_await open_drive_folder(app);  // a failure is dropped
  };
  actions.toggle_pause = [&app]() -> boost::asio::awaitable<void> {
    auto engine = co_await app.drive.engine->lock();
    if (!*engine) co_return;
    if ((*engine)->daemon_status().kind() == sync::SyncStatusKind::Paused) {
      co_await (*engine)->resume();
    } else {
      co_await (*engine)->pause();
    }
  };
  actions.stop_engine = [&app]() -> boost::asio::awaitable<void> {
    auto lifecycle = co_await app.drive.lifecycle_lock->lock();
    std::optional<sync::DaemonHandle> handle;
    {
      auto engine = co_await app.drive.engine->lock();
      handle = std::exchange(*engine, std::nullopt);
    }
    if (handle) co_await handle->shutdown();
  };
  return actions;
}

// The drive window is the only way to the status, Settings and Quit when no tray can be seen.
void show_drive_window_raised(Shell& shell) {
  shell.show_window(std::string(kDriveWindow));
  shell.unminimize_window(std::string(kDriveWindow));
  shell.focus_window(std::string(kDriveWindow));
}

}  // namespace

bool tray_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool present = false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  if (reply != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return present;
}

int run_drive_program(int argc, char** argv, DriveProgramHooks hooks) {
  // Declared before the runtime so that both outlive it: tasks still parked when the runtime stops
  // refer to the application's state, and the state's shell port to the shell.
  std::optional<Shell> shell;
  std::optional<DriveApp> app;
  std::shared_ptr<TraySetup> tray_setup;  // lives as long as the run
  std::optional<facilities::FacilityRouter> facilities;
  bool tray_visible = true;
  rt::Runtime runtime;
  CommandRouter router(runtime.executor());

  ShellOptions options;
  options.on_deep_link = [&app](const std::string& url) {
    if (app) app->browser->handle_deep_link(url);
  };
  // The setup step: deep-link registration, tray, first run, start-up update check.
  options.on_setup = [&]() -> std::optional<std::string> {
    auto setup = run_drive_setup(*shell, runtime, drive_tray_actions(*app));
    if (!setup) return setup.error();
    tray_setup = std::move(*setup);
    tray_visible = tray_host_present();
    app->drive.close_quits->store(!tray_visible);
    if (!tray_visible) show_drive_window_raised(*shell);
    if (hooks.on_started) hooks.on_started(*shell, *app);
    return std::nullopt;
  };
  // Without a tray the drive window is the program's only face: closing it is its Quit.
  options.quit_on_close = [&](const std::string& label) {
    return !tray_visible && label == kDriveWindow;
  };
  options.on_raise = [&]() {
    if (tray_visible) {
      shell->show_main_window();
    } else {
      show_drive_window_raised(*shell);
    }
  };
  // Set once the shell port exists, before the loop runs and any page can call.
  options.on_facility = [&facilities](std::string command, nlohmann::json args,
                                      CommandReply reply) {
    return facilities &&
           facilities->dispatch(std::move(command), std::move(args), std::move(reply));
  };
  shell.emplace(std::move(options), router);

  auto shell_port = make_shell_port(*shell);
  app.emplace(runtime, DriveAppParts{
                           .shell = shell_port,
                           .credentials = make_secret_service_store(),
                           .folders = std::make_shared<LinuxKnownFolders>(),
                           .opener = make_system_url_opener(),
                           .start_daemon = {},
                       });
  register_drive_commands(router, *app);
  facilities.emplace(runtime, desktop_facility_parts(shell_port, app->opener,
                                                     std::vector<std::string>(argv, argv + argc)));

  const int code = shell->run(argc, argv);
  // Whatever ended the shell, the daemon and its watcher end before the runtime does.
  rt::block_on(runtime, drive_tray_actions(*app).stop_engine());
  runtime.shutdown();
  return code;
}

}  // namespace darsk::app::gtk
