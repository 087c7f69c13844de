// The setup step on the GTK shell: the program's icon as the default window icon, the deep-link
// registration (desktop entry and default scheme handler), then drive_setup over the shell's port
// with notices and restart through the shell and the real known folders.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "darsk/app/platform/gtk_shell.hpp"
#include "darsk/app/setup_step.hpp"
#include "darsk/rt/runtime.hpp"

namespace darsk::app::gtk {

// Main thread, from ShellOptions::on_setup. The result must be kept for the life of the process;
// the error is the text that stops the application.
std::expected<std::shared_ptr<TraySetup>, std::string> run_drive_setup(Shell& shell,
                                                                       rt::Runtime& runtime,
                                                                       TrayActions actions);

}  // namespace darsk::app::gtk
