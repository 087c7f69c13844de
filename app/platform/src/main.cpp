// darsk-drive: the desktop application's process entry.
#include <cstdio>

#include "darsk/app/origin.hpp"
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
  options.on_setup = [&shell_ref]() -> std::optional<std::string> {
    // Stand-in for the setup step, which will build the tray and greet a first run: until it
    // exists, the drive window is shown at start so that it can be reached.
    shell_ref->show_window(std::string(darsk::app::kDriveWindow));
    shell_ref->focus_window(std::string(darsk::app::kDriveWindow));
    return std::nullopt;
  };
  darsk::app::gtk::Shell shell(std::move(options), router);
  shell_ref = &shell;
  const int code = shell.run(argc, argv);
  runtime.shutdown();
  return code;
}
