// The sync daemon: one long-lived task per signed-in account. It opens the store once, starts the
// watcher, and runs one cycle per timer tick, watcher kick or command, one at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "darsk/sync/disk/file_system.hpp"
#include "darsk/sync/engine/cycle.hpp"
#include "darsk/sync/engine/daemon_channels.hpp"
#include "darsk/sync/engine/daemon_config.hpp"
#include "darsk/sync/engine/daemon_handle.hpp"
#include "darsk/sync/watch/echo.hpp"
#include "darsk/sync/watch/watch.hpp"

namespace darsk::rt {
class Runtime;
}

namespace darsk::sync {

// Starts a watcher on the root with the daemon's shared maps. The daemon calls it on the blocking
// pool, since the real one walks the whole tree first.
using WatcherStart = std::function<std::expected<WatchHandle, WatcherError>(
    rt::Runtime&, const std::filesystem::path& root, std::shared_ptr<EchoMap>,
    std::shared_ptr<DirtySet>)>;

// What the daemon is built from besides its configuration; the defaults are the real parts, and
// tests put their own in place.
struct DaemonOptions {
  CycleSteps steps;
  WatcherStart start_watcher = [](rt::Runtime& runtime, const std::filesystem::path& root,
                                  std::shared_ptr<EchoMap> echo, std::shared_ptr<DirtySet> dirty) {
    return sync::start_watcher(runtime, root, std::move(echo), std::move(dirty));
  };
  std::shared_ptr<FileSystem> fs;  // null: the operating system's
};

// The daemon task's body; its only outputs are the shared status, the events and its cycles.
boost::asio::awaitable<void> run_daemon(rt::Runtime& runtime, DaemonConfig config, DaemonEnds ends);
boost::asio::awaitable<void> run_daemon(rt::Runtime& runtime, DaemonConfig config, DaemonEnds ends,
                                        DaemonOptions options);

// Makes the channels, spawns run_daemon on the runtime and returns the application's handle.
DaemonHandle start_daemon(rt::Runtime& runtime, DaemonConfig config);
DaemonHandle start_daemon(rt::Runtime& runtime, DaemonConfig config, DaemonOptions options);

}  // namespace darsk::sync
