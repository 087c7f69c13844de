// Placeholder: these operations are not built yet and fail with an I/O error saying so.
#include "apply_handlers.hpp"

namespace darsk::sync {
namespace {
IoError not_built(const char* what) { return IoError::other(std::string(what) + " is not built yet"); }
}  // namespace

namespace detail {
ApplyTask<> apply_create_remote_folder(ApplyContext&, const PlanOp::CreateRemoteFolder&) { co_return std::unexpected(not_built("CreateRemoteFolder")); }
ApplyTask<> apply_move_remote(ApplyContext&, const PlanOp::MoveRemote&) { co_return std::unexpected(not_built("MoveRemote")); }
ApplyTask<> apply_delete_remote(ApplyContext&, const PlanOp::DeleteRemote&) { co_return std::unexpected(not_built("DeleteRemote")); }
}  // namespace detail
}  // namespace darsk::sync
