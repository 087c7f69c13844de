// What the application keeps about the signed-in account and the running sync engine: four slots,
// each behind its own asynchronous mutex, created empty at start-up and kept for the life of the
// process.
//
//   engine              the running daemon's handle, if any
//   signed_in_base_url  the base URL as passed to the last successful engine start; never cleared
//   signed_in_organization  the organization of that start; never cleared
//   sync_root           the local folder in use or chosen
//   lifecycle_lock      no data; held across a whole engine start, sign-out and quit
//
// Lock order: lifecycle_lock first; then engine, signed_in_base_url, signed_in_organization and
// sync_root one at a time,
// each released before the next is taken, never two of these three together. engine is held while
// a command is queued to the daemon and released before a daemon shutdown is awaited.
//
// TrayGate orders the tray's run-time texts between event forwarders and the sign-out's reset:
// every engine start and every sign-out advances its generation, and a forwarder retitles the tray
// only while the generation it was started with is still current. The check and the tray change
// happen under the gate's (blocking, briefly held) mutex, so an old forwarder's last update can
// never land after a newer start or a sign-out. It is not a DriveState slot and takes part in no
// lock order: it is never held across a wait.
//
// Thread safety: every member may be used from any thread. Ownership: the slots are shared
// handles, so a task may keep one alive on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "darsk/rt/async_mutex.hpp"
#include "darsk/rt/thread_annotations.hpp"
#include "darsk/sync/daemon/daemon_handle.hpp"

namespace darsk::app {

class TrayGate {
 public:
  // Starts a new generation and returns it; forwarders of earlier ones stop touching the tray.
  std::uint64_t advance() {
    rt::MutexLock lock(mutex_);
    return ++generation_;
  }

  // Starts a new generation and runs `change` before any forwarder can look at the tray again.
  template <class F>
  void advance_and_run(F&& change) {
    rt::MutexLock lock(mutex_);
    ++generation_;
    change();
  }

  // Runs `change` only while `generation` is current; true when it ran.
  template <class F>
  bool run_if_current(std::uint64_t generation, F&& change) {
    rt::MutexLock lock(mutex_);
    if (generation != generation_) return false;
    change();
    return true;
  }

  std::uint64_t current() const {
    rt::MutexLock lock(mutex_);
    return generation_;
  }

 private:
  mutable rt::Mutex mutex_;
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
};

struct DriveState {
  using EngineSlot = rt::AsyncGuarded<std::optional<sync::DaemonHandle>>;
  using BaseUrlSlot = rt::AsyncGuarded<std::optional<std::string>>;
  using RootSlot = rt::AsyncGuarded<std::optional<std::filesystem::path>>;

  std::shared_ptr<EngineSlot> engine = std::make_shared<EngineSlot>();
  std::shared_ptr<BaseUrlSlot> signed_in_base_url = std::make_shared<BaseUrlSlot>();
  std::shared_ptr<BaseUrlSlot> signed_in_organization = std::make_shared<BaseUrlSlot>();
  std::shared_ptr<RootSlot> sync_root = std::make_shared<RootSlot>();
  std::shared_ptr<rt::AsyncMutex> lifecycle_lock = std::make_shared<rt::AsyncMutex>();

  std::shared_ptr<TrayGate> tray_gate = std::make_shared<TrayGate>();
  // No tray host: closing the drive window ends the program. Set once at start-up.
  std::shared_ptr<std::atomic<bool>> close_quits = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace darsk::app
