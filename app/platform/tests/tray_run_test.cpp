// The setup step on the real GTK shell, on a private X display and session bus (see under-xvfb):
// the deep-link registration as GIO sees it, the AppIndicator tray and its GtkMenu, the first-run
// greeting (its Notify call read off the bus by dbus-monitor), run-time tray changes from other
// threads, and the tray's actions through real menu activations, Quit ending the run with 0.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "darsk/app/desktop_entry.hpp"
#include "darsk/app/first_run.hpp"
#include "darsk/app/platform/gtk_setup.hpp"
#include "darsk/app/platform/gtk_shell_port.hpp"
#include "darsk/rt/runtime.hpp"
#include "shell_run_support.hpp"

namespace darsk::app::gtk {
namespace {

using test::Clock;
using test::run_shell;
using test::spin_until;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Notify calls that dbus-monitor has printed whole. It writes a call's header before its
// arguments, so a call counts only once its last argument, the expiry (an int32 at the top level,
// three spaces in), has followed the header.
int complete_notify_calls(const std::string& text) {
  int n = 0;
  for (auto at = text.find("member=Notify"); at != std::string::npos;) {
    const auto next = text.find("member=Notify", at + 1);
    const auto expiry = text.find("\n   int32 ", at);
    if (expiry != std::string::npos && (next == std::string::npos || expiry < next) &&
        text.find('\n', expiry + 1) != std::string::npos) {
      ++n;
    }
    at = next;
  }
  return n;
}

// dbus-monitor on the session bus, writing the Notify calls it sees into a file.
class NotifyMonitor {
 public:
  explicit NotifyMonitor(std::filesystem::path out) : out_(std::move(out)) {
    const std::string command =
        "exec dbus-monitor --session "
        "\"type='method_call',interface='org.freedesktop.Notifications',member='Notify'\" > '" +
        out_.string() + "' 2>/dev/null";
    gchar* argv[] = {const_cast<gchar*>("/bin/sh"), const_cast<gchar*>("-c"),
                     const_cast<gchar*>(command.c_str()), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &pid_, &error)) {
      ADD_FAILURE() << "cannot start dbus-monitor: " << error->message;
      g_clear_error(&error);
      return;
    }
    // It has become a monitor once it reports losing its own name.
    EXPECT_TRUE(spin_until([&] { return text().find("NameLost") != std::string::npos; }));
  }
  ~NotifyMonitor() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  std::string text() const { return read_file(out_); }

 private:
  std::filesystem::path out_;
  GPid pid_ = 0;
};

std::vector<std::string> menu_labels(GtkMenu* menu) {
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l != nullptr; l = l->next) {
    GtkWidget* child = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(child)) {
      out.emplace_back("-");
    } else {
      std::string text = gtk_menu_item_get_label(GTK_MENU_ITEM(child));
      if (!gtk_widget_get_sensitive(child)) text += " (disabled)";
      out.push_back(std::move(text));
    }
  }
  g_list_free(children);
  return out;
}

GtkMenuItem* menu_item(GtkMenu* menu, std::size_t index) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  auto* item = GTK_MENU_ITEM(g_list_nth_data(children, static_cast<guint>(index)));
  g_list_free(children);
  return item;
}

