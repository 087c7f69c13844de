// Placeholder: these operations are not built yet and fail with an I/O error saying so.
#include "darsk/sync/engine/pass.hpp"

namespace darsk::sync {
namespace {
IoError not_built(const char* what) { return IoError::other(std::string(what) + " is not built yet"); }
}  // namespace

boost::asio::awaitable<SyncResult<PassOutcome>> run_sync_pass(SyncEngine&, const std::filesystem::path&,
                                                              const std::string&, const WatchState&) {
  co_return std::unexpected(SyncError(not_built("the sync pass")));
}
}  // namespace darsk::sync
