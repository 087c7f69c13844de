/*
 * Sets up the tray. drive_setup optionally wraps the update restarter so the engine stops first,
 * registers deep links, builds the menu items and the tray icon, greets a first run, and starts
 * the delayed update check. TraySetup owns the ports; its menu handler runs the chosen action,
 * spawning asynchronous work through the injected spawner or, failing that, through the update
 * runtime's executor.
 */
#include "darsk/app/setup_step.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "darsk/app/command_acl.hpp"
#include "darsk/app/first_run.hpp"
#include "darsk/app/tray_menu.hpp"

namespace darsk::app {
namespace {

// An update's restart first ends the engine, as Quit does: replacing the process image would
// otherwise cut the daemon off in the middle of a write.
class EngineStoppingRestarter final : public Restarter {
 public:
  // inner performs the real restart, stop_engine ends the engine, and spawn runs the coroutine
  // that joins the two.
  EngineStoppingRestarter(std::shared_ptr<Restarter> inner,
                          std::function<boost::asio::awaitable<void>()> stop_engine,
                          SpawnSetupTask spawn)
      : inner_(std::move(inner)), stop_engine_(std::move(stop_engine)), spawn_(std::move(spawn)) {}

  // Returns at once. The restart happens later, after the spawned task has awaited stop_engine.
  void restart() override { spawn_(stop_then_restart(inner_, stop_engine_)); }

 private:
  // The parameters are taken by value, so the coroutine frame owns its own copies and does not
  // depend on this object staying alive.
  static boost::asio::awaitable<void> stop_then_restart(
      std::shared_ptr<Restarter> inner, std::function<boost::asio::awaitable<void>()> stop) {
    co_await stop();
    inner->restart();
  }

  std::shared_ptr<Restarter> inner_;
  std::function<boost::asio::awaitable<void>()> stop_engine_;
  SpawnSetupTask spawn_;
};

}  // namespace

// Unlike the drive window, the main window is also un-minimised before it takes focus.
void show_main_window(ShellPort& shell) {
  auto window = shell.window_by_label(kMainWindow);
  if (!window) return;
  window->show();
  window->unminimize();
  window->set_focus();
}

void show_drive_window(ShellPort& shell) {
  auto window = shell.window_by_label(kDriveWindow);
  if (!window) return;
  window->show();
  window->set_focus();
}

// Prefers the injected spawner. With no spawner and no runtime, the task is dropped without
// running.
void TraySetup::spawn(boost::asio::awaitable<void> task) {
  if (ports_.spawn) {
    ports_.spawn(std::move(task));
  } else if (ports_.update.runtime != nullptr) {
    boost::asio::co_spawn(ports_.update.runtime->executor(), std::move(task),
                          boost::asio::detached);
  }
}

// An unknown item id does nothing, and so do open-folder and pause if no action is wired for them.
void TraySetup::on_tray_menu_event(std::string_view item_id) {
  ShellPort& shell = *ports_.shell;
  if (item_id == kTrayOpenAppId) {
    show_main_window(shell);
  } else if (item_id == kTraySettingsId) {
    show_drive_window(shell);
  } else if (item_id == kTrayOpenFolderId) {
    if (ports_.actions.open_folder) spawn(ports_.actions.open_folder());
  } else if (item_id == kTrayPauseResumeId) {
    if (ports_.actions.toggle_pause) spawn(ports_.actions.toggle_pause());
  } else if (item_id == kTrayCheckUpdatesId) {
    spawn(check_for_updates(ports_.update, true));
  } else if (item_id == kTrayQuitId) {
    spawn(tray_quit());
  }
}

boost::asio::awaitable<void> TraySetup::tray_quit() {
  // The engine is stopped before the exit request, so the process does not end while the engine is
  // still running.
  if (ports_.actions.stop_engine) co_await ports_.actions.stop_engine();
  ports_.shell->request_exit(0);
}

void TraySetup::spawn_startup_check() {
  spawn(startup_update_check(ports_.update, ports_.sleep, ports_.startup_check_delay));
}

std::expected<std::shared_ptr<TraySetup>, std::string> drive_setup(SetupPorts ports) {
  // The restarter is wrapped only when a restarter and stop_engine both exist and a spawner can be
  // obtained. Otherwise the update's restart goes straight to the inner restarter.
  if (ports.update.restarter && ports.actions.stop_engine) {
    SpawnSetupTask spawn = ports.spawn;
    if (!spawn && ports.update.runtime != nullptr) {
      spawn = [executor = ports.update.runtime->executor()](boost::asio::awaitable<void> task) {
        boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
      };
    }
    if (spawn) {
      ports.update.restarter = std::make_shared<EngineStoppingRestarter>(
          std::move(ports.update.restarter), ports.actions.stop_engine, std::move(spawn));
    }
  }
  // The ports are moved into the setup object; p refers to that stored copy, not to the moved-from
  // argument.
  auto setup = std::make_shared<TraySetup>(std::move(ports));
  const SetupPorts& p = setup->ports();
  ShellPort& shell = *p.shell;

  if (p.register_deep_links) p.register_deep_links();

  // Items are created in kTrayItems order, and the first failure aborts setup with the shell's
  // message.
  std::array<std::shared_ptr<MenuItem>, kTrayItems.size()> items;
  for (std::size_t i = 0; i < kTrayItems.size(); ++i) {
    const TrayItemSpec& spec = kTrayItems[i];
    auto item = shell.create_menu_item(std::string(spec.id), std::string(spec.text), spec.enabled);
    if (!item) return std::unexpected(item.error().message);
    items[i] = std::move(*item);
  }
  std::vector<MenuEntry> entries;
  // Each layout entry is either kTraySeparator or an index into items, so one item object can be
  // placed without being created twice.
  for (int position : kTrayMenuLayout) {
    if (position == kTraySeparator) {
      entries.emplace_back(MenuSeparator{});
    } else {
      entries.emplace_back(items[static_cast<std::size_t>(position)]);
    }
  }
  auto menu = shell.create_menu(std::move(entries));
  if (!menu) return std::unexpected(menu.error().message);

  shell.manage_tray_menu_items(TrayMenuItems{items[0], items[3]});

  TrayIconOptions tray;
  tray.id = std::string(kTrayIconId);
  tray.menu = *menu;
  tray.menu_on_left_click = true;
  tray.tooltip = std::string(kTrayTooltipAtStart);
  tray.use_default_window_icon = true;
  // The callback holds only a weak reference, so the tray icon does not keep the setup alive; once
  // the setup is gone, events are ignored.
  tray.on_menu_event = [weak = std::weak_ptr<TraySetup>(setup)](std::string item_id) {
    if (auto s = weak.lock()) s->on_tray_menu_event(item_id);
  };
  auto icon = shell.create_tray_icon(std::move(tray));
  if (!icon) return std::unexpected(icon.error().message);

  // The first-run greeting comes after the tray icon exists, and only when known folders were
  // supplied.
  if (p.folders) greet_first_run(shell, *p.folders);

  // This runs last, so the update check starts only once the tray has been set up successfully.
  setup->spawn_startup_check();
  return setup;
}

}  // namespace darsk::app