TEST(TrayRun, SetupFirstRunTrayAndActions) {
  const std::filesystem::path data = g_get_user_data_dir();
  NotifyMonitor monitor(data.parent_path() / "notify-calls.txt");

  rt::Runtime runtime(rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 1});
  CommandRouter router(runtime.executor());
  std::atomic<int> pauses{0};
  std::atomic<bool> engine_stopped{false};
  TrayActions actions;
  actions.toggle_pause = [&]() -> boost::asio::awaitable<void> {
    ++pauses;
    co_return;
  };
  actions.stop_engine = [&]() -> boost::asio::awaitable<void> {
    engine_stopped = true;
    co_return;
  };

  ShellOptions options;
  std::shared_ptr<TraySetup> setup;
  bool quit_clicked = false;
  auto on_setup = [&](Shell& running) -> std::optional<std::string> {
    auto made = run_drive_setup(running, runtime, actions);
    if (!made) return made.error();
    setup = *made;
    running.post([&] {
      Shell& shell = running;
      struct ExitOnFailure {
        Shell& shell;
        bool& quit_clicked;
        ~ExitOnFailure() {
          if (!quit_clicked) shell.request_exit(7);
        }
      } exit_on_failure{shell, quit_clicked};
      auto port = make_shell_port(shell);
      GtkWidget* main = GTK_WIDGET(shell.window(kMainWindow));
      GtkWidget* drive = GTK_WIDGET(shell.window(kDriveWindow));

      // Deep links: the entry beside the user's applications, the default handler of the scheme.
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      const auto icon = program_icon();
      ASSERT_TRUE(icon) << "the icon ships beside the program";
      EXPECT_EQ(read_file(data / "applications" / "ai.velka.app.desktop"),
                desktop_entry_text(exe, icon));
      GAppInfo* handler = g_app_info_get_default_for_type("x-scheme-handler/velka", FALSE);
      ASSERT_NE(handler, nullptr);
      EXPECT_STREQ(g_app_info_get_id(handler), "ai.velka.app.desktop");
      g_object_unref(handler);

      // The first run: drive window shown, one notice on the bus, the marker.
      ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(drive) == TRUE; }));
      ASSERT_TRUE(spin_until([&] { return complete_notify_calls(monitor.text()) >= 1; }));
      const std::string calls = monitor.text();
      EXPECT_EQ(count(calls, "member=Notify"), 1);
      EXPECT_NE(calls.find("string \"Velka Drive\""), std::string::npos) << calls;
      EXPECT_NE(calls.find(std::string(kFirstRunNoticeBody)), std::string::npos) << calls;
      EXPECT_EQ(read_file(data / "ai.velka.app" / ".onboarded-v1"), "1");

      // The tray: the indicator titled with the tooltip, the program's icon, the menu.
      auto tray = inspect_tray(*port, "drive-tray");
      ASSERT_TRUE(tray);
      EXPECT_EQ(tray->tooltip, "Velka Drive");
      EXPECT_EQ(tray->indicator_title, "Velka Drive");
      EXPECT_EQ(tray->icon_name, "velka-drive");
      EXPECT_EQ(tray->icon_theme_path, icon->parent_path().string());
      EXPECT_EQ(menu_labels(tray->menu),
                (std::vector<std::string>{"Velka Drive \u2014 not signed in (disabled)", "-",
                                          "Open Velka", "Open Velka Drive folder",
                                          "Pause syncing", "-", "Settings\u2026",
                                          "Check for updates\u2026", "-", "Quit"}));

      // Changes from the runtime's threads reach the widgets on the main loop.
      auto items = port->tray_menu_items();
      ASSERT_TRUE(items);
      boost::asio::post(runtime.executor(), [items = *items, tray_icon = port->tray_by_id(
                                                                 "drive-tray")] {
        items.status->set_text("Velka Drive \u2014 Syncing");
        items.pause_resume->set_text("Resume syncing");
        items.pause_resume->set_enabled(false);
        tray_icon->set_tooltip("Velka Drive \u2014 Syncing");
      });
      ASSERT_TRUE(spin_until([&] {
        return menu_labels(tray->menu)[4] == "Resume syncing (disabled)" &&
               inspect_tray(*port, "drive-tray")->indicator_title == "Velka Drive \u2014 Syncing";
      }));
      EXPECT_EQ(menu_labels(tray->menu)[0], "Velka Drive \u2014 Syncing (disabled)");
      EXPECT_EQ(inspect_tray(*port, "drive-tray")->tooltip, "Velka Drive \u2014 Syncing");
      items->pause_resume->set_enabled(true);
      items->pause_resume->set_text("Pause syncing");
      ASSERT_TRUE(spin_until([&] { return menu_labels(tray->menu)[4] == "Pause syncing"; }));

      // A picture of the windows with the tray's menu open, when one is asked for.
      if (const char* dir = std::getenv("DARSK_SCREENSHOT_DIR")) {
        gtk_menu_popup_at_widget(tray->menu, main, GDK_GRAVITY_CENTER, GDK_GRAVITY_NORTH_WEST,
                                 nullptr);
        const auto until = Clock::now() + std::chrono::seconds(3);
        spin_until([&] { return Clock::now() > until; });
        const std::string command =
            "import -window root '" + (std::filesystem::path(dir) / "tray-menu.png").string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        gtk_menu_popdown(tray->menu);
      }

      // The actions, through real activations of the menu's items.
      gtk_widget_hide(main);
      gtk_widget_hide(drive);
      gtk_menu_item_activate(menu_item(tray->menu, 0));  // disabled: nothing
      gtk_menu_item_activate(menu_item(tray->menu, 2));  // Open Velka
      ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(main) == TRUE; }));
      gtk_menu_item_activate(menu_item(tray->menu, 6));  // Settings…
      ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(drive) == TRUE; }));
      gtk_menu_item_activate(menu_item(tray->menu, 4));  // Pause syncing
      ASSERT_TRUE(spin_until([&] { return pauses.load() == 1; }));
      gtk_menu_item_activate(menu_item(tray->menu, 7));  // Check for updates…: "indisponible"
      ASSERT_TRUE(spin_until([&] { return complete_notify_calls(monitor.text()) == 2; }));
      EXPECT_NE(monitor.text().find("string \"Mise à jour indisponible pour le moment.\""),
                std::string::npos);
      EXPECT_FALSE(engine_stopped.load());
      quit_clicked = true;
      gtk_menu_item_activate(menu_item(tray->menu, 9));  // Quit
    });
    return std::nullopt;
  };
  EXPECT_EQ(run_shell(std::move(options), router, "darsk-tray-run-test", on_setup), 0);
  EXPECT_TRUE(quit_clicked);
  EXPECT_TRUE(engine_stopped.load()) << "Quit stops the engine before the exit";
  runtime.shutdown();
}

}  // namespace
}  // namespace darsk::app::gtk
