// The channels between the daemon task and the application: the command queue (32 commands, any
// number of senders, the daemon as its one receiver), the event broadcast (256 slots; the handle
// and the daemon each hold a sending end) and the shared status.
//
// Start-up order: make_daemon_channels(), spawn the daemon with `daemon` (its ends), build the
// DaemonHandle from the rest and the task handle, then subscribe. An event sent before the first
// subscription reaches nobody; the status still records every change.
#pragma once

#include <cstddef>
#include <memory>

#include "darsk/rt/bounded_queue.hpp"
#include "darsk/rt/broadcast.hpp"
#include "darsk/sync/daemon/daemon_command.hpp"
#include "darsk/sync/daemon/daemon_event.hpp"
#include "darsk/sync/daemon/sync_status.hpp"

namespace darsk::sync {

inline constexpr std::size_t kCommandQueueCapacity = 32;
inline constexpr std::size_t kEventSlots = 256;

using CommandSender = rt::QueueSender<DaemonCommand>;
using CommandReceiver = rt::QueueReceiver<DaemonCommand>;
using EventSender = rt::BroadcastSender<DaemonEvent>;
using EventReceiver = rt::BroadcastReceiver<DaemonEvent>;
using SharedStatus = std::shared_ptr<StatusCell>;

// What the daemon task is given.
struct DaemonEnds {
  CommandReceiver commands;
  EventSender events;  // the daemon's own sending end
  SharedStatus status;
};

// Both sides: the handle's ends (commands, events, status) and the daemon's.
struct DaemonChannels {
  CommandSender commands;
  EventSender events;
  SharedStatus status;  // starts Idle
  DaemonEnds daemon;
};

DaemonChannels make_daemon_channels();

// The stored status, copied under its mutex.
SyncStatus read_status(const StatusCell& status);

// Stores `next` when it differs from the stored status (byte-exact equality) and then, with the
// mutex already released, sends StateChanged with it. An equal status changes nothing and sends
// nothing. Never waits.
void set_status(StatusCell& status, const EventSender& events, SyncStatus next);

}  // namespace darsk::sync
