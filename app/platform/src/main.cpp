// darsk-drive: the desktop application's process entry.
#include <cstdio>

#include "darsk/app/origin.hpp"
#include "darsk/app/platform/gtk_setup.hpp"
#include "darsk/app/platform/gtk_shell.hpp"
#include "darsk/rt/runtime.hpp"

int main(int argc, char** argv) {
  darsk::rt::Runtime runtime;
  darsk::app::CommandRouter router(runtime.executor());
  // The drive commands' bodies are plugged in here, one line each (router.set_body / router.on);
  // until then each answers with its placeholder.

  darsk::app::gtk::ShellOptions options;
  darsk::app::gtk::Shell* shell_ref = nullptr;
  options.on_deep_link = [](const std::string& url) {
    // Stand-in for the browser sign-in's deep-link entry. The query can hold a one-time code, so
    // only scheme and host are told.
    const auto origin = darsk::app::parse_origin(url);
    std::fprintf(stderr, "darsk-drive: deep link handed over (%s://%s)\n",
                 origin ? origin->scheme.c_str() : "?", origin ? origin->host.c_str() : "?");
  };
  // ---- Setup step: deep-link registration, tray, first run, start-up update check ----------
  // The drive commands' wiring fills in the tray's drive actions (open folder, pause/resume,
  // stopping the engine on Quit) before the shell runs; empty ones do nothing.
  darsk::app::TrayActions tray_actions;
  std::shared_ptr<darsk::app::TraySetup> tray_setup;  // lives as long as the process
  options.on_setup = [&]() -> std::optional<std::string> {
    auto setup = darsk::app::gtk::run_drive_setup(*shell_ref, runtime, tray_actions);
    if (!setup) return setup.error();
    tray_setup = std::move(*setup);
    return std::nullopt;
  };
  // ---- end of the setup step ----------------------------------------------------------------
  darsk::app::gtk::Shell shell(std::move(options), router);
  shell_ref = &shell;
  const int code = shell.run(argc, argv);
  runtime.shutdown();
  return code;
}
