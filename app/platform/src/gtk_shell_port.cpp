/*
 * Adapts a Shell to the ShellPort interface on GTK, building menu items, menus and Ayatana tray
 * indicators and returning handles to callers. Handles may be dropped on any thread, so they hold
 * their GObject through GObjectRef, whose destructor queues the unref onto the main loop; setters
 * also go through Shell::post so widget calls run there. A shared Core carries the Shell and a map
 * from each menu widget to its tray's event handler. on_item_activate finds that handler through
 * the item's parent menu and calls it with the id stored on the item. Items must come from
 * create_menu_item before create_menu, and a menu from create_menu before create_tray_icon,
 * because each checks by dynamic_cast that its inputs are this port's own.
 */
#include "darsk/app/platform/gtk_shell_port.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <mutex>
#include <system_error>

#include "darsk/app/command_acl.hpp"

namespace darsk::app::gtk {
namespace {

// Each item widget carries a g_strdup copy of its id under this key, freed with g_free along with
// the widget; on_item_activate reads it back.
constexpr const char* kItemIdKey = "darsk-item-id";

// A GObject reference that may be dropped from any thread: the unref happens on the main loop
// (widgets belong to it), also when the shell itself is already gone.
class GObjectRef {
 public:
  explicit GObjectRef(gpointer object) : object_(object) {}
  // The captureless lambda converts to a plain GSourceFunc, and its unref drops the reference this
  // object was handed, so no destroy notify is needed.
  ~GObjectRef() {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer object) -> gboolean {
          g_object_unref(object);
          return G_SOURCE_REMOVE;
        },
        object_, nullptr);
  }
  // A copy would queue a second unref for the same single reference.
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  gpointer get() const { return object_; }

 private:
  gpointer object_;
};

// State shared by the port, its menus and their signal handlers.
struct Core {
  explicit Core(Shell& s) : shell(s) {}
  Shell& shell;
  std::mutex mutex;  // guards the members below
  // Menu widget -> the handler of the tray that shows it; read on the main thread.
  std::map<GtkWidget*, std::function<void(std::string)>> menu_handlers;
};

class GtkItem final : public MenuItem {
 public:
  GtkItem(std::shared_ptr<Core> core, std::string id, GtkWidget* widget)
      : core_(std::move(core)), id_(std::move(id)),
        widget_(std::make_shared<GObjectRef>(widget)) {}
  std::string id() const override { return id_; }
  void set_text(std::string text) override {
    // The lambda captures the shared GObjectRef, so the widget stays referenced until the lambda
    // has run, even if the item is released first; the unref is then queued behind it.
    core_->shell.post([w = widget_, text = std::move(text)] {
      gtk_menu_item_set_label(GTK_MENU_ITEM(w->get()), text.c_str());
    });
  }
  void set_enabled(bool enabled) override {
    core_->shell.post(
        [w = widget_, enabled] { gtk_widget_set_sensitive(GTK_WIDGET(w->get()), enabled); });
  }
  // This returns the raw pointer with no new reference; a menu shell that appends it takes its
  // own.
  GtkWidget* widget() const { return GTK_WIDGET(widget_->get()); }

 private:
  std::shared_ptr<Core> core_;
  std::string id_;
  std::shared_ptr<GObjectRef> widget_;
};

class GtkMenuHandle final : public Menu {
 public:
  explicit GtkMenuHandle(GtkWidget* menu) : menu_(menu) {}
  GtkWidget* widget() const { return GTK_WIDGET(menu_.get()); }

 private:
  // Held directly, not shared: a GtkTray keeps the menu alive through its shared_ptr<Menu>.
  GObjectRef menu_;
};

class GtkTray final : public TrayIcon {
 public:
  GtkTray(std::shared_ptr<Core> core, std::string id, AppIndicator* indicator,
          std::shared_ptr<Menu> menu, std::string tooltip)
      : core_(std::move(core)), id_(std::move(id)),
        indicator_(std::make_shared<GObjectRef>(indicator)), menu_(std::move(menu)),
        tooltip_(std::make_shared<Tooltip>()) {
    tooltip_->text = std::move(tooltip);
  }
  std::string id() const override { return id_; }
  void set_tooltip(std::string tooltip) override {
    {
      std::lock_guard lock(tooltip_->mutex);
      tooltip_->text = std::move(tooltip);
    }
    // The loop shows whatever the model holds when it runs, so the last change wins whichever
    // thread made it.
    core_->shell.post([indicator = indicator_, model = tooltip_] {
      std::string text;
      {
        std::lock_guard lock(model->mutex);
        text = model->text;
      }
      app_indicator_set_title(APP_INDICATOR(indicator->get()), text.c_str());
    });
  }
  // The model can hold a newer text than the indicator title until the posted update has run.
  std::string tooltip() const {
    std::lock_guard lock(tooltip_->mutex);
    return tooltip_->text;
  }
  AppIndicator* indicator() const { return APP_INDICATOR(indicator_->get()); }
  // The static_cast holds because create_tray_icon only builds a tray after checking that its menu
  // is a GtkMenuHandle.
  GtkMenu* menu() const { return GTK_MENU(static_cast<GtkMenuHandle&>(*menu_).widget()); }

