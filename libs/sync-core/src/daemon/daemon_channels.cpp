/*
 * Builds the links between a daemon task and its handle: commands go through a bounded queue,
 * events through a broadcast, and a shared status cell is read under its mutex and changed through
 * set_status.
 */
#include "darsk/sync/daemon/daemon_channels.hpp"

#include <utility>

namespace darsk::sync {

DaemonChannels make_daemon_channels() {
  auto [commands, command_receiver] = rt::make_bounded_queue<DaemonCommand>(kCommandQueueCapacity);
  EventSender events = rt::make_broadcast<DaemonEvent>(kEventSlots);
  auto status = std::make_shared<StatusCell>();
  DaemonEnds daemon{std::move(command_receiver), events, status};
  return DaemonChannels{std::move(commands), std::move(events), std::move(status),
                        std::move(daemon)};
}

SyncStatus read_status(const StatusCell& status) {
  rt::MutexLock lock(status.mutex);
  return status.value;
}

void set_status(StatusCell& status, const EventSender& events, SyncStatus next) {
  {
    rt::MutexLock lock(status.mutex);
    // An equal status changes nothing and sends no event, so subscribers see only real changes.
    if (status.value == next) return;
    status.value = next;
  }
  // Outside the lock: a send copies into the broadcast under that one's own lock.
  events.send(DaemonEvent::StateChanged{std::move(next)});
}

}  // namespace darsk::sync
