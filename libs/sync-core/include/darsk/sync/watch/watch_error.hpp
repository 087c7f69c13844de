// The error of the platform watcher, as start_watcher returns it.
#pragma once

#include <string>

namespace darsk::sync {

// A failed watch (with the OS error) or a lost event queue.
struct WatcherError {
  enum class Kind { Io, QueueOverflow };

  Kind kind = Kind::Io;
  int os_error = 0;  // errno, for Io
  std::string path;  // the path being watched, for Io
  std::string message() const;
};

}  // namespace darsk::sync
