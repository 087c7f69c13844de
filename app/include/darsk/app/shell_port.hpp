// What the application's core asks of the desktop shell: the tray icon and its menu, the web
// views' events, the windows, desktop notices, and ending or restarting the application. The GTK
// implementation lives with the shell; tests use a recording fake.
//
// Threading: creation calls (menu items, menu, tray icon) are made on the main thread by the
// setup step and report their failure. Every other call may come from any thread, including the
// asynchronous runtime's workers; the shell carries the change out on the main thread and its
// outcome is not reported, since every caller ignores it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "darsk/app/tray_menu.hpp"

namespace darsk::app {

// A failure of the shell, as its text.
struct ShellError {
  std::string message;
};

template <class T>
using ShellResult = std::expected<T, ShellError>;

// A menu entry that can be retitled and enabled or disabled after the menu is built; shared by
// the menu and by TrayMenuItems.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual std::string id() const = 0;
  virtual void set_text(std::string text) = 0;
  virtual void set_enabled(bool enabled) = 0;
};

struct MenuSeparator {};
using MenuEntry = std::variant<std::shared_ptr<MenuItem>, MenuSeparator>;

class Menu {
 public:
  virtual ~Menu() = default;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  virtual void set_tooltip(std::string tooltip) = 0;
};

// How the setup step builds the tray icon.
struct TrayIconOptions {
  std::string id;
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = true;
  std::string tooltip;
  bool use_default_window_icon = true;  // when the shell has one; otherwise no image
  // Called on the main thread with the clicked item's id.
  std::function<void(std::string item_id)> on_menu_event;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
};

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // Tray and menus: creation, on the main thread.
  virtual ShellResult<std::shared_ptr<MenuItem>> create_menu_item(std::string id, std::string text,
                                                                  bool enabled) = 0;
  virtual ShellResult<std::shared_ptr<Menu>> create_menu(std::vector<MenuEntry> entries) = 0;
  virtual ShellResult<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options) = 0;

  // The tray icon with that id, or null.
  virtual std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) = 0;

  // Managed TrayMenuItems: the first registration stays; a later one is dropped (false).
  virtual bool manage_tray_menu_items(TrayMenuItems items) = 0;
  virtual std::optional<TrayMenuItems> tray_menu_items() = 0;

  // Emits the application event `name` with `json_payload` (one JSON text) to every web view and
  // to the application's own listeners of that name.
  virtual void emit_event(std::string name, std::string json_payload) = 0;

  // The window with that label, or null.
  virtual std::shared_ptr<Window> window_by_label(std::string_view label) = 0;

  // A desktop notification.
  virtual void show_notice(std::string title, std::string body) = 0;

  // Ends the application with `exit_code`; when the shell cannot take the request it runs its
  // clean-up and ends the process directly.
  virtual void request_exit(int exit_code) = 0;
  // Restarts the application (after an update install).
  virtual void restart() = 0;
};

}  // namespace darsk::app