 private:
  // Each posted update shares this model, so it outlives the tray while an update is still queued.
  struct Tooltip {
    std::mutex mutex;
    std::string text;
  };
  std::shared_ptr<Core> core_;
  std::string id_;
  std::shared_ptr<GObjectRef> indicator_;
  std::shared_ptr<Menu> menu_;
  std::shared_ptr<Tooltip> tooltip_;
};

class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(Shell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  void show() override { shell_.show_window(label_); }
  void hide() override { shell_.hide_window(label_); }
  void unminimize() override { shell_.unminimize_window(label_); }
  // Focus alone: presenting the window would also unminimise it.
  void set_focus() override {
    shell_.post([&shell = shell_, label = label_] {
      GtkWindow* window = shell.window(label);
      // The window is looked up by label when the task runs, not when set_focus is called.
      if (window == nullptr) return;
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
      // A window that is unrealised or hidden is left alone, so this never shows it. Outside an
      // event handler the current event time is GDK_CURRENT_TIME.
      if (gdk == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window))) return;
      gdk_window_focus(gdk, gtk_get_current_event_time());
    });
  }

 private:
  Shell& shell_;
  std::string label_;
};

// data is the heap shared_ptr<Core> given at connect time. The handler is copied under the lock
// and called after the lock is released, so it can call back into the port without blocking on
// core->mutex. An item outside any menu, or in a menu no tray registered, is ignored.
void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto& core = *static_cast<std::shared_ptr<Core>*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  GtkWidget* menu = gtk_widget_get_parent(GTK_WIDGET(item));
  if (id == nullptr || menu == nullptr) return;
  std::function<void(std::string)> handler;
  {
    std::lock_guard lock(core->mutex);
    const auto it = core->menu_handlers.find(menu);
    if (it != core->menu_handlers.end()) handler = it->second;
  }
  if (handler) handler(id);
}

class GtkShellPort final : public ShellPort {
 public:
  explicit GtkShellPort(Shell& shell) : core_(std::make_shared<Core>(shell)) {}

