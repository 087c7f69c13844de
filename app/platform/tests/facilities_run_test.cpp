// The main window's page facilities in a real run: the shell on a private X display and session
// bus (see under-xvfb) with the facility router wired in as the program wires it; the main
// window's page stores a setting and reads it back from disk, the drive window may not, and a
// fetch outside the allowed addresses is refused without a request; no frame but the bridge's
// own script reaches the shell's message handler.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "darsk/app/facilities/facility_router.hpp"
#include "darsk/app/platform/gtk_shell.hpp"
#include "darsk/rt/runtime.hpp"
#include "shell_run_support.hpp"

namespace darsk::app::gtk {
namespace {

using test::bridge_ready;
using test::ExitAtEnd;
using test::eval;
using test::run_shell;
using test::spin_until;

std::string invoke(WebKitWebView* view, const std::string& command, const std::string& args) {
  return eval(
      view, "const command = " + nlohmann::json(command).dump() + "; const args = " + args + R"JS(;
    try {
      return 'resolved ' + JSON.stringify(await window.__DARSK__.invoke(command, args));
    } catch (error) {
      return 'rejected ' + error;
    })JS");
}

TEST(FacilitiesRun, MainWindowStoresAndReadsItsOwnFiles) {
  rt::Runtime runtime(rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2});
  CommandRouter router(runtime.executor());
  const std::filesystem::path data =
      std::filesystem::path(g_get_user_data_dir()) / "facilities-run-test";
  facilities::FacilityParts parts;
  parts.fs_scope = facilities::FsScope({data});
  parts.store_folder = data / "stores";
  facilities::FacilityRouter facility_router(runtime, std::move(parts));

  ShellOptions options;
  options.data_dir = data / "webview";
  options.main_page = "drive/index.html";  // a local page: the real start page leaves for the web
  options.on_facility = [&facility_router](std::string command, nlohmann::json args,
                                           CommandReply reply) {
    return facility_router.dispatch(std::move(command), std::move(args), std::move(reply));
  };
  bool finished = false;
  auto on_setup = [&](Shell& running) -> std::optional<std::string> {
    running.post([&] {
      Shell& shell = running;
      const ExitAtEnd exit_at_end{shell, finished, 7};
      WebKitWebView* main_view = shell.web_view(kMainWindow);
      WebKitWebView* drive_view = shell.web_view(kDriveWindow);
      ASSERT_TRUE(spin_until([&] { return bridge_ready(main_view); }));
      ASSERT_TRUE(spin_until([&] { return bridge_ready(drive_view); }));

      EXPECT_EQ(
          invoke(main_view, "store_set", R"({path: 'ui.json', key: 'theme', value: {dark: true}})"),
          "resolved null");
      EXPECT_EQ(invoke(main_view, "store_get", R"({path: 'ui.json', key: 'theme'})"),
                R"(resolved {"dark":true})");
      EXPECT_EQ(invoke(main_view, "fs_read_text_file", R"({path: 'stores/ui.json'})"),
                R"(resolved "{\n  \"theme\": {\n    \"dark\": true\n  }\n}\n")");
      EXPECT_EQ(invoke(main_view, "fs_read_text_file", R"({path: '/etc/hostname'})"),
                "rejected forbidden path: /etc/hostname is outside the application's folders");
      EXPECT_EQ(invoke(main_view, "http_fetch", R"({url: 'http://example.com/'})"),
                "rejected url not allowed on the configured scope: http://example.com/");
      EXPECT_EQ(invoke(main_view, "store_get", "{}"),
                "rejected invalid args `path` for command `store_get`: command store_get missing "
                "required key path");
      EXPECT_EQ(invoke(drive_view, "store_get", R"({path: 'ui.json', key: 'theme'})"),
                "rejected Command store_get not allowed by ACL");

      // The shell cannot tell which frame posted a message, so no frame reaches the handler
      // itself: not the page's own script, not an embedded document; only the bridge does.
      EXPECT_EQ(eval(main_view, R"JS(
          const frame = document.createElement('iframe');
          document.body.appendChild(frame);
          const reach = (w) => typeof (w.webkit && w.webkit.messageHandlers &&
                                      w.webkit.messageHandlers.darsk);
          return reach(window) + ' ' + reach(frame.contentWindow) + ' ' +
                 typeof frame.contentWindow.__DARSK__;)JS"),
                "undefined undefined undefined");
      EXPECT_EQ(invoke(main_view, "store_has", R"({path: 'ui.json', key: 'theme'})"),
                "resolved true");
    });
    return std::nullopt;
  };
  EXPECT_EQ(run_shell(std::move(options), router, "darsk-facilities-run-test", on_setup), 7);
  EXPECT_TRUE(finished);
  runtime.shutdown();
}

}  // namespace
}  // namespace darsk::app::gtk
