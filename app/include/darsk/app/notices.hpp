// The update check's notifier and restarter over the shell: notices go to the shell's desktop
// notifications, the restart to the shell's restart. Both hold the shell weakly, so a notice
// that arrives after the shell is gone is dropped.
#pragma once

#include <memory>

#include "darsk/app/shell_port.hpp"
#include "darsk/app/update_check.hpp"

namespace darsk::app {

// The body is passed on unchanged: it is notification markup already (feed text in it was
// escaped when the notice was made).
std::shared_ptr<Notifier> make_shell_notifier(std::weak_ptr<ShellPort> shell);
std::shared_ptr<Restarter> make_shell_restarter(std::weak_ptr<ShellPort> shell);

}  // namespace darsk::app
