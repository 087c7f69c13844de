/*
 * Carries out one planned operation by testing which alternative op.kind holds and awaiting the
 * matching detail handler with the shared ApplyContext. Each handler yields a MirrorResult, and a
 * failure is turned into a SyncError for the caller. The context's id_remap maps a planned id to
 * the id the service gave, so operations applied later can reach items created earlier.
 */
#include "darsk/sync/engine/apply.hpp"

#include <utility>
#include <variant>

#include "apply_handlers.hpp"

namespace darsk::sync {

boost::asio::awaitable<SyncResult<void>> apply_op(ApplyContext& context, const PlanOp& op) {
  MirrorResult<void> result;
  if (const auto* o = std::get_if<PlanOp::CreateLocalFolder>(&op.kind)) {
    result = co_await detail::apply_create_local_folder(context, *o);
  } else if (const auto* o = std::get_if<PlanOp::CreateRemoteFolder>(&op.kind)) {
    result = co_await detail::apply_create_remote_folder(context, *o);
  } else if (const auto* o = std::get_if<PlanOp::DownloadFile>(&op.kind)) {
    result = co_await detail::apply_download_file(context, *o);
  } else if (const auto* o = std::get_if<PlanOp::UploadFile>(&op.kind)) {
    result = co_await detail::apply_upload_file(context, *o);
  } else if (const auto* o = std::get_if<PlanOp::MoveLocal>(&op.kind)) {
    result = co_await detail::apply_move_local(context, *o);
  } else if (const auto* o = std::get_if<PlanOp::MoveRemote>(&op.kind)) {
    result = co_await detail::apply_move_remote(context, *o);
  } else if (const auto* o = std::get_if<PlanOp::DeleteLocal>(&op.kind)) {
    result = co_await detail::apply_delete_local(context, *o);
  } else if (const auto* o = std::get_if<PlanOp::DeleteRemote>(&op.kind)) {
    result = co_await detail::apply_delete_remote(context, *o);
  } else if (const auto* o = std::get_if<PlanOp::ConflictCopy>(&op.kind)) {
    result = co_await detail::apply_conflict_copy(context, *o);
  }
  // The handler's error is moved into into_sync_error, so the caller sees one error type.
  if (!result) co_return std::unexpected(into_sync_error(std::move(result.error())));
  co_return SyncResult<void>{};
}

ItemId remap_item_id(const ApplyContext& context, const ItemId& id) {
  auto it = context.id_remap.find(id);
  // An id with no recorded entry passes through unchanged.
  return it == context.id_remap.end() ? id : it->second;
}

void record_remap(ApplyContext& context, const ItemId& planned, const ItemId& service) {
  // A second record for the same planned id replaces the first.
  context.id_remap.insert_or_assign(planned, service);
}

}  // namespace darsk::sync
