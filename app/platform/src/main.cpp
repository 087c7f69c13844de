// darsk-drive: the desktop application's process entry.
#include <memory>
#include <optional>
#include <utility>

#include "darsk/app/browser_login.hpp"
#include "darsk/app/drive_app.hpp"
#include "darsk/app/drive_commands.hpp"
#include "darsk/app/known_folders.hpp"
#include "darsk/app/platform/gtk_setup.hpp"
#include "darsk/app/platform/gtk_shell.hpp"
#include "darsk/app/platform/gtk_shell_port.hpp"
#include "darsk/app/secret_service_store.hpp"
#include "darsk/app/url_opener.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "facilities_gtk.hpp"

namespace {

// The tray's drive actions, on the same drive state as the drive commands.
darsk::app::TrayActions drive_tray_actions(darsk::app::DriveApp& app) {
  darsk::app::TrayActions actions;
  actions.open_folder = [&app]() -> boost::asio::awaitable<void> {
    co_await darsk::app::open_drive_folder(app);  // a failure is dropped
  };
  actions.toggle_pause = [&app]() -> boost::asio::awaitable<void> {
    auto engine = co_await app.drive.engine->lock();
    if (!*engine) co_return;
    if ((*engine)->daemon_status().kind() == darsk::sync::SyncStatusKind::Paused) {
      co_await (*engine)->resume();
    } else {
      co_await (*engine)->pause();
    }
  };
  actions.stop_engine = [&app]() -> boost::asio::awaitable<void> {
    auto lifecycle = co_await app.drive.lifecycle_lock->lock();
    std::optional<darsk::sync::DaemonHandle> handle;
    {
      auto engine = co_await app.drive.engine->lock();
      handle = std::exchange(*engine, std::nullopt);
    }
    if (handle) co_await handle->shutdown();
  };
  return actions;
}

}  // namespace

int main(int argc, char** argv) {
  // Declared before the runtime so that both outlive it: tasks still parked when the runtime stops
  // refer to the application's state, and the state's shell port to the shell.
  std::optional<darsk::app::gtk::Shell> shell;
  std::optional<darsk::app::DriveApp> app;
  std::shared_ptr<darsk::app::TraySetup> tray_setup;  // lives as long as the process
  std::optional<darsk::app::facilities::FacilityRouter> facilities;
  darsk::rt::Runtime runtime;
  darsk::app::CommandRouter router(runtime.executor());

  darsk::app::gtk::ShellOptions options;
  options.on_deep_link = [&app](const std::string& url) {
    if (app) app->browser->handle_deep_link(url);
  };
  // The setup step: deep-link registration, tray, first run, start-up update check.
  options.on_setup = [&]() -> std::optional<std::string> {
    auto setup = darsk::app::gtk::run_drive_setup(*shell, runtime, drive_tray_actions(*app));
    if (!setup) return setup.error();
    tray_setup = std::move(*setup);
    return std::nullopt;
  };
  // Set once the shell port exists, before the loop runs and any page can call.
  options.on_facility = [&facilities](std::string command, nlohmann::json args,
                                      darsk::app::CommandReply reply) {
    return facilities &&
           facilities->dispatch(std::move(command), std::move(args), std::move(reply));
  };
  shell.emplace(std::move(options), router);

  auto shell_port = darsk::app::gtk::make_shell_port(*shell);
  app.emplace(runtime, darsk::app::DriveAppParts{
                           .shell = shell_port,
                           .credentials = darsk::app::make_secret_service_store(),
                           .folders = std::make_shared<darsk::app::LinuxKnownFolders>(),
                           .opener = darsk::app::make_system_url_opener(),
                           .start_daemon = {},
                       });
  darsk::app::register_drive_commands(router, *app);
  facilities.emplace(runtime,
                     darsk::app::gtk::desktop_facility_parts(
                         shell_port, app->opener, std::vector<std::string>(argv, argv + argc)));

  const int code = shell->run(argc, argv);
  // Whatever ended the shell, the daemon and its watcher end before the runtime does.
  darsk::rt::block_on(runtime, drive_tray_actions(*app).stop_engine());
  runtime.shutdown();
  return code;
}
