// The application core's ShellPort over the GTK shell: the tray is an Ayatana AppIndicator with a
// GtkMenu whose items are keyed by their ids, notices are desktop notifications sent through the
// shell's GApplication, windows and exit/restart are the shell's.
//
// Threading: the creation calls run on the main thread (the setup step). Every other call may
// come from any thread; the change is posted to the GTK main loop and its failure is ignored.
// One port per shell: make_shell_port returns the same object while it is alive, so managed
// state such as TrayMenuItems is shared by every caller.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "darsk/app/platform/gtk_shell.hpp"
#include "darsk/app/shell_port.hpp"

typedef struct _GtkMenu GtkMenu;

namespace darsk::app::gtk {

std::shared_ptr<ShellPort> make_shell_port(Shell& shell);

// The program's icon, shipped beside the executable, when it is there.
inline constexpr std::string_view kProgramIconFile = "velka-drive.png";
std::optional<std::filesystem::path> program_icon();

// What a tray icon of this port shows (main thread), for tests and pictures.
struct TrayInspection {
  std::string tooltip;          // the tray model's tooltip
  std::string indicator_title;  // the indicator has no tooltip; its title carries the text
  std::string icon_name;        // empty: no image
  std::string icon_theme_path;
  GtkMenu* menu = nullptr;
};
std::optional<TrayInspection> inspect_tray(ShellPort& port, std::string_view tray_id);

}  // namespace darsk::app::gtk
