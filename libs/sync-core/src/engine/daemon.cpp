// Placeholder: these operations are not built yet and fail with an I/O error saying so.
#include "darsk/sync/engine/daemon.hpp"
#include "darsk/sync/engine/sync_error.hpp"

namespace darsk::sync {
namespace {
IoError not_built(const char* what) { return IoError::other(std::string(what) + " is not built yet"); }
}  // namespace

boost::asio::awaitable<void> run_daemon(rt::Runtime&, DaemonConfig, DaemonEnds ends) {
  set_status(*ends.status, ends.events, SyncStatus::error(SyncError(not_built("the daemon")).message()));
  co_return;
}
}  // namespace darsk::sync
