#include "apply/apply.hpp"

#include <utility>
#include <variant>

#include "apply/apply_handlers.hpp"

namespace darsk::sync {

boost::asio::awaitable<SyncResult<void>> apply_op(ApplyContext& context, const PlanOp& op) {
  // One handler per kind, chosen by overload: a kind without a handler does not compile.
  struct Handler {
    ApplyContext& cx;
    detail::ApplyTask<> operator()(const PlanOp::CreateLocalFolder& o) const {
      return detail::apply_create_local_folder(cx, o);
    }
    detail::ApplyTask<> operator()(const PlanOp::CreateRemoteFolder& o) const {
      return detail::apply_create_remote_folder(cx, o);
    }
    detail::ApplyTask<> operator()(const PlanOp::DownloadFile& o) const {
      return detail::apply_download_file(cx, o);
    }
    detail::ApplyTask<> operator()(const PlanOp::UploadFile& o) const {
      return detail::apply_upload_file(cx, o);
    }
    detail::ApplyTask<> operator()(const PlanOp::MoveLocal& o) const {
      return detail::apply_move_local(cx, o);
    }
    detail::ApplyTask<> operator()(const PlanOp::MoveRemote& o) const {
      return detail::apply_move_remote(cx, o);
    }
    detail::ApplyTask<> operator()(const PlanOp::DeleteLocal& o) const {
      return detail::apply_delete_local(cx, o);
    }
    detail::ApplyTask<> operator()(const PlanOp::DeleteRemote& o) const {
      return detail::apply_delete_remote(cx, o);
    }
    detail::ApplyTask<> operator()(const PlanOp::ConflictCopy& o) const {
      return detail::apply_conflict_copy(cx, o);
    }
  };
  MirrorResult<void> result = co_await std::visit(Handler{context}, op.kind);
  if (!result) co_return std::unexpected(into_sync_error(std::move(result.error())));
  co_return SyncResult<void>{};
}

ItemId remap_item_id(const ApplyContext& context, const ItemId& id) {
  auto it = context.id_remap.find(id);
  return it == context.id_remap.end() ? id : it->second;
}

void record_remap(ApplyContext& context, const ItemId& planned, const ItemId& service) {
  context.id_remap.insert_or_assign(planned, service);
}

}  // namespace darsk::sync
