/*
 * Implements the recording shell. Every port call takes the single shell mutex, stores what it was
 * asked in the shell's maps and vectors, and hands back small handle objects. The menu item, tray
 * and window handles keep a reference to the shell and write back through the same mutex, so an
 * item's later set_text or set_enabled changes the entry a test reads with item(); a handle must
 * not outlive its shell. A failure planted with fail_menu_item, fail_menu or fail_tray_icon
 * affects only create calls made after it, and it stays in force. The read-back accessors return
 * copies taken under the lock, so a test can inspect them while tasks on other threads still call
 * the shell.
 */
#include "support/fake_shell.hpp"

namespace darsk::app::testing {

// Handle for one item, keyed by id. Its writes go through items_[id_], so they always land on the
// entry created for that id.
class FakeShell::FakeItem final : public MenuItem {
 public:
  FakeItem(FakeShell& shell, std::string id) : shell_(shell), id_(std::move(id)) {}
  std::string id() const override { return id_; }
  void set_text(std::string text) override {
    std::lock_guard lock(shell_.mutex_);
    shell_.items_[id_].text = std::move(text);
  }
  void set_enabled(bool enabled) override {
    std::lock_guard lock(shell_.mutex_);
    shell_.items_[id_].enabled = enabled;
  }

 private:
  FakeShell& shell_;
  std::string id_;
};

// Tray handle. set_tooltip overwrites tooltips_ for its id, so tooltip() always reports the latest
// text.
class FakeShell::FakeTray final : public TrayIcon {
 public:
  FakeTray(FakeShell& shell, std::string id) : shell_(shell), id_(std::move(id)) {}
  std::string id() const override { return id_; }
  void set_tooltip(std::string tooltip) override {
    std::lock_guard lock(shell_.mutex_);
    shell_.tooltips_[id_] = std::move(tooltip);
  }

