// The debouncer's invariants:
//   1. Every event the watcher reports is delivered once, or dropped only when the Debouncer is
//      destroyed; merging keeps every path of the merged events.
//   2. An event is delivered once no change has touched it for the whole timeout, or once its
//      first change is older than the maximum wait: a path that keeps changing (a log, another
//      program's download) is delivered every maximum wait, each time starting over.
//   3. Among the due events, delivery keeps the order of first change; errors of a round are
//      delivered before its events, except a fatal error: the watcher has stopped, so every
//      event still waiting is delivered at once, before it.
//   4. The handler runs on the debouncing thread alone and without the mutex held, so it may
//      block (on a full queue) without stalling the reader, which only takes the mutex.
//   5. After the destructor returns, the handler is never called again.
#include "watch/debouncer.hpp"

#include <algorithm>
#include <utility>

namespace darsk::sync {

std::expected<std::unique_ptr<Debouncer>, WatcherError> Debouncer::start(
    std::string root, std::shared_ptr<FileSystem> fs, DebounceTiming timing,
    DebounceHandler handler) {
  std::unique_ptr<Debouncer> debouncer(new Debouncer(timing, std::move(handler)));
  debouncer->thread_ = std::thread([d = debouncer.get()] { d->run(); });
  auto watcher = InotifyWatcher::start(std::move(root), *debouncer, std::move(fs));
  // On failure the debouncer's destructor stops its thread again.
  if (!watcher) return std::unexpected(std::move(watcher.error()));
  debouncer->watcher_ = std::move(*watcher);
  return debouncer;
}

Debouncer::Debouncer(DebounceTiming timing, DebounceHandler handler)
    : timing_(timing), handler_(std::move(handler)) {}

Debouncer::~Debouncer() {
  // The reader feeds this object, so it stops first.
  watcher_.reset();
  stop_thread();
}

void Debouncer::stop_thread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Debouncer::on_event(std::vector<std::string> paths) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    if (paths.size() == 1) {
      auto found = single_.find(paths.front());
      if (found != single_.end()) {
        pending_[found->second].last = now;
        return;
      }
      single_.emplace(paths.front(), pending_.size());
    }
    pending_.push_back({std::move(paths), now, now});
    // A later event is never due before the ones already waiting, whose due time the thread
    // already sleeps until; only the first one must wake it.
    if (pending_.size() > 1) return;
  }
  wake_.notify_one();
}

void Debouncer::on_error(WatcherError error) {
  {
    std::lock_guard lock(mutex_);
    errors_.push_back(std::move(error));
  }
  wake_.notify_one();
}

std::chrono::steady_clock::time_point Debouncer::next_due() const {
  auto due = std::chrono::steady_clock::time_point::max();
  for (const auto& p : pending_) {
    due = std::min({due, p.last + timing_.timeout, p.first + timing_.max_wait});
  }
  return due;
}

void Debouncer::run() {
  std::unique_lock lock(mutex_);
  // When the last round ran: rounds are at least a tick apart, so that a burst of changes is
  // delivered in a few batches rather than one event at a time.
  std::chrono::steady_clock::time_point last_round{};
  for (;;) {
    if (stopping_) return;
    // With nothing waiting, sleep until the watcher reports; otherwise until the earliest event
    // falls due. A change to a waiting path only moves its due time later, so it needs no wake:
    // the round finds it not yet due and sleeps again.
    if (errors_.empty() && pending_.empty()) {
      wake_.wait(lock, [this] { return stopping_ || !errors_.empty() || !pending_.empty(); });
      continue;
    }
    const bool had_errors = !errors_.empty();
    const auto not_before = last_round + timing_.tick;
    const auto wake_at = had_errors ? not_before : std::max(next_due(), not_before);
    if (std::chrono::steady_clock::now() < wake_at) {
      wake_.wait_until(lock, wake_at,
                       [&] { return stopping_ || (!had_errors && !errors_.empty()); });
      continue;
    }

    std::vector<WatcherError> errors = std::exchange(errors_, {});
    const bool ending =
        std::any_of(errors.begin(), errors.end(), [](const WatcherError& e) { return e.fatal; });
    std::vector<DebouncedEvent> due;
    const auto now = std::chrono::steady_clock::now();
    last_round = now;
    const auto is_due = [&](const Pending& p) {
      return ending || now - p.last >= timing_.timeout || now - p.first >= timing_.max_wait;
    };
    if (std::any_of(pending_.begin(), pending_.end(), is_due)) {
      std::vector<Pending> waiting;
      for (auto& p : pending_) {
        if (is_due(p)) {
          due.push_back({std::move(p.paths)});
        } else {
          waiting.push_back(std::move(p));
        }
      }
      pending_ = std::move(waiting);
      single_.clear();
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].paths.size() == 1) single_.emplace(pending_[i].paths.front(), i);
      }
    }

    if (errors.empty() && due.empty()) continue;
    lock.unlock();
    if (!errors.empty() && !ending) handler_(std::unexpected(std::move(errors)));
    if (!due.empty()) handler_(std::move(due));
    if (!errors.empty() && ending) handler_(std::unexpected(std::move(errors)));
    lock.lock();
  }
}

}  // namespace darsk::sync
