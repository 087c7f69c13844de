/*
 * Client side of a running daemon: each command method queues one command, status reads go to the
 * shared cell, and subscribe opens a new event receiver. shutdown queues Shutdown, then takes the
 * task handle out under its mutex and waits for the task to end.
 */
#include "darsk/sync/daemon/daemon_handle.hpp"

#include <utility>

namespace darsk::sync {

DaemonHandle::DaemonHandle(CommandSender commands, EventSender events, SharedStatus status,
                           rt::TaskHandle task)
    : commands_(std::move(commands)),
      events_(std::move(events)),
      status_(std::move(status)),
      task_(std::make_unique<TaskSlot>()) {
  task_->task.emplace(std::move(task));
}

boost::asio::awaitable<void> DaemonHandle::send(DaemonCommand command) const {
  // A daemon that has ended drops the command; the sender is not told.
  (void)co_await commands_.send(std::move(command));
}

boost::asio::awaitable<void> DaemonHandle::sync_now() const {
  return send(DaemonCommand::SyncNow{});
}

boost::asio::awaitable<void> DaemonHandle::pause() const { return send(DaemonCommand::Pause{}); }

boost::asio::awaitable<void> DaemonHandle::resume() const { return send(DaemonCommand::Resume{}); }

boost::asio::awaitable<void> DaemonHandle::set_root(std::filesystem::path root) const {
  return send(DaemonCommand::SetRoot{std::move(root)});
}

boost::asio::awaitable<void> DaemonHandle::resolve_held_deletions(bool carry_out) const {
  return send(DaemonCommand::ResolveHeldDeletions{carry_out});
}

SyncStatus DaemonHandle::daemon_status() const { return read_status(*status_); }

EventReceiver DaemonHandle::subscribe() const { return events_.subscribe(); }

boost::asio::awaitable<void> DaemonHandle::shutdown() {
  co_await send(DaemonCommand::Shutdown{});
  std::optional<rt::TaskHandle> task;
  {
    rt::MutexLock lock(task_->mutex);
    // The slot is left empty, so a later shutdown still sends its command but has no task to wait
    // for.
    task = std::exchange(task_->task, std::nullopt);
  }
  if (task) co_await task->wait();
}

}  // namespace darsk::sync
