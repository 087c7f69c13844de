// The application core's ShellPort on the GTK shell: tray icon and menu, events to the web views,
// windows, notices, exit and restart, each carried out on the main thread.
#pragma once

#include <memory>

#include "darsk/app/platform/gtk_shell.hpp"
#include "darsk/app/shell_port.hpp"

namespace darsk::app::gtk {

// The port lives as long as the returned pointer; `shell` must outlive it.
std::shared_ptr<ShellPort> make_shell_port(Shell& shell);

}  // namespace darsk::app::gtk
