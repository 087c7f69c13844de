// The file watcher: a recursive, debounced inotify watch on the sync root and one asynchronous
// watch task. For every batch of changed paths the task waits until the paths stop changing,
// drops the batch when it consists only of the engine's own expected writes (EchoMap), and
// otherwise marks the paths in the DirtySet and sends the daemon one kick.
//
// Threads: the watcher owns two threads (one reading inotify, one debouncing); the watch task
// runs on the runtime's asynchronous workers and reads file state on its blocking pool.
//
// Ownership: the WatchHandle owns the watcher and its threads, the receiving end of the kick
// queue and a handle of the watch task. Dropping it stops both threads, closes the batch queue
// and the kick queue; the watch task is not stopped from outside: it finishes the batch it holds
// and ends once the batch queue is empty or a kick cannot be delivered.
//
// A watcher that stops on its own (the root deleted or moved away, a failed read of its events)
// delivers what it still holds, then its watch task closes the kick queue: the daemon's receive
// fails as it does after the handle is dropped, and failure() tells why.
//
// Invariants:
//   1. Every path of a batch that is not wholly the engine's own echo is in the DirtySet before
//      the batch's kick is sent, so the pass a kick starts always finds its paths.
//   2. At most one kick per batch; a kick carries no data. Kicks may be fewer than batches only
//      when the queue closes, never through a full queue: the task waits for room.
//   3. An EchoMap entry is consumed only by the batch that tests its path; an echo the watcher
//      never sees stays until a later change of that path.
//   4. After the WatchHandle is dropped no kick is delivered and no thread of the watcher runs;
//      the watch task ends after at most the batch it holds.
//
// Calling rules:
//   - start_watcher blocks (it walks the whole tree): call it through rt::spawn_blocking, never
//     on an asynchronous worker.
//   - A WatchHandle must be dropped before its Runtime: the watch task runs on the Runtime and
//     closing the kick queue posts to its executor.
//   - One receiver: call kicks().async_receive from one task at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "darsk/sync/disk/file_system.hpp"
#include "darsk/sync/watch/echo.hpp"
#include "darsk/sync/watch/watch_error.hpp"

namespace darsk::rt {
class Runtime;
}  // namespace darsk::rt

namespace darsk::sync {

// The timing of the watcher and the watch task; tests shorten them.
struct WatchOptions {
  // A path is delivered once no event has touched it for this long ...
  std::chrono::nanoseconds debounce_timeout = std::chrono::milliseconds(1500);
  // ... checked when it falls due, rounds at least this far apart.
  std::chrono::nanoseconds debounce_tick = std::chrono::milliseconds(375);
  // A batch has settled when two reads of its paths this far apart agree ...
  std::chrono::nanoseconds settle_interval = std::chrono::seconds(2);
  // ... or after this many attempts.
  int settle_attempts = 10;
  // A path that never stops changing is delivered once its first event is this old, and its
  // wait starts over.
  std::chrono::nanoseconds debounce_max_wait = std::chrono::seconds(10);
  // What the watch task reads the changed paths' states through; null: the operating system's.
  std::shared_ptr<FileSystem> fs = nullptr;
};

inline constexpr std::size_t kKickQueueCapacity = 8;

// Kicks: empty messages. A receive that fails means the watch task has ended. Receive with one
// async_receive at a time: racing two receives (|| or parallel_group) can lose a kick.
using KickChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What produces the changes behind a WatchHandle: the debounced inotify watcher, or a test's
// manual source. Destroying it must stop the production of changes.
class ChangeSource {
 public:
  virtual ~ChangeSource() = default;
  // The error that stopped the source, once it has stopped on its own.
  virtual std::optional<WatcherError> failure() const { return std::nullopt; }
};

class WatchHandle {
 public:
  // `source` is destroyed first when the handle is dropped, then the kick queue is closed.
  // `task` is ready once whatever sends on `kicks` has ended.
  WatchHandle(std::unique_ptr<ChangeSource> source, std::shared_ptr<KickChannel> kicks,
              std::shared_future<void> task);
  WatchHandle(WatchHandle&& other) noexcept;
  WatchHandle& operator=(WatchHandle&& other) noexcept;
  ~WatchHandle();

  // The daemon receives its kicks here.
  KickChannel& kicks() { return *kicks_; }
  // Ready once the watch task has ended; stays valid after the handle is dropped.
  std::shared_future<void> watch_task() const { return task_; }
  // Why the watcher stopped on its own (the root deleted or moved away, its event queue failed),
  // once the kick queue has reported its end for that reason; nothing otherwise.
  std::optional<WatcherError> failure() const;

 private:
  void release();

  std::unique_ptr<ChangeSource> source_;
  std::shared_ptr<KickChannel> kicks_;
  std::shared_future<void> task_;
};

// Watches `root` (in the form given, not canonicalised) recursively and spawns the watch task on
// `runtime`. Blocking: it walks the tree once to watch every folder, so that a change made after
// it returns is seen. Fails with the watcher's error when the root cannot be watched (missing,
// say); nothing is left running then. A folder below the root that cannot be watched does not
// fail the start: its error is delivered like any other watcher error, and dropped.
std::expected<WatchHandle, WatcherError> start_watcher(rt::Runtime& runtime,
                                                       const std::filesystem::path& root,
                                                       std::shared_ptr<EchoMap> echo,
                                                       std::shared_ptr<DirtySet> dirty,
                                                       WatchOptions options = {});

// The sending side of a manual watch: what the watch task does for a batch, without inotify.
// Thread safety: send may be called from any thread.
class ManualChangeSender {
 public:
  ManualChangeSender(std::shared_ptr<DirtySet> dirty, std::shared_ptr<KickChannel> kicks)
      : dirty_(std::move(dirty)), kicks_(std::move(kicks)) {}

  // Marks `rel_paths` in the DirtySet, then sends one kick. Never blocks: when the queue is full
  // the kick is dropped, which loses nothing, since a kick already waiting starts a pass that
  // takes the whole set. False when the handle has been dropped (the paths are marked anyway).
  bool send(const std::vector<std::string>& rel_paths);

 private:
  std::shared_ptr<DirtySet> dirty_;
  std::shared_ptr<KickChannel> kicks_;
};

struct ManualWatch {
  WatchHandle handle;
  ManualChangeSender sender;
};

// A WatchHandle fed by the caller instead of the file system, for engine tests. Its watch_task()
// becomes ready when the handle is dropped.
ManualWatch make_manual_watch(rt::Runtime& runtime, std::shared_ptr<DirtySet> dirty);

}  // namespace darsk::sync
