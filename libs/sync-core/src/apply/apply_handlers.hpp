// The nine handlers of the apply step, one per kind of planned operation. apply_op dispatches to
// them; each runs one operation to its end and returns how it ended, or its first failure. A
// failure about the item alone is turned into its skip by apply_op.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "apply/apply.hpp"
#include "apply/outcome.hpp"

namespace darsk::sync::detail {

template <class T = void>
using ApplyTask = boost::asio::awaitable<MirrorResult<T>>;

using OpTask = ApplyTask<OpOutcome>;

// Local operations (local_ops.cpp).
OpTask apply_create_local_folder(ApplyContext& cx, const PlanOp::CreateLocalFolder& op);
OpTask apply_download_file(ApplyContext& cx, const PlanOp::DownloadFile& op);
OpTask apply_move_local(ApplyContext& cx, const PlanOp::MoveLocal& op);
OpTask apply_delete_local(ApplyContext& cx, const PlanOp::DeleteLocal& op);
OpTask apply_conflict_copy(ApplyContext& cx, const PlanOp::ConflictCopy& op);

// Remote operations (remote_ops.cpp).
OpTask apply_create_remote_folder(ApplyContext& cx, const PlanOp::CreateRemoteFolder& op);
OpTask apply_move_remote(ApplyContext& cx, const PlanOp::MoveRemote& op);
OpTask apply_delete_remote(ApplyContext& cx, const PlanOp::DeleteRemote& op);

// The journalled upload (upload_journal.cpp).
OpTask apply_upload_file(ApplyContext& cx, const PlanOp::UploadFile& op);

}  // namespace darsk::sync::detail
