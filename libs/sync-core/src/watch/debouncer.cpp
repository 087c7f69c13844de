// The debouncer's invariants:
//   1. Every event the watcher reports is delivered once, or dropped only when the Debouncer is
//      destroyed; merging keeps every path of the merged events.
//   2. An event is delivered once no change has touched it for the whole timeout, or once its
//      first change is older than the maximum wait: a path that keeps changing (a log, another
//      program's download) is delivered every maximum wait, each time starting over.
//   3. Among the due events, delivery keeps the order of first change; errors of a tick are
//      delivered before its events, except a fatal error: the watcher has stopped, so every
//      event still waiting is delivered at once, before it.
//   4. The handler runs on the debouncing thread alone and without the mutex held, so it may
//      block (on a full queue) without stalling the reader, which only takes the mutex.
//   5. After the destructor returns, the handler is never called again.
#include "watch/debouncer.hpp"

#include <algorithm>
#include <utility>

namespace darsk::sync {

std::expected<std::unique_ptr<Debouncer>, WatcherError> Debouncer::start(std::string root,
                                                                         DebounceTiming timing,
                                                                         DebounceHandler handler) {
  std::unique_ptr<Debouncer> debouncer(new Debouncer(timing, std::move(handler)));
  debouncer->thread_ = std::thread([d = debouncer.get()] { d->run(); });
  auto watcher = InotifyWatcher::start(std::move(root), *debouncer);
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
}

void Debouncer::on_error(WatcherError error) {
  std::lock_guard lock(mutex_);
  errors_.push_back(std::move(error));
}

void Debouncer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, timing_.tick, [this] { return stopping_; });
    if (stopping_) return;

    std::vector<WatcherError> errors = std::exchange(errors_, {});
    const bool ending =
        std::any_of(errors.begin(), errors.end(), [](const WatcherError& e) { return e.fatal; });
    std::vector<DebouncedEvent> due;
    const auto now = std::chrono::steady_clock::now();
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
