// Placeholder: these operations are not built yet and fail with an I/O error saying so.
#include "darsk/sync/engine/cycle.hpp"
#include "darsk/sync/engine/sync_error.hpp"

namespace darsk::sync {
namespace {
IoError not_built(const char* what) { return IoError::other(std::string(what) + " is not built yet"); }
}  // namespace

boost::asio::awaitable<void> run_sync_cycle(SyncEngine&, const std::filesystem::path&, const std::string&,
                                            const WatchState&, StatusCell& status, const EventSender& events) {
  set_status(status, events, SyncStatus::error(SyncError(not_built("the sync cycle")).message()));
  co_return;
}
}  // namespace darsk::sync
