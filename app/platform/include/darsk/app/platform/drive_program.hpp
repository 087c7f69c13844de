// The desktop program as one piece: the shell, the command router with the drive commands, the
// application's state with the Secret Service store, the page facilities, the setup step with the
// tray's drive actions, and the engine's stop when the shell ends. darsk-drive's main is only a
// call of run_drive_program, so whatever runs it gets the program a user gets.
#pragma once

#include <functional>

#include "darsk/app/drive_app.hpp"
#include "darsk/app/platform/gtk_shell.hpp"

namespace darsk::app::gtk {

struct DriveProgramHooks {
  // Main thread, once the setup step has succeeded: the running shell and application. Both live
  // until run_drive_program returns.
  std::function<void(Shell&, DriveApp&)> on_started;
};

// Runs the program with its command line and returns its exit status (main thread).
int run_drive_program(int argc, char** argv, DriveProgramHooks hooks = {});

// True when a tray host (a StatusNotifierWatcher with a registered host) is on the session bus,
// so that the tray icon can be seen. Main thread; asks the bus, briefly.
bool tray_host_present();

}  // namespace darsk::app::gtk
