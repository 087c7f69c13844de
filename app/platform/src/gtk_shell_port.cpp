// STUB, to be replaced by the real GTK ShellPort: it passes events, exit and restart on to the
// shell and does nothing else (no tray, no windows, no notices).
#include "darsk/app/platform/gtk_shell_port.hpp"

namespace darsk::app::gtk {
namespace {

class StubShellPort final : public ShellPort {
 public:
  explicit StubShellPort(Shell& shell) : shell_(shell) {}

  ShellResult<std::shared_ptr<MenuItem>> create_menu_item(std::string, std::string, bool) override {
    return std::unexpected(ShellError{"tray menus are not built yet"});
  }
  ShellResult<std::shared_ptr<Menu>> create_menu(std::vector<MenuEntry>) override {
    return std::unexpected(ShellError{"tray menus are not built yet"});
  }
  ShellResult<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconOptions) override {
    return std::unexpected(ShellError{"the tray icon is not built yet"});
  }
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view) override { return nullptr; }
  bool manage_tray_menu_items(TrayMenuItems) override { return false; }
  std::optional<TrayMenuItems> tray_menu_items() override { return std::nullopt; }
  void emit_event(std::string name, std::string json_payload) override {
    shell_.emit_event(std::move(name), std::move(json_payload));
  }
  std::shared_ptr<Window> window_by_label(std::string_view) override { return nullptr; }
  void show_notice(std::string, std::string) override {}
  void request_exit(int exit_code) override { shell_.request_exit(exit_code); }
  void restart() override { shell_.restart(); }

 private:
  Shell& shell_;
};

}  // namespace

std::shared_ptr<ShellPort> make_shell_port(Shell& shell) {
  return std::make_shared<StubShellPort>(shell);
}

}  // namespace darsk::app::gtk
