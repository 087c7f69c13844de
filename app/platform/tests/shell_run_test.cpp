// The desktop shell in a real run: a GtkApplication on a private session bus, both windows with
// their web views on a private X display (see under-xvfb), the compiled-in pages, the page
// bridge and the single-instance hand-over to a second start of the real program.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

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

// Starts the real program once more and returns its exit status (-1: it did not end normally).
int second_start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string exe = DARSK_DRIVE_EXE;
  argv.push_back(exe.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                     &pid, &error)) {
    ADD_FAILURE() << "cannot start " << exe << ": " << error->message;
    g_clear_error(&error);
    return -1;
  }
  struct Exit {
    bool done = false;
    int status = 0;
  } exit;
  g_child_watch_add(
      pid,
      [](GPid child, gint status, gpointer data) {
        auto* e = static_cast<Exit*>(data);
        e->status = status;
        e->done = true;
        g_spawn_close_pid(child);
      },
      &exit);
  EXPECT_TRUE(spin_until([&] { return exit.done; }));
  if (!WIFEXITED(exit.status)) return -1;
  return WEXITSTATUS(exit.status);
}

const char* const kInvoke = R"JS(
  try {
    const value = await window.__DARSK__.invoke(command, args);
    return 'resolved ' + JSON.stringify(value);
  } catch (error) {
    return 'rejected ' + typeof error + ' ' + error;
  }
)JS";

std::string invoke(WebKitWebView* view, const std::string& command, const std::string& args_json) {
  const std::string body = "const command = " + nlohmann::json(command).dump() +
                           "; const args = " + args_json + ";" + kInvoke;
  return eval(view, body);
}

