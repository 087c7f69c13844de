// Driving the running program as a person would: the drive page's real form fields and buttons
// (events dispatched on the real elements of the real web view, what it shows read from its DOM),
// the tray's menu through com.canonical.dbusmenu as a tray host clicks it, and pictures of the
// windows. Everything runs on the program's main thread, spinning its loop while it waits.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "darsk/app/drive_app.hpp"
#include "darsk/app/platform/drive_program.hpp"
#include "darsk/app/platform/gtk_shell.hpp"
#include "session_services.hpp"

namespace darsk::acceptance {

inline constexpr auto kDeadline = std::chrono::seconds(120);
inline constexpr const char* kDemoEmail = "demo@velka.test";
inline constexpr const char* kDemoPassword = "velka-demo";

// Spins the main loop until `done` holds, testing it every `every`; false after `deadline`.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds every = std::chrono::milliseconds(100),
                std::chrono::seconds deadline = kDeadline);

// The drive window's page.
class DrivePage {
 public:
  explicit DrivePage(app::gtk::Shell& shell) : shell_(shell) {}
  WebKitWebView* view() const;
  // Runs `body` as an async function in the page; its result as text.
  std::string eval(const std::string& body) const;
  bool ready() const;
  std::string screen() const;  // data-screen of the screen shown
  std::string badge() const;   // the status badge's label
  std::string errors() const;  // the error banners' texts
  std::string text() const;    // everything the page shows
  // Types `value` into the input named `name` as a person would (value, then an input event).
  void fill(const std::string& name, const std::string& value) const;
  std::string value_of(const std::string& name) const;
  // Clicks the button or disclosure whose text is `label`; false when there is none enabled.
  bool click(const std::string& label) const;
  // The badge labels shown since the page loaded, oldest first.
  std::vector<std::string> badge_history() const;
  void forget_badge_history() const;

 private:
  app::gtk::Shell& shell_;
};

// One item of the tray's exported menu.
struct TrayMenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
};

// The tray item as its host sees it on the bus.
class Tray {
 public:
  explicit Tray(DesktopServices& services) : services_(services) {}
  bool registered() const { return services_.tray_item().has_value(); }
  std::string title() const;
  std::vector<TrayMenuEntry> menu() const;
  std::string status_item() const;  // the first (status) item's label
  bool click(const std::string& label) const;

 private:
  GVariant* call(const std::string& path, const char* interface, const char* method,
                 GVariant* params, const GVariantType* reply) const;
  DesktopServices& services_;
};

// Clicks the tray's Quit and lets the program end on its own; the time it took is reported by
// last_quit_duration once run_program returned.
void quit_from_tray(const Tray& tray);
std::chrono::milliseconds last_quit_duration();
// Ends the program with `code` as the desktop would (where no tray offers Quit).
void end_program(app::gtk::Shell& shell, int code);
// Closes the window `label` as its close button does (the window manager's delete request), where
// closing is to end the program: run_program then waits for the program to end by itself.
void close_window_to_quit(app::gtk::Shell& shell, std::string_view label);

// Saves a picture of the window `label` to build/screenshots/<name>.png (the window is shown and
// raised first).
void screenshot(app::gtk::Shell& shell, std::string_view label, const std::string& name);

// Runs the program in this process with `args`, calling `steps` on its main loop once it started.
// When the steps return without the program having been ended, it is ended with status 7.
int run_program(const std::function<void(app::gtk::Shell&, app::DriveApp&)>& steps,
                std::vector<std::string> args = {"darsk-drive"});

// The scratch folder of the session (see under-session), and the places in it.
std::filesystem::path scratch();
std::filesystem::path sync_folder();  // the default one, ~/Velka Drive/<account>
std::filesystem::path trash_files();  // the user's trash

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
// Every file below `dir` whose bytes hold `needle`.
std::vector<std::filesystem::path> files_holding(const std::filesystem::path& dir,
                                                 const std::string& needle);

// Starts another copy of the real program (a second start) with `args`; its exit status.
int second_start(const std::vector<std::string>& args);

}  // namespace darsk::acceptance
