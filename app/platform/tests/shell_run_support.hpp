// What the shell's run tests share: spinning the main loop until a condition holds, and running a
// real shell to its end. The tests run under under-xvfb (a private X display and session bus).
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "darsk/app/platform/gtk_shell.hpp"

namespace darsk::app::gtk::test {

using Clock = std::chrono::steady_clock;
inline constexpr auto kTimeout = std::chrono::seconds(60);

// Spins the main loop until `done` holds; false when the generous timeout passed first.
inline bool spin_until(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kTimeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) g_usleep(1000);
  }
  return true;
}

// Runs a shell made from `options` as the program `program_name` and returns its exit status.
// `on_setup` takes the place of the options' setup step and is handed the running shell.
inline int run_shell(ShellOptions options, CommandRouter& router, std::string program_name,
                     std::function<std::optional<std::string>(Shell&)> on_setup) {
  Shell* running = nullptr;
  options.on_setup = [&]() { return on_setup(*running); };
  Shell shell(std::move(options), router);
  running = &shell;
  char* argv[] = {program_name.data(), nullptr};
  return shell.run(1, argv);
}

}  // namespace darsk::app::gtk::test
