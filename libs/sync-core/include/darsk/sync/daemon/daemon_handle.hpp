// The application's handle to one running daemon. Commands carry no reply: a send waits only for
// room in the queue and completes once its command is queued; a command sent to a daemon that has
// ended is dropped without a report.
//
// Thread safety: every member may be called from any thread. The application serialises its
// sends through its own drive-state lock and calls shutdown() only after taking the handle out of
// it. The handle must stay alive while one of its operations is pending.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "darsk/rt/task_handle.hpp"
#include "darsk/rt/thread_annotations.hpp"
#include "darsk/sync/daemon/daemon_channels.hpp"

namespace darsk::sync {

class DaemonHandle {
 public:
  DaemonHandle(CommandSender commands, EventSender events, SharedStatus status,
               rt::TaskHandle task);

  boost::asio::awaitable<void> sync_now() const;
  boost::asio::awaitable<void> pause() const;
  boost::asio::awaitable<void> resume() const;
  boost::asio::awaitable<void> set_root(std::filesystem::path root) const;
  boost::asio::awaitable<void> resolve_held_deletions(bool carry_out) const;

  // The last status the daemon stored (Idle before its first change); never involves the daemon.
  SyncStatus daemon_status() const;

  // A new event receiver, positioned after the last event sent so far.
  EventReceiver subscribe() const;

  // Sends Shutdown (a failed send is ignored), takes the task handle out and, when there was one,
  // waits until the daemon task has ended, discarding its outcome. A second call, or a call after
  // the task ended, returns right after its send attempt.
  boost::asio::awaitable<void> shutdown();

 private:
  boost::asio::awaitable<void> send(DaemonCommand command) const;

  struct TaskSlot {
    rt::Mutex mutex;
    std::optional<rt::TaskHandle> task GUARDED_BY(mutex);  // taken by shutdown()
  };

  CommandSender commands_;
  EventSender events_;
  SharedStatus status_;
  std::unique_ptr<TaskSlot> task_;  // behind a pointer so that the handle stays movable
};

}  // namespace darsk::sync
