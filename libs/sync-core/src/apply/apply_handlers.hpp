// The nine handlers of the apply step, one per kind of planned operation. apply_op dispatches to
// them; each runs one operation to its end and returns its first failure.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "apply/apply.hpp"

namespace darsk::sync::detail {

template <class T = void>
using ApplyTask = boost::asio::awaitable<MirrorResult<T>>;

// Local operations (local_ops.cpp).
ApplyTask<> apply_create_local_folder(ApplyContext& cx, const PlanOp::CreateLocalFolder& op);
ApplyTask<> apply_download_file(ApplyContext& cx, const PlanOp::DownloadFile& op);
ApplyTask<> apply_move_local(ApplyContext& cx, const PlanOp::MoveLocal& op);
ApplyTask<> apply_delete_local(ApplyContext& cx, const PlanOp::DeleteLocal& op);
ApplyTask<> apply_conflict_copy(ApplyContext& cx, const PlanOp::ConflictCopy& op);

// Remote operations (remote_ops.cpp).
ApplyTask<> apply_create_remote_folder(ApplyContext& cx, const PlanOp::CreateRemoteFolder& op);
ApplyTask<> apply_move_remote(ApplyContext& cx, const PlanOp::MoveRemote& op);
ApplyTask<> apply_delete_remote(ApplyContext& cx, const PlanOp::DeleteRemote& op);

// The journalled upload (upload_journal.cpp).
ApplyTask<> apply_upload_file(ApplyContext& cx, const PlanOp::UploadFile& op);

}  // namespace darsk::sync::detail
