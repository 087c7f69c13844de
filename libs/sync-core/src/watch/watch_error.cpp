/*
 * Turns a WatcherError into a readable message chosen by its kind; I/O errors add the operating
 * system's text for os_error and the number itself.
 */
#include "darsk/sync/watch/watch_error.hpp"

#include <system_error>

namespace darsk::sync {

std::string WatcherError::message() const {
  switch (kind) {
    case Kind::QueueOverflow:
      return "inotify event queue overflowed; events were lost";
    case Kind::RootGone:
      return "the watched folder " + path + " was deleted or moved";
    case Kind::Io:
      break;
  }
  return "cannot watch " + path + ": " + std::system_category().message(os_error) +
         " (os error " + std::to_string(os_error) + ")";
}

}  // namespace darsk::sync
