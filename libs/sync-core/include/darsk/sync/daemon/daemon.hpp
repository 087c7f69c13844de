// The sync daemon: one long-lived task per signed-in account. It opens the store once, starts the
// watcher, and runs one cycle per timer tick, watcher kick or command, one at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "darsk/sync/daemon/daemon_channels.hpp"
#include "darsk/sync/daemon/daemon_config.hpp"
#include "darsk/sync/daemon/daemon_handle.hpp"

namespace darsk::rt {
class Runtime;
}

namespace darsk::sync {

boost::asio::awaitable<void> run_daemon(rt::Runtime& runtime, DaemonConfig config, DaemonEnds ends);

DaemonHandle start_daemon(rt::Runtime& runtime, DaemonConfig config);

// Caps the C library's allocator at one heap for the whole process, so that a daemon's memory does
// not grow with the cycles it runs. Called first thing in the program's main, before any thread
// starts: the C library fixes its heap limit once a few threads have allocated.
void limit_heap_arenas();

}  // namespace darsk::sync
