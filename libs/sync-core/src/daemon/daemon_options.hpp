// What the daemon is built from beside its configuration: the cycle's steps, the watcher and the
// disk. The program takes the defaults; tests, benchmarks and the crash suite replace them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "darsk/sync/daemon/daemon.hpp"
#include "darsk/sync/disk/file_system.hpp"
#include "darsk/sync/watch/echo.hpp"
#include "darsk/sync/watch/watch.hpp"
#include "engine/cycle.hpp"

namespace darsk::sync {

using WatcherStart = std::function<std::expected<WatchHandle, WatcherError>(
    rt::Runtime&, const std::filesystem::path& root, std::shared_ptr<EchoMap>,
    std::shared_ptr<DirtySet>)>;

struct DaemonOptions {
  CycleSteps steps;
  WatcherStart start_watcher = [](rt::Runtime& runtime, const std::filesystem::path& root,
                                  std::shared_ptr<EchoMap> echo, std::shared_ptr<DirtySet> dirty) {
    return sync::start_watcher(runtime, root, std::move(echo), std::move(dirty));
  };
  std::shared_ptr<FileSystem> fs;  // null: the operating system's
};

boost::asio::awaitable<void> run_daemon(rt::Runtime& runtime, DaemonConfig config, DaemonEnds ends,
                                        DaemonOptions options);

DaemonHandle start_daemon(rt::Runtime& runtime, DaemonConfig config, DaemonOptions options);

}  // namespace darsk::sync
