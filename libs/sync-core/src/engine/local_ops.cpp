// Placeholder: these operations are not built yet and fail with an I/O error saying so.
#include "apply_handlers.hpp"

namespace darsk::sync {
namespace {
IoError not_built(const char* what) { return IoError::other(std::string(what) + " is not built yet"); }
}  // namespace

namespace detail {
ApplyTask<> apply_create_local_folder(ApplyContext&, const PlanOp::CreateLocalFolder&) { co_return std::unexpected(not_built("CreateLocalFolder")); }
ApplyTask<> apply_download_file(ApplyContext&, const PlanOp::DownloadFile&) { co_return std::unexpected(not_built("DownloadFile")); }
ApplyTask<> apply_move_local(ApplyContext&, const PlanOp::MoveLocal&) { co_return std::unexpected(not_built("MoveLocal")); }
ApplyTask<> apply_delete_local(ApplyContext&, const PlanOp::DeleteLocal&) { co_return std::unexpected(not_built("DeleteLocal")); }
ApplyTask<> apply_conflict_copy(ApplyContext&, const PlanOp::ConflictCopy&) { co_return std::unexpected(not_built("ConflictCopy")); }
}  // namespace detail
}  // namespace darsk::sync
