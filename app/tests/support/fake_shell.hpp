// A recording ShellPort for tests: it builds nothing on screen and remembers every request, so a
// test can read back the tray texts, the emitted events, the window actions, the notices and the
// exit requests. A creation call can be made to fail to exercise the setup step's error path.
//
// Thread safety: every member may be called from any thread (asynchronous tasks call the shell).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "darsk/app/shell_port.hpp"

namespace darsk::app::testing {

struct EmittedEvent {
  std::string name;
  std::string payload;
  bool operator==(const EmittedEvent&) const = default;
};

struct ItemState {
  std::string text;
  bool enabled = false;
  bool operator==(const ItemState&) const = default;
};

struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

class FakeShell final : public ShellPort {
 public:
  // Windows that exist; the others are looked up as null.
  explicit FakeShell(std::set<std::string> window_labels = {"main", "drive-settings"});

  ShellResult<std::shared_ptr<MenuItem>> create_menu_item(std::string id, std::string text,
                                                          bool enabled) override;
  ShellResult<std::shared_ptr<Menu>> create_menu(std::vector<MenuEntry> entries) override;
  ShellResult<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options) override;
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override;
  bool manage_tray_menu_items(TrayMenuItems items) override;
  std::optional<TrayMenuItems> tray_menu_items() override;
  void emit_event(std::string name, std::string json_payload) override;
  std::shared_ptr<Window> window_by_label(std::string_view label) override;
  void show_notice(std::string title, std::string body) override;
  void request_exit(int exit_code) override;
  void restart() override;

  // Planting failures: the creation of the item with this id (or of the menu, or the tray icon)
  // fails with `message`.
  void fail_menu_item(std::string id, std::string message);
  void fail_menu(std::string message);
  void fail_tray_icon(std::string message);

  // Reading back.
  std::optional<ItemState> item(std::string_view id) const;
  std::vector<std::string> item_creation_order() const;
  std::vector<std::string> menu_layout() const;  // item ids, "-" for a separator
  std::optional<std::string> tooltip(std::string_view tray_id) const;
  std::optional<TrayIconOptions> tray_options() const;
  std::vector<EmittedEvent> events() const;
  // Window actions in order, as "show main", "unminimize main", "focus drive-settings", ...
  std::vector<std::string> window_actions() const;
  std::vector<Notice> notices() const;
  std::vector<int> exit_requests() const;
  int restarts() const;

 private:
  class FakeItem;
  class FakeTray;
  class FakeWindow;
  friend class FakeItem;
  friend class FakeTray;
  friend class FakeWindow;

  mutable std::mutex mutex_;  // guards everything below
  std::set<std::string> window_labels_;
  std::map<std::string, ItemState, std::less<>> items_;
  std::vector<std::string> item_order_;
  std::vector<std::string> menu_layout_;
  std::map<std::string, std::string, std::less<>> item_failures_;
  std::optional<std::string> menu_failure_;
  std::optional<std::string> tray_failure_;
  std::shared_ptr<TrayIcon> tray_;
  std::optional<TrayIconOptions> tray_options_;
  std::map<std::string, std::string, std::less<>> tooltips_;
  std::optional<TrayMenuItems> managed_items_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> window_actions_;
  std::vector<Notice> notices_;
  std::vector<int> exit_requests_;
  int restarts_ = 0;
};

}  // namespace darsk::app::testing
