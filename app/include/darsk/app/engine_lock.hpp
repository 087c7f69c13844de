// One sync engine per data folder. When a second start cannot hand its command line over to the
// running instance (no session bus, say), it runs as an instance of its own; two engines on the
// same state database and folder would then undo each other's work. The lock file in the data
// folder is held with flock, so it is let go whenever the process ends, however it ends, and it
// is not passed on to a program started by exec.
//
// Thread safety: acquire may be called from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace darsk::app {

inline constexpr std::string_view kEngineLockFile = "engine.lock";

class EngineLock {
 public:
  EngineLock() = default;
  ~EngineLock();
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

  // Takes the lock on `data_folder`/engine.lock, creating the folder (0700) and the file (0600)
  // as needed; nothing when this object holds it already. Kept until the object goes, so an
  // engine that is replaced or stopped never opens a window for another instance. The error is a
  // plain text for the user.
  std::expected<void, std::string> acquire(const std::filesystem::path& data_folder);

 private:
  std::mutex mutex_;
  int fd_ = -1;  // guarded by mutex_
};

}  // namespace darsk::app
