// The watch task and the queues around it.
//
// Batch queue: from the debouncer's thread (forward_debounced_paths) to the watch task. Closing it
// keeps the batches already in it; the task takes them and then sees the end. It is bounded: once
// kMaxWaitingBatches wait (the task is settling, or waiting for room in the kick queue, under
// sustained change), the waiting batches and the new one are merged into one, so memory and the
// delay of a kick stay bounded. Merging keeps the echo rule: a merged batch is an echo only if
// every path of it is, and a path repeated in it (at most twice: a second occurrence is never an
// echo, a third changes nothing) still finds no entry the second time.
//
// Kick queue: a KickChannel of kKickQueueCapacity. The watch task runs on the channel's executor,
// a strand, and close_kick_queue closes the channel on that strand: a kick the task is waiting to
// send is cancelled, and one sent later fails, with no window between the two in which a send
// could block for ever.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "darsk/rt/notify.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/sync/disk/file_system.hpp"
#include "darsk/sync/watch/echo.hpp"
#include "darsk/sync/watch/watch.hpp"
#include "watch/debouncer.hpp"

namespace darsk::sync {

// The full paths of one delivery, in order, repeats kept.
using PathBatch = std::vector<std::string>;

// What the watch task takes: paths, and whether events were lost before them (a queue overflow),
// so that every path counts as dirty.
struct WatchBatch {
  PathBatch paths;
  bool overflowed = false;
  friend bool operator==(const WatchBatch&, const WatchBatch&) = default;
};

inline constexpr std::size_t kMaxWaitingBatches = 4;

// Appends `more` to `into`, keeping at most two occurrences of a path (see above).
void merge_batch(WatchBatch& into, WatchBatch more);

// Thread safety: send, send_overflow, fail and close from any thread; one receiving task.
class BatchQueue {
 public:
  BatchQueue() = default;

  // False when the queue is closed; the batch is dropped then.
  bool send(PathBatch batch);
  // Events were lost: a batch that marks every path dirty. False when the queue is closed.
  bool send_overflow();
  // The watcher has stopped for `error`: records it and closes the queue.
  void fail(WatcherError error);
  void close();
  // The next batch, or nothing once the queue is closed and empty.
  boost::asio::awaitable<std::optional<WatchBatch>> receive();
  // The error that closed the queue, if fail closed it.
  std::optional<WatcherError> failure() const;

 private:
  bool push(WatchBatch batch);
  // The next batch; nothing when there is none yet; an empty optional inside once closed.
  std::optional<std::optional<WatchBatch>> try_receive();

  mutable std::mutex mutex_;
  std::deque<WatchBatch> batches_;
  bool closed_ = false;
  std::optional<WatcherError> failure_;
  // Wakes the receiver; holding one wake-up is enough, since the receiver drains the queue. A
  // notifier, since a send may come after the runtime has dropped the waiting task (the
  // debouncer's handler goes with the daemon's teardown): it then only keeps the wake-up.
  rt::Notify wake_;
};

// The sending end held by the debouncer's handler: closes the queue when the handler goes.
class BatchSender {
 public:
  explicit BatchSender(std::shared_ptr<BatchQueue> queue) : queue_(std::move(queue)) {}
  ~BatchSender() { queue_->close(); }
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;
  BatchQueue& queue() { return *queue_; }

 private:
  std::shared_ptr<BatchQueue> queue_;
};

// The debouncer's handler: the paths of all events become one batch; an overflow becomes a batch
// that marks every path dirty; a fatal error fails the queue; other errors are dropped.
void forward_debounced_paths(BatchQueue& queue, DebounceDelivery delivery);

struct SettleTiming {
  std::chrono::nanoseconds interval;
  int attempts;
};

// Settles each batch, drops it when every path is an echo, otherwise marks its paths dirty and
// sends one kick; an overflowed batch marks every path dirty (DirtySet's flag) and kicks without
// settling. Must be spawned on `kicks`'s executor. Ends when the batch queue is closed and empty
// or a kick cannot be delivered (both happen once the handle is dropped, which closes the kick
// queue), or when the runtime's blocking pool stops or the batch queue was failed by a stopped
// watcher (then it closes the kick queue itself, so the daemon knows it has no watcher). The
// paths' states are read through `fs` (null: the operating system's).
boost::asio::awaitable<void> run_watch_task(rt::Runtime& runtime, std::string root,
                                            std::shared_ptr<BatchQueue> batches,
                                            std::shared_ptr<EchoMap> echo,
                                            std::shared_ptr<DirtySet> dirty,
                                            std::shared_ptr<KickChannel> kicks,
                                            SettleTiming timing,
                                            std::shared_ptr<FileSystem> fs);

// A kick queue of kKickQueueCapacity on a new strand of the runtime's workers. The strand is made
// over the io_context's own executor, small enough to sit inside the channel's any_io_executor:
// a strand over an any_io_executor does not fit and is shared through a count ThreadSanitizer
// cannot follow (a release decrement, then an acquire fence), which it reports as a race whenever
// the last copy dies on another thread than an earlier one.
std::shared_ptr<KickChannel> make_kick_channel(rt::Runtime& runtime);

// Closes the kick queue on its strand (see above). Returns at once.
void close_kick_queue(std::shared_ptr<KickChannel> kicks);

}  // namespace darsk::sync
