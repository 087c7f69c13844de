// The desktop shell on Linux: one GtkApplication (single instance over D-Bus), the windows `main`
// and `drive-settings` with their WebKitGTK web views, the compiled-in pages served through the
// shell's own URI scheme, and the page bridge (window.__DARSK__: invoke and listen).
//
// A page's command is checked against the permissions with the window's label and the URL of the
// document the web view shows, both read natively when the message arrives; drive commands then go
// to the CommandRouter, the main window's page facilities to the shell's own small handlers.
//
// Threading: construct, run and call the `main thread` members on the thread that runs the GTK
// loop. Members marked `any thread` post their work to that loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "darsk/app/command_acl.hpp"
#include "darsk/app/command_router.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace darsk::app::gtk {

inline constexpr std::string_view kAppId = "ai.velka.app";
inline constexpr std::string_view kAssetScheme = "velka-app";
inline constexpr std::string_view kAssetHost = "localhost";

// The remote web application's origin pattern, a build setting.
std::string_view web_app_url();
// The outside sign-in page's origin, a build setting.
std::string_view sign_in_url();
// {asset scheme, "localhost"} and the remote web application.
AclOrigins default_origins();

// The running program's file, read from /proc/self/exe on the first call (the Shell makes that
// call when it is built). Kept from then on: once an update has been renamed over the file, the
// link names the deleted old image, while this path names the installed program. Empty when the
// link cannot be read.
const std::filesystem::path& program_path();

struct ShellOptions {
  std::string application_id{kAppId};
  // Web view storage (localStorage, caches) lives below this folder; empty: the user's data
  // folder joined with the application id.
  std::filesystem::path data_dir;
  AclOrigins origins = default_origins();
  std::string main_page = "index.html";         // pages below the asset scheme's root
  std::string drive_page = "drive/index.html";
  // The single-instance hand-over's deep-link entry (a `velka` URL of a second start).
  std::function<void(std::string url)> on_deep_link;
  // What a second start with no link raises (main thread); empty: the main window.
  std::function<void()> on_raise;
  // The setup step: run once on the main thread after both windows exist. A returned text stops
  // the application with "Failed to setup app: {}".
  std::function<std::optional<std::string>()> on_setup;
  // The main window's page facilities, called for a granted command that is no drive command:
  // true when the handler took the call (it then answers through the reply once, from any
  // thread); false, or no handler, leaves the call to the shell's own small handlers.
  std::function<bool(std::string command, nlohmann::json args, CommandReply reply)> on_facility;
  // Opens an http(s) address that the main window will not show (a link the user followed out
  // of the app's origins) in the user's browser; empty: the system's default handler.
  std::function<void(const std::string& url)> open_in_browser;
  // Asked when the user closes a window (main thread): true ends the application, as Quit does;
  // false or empty only hides the window.
  std::function<bool(const std::string& label)> quit_on_close;
};

class Shell {
 public:
  Shell(ShellOptions options, CommandRouter& router);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the application (main thread): a second start hands its arguments to the running
  // instance and returns 0 at once. Returns the exit code given to request_exit.
  int run(int argc, char** argv);

  // any thread: runs `work` on the main thread.
  void post(std::function<void()> work);
  // any thread: emits `name` with `json_payload` to every web view whose page may see it (events
  // that can carry file paths only to pages of the compiled-in assets) and to the application's
  // own listeners.
  void emit_event(std::string name, std::string json_payload);
  // main thread: the application's own listener of event `name`.
  void listen(std::string name, std::function<void(const std::string& json_payload)> listener);
  // any thread: ends the event loop; run() returns `exit_code`.
  void request_exit(int exit_code);
  // any thread: replaces the process with a new start of program_path() and the same arguments,
  // once the notices sent so far have left the bus and the application's name is free for the
  // new start. Stop the engine first.
  void restart();

  // any thread: window operations by label; unknown labels are ignored.
  void show_window(std::string label);
  void hide_window(std::string label);
  void unminimize_window(std::string label);
  void focus_window(std::string label);
  // show, unminimise and focus the window `main`.
  void show_main_window();

  // main thread: the window and web view of `label`, or null before run() created them.
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;

  // The events whose payloads can hold file paths, delivered to local pages only.
  static bool is_local_only_event(std::string_view name);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace darsk::app::gtk
