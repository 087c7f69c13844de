// The debouncer between the inotify reader and the watch task: it merges the events of one path
// into one and delivers, on its own thread, every event that no change has touched for the
// debounce timeout (or whose first change is older than the maximum wait). The thread sleeps
// until the earliest waiting event falls due, or, with nothing waiting, until the watcher reports;
// rounds are at least a tick apart. Errors of the watcher are delivered in the next round.
//
// Ownership and threads: the Debouncer owns the InotifyWatcher (the reader thread), the
// debouncing thread and the handler. Destroying it stops the reader first, then the debouncing
// thread, and then destroys the handler; events still waiting are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "darsk/sync/watch/watch_error.hpp"
#include "watch/inotify_watcher.hpp"

namespace darsk::sync {

// One debounced change: the full paths it concerns (a rename: the old path, then the new one).
struct DebouncedEvent {
  std::vector<std::string> paths;
};

// One delivery: a list of events, or a list of errors.
using DebounceDelivery = std::expected<std::vector<DebouncedEvent>, std::vector<WatcherError>>;
using DebounceHandler = std::function<void(DebounceDelivery)>;

struct DebounceTiming {
  std::chrono::nanoseconds timeout;
  // The least time between two rounds of delivery.
  std::chrono::nanoseconds tick;
  // An event still changing is delivered once its first change is this old.
  std::chrono::nanoseconds max_wait;
};

class Debouncer final : private WatchSink {
 public:
  // Starts the debouncing thread, then watches `root` recursively, walking it through `fs`. When
  // the watch fails, the thread is stopped again and the error returned.
  static std::expected<std::unique_ptr<Debouncer>, WatcherError> start(
      std::string root, std::shared_ptr<FileSystem> fs, DebounceTiming timing,
      DebounceHandler handler);
  ~Debouncer() override;
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

 private:
  struct Pending {
    std::vector<std::string> paths;
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
  };

  Debouncer(DebounceTiming timing, DebounceHandler handler);
  void on_event(std::vector<std::string> paths) override;
  void on_error(WatcherError error) override;
  void run();
  // The earliest time a waiting event falls due; called with the mutex held.
  std::chrono::steady_clock::time_point next_due() const;
  void stop_thread();

  const DebounceTiming timing_;
  DebounceHandler handler_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Pending> pending_;                         // in order of first change
  std::unordered_map<std::string, std::size_t> single_;  // path -> its one-path event in pending_
  std::vector<WatcherError> errors_;
  std::thread thread_;
  std::unique_ptr<InotifyWatcher> watcher_;
};

}  // namespace darsk::sync