 private:
  FakeShell& shell_;
  std::string id_;
};

// A fresh handle is made on every lookup, and each action appends "<action> <label>"; for example,
// set_focus on "main" records "focus main".
class FakeShell::FakeWindow final : public Window {
 public:
  FakeWindow(FakeShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  void show() override { record("show"); }
  void hide() override { record("hide"); }
  void unminimize() override { record("unminimize"); }
  void set_focus() override { record("focus"); }

 private:
  void record(std::string_view action) {
    std::lock_guard lock(shell_.mutex_);
    shell_.window_actions_.push_back(std::string(action) + " " + label_);
  }
  FakeShell& shell_;
  std::string label_;
};

FakeShell::FakeShell(std::set<std::string> window_labels)
    : window_labels_(std::move(window_labels)) {}

// A planted failure for this id is checked before anything is stored, so a failed item leaves no
// state and no place in the creation order. On success, a repeated id overwrites the stored state
// and is appended to item_order_ a second time.
ShellResult<std::shared_ptr<MenuItem>> FakeShell::create_menu_item(std::string id,
                                                                   std::string text,
                                                                   bool enabled) {
  std::lock_guard lock(mutex_);
  if (auto it = item_failures_.find(id); it != item_failures_.end()) {
    return std::unexpected(ShellError{it->second});
  }
  items_[id] = ItemState{std::move(text), enabled};
  item_order_.push_back(id);
  return std::make_shared<FakeItem>(*this, std::move(id));
}

// Each call replaces the recorded layout instead of adding to it. The returned Menu is an empty
// object; the layout exists only in menu_layout_.
ShellResult<std::shared_ptr<Menu>> FakeShell::create_menu(std::vector<MenuEntry> entries) {
  std::lock_guard lock(mutex_);
  if (menu_failure_) return std::unexpected(ShellError{*menu_failure_});
  menu_layout_.clear();
  // An entry that holds an item pointer records that item's id. Any other alternative of MenuEntry
  // is recorded as "-".
  for (const MenuEntry& entry : entries) {
    if (const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entry)) {
      menu_layout_.push_back((*item)->id());
    } else {
      menu_layout_.push_back("-");
    }
  }
  return std::make_shared<Menu>();
}

// A newer tray replaces tray_, so tray_by_id finds only the icon created last. The starting
// tooltip is seeded from the options, so tooltip() has a value before any set_tooltip.
ShellResult<std::shared_ptr<TrayIcon>> FakeShell::create_tray_icon(TrayIconOptions options) {
  std::lock_guard lock(mutex_);
  if (tray_failure_) return std::unexpected(ShellError{*tray_failure_});
  tray_ = std::make_shared<FakeTray>(*this, options.id);
  tooltips_[options.id] = options.tooltip;
  tray_options_ = std::move(options);
  return tray_;
}

// Gives null for any id other than the current tray's, and also when no tray has been created yet.
std::shared_ptr<TrayIcon> FakeShell::tray_by_id(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (tray_ && tray_->id() == id) return tray_;
  return nullptr;
}

// Only the first registration is kept. Later calls return false and leave the stored items as they
// were.
bool FakeShell::manage_tray_menu_items(TrayMenuItems items) {
  std::lock_guard lock(mutex_);
  if (managed_items_) return false;
  managed_items_ = std::move(items);
  return true;
}

std::optional<TrayMenuItems> FakeShell::tray_menu_items() {
  std::lock_guard lock(mutex_);
  return managed_items_;
}

void FakeShell::emit_event(std::string name, std::string json_payload) {
  std::lock_guard lock(mutex_);
  events_.push_back(EmittedEvent{std::move(name), std::move(json_payload)});
}

// Only labels passed to the constructor resolve. Each call makes a new handle, but every handle
// appends to the same action list.
std::shared_ptr<Window> FakeShell::window_by_label(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (!window_labels_.contains(std::string(label))) return nullptr;
  return std::make_shared<FakeWindow>(*this, std::string(label));
}

void FakeShell::show_notice(std::string title, std::string body) {
  std::lock_guard lock(mutex_);
  notices_.push_back(Notice{std::move(title), std::move(body)});
}

// Only records the code and exits nothing, so one test can check several requests in order.
void FakeShell::request_exit(int exit_code) {
  std::lock_guard lock(mutex_);
  exit_requests_.push_back(exit_code);
}

void FakeShell::restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
}

// Planted failures are never cleared. A second message for the same id replaces the first.
void FakeShell::fail_menu_item(std::string id, std::string message) {
  std::lock_guard lock(mutex_);
  item_failures_[std::move(id)] = std::move(message);
}
void FakeShell::fail_menu(std::string message) {
  std::lock_guard lock(mutex_);
  menu_failure_ = std::move(message);
}
void FakeShell::fail_tray_icon(std::string message) {
  std::lock_guard lock(mutex_);
  tray_failure_ = std::move(message);
}

// items_ and tooltips_ use std::less<>, so find takes the string_view directly without building a
// std::string.
std::optional<ItemState> FakeShell::item(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}
std::vector<std::string> FakeShell::item_creation_order() const {
  std::lock_guard lock(mutex_);
  return item_order_;
}
std::vector<std::string> FakeShell::menu_layout() const {
  std::lock_guard lock(mutex_);
  return menu_layout_;
}
std::optional<std::string> FakeShell::tooltip(std::string_view tray_id) const {
  std::lock_guard lock(mutex_);
  auto it = tooltips_.find(tray_id);
  if (it == tooltips_.end()) return std::nullopt;
  return it->second;
}
std::optional<TrayIconOptions> FakeShell::tray_options() const {
  std::lock_guard lock(mutex_);
  return tray_options_;
}
std::vector<EmittedEvent> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<std::string> FakeShell::window_actions() const {
  std::lock_guard lock(mutex_);
  return window_actions_;
}
std::vector<Notice> FakeShell::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}
std::vector<int> FakeShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}
int FakeShell::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

}  // namespace darsk::app::testing
