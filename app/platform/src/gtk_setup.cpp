#include "darsk/app/platform/gtk_setup.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include "darsk/app/desktop_entry.hpp"
#include "darsk/app/first_run.hpp"
#include "darsk/app/notices.hpp"
#include "darsk/app/platform/gtk_shell_port.hpp"

namespace darsk::app::gtk {
namespace {

// Failures are dropped: deep links then do not reach the program, nothing else changes.
void register_url_scheme(const KnownFolders& folders, const std::filesystem::path& executable,
                         const std::optional<std::filesystem::path>& icon) {
  if (executable.empty()) return;
  if (!write_desktop_entry(folders, executable, icon)) return;
  // By its id, so that the association names this entry (GIO would save a copy of an entry
  // loaded from a path under a made-up name).
  const std::string id(kDesktopFileName);
  GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
  if (info == nullptr) return;
  const std::string type(kSchemeContentType);
  g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), nullptr);
  g_object_unref(info);
}

}  // namespace

std::expected<std::shared_ptr<TraySetup>, std::string> run_drive_setup(Shell& shell,
                                                                       rt::Runtime& runtime,
                                                                       TrayActions actions) {
  const auto icon = program_icon();
  if (icon) gtk_window_set_default_icon_from_file(icon->c_str(), nullptr);  // none: no image

  // The path read at start: after an update the link would name the deleted old image.
  const std::filesystem::path executable = program_path();

  auto port = make_shell_port(shell);
  auto folders = std::make_shared<LinuxKnownFolders>();
  SetupPorts ports;
  ports.shell = port;
  ports.folders = folders;
  ports.register_deep_links = [folders, executable, icon] {
    register_url_scheme(*folders, executable, icon);
  };
  ports.update.runtime = &runtime;
  ports.update.notifier = make_shell_notifier(port);
  ports.update.restarter = make_shell_restarter(port);
  ports.update.settings = compiled_update_settings(executable);
  if (const auto data = app_data_folder(*folders)) ports.update.settings.state_folder = *data;
  ports.actions = std::move(actions);
  return drive_setup(std::move(ports));
}

}  // namespace darsk::app::gtk
