// The error of the platform watcher, as start_watcher returns it and as WatchHandle::failure
// reports the one that stopped a running watcher.
#pragma once

#include <string>

namespace darsk::sync {

// A failed watch (with the OS error), a lost event queue, or the root itself deleted or moved.
struct WatcherError {
  enum class Kind { Io, QueueOverflow, RootGone };

  Kind kind = Kind::Io;
  int os_error = 0;  // errno, for Io
  std::string path;  // the path being watched, for Io and RootGone
  // The watcher has stopped for it: no change is reported any more.
  bool fatal = false;
  std::string message() const;
};

}  // namespace darsk::sync
