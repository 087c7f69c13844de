// Placeholder: these operations are not built yet and fail with an I/O error saying so.
#include "darsk/sync/engine/upload_journal.hpp"

#include "apply_handlers.hpp"

namespace darsk::sync {
namespace {
IoError not_built(const char* what) { return IoError::other(std::string(what) + " is not built yet"); }
}  // namespace

namespace detail {
ApplyTask<> apply_upload_file(ApplyContext&, const PlanOp::UploadFile&) { co_return std::unexpected(not_built("UploadFile")); }
}  // namespace detail

boost::asio::awaitable<SyncResult<void>> replay_journal(SyncEngine&, const std::filesystem::path&) {
  co_return std::unexpected(SyncError(not_built("journal replay")));
}
}  // namespace darsk::sync