TEST(ShellRun, WindowsBridgePermissionsEventsAndSecondStart) {
  rt::Runtime runtime(rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 1});
  CommandRouter router(runtime.executor());

  // A stand-in for the remote web application, and a site of another origin.
  httplib::Server sites;
  std::atomic<int> other_requests{0};
  sites.Get("/app", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>remote</title><p>remote app</p>", "text/html");
  });
  sites.Get("/release.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"darsk-run-test-download.bin\"");
    res.set_content(std::string(4096, 'x'), "application/octet-stream");
  });
  sites.Get("/other", [&other_requests](const httplib::Request&, httplib::Response& res) {
    ++other_requests;
    res.set_content("<!doctype html><title>other</title>", "text/html");
  });
  const int site_port = sites.bind_to_any_port("127.0.0.1");
  ASSERT_GT(site_port, 0);
  std::thread site_thread([&] { sites.listen_after_bind(); });
  const std::string remote = "http://127.0.0.1:" + std::to_string(site_port);
  // The same server under another name is another origin.
  const std::string other = "http://localhost:" + std::to_string(site_port) + "/other";

  std::vector<std::string> deep_links;
  ShellOptions options;
  options.data_dir = std::filesystem::path(g_get_user_data_dir()) / "shell-run-test";
  options.origins.remote = *OriginPattern::parse(remote + "/*");
  std::vector<std::string> sent_to_browser;
  options.open_in_browser = [&](const std::string& url) { sent_to_browser.push_back(url); };
  // A local page in the main window too, so that the refusal below is the window's, not the
  // origin's (the real start page leaves for the remote web application).
  options.main_page = "drive/index.html";
  options.on_deep_link = [&deep_links](std::string url) { deep_links.push_back(std::move(url)); };
  const std::filesystem::path options_data_dir = options.data_dir;
  bool finished = false;
  auto on_setup = [&](Shell& running) -> std::optional<std::string> {
    running.post([&] {
      Shell& shell = running;
      const ExitAtEnd exit_at_end{shell, finished, 7};
      GtkWindow* main = shell.window(kMainWindow);
      GtkWindow* drive = shell.window(kDriveWindow);
      ASSERT_NE(main, nullptr);
      ASSERT_NE(drive, nullptr);
      WebKitWebView* drive_view = shell.web_view(kDriveWindow);
      WebKitWebView* main_view = shell.web_view(kMainWindow);

      // The windows as configured.
      EXPECT_STREQ(gtk_window_get_title(main), "Velka");
      EXPECT_STREQ(gtk_window_get_title(drive), "Velka Drive");
      EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main)));
      EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(drive)));
      EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(main));
      EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(drive));
      int width = 0, height = 0;
      gtk_window_get_default_size(main, &width, &height);
      EXPECT_EQ(width, 1200);
      EXPECT_EQ(height, 800);
      gtk_window_get_default_size(drive, &width, &height);
      EXPECT_EQ(width, 480);
      EXPECT_EQ(height, 640);

      // The drive page loads from the asset scheme, with the bridge in place and frozen.
      ASSERT_TRUE(spin_until([&] { return bridge_ready(drive_view); }));
      ASSERT_TRUE(spin_until([&] { return bridge_ready(main_view); }));
      EXPECT_EQ(std::string(webkit_web_view_get_uri(drive_view)),
                "velka-app://localhost/drive/index.html");
      EXPECT_EQ(eval(drive_view,
                     "window.__DARSK__ = 1; return String(Object.isFrozen(window.__DARSK__)) + "
                     "' ' + typeof window.__DARSK__.invoke + ' ' + typeof window.__DARSK__.listen;"),
                "true function function");
      // The page's own script file was served with its content type under the policy.
      EXPECT_EQ(eval(drive_view, "return document.title;"), "Velka Drive");
      // Its style sheet was taken as CSS (a wrong content type is refused in strict mode).
      EXPECT_EQ(eval(drive_view, "return String(document.styleSheets.length > 0 && "
                                 "document.styleSheets[0].cssRules.length > 0);"),
                "true");

      // Commands from the drive window resolve or reject with plain texts.
      EXPECT_EQ(invoke(drive_view, "drive_status", "{}"),
                R"(resolved {"state":{"state":"idle"},"running":false})");
      EXPECT_EQ(invoke(drive_view, "drive_pause", "{}"), "rejected string not available yet");
      EXPECT_EQ(invoke(drive_view, "drive_Status", "{}"),
                "rejected string Command drive_Status not allowed by ACL");
      EXPECT_EQ(invoke(drive_view, "shell_open", R"({"url":"https://example.com"})"),
                "rejected string Command shell_open not allowed by ACL");
      EXPECT_EQ(invoke(drive_view, "drive_choose_root", "{}"),
                "rejected string invalid args `path` for command `drive_choose_root`: command "
                "drive_choose_root missing required key path");
      // ... and the main window may not use them.
      EXPECT_EQ(invoke(main_view, "drive_status", "{}"),
                "rejected string Command drive_status not allowed by ACL");
      // Shell open from the main window refuses paths and files.
      EXPECT_EQ(invoke(main_view, "shell_open", R"({"url":"/etc/passwd"})"),
                "rejected string shell open refused: only http, https and mailto URLs may be "
                "opened");
      EXPECT_EQ(invoke(main_view, "store_get", R"({"key":"k"})"),
                "rejected string Command store_get not found");
      // Granted, though no facility provides it.
      EXPECT_EQ(invoke(main_view, "account_sign_in", "{}"),
                "rejected string Command account_sign_in not found");

      // The pages' policy holds inside WebKit: an inline script does not run.
      EXPECT_EQ(eval(drive_view, R"JS(
          const s = document.createElement('script');
          s.textContent = 'window.__inline = 1;';
          document.head.appendChild(s);
          return String(window.__inline);)JS"),
                "undefined");

      // Events reach the page's listeners as parsed values; unlisten ends the subscription.
      EXPECT_EQ(eval(drive_view, R"JS(
          window.__got = [];
          window.__unlisten = await window.__DARSK__.listen('drive://event',
                                                            (p) => window.__got.push(p));
          return typeof window.__unlisten;)JS"),
                "function");
      shell.emit_event("drive://event", R"({"type":"stateChanged","state":{"state":"paused"}})");
      ASSERT_TRUE(spin_until([&] {
        return eval(drive_view, "return String(window.__got.length);") == "1";
      }));
      EXPECT_EQ(eval(drive_view, "return window.__got[0].state.state;"), "paused");
      eval(drive_view, "window.__unlisten(); window.__unlisten(); return '';");

      // Closing hides; the process goes on.
      gtk_window_close(main);
      ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(main)); }));

      // A second start hands its deep link over and exits 0, raising no window.
      EXPECT_EQ(second_start({"VELKA://drive-auth?code=c0de&state=st4te"}), 0);
      ASSERT_TRUE(spin_until([&] { return !deep_links.empty(); }));
      EXPECT_EQ(deep_links, std::vector<std::string>{"velka://drive-auth?code=c0de&state=st4te"});
      EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(main)));

      // Any other second start raises the main window.
      EXPECT_EQ(second_start({"https://example.com/x"}), 0);
      ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(GTK_WIDGET(main)) == TRUE; }));
      EXPECT_EQ(deep_links.size(), 1u);
      EXPECT_EQ(second_start({}), 0);

      // The web views' storage is private, as the app's own folders are.
      for (const auto& folder : {options_data_dir, options_data_dir / "webview",
                                 options_data_dir / "webview-cache"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
      }
      EXPECT_FALSE(std::filesystem::exists(options_data_dir / "hsts-storage.sqlite"));

      // The main window goes nowhere but the app's pages and the remote application.
      const auto load_and_settle = [&](const std::string& uri) {
        webkit_web_view_load_uri(main_view, uri.c_str());
        EXPECT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(main_view); })) << uri;
        return std::string(webkit_web_view_get_uri(main_view));
      };
      EXPECT_EQ(load_and_settle(other), "velka-app://localhost/drive/index.html");
      EXPECT_EQ(load_and_settle(remote + "/app"), remote + "/app");
      EXPECT_EQ(eval(main_view, "return document.title;"), "remote");
      // ... nor does the remote page take it elsewhere, or make it download.
      eval(main_view, "location.href = " + nlohmann::json(other).dump() + "; return '';");
      eval(main_view, "location.href = '/release.bin'; return '';");
      EXPECT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(main_view); }));
      EXPECT_EQ(eval(main_view, "return location.href + ' ' + document.title;"),
                remote + "/app remote");
      EXPECT_EQ(other_requests.load(), 0);
      // What a page's script asks for carries the user's gesture in these evaluations; a link the
      // user follows out of the app's origins goes to the browser, the download to nobody.
      for (const auto& url : sent_to_browser) EXPECT_EQ(url, other);
      if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(downloads) /
                                             "darsk-run-test-download.bin"));
      }
    });
    return std::nullopt;
  };
  EXPECT_EQ(run_shell(std::move(options), router, "darsk-shell-run-test", on_setup), 7);
  EXPECT_TRUE(finished);
  sites.stop();
  site_thread.join();
  runtime.shutdown();
}

}  // namespace
}  // namespace darsk::app::gtk
