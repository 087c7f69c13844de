// darsk-drive: the desktop application's process entry.
#include <memory>
#include <optional>

#include "darsk/app/browser_login.hpp"
#include "darsk/app/drive_app.hpp"
#include "darsk/app/drive_commands.hpp"
#include "darsk/app/known_folders.hpp"
#include "darsk/app/platform/gtk_shell.hpp"
#include "darsk/app/platform/gtk_shell_port.hpp"
#include "darsk/app/secret_service_store.hpp"
#include "darsk/app/url_opener.hpp"
#include "darsk/rt/runtime.hpp"

int main(int argc, char** argv) {
  // Declared before the runtime so that both outlive it: tasks still parked when the runtime stops
  // refer to the application's state, and the state's shell port to the shell.
  std::optional<darsk::app::gtk::Shell> shell;
  std::optional<darsk::app::DriveApp> app;
  darsk::rt::Runtime runtime;
  darsk::app::CommandRouter router(runtime.executor());

  darsk::app::gtk::ShellOptions options;
  options.on_deep_link = [&app](const std::string& url) {
    if (app) app->browser->handle_deep_link(url);
  };
  options.on_setup = [&shell]() -> std::optional<std::string> {
    // Stand-in for the setup step, which will build the tray and greet a first run: until it
    // exists, the drive window is shown at start so that it can be reached.
    shell->show_window(std::string(darsk::app::kDriveWindow));
    shell->focus_window(std::string(darsk::app::kDriveWindow));
    return std::nullopt;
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

  const int code = shell->run(argc, argv);
  runtime.shutdown();
  return code;
}
