// The daemon loop. It does one thing at a time: while a cycle runs, commands wait in their queue,
// kicks in the watcher's, and at most one tick becomes pending; afterwards each queued item is
// taken in its own iteration. Every source is polled without waiting, and the loop waits on its
// one notifier only after finding all of them empty, so no wait ever takes a value it then drops.
#include "daemon/daemon_options.hpp"

#include "darsk/sync/daemon/folder_marker.hpp"
#include "darsk/sync/disk/trash.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "apply/local_fs.hpp"
#include "daemon/daemon_sources.hpp"
#include "darsk/rt/notify.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/rt/task_handle.hpp"

namespace darsk::sync {
namespace {

namespace asio = boost::asio;

// What one iteration of the loop took from its sources.
struct Taken {
  enum class Kind { tick, kick, kicks_closed, command, commands_closed };
  Kind kind;
  std::optional<DaemonCommand> command;
};

// The rotation's starting point need not be unpredictable, only not always the same; a random
// device that cannot be read falls back to the clock.
std::minstd_rand make_rotation_source() {
  std::uint32_t seed = 0;
  try {
    std::random_device device;
    seed = device();
  } catch (const std::exception&) {
    seed = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return std::minstd_rand(seed == 0 ? 1 : seed);
}

// After a store that did not open: no timer, no watcher, no cycle; only the end is listened for.
asio::awaitable<void> drain(CommandReceiver& commands) {
  for (;;) {
    std::optional<DaemonCommand> command = co_await commands.receive();
    if (!command || command->kind() == DaemonCommandKind::Shutdown) co_return;
  }
}

class DaemonLoop {
 public:
  DaemonLoop(rt::Runtime& runtime, DaemonConfig config, DaemonEnds ends, DaemonOptions options,
             Store store)
      : runtime_(runtime),
        config_(std::move(config)),
        ends_(std::move(ends)),
        options_(std::move(options)),
        fs_(options_.fs ? options_.fs : make_desktop_file_system()),
        engine_{&runtime, config_.api, std::move(store), fs_, {}, config_.service_address,
                config_.organization_id},
        watch_state_{std::make_shared<EchoMap>(), std::make_shared<DirtySet>()},
        wake_(std::make_shared<rt::Notify>()),
        watcher_(wake_),
        rotation_(make_rotation_source()) {
    engine_.retry_interval = effective_poll_interval(config_);
    engine_.on_progress = [this](const SyncProgress& progress) {
      ends_.events.send(DaemonEvent::Progress{std::string(kWorkspaceId), progress});
    };
  }

  asio::awaitable<void> run() {
    co_await create_root_if_new(config_.sync_root);
    co_await remove_stale_downloads(config_.sync_root);
    std::optional<WatchHandle> first = co_await start_watcher_on(config_.sync_root);
    restart_watcher_ = !first;
    co_await watcher_.replace(std::move(first));
    ticker_.emplace(runtime_.executor(), effective_poll_interval(config_), wake_);
    ends_.commands.attach_observer(wake_);

    for (;;) {
      Taken taken = co_await next_source();
      if (taken.kind == Taken::Kind::commands_closed) break;
      if (taken.kind == Taken::Kind::command &&
          taken.command->kind() == DaemonCommandKind::Shutdown) {
        break;
      }
      co_await handle(std::move(taken));
    }

    co_await ticker_->stop();
    co_await watcher_.replace(std::nullopt);
  }

 private:
  asio::awaitable<Taken> next_source() {
    const std::size_t first = std::uniform_int_distribution<std::size_t>(0, 2)(rotation_);
    for (;;) {
      for (std::size_t i = 0; i < 3; ++i) {
        if (std::optional<Taken> taken = poll((first + i) % 3)) co_return std::move(*taken);
      }
      // Every source pokes after it has something, so a poke since the polls above is kept.
      co_await wake_->wait();
    }
  }

  std::optional<Taken> poll(std::size_t source) {
    switch (source) {
      case 0:
        if (ticker_->take()) return Taken{Taken::Kind::tick, std::nullopt};
        return std::nullopt;
      case 1:
        switch (watcher_.poll()) {
          case detail::KickPoll::kick:
            return Taken{Taken::Kind::kick, std::nullopt};
          case detail::KickPoll::closed:
            return Taken{Taken::Kind::kicks_closed, std::nullopt};
          case detail::KickPoll::none:
            return std::nullopt;
        }
        return std::nullopt;
      default: {
        auto command = ends_.commands.try_receive();
        if (command) return Taken{Taken::Kind::command, std::move(*command)};
        if (command.error() == rt::TryReceiveError::closed) {
          return Taken{Taken::Kind::commands_closed, std::nullopt};
        }
        return std::nullopt;
      }
    }
  }

  asio::awaitable<void> handle(Taken taken) {
    switch (taken.kind) {
      case Taken::Kind::tick:
      case Taken::Kind::kick:
        // While paused a kick's paths stay in the DirtySet for a later pass.
        if (!paused_) co_await cycle();
        co_return;
      case Taken::Kind::kicks_closed:
        // The watcher's task has ended (its root went away, say): the next cycle starts another
        // once the root is back.
        co_await watcher_.replace(std::nullopt);
        restart_watcher_ = true;
        co_return;
      case Taken::Kind::command:
        co_await handle_command(std::move(*taken.command));
        co_return;
      case Taken::Kind::commands_closed:
        co_return;
    }
  }

  asio::awaitable<void> handle_command(DaemonCommand command) {
    switch (command.kind()) {
      case DaemonCommandKind::SyncNow:
      case DaemonCommandKind::Kick:
        if (!paused_) co_await cycle();
        co_return;
      case DaemonCommandKind::Pause:
        paused_ = true;
        set_status(*ends_.status, ends_.events, SyncStatus::paused());
        co_return;
      case DaemonCommandKind::Resume:
        paused_ = false;
        set_status(*ends_.status, ends_.events, SyncStatus::idle());
        co_await cycle();
        co_return;
      case DaemonCommandKind::SetSelected:
        co_await set_selected(std::get<DaemonCommand::SetSelected>(std::move(command.value)));
        co_return;
      case DaemonCommandKind::SetRoot:
        co_await set_root(std::get<DaemonCommand::SetRoot>(std::move(command.value)).root);
        co_return;
      case DaemonCommandKind::ResolveHeldDeletions:
        engine_.held_deletion_choice =
            std::get<DaemonCommand::ResolveHeldDeletions>(command.value).carry_out
                ? HeldDeletionChoice::Delete
                : HeldDeletionChoice::Keep;
        if (!paused_) co_await cycle();
        co_return;
      case DaemonCommandKind::Shutdown:
        co_return;
    }
  }

  asio::awaitable<void> cycle() {
    if (restart_watcher_) co_await restart_watcher();
    co_await run_sync_cycle(engine_, config_.sync_root, config_.device_label, watch_state_,
                            *ends_.status, ends_.events, options_.steps);
  }

  asio::awaitable<void> set_selected(DaemonCommand::SetSelected command) {
    auto stored =
        co_await engine_.store.upsert_workspace_selection(command.workspace_id, command.selected);
    if (!stored) {
      ends_.events.send(DaemonEvent::Error{command.workspace_id, stored.error().message()});
      co_return;
    }
    ends_.events.send(DaemonEvent::Activity{
        command.workspace_id,
        command.selected ? ActivityKind::Selected : ActivityKind::Deselected, std::nullopt,
        command.selected ? "workspace selected for sync"
                         : "workspace deselected — local files preserved"});
  }

  asio::awaitable<void> set_root(std::filesystem::path root) {
    if (root != config_.sync_root) {
      // The rows describe the old folder: diffed against the new one, its absent items would be
      // deleted on the service and its files uploaded over unrelated nodes. Forgetting them makes
      // the next cycle a first sync of the new folder. Should this fail, that cycle finds the
      // recorded root differing and resets the state itself before it syncs.
      (void)co_await engine_.store.reset_workspace_state(kWorkspaceId);
    }
    config_.sync_root = std::move(root);
    co_await create_root_if_new(config_.sync_root);
    // The new watcher starts before the old one is dropped.
    std::optional<WatchHandle> next = co_await start_watcher_on(config_.sync_root);
    restart_watcher_ = !next;
    co_await watcher_.replace(std::move(next));
  }

  // The root is made only while no row records a synced item, as the cycle's own rule: with
  // rows, a missing root is an unmounted disk or a moved folder, and an empty one made in its
  // place would read as every item deleted. A failure is the cycle's to report, when it tries.
  asio::awaitable<void> create_root_if_new(std::filesystem::path root) {
    auto synced = co_await engine_.store.has_nodes(kWorkspaceId);
    if (!synced || *synced) co_return;
    auto body = [fs = fs_, root = std::move(root)] { (void)fs->create_folders(RootedPath{root, {}}); };
    (void)co_await rt::spawn_blocking(runtime_, std::move(body));
  }

  // Temporary downloads ("{pid}-{n}.tmp") that a process ended mid-download left behind: no one
  // refers to them any more, and this daemon has written none yet. Only regular files of that name
  // go, removed through the engine's file system: a link of that name, a folder, any other name and
  // anything reached through a link (the temporary folder itself being one) stay.
  asio::awaitable<void> remove_stale_downloads(std::filesystem::path root) {
    auto body = [fs = fs_, root = std::move(root)] {
      const std::string folder(detail::kTempFolderName);
      auto names = fs->list_folder(RootedPath{root, folder});
      if (!names) return;
      for (const std::string& name : *names) {
        if (!is_temp_download_name(name)) continue;
        const RootedPath item{root, folder + "/" + name};
        // Should the file be swapped for a link or a folder after this look, the removal takes
        // the link itself or an empty folder, never what a link points at.
        auto seen = fs->lstat(item);
        if (!seen || seen->type != FileStat::Type::Regular) continue;
        (void)fs->remove(item);
      }
    };
    (void)co_await rt::spawn_blocking(runtime_, std::move(body));
  }

  static bool is_temp_download_name(std::string_view name) {
    if (!name.ends_with(".tmp")) return false;
    name.remove_suffix(4);
    const std::size_t dash = name.find('-');
    auto digits = [](std::string_view part) {
      return !part.empty() && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
    };
    return dash != std::string_view::npos && digits(name.substr(0, dash)) &&
           digits(name.substr(dash + 1));
  }

  // Only where the root is a folder again: a watcher on a missing root would fail at once.
  asio::awaitable<void> restart_watcher() {
    auto is_folder = [root = config_.sync_root] {
      std::error_code ec;
      return std::filesystem::is_directory(root, ec);
    };
    auto there = co_await rt::spawn_blocking(runtime_, std::move(is_folder));
    if (!there || !*there) co_return;
    std::optional<WatchHandle> next = co_await start_watcher_on(config_.sync_root);
    // A watcher that does not start on a root that is there would fail the same way each time;
    // the daemon then runs on its timer and commands alone, as at start.
    restart_watcher_ = false;
    if (next) co_await watcher_.replace(std::move(next));
  }

  // On the blocking pool: the watcher walks the whole tree before it returns. A watcher that does
  // not start is no failure of the daemon, which then runs on its timer and commands alone.
  asio::awaitable<std::optional<WatchHandle>> start_watcher_on(std::filesystem::path root) {
    auto body = [start = options_.start_watcher, &runtime = runtime_, root = std::move(root),
                 echo = watch_state_.echo,
                 dirty = watch_state_.dirty]() -> std::optional<WatchHandle> {
      auto started = start(runtime, root, echo, dirty);
      if (!started) return std::nullopt;
      return std::move(*started);
    };
    auto joined = co_await rt::spawn_blocking(runtime_, std::move(body));
    if (!joined) co_return std::nullopt;
    co_return std::move(*joined);
  }

  rt::Runtime& runtime_;
  DaemonConfig config_;  // sync_root replaced by SetRoot; nothing else changes
  DaemonEnds ends_;
  DaemonOptions options_;
  std::shared_ptr<FileSystem> fs_;
  SyncEngine engine_;
  WatchState watch_state_;
  std::shared_ptr<rt::Notify> wake_;  // poked by the command queue, the watcher's relay, the timer
  detail::WatcherSlot watcher_;
  std::optional<detail::Ticker> ticker_;
  std::minstd_rand rotation_;
  bool paused_ = false;
  bool restart_watcher_ = false;  // the watcher ended or did not start; retried before a cycle
};

}  // namespace

asio::awaitable<void> run_daemon(rt::Runtime& runtime, DaemonConfig config, DaemonEnds ends) {
  co_await run_daemon(runtime, std::move(config), std::move(ends), DaemonOptions{});
}

asio::awaitable<void> run_daemon(rt::Runtime& runtime, DaemonConfig config, DaemonEnds ends,
                                 DaemonOptions options) {
  StoreResult<Store> store = co_await open_store(runtime, config.store_path);
  if (!store) {
    std::string message = "could not open the local sync store: " + store.error().message();
    set_status(*ends.status, ends.events, SyncStatus::error(message));
    ends.events.send(DaemonEvent::Error{std::nullopt, std::move(message)});
    co_await drain(ends.commands);
    co_return;
  }
  // A second engine on this store would sync over the first one's rows.
  auto store_lock = EngineFileLock::take(config.store_path.string() + ".lock");
  if (!store_lock) {
    std::string message =
        store_lock.error() == std::errc::resource_unavailable_try_again
            ? "Ce compte est déjà synchronisé par un autre processus Velka (" +
                  config.store_path.string() + "). Quittez-le avant de synchroniser ici."
            : "could not lock the local sync store: " + store_lock.error().message();
    set_status(*ends.status, ends.events, SyncStatus::error(message));
    ends.events.send(DaemonEvent::Error{std::nullopt, std::move(message), ErrorCause::OtherEngine});
    co_await drain(ends.commands);
    co_return;
  }
  DaemonLoop loop(runtime, std::move(config), std::move(ends), std::move(options),
                  std::move(*store));
  co_await loop.run();
}

DaemonHandle start_daemon(rt::Runtime& runtime, DaemonConfig config) {
  return start_daemon(runtime, std::move(config), DaemonOptions{});
}

DaemonHandle start_daemon(rt::Runtime& runtime, DaemonConfig config, DaemonOptions options) {
  DaemonChannels channels = make_daemon_channels();
  rt::TaskHandle task = rt::spawn_task(
      runtime.executor(),
      run_daemon(runtime, std::move(config), std::move(channels.daemon), std::move(options)));
  return DaemonHandle(std::move(channels.commands), std::move(channels.events),
                      std::move(channels.status), std::move(task));
}

}  // namespace darsk::sync
