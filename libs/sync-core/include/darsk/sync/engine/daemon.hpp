// The sync daemon: one long-lived task per signed-in account. It opens the store once, starts the
// watcher, and runs one cycle per timer tick, watcher kick or command, one at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "darsk/sync/engine/daemon_channels.hpp"
#include "darsk/sync/engine/daemon_config.hpp"
#include "darsk/sync/engine/daemon_handle.hpp"

namespace darsk::rt {
class Runtime;
}

namespace darsk::sync {

// The daemon task's body; its only outputs are the shared status, the events and its cycles.
boost::asio::awaitable<void> run_daemon(rt::Runtime& runtime, DaemonConfig config, DaemonEnds ends);

// Makes the channels, spawns run_daemon on the runtime and returns the application's handle.
DaemonHandle start_daemon(rt::Runtime& runtime, DaemonConfig config);

}  // namespace darsk::sync