  ShellResult<std::shared_ptr<MenuItem>> create_menu_item(std::string id, std::string text,
                                                          bool enabled) override {
    GtkWidget* widget = gtk_menu_item_new_with_label(text.c_str());
    if (widget == nullptr) return std::unexpected(ShellError{"cannot create menu item " + id});
    // This turns the floating reference into the one that the item's GObjectRef later drops.
    g_object_ref_sink(widget);
    g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(id.c_str()), g_free);
    gtk_widget_set_sensitive(widget, enabled);
    // Each connection owns its own heap copy of the Core pointer, deleted by the closure's destroy
    // notify, so Core lives at least as long as any connected item.
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(on_item_activate), new std::shared_ptr<Core>(core_),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Core>*>(data); },
        GConnectFlags{});
    return std::make_shared<GtkItem>(core_, std::move(id), widget);
  }

  ShellResult<std::shared_ptr<Menu>> create_menu(std::vector<MenuEntry> entries) override {
    GtkWidget* menu = gtk_menu_new();
    if (menu == nullptr) return std::unexpected(ShellError{"cannot create the tray menu"});
    g_object_ref_sink(menu);
    // The handle is made before the loop so that an early return on a foreign item still releases
    // the menu through GObjectRef.
    auto handle = std::make_shared<GtkMenuHandle>(menu);
    for (const MenuEntry& entry : entries) {
      if (const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entry)) {
        // A non-GTK item fails the whole call; items appended before it stay in the discarded
        // menu.
        auto* gtk_item = dynamic_cast<GtkItem*>(item->get());
        if (gtk_item == nullptr) {
          return std::unexpected(ShellError{"menu item " + (*item)->id() + " is not the shell's"});
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_item->widget());
      } else {
        // Each separator is a new floating widget that the menu alone owns.
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      }
    }
    // GTK widgets start hidden, so this makes the menu and every appended child visible.
    gtk_widget_show_all(menu);
    return handle;
  }

  ShellResult<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options) override {
    auto* menu = dynamic_cast<GtkMenuHandle*>(options.menu.get());
    if (menu == nullptr) return std::unexpected(ShellError{"the tray icon needs the shell's menu"});
    // The image is the shell's default window icon, which is the program's own icon file.
    std::string icon_name;
    std::string theme_path;
    // Example: an icon at /opt/x/bin/icon.png gives the name "icon" and the theme path /opt/x/bin.
    // If no default icon list is set, or no icon file exists, the name stays empty and no theme
    // path is set.
    if (options.use_default_window_icon) {
      GList* icons = gtk_window_get_default_icon_list();
      const auto file = program_icon();
      if (icons != nullptr && file) {
        icon_name = file->stem().string();
        theme_path = file->parent_path().string();
      }
      // This frees only the list cells and not the icons; freeing a null list is a no-op.
      g_list_free(icons);
    }
    AppIndicator* indicator = app_indicator_new(options.id.c_str(), icon_name.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator == nullptr) {
      return std::unexpected(ShellError{"cannot create the tray icon " + options.id});
    }
    if (!theme_path.empty()) app_indicator_set_icon_theme_path(indicator, theme_path.c_str());
    // The indicator opens its menu on either click, as the tray's menu should.
    app_indicator_set_menu(indicator, GTK_MENU(menu->widget()));
    app_indicator_set_title(indicator, options.tooltip.c_str());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    {
      std::lock_guard lock(core_->mutex);
      // The handler is keyed by the menu widget, so a second tray on the same menu replaces the
      // first tray's handler.
      core_->menu_handlers[menu->widget()] = std::move(options.on_menu_event);
    }
    auto tray = std::make_shared<GtkTray>(core_, options.id, indicator, options.menu,
                                          std::move(options.tooltip));
    std::lock_guard lock(mutex_);
    // The core lock is released before this lock is taken, so the two locks never nest. A tray
    // with an id already present replaces the earlier entry.
    trays_[options.id] = tray;
    return tray;
  }

  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override {
    std::lock_guard lock(mutex_);
    const auto it = trays_.find(id);
    return it != trays_.end() ? it->second : nullptr;
  }

  // The first call wins; later calls return false and keep the first set.
  bool manage_tray_menu_items(TrayMenuItems items) override {
    std::lock_guard lock(mutex_);
    if (managed_) return false;
    managed_ = std::move(items);
    return true;
  }

  std::optional<TrayMenuItems> tray_menu_items() override {
    std::lock_guard lock(mutex_);
    return managed_;
  }

  void emit_event(std::string name, std::string json_payload) override {
    core_->shell.emit_event(std::move(name), std::move(json_payload));
  }

  std::shared_ptr<Window> window_by_label(std::string_view label) override {
    // The shell's windows exist from start-up to the end; their labels are fixed.
    if (label != kMainWindow && label != kDriveWindow) return nullptr;
    // Every call makes a new handle. Handles forward only by label, so two handles with the same
    // label act alike.
    return std::make_shared<GtkWindowHandle>(core_->shell, std::string(label));
  }

  void show_notice(std::string title, std::string body) override {
    core_->shell.post([title = std::move(title), body = std::move(body)] {
      GApplication* app = g_application_get_default();
      if (app == nullptr) return;  // no application to send it: dropped
      GNotification* notice = g_notification_new(title.c_str());
      g_notification_set_body(notice, body.c_str());
      g_application_send_notification(app, nullptr, notice);
      g_object_unref(notice);
    });
  }

  void request_exit(int exit_code) override { core_->shell.request_exit(exit_code); }
  void restart() override { core_->shell.restart(); }

  // Like tray_by_id, but it keeps the concrete type that inspect_tray needs.
  std::shared_ptr<GtkTray> gtk_tray(std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto it = trays_.find(id);
    return it != trays_.end() ? it->second : nullptr;
  }

 private:
  std::shared_ptr<Core> core_;
  std::mutex mutex_;  // guards the members below
  std::map<std::string, std::shared_ptr<GtkTray>, std::less<>> trays_;
  std::optional<TrayMenuItems> managed_;
};

}  // namespace

// One port is kept per Shell for as long as any caller holds it. Once every holder drops it, the
// weak_ptr expires and the next call builds a new port; the map entry for that Shell remains.
std::shared_ptr<ShellPort> make_shell_port(Shell& shell) {
  static std::mutex mutex;
  static std::map<Shell*, std::weak_ptr<GtkShellPort>> ports;
  std::lock_guard lock(mutex);
  auto& slot = ports[&shell];
  if (auto existing = slot.lock()) return existing;
  auto port = std::make_shared<GtkShellPort>(shell);
  slot = port;
  return port;
}

// The icon must sit beside the executable found through /proc/self/exe. An error reading that
// link, or a missing or non-regular file, gives nullopt.
std::optional<std::filesystem::path> program_icon() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto icon = exe.parent_path() / kProgramIconFile;
  if (!std::filesystem::is_regular_file(icon, ec)) return std::nullopt;
  return icon;
}

// Returns nullopt for a port of another type or an unknown tray id. It reports the tooltip model
// next to what the indicator itself holds, with null strings from the indicator read as empty.
std::optional<TrayInspection> inspect_tray(ShellPort& port, std::string_view tray_id) {
  auto* gtk_port = dynamic_cast<GtkShellPort*>(&port);
  if (gtk_port == nullptr) return std::nullopt;
  auto tray = gtk_port->gtk_tray(tray_id);
  if (!tray) return std::nullopt;
  TrayInspection out;
  out.tooltip = tray->tooltip();
  const auto text = [](const gchar* t) { return std::string(t != nullptr ? t : ""); };
  out.indicator_title = text(app_indicator_get_title(tray->indicator()));
  out.icon_name = text(app_indicator_get_icon(tray->indicator()));
  out.icon_theme_path = text(app_indicator_get_icon_theme_path(tray->indicator()));
  out.menu = tray->menu();
  return out;
}

}  // namespace darsk::app::gtk
