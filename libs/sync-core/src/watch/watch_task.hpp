// The watch task and the queues around it.
//
// Batch queue: unbounded, from the debouncer's thread (forward_debounced_paths) to the watch
// task. Closing it keeps the batches already in it; the task takes them and then sees the end.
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

#include "darsk/rt/runtime.hpp"
#include "darsk/sync/watch/echo.hpp"
#include "darsk/sync/watch/watch.hpp"
#include "watch/debouncer.hpp"

namespace darsk::sync {

// The full paths of one delivery, in order, repeats kept.
using PathBatch = std::vector<std::string>;

// Thread safety: send and close from any thread; one receiving task.
class BatchQueue {
 public:
  explicit BatchQueue(const boost::asio::any_io_executor& executor);

  // False when the queue is closed; the batch is dropped then.
  bool send(PathBatch batch);
  void close();
  // The next batch, or nothing once the queue is closed and empty.
  boost::asio::awaitable<std::optional<PathBatch>> receive();

 private:
  // The next batch; nothing when there is none yet; an empty optional inside once closed.
  std::optional<std::optional<PathBatch>> try_receive();

  std::mutex mutex_;
  std::deque<PathBatch> batches_;
  bool closed_ = false;
  // Wakes the receiver; holding one wake-up is enough, since the receiver drains the queue.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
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

// The debouncer's handler: errors are dropped; the paths of all events become one batch.
void forward_debounced_paths(BatchQueue& queue, DebounceDelivery delivery);

struct SettleTiming {
  std::chrono::nanoseconds interval;
  int attempts;
};

// Settles each batch, drops it when every path is an echo, otherwise marks its paths dirty and
// sends one kick. Must be spawned on `kicks`'s executor. Ends when the batch queue is closed and
// empty or a kick cannot be delivered (both happen once the handle is dropped, which closes the
// kick queue), or when the runtime's blocking pool stops (then it closes the kick queue itself).
boost::asio::awaitable<void> run_watch_task(rt::Runtime& runtime, std::string root,
                                            std::shared_ptr<BatchQueue> batches,
                                            std::shared_ptr<EchoMap> echo,
                                            std::shared_ptr<DirtySet> dirty,
                                            std::shared_ptr<KickChannel> kicks,
                                            SettleTiming timing);

// Closes the kick queue on its strand (see above). Returns at once.
void close_kick_queue(std::shared_ptr<KickChannel> kicks);

}  // namespace darsk::sync
