// The journalled upload and its replay.
//
// Invariants, so that a crash, a kill or a lost answer at any point converges:
//   - The entry is written ("pending", with its payload) before the first byte is sent.
//   - The service's answer is written to the entry before any local change that depends on it.
//   - The node row, the provisional id and the entry change together, in one transaction; a
//     replaced row of the same item goes just before that transaction, never after it.
//   - An entry with a recorded answer is never sent again; the replay only finishes it locally.
//   - An entry without one is sent again by the next replay with its own payload values, unless
//     its file is gone, the service refuses it for good, or it is an overwrite too large for one
//     request (a session carries no precondition, so a late repeat could replace another user's
//     edit): then the entry is dropped and the next pass plans the file afresh.
#include "upload/upload_journal.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "apply/apply_handlers.hpp"
#include "apply/local_fs.hpp"
#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/rt/text.hpp"
#include "darsk/sync/disk/file_time.hpp"
#include "pass/local_stat.hpp"
#include "upload/journal_finalize.hpp"
#include "upload/journal_records.hpp"
#include "upload/upload.hpp"

namespace darsk::sync {
namespace {

constexpr std::string_view kUploadKind = "upload";

IoError io_error_of(const UploadError& error) {
  if (error.io_kind == UploadIoKind::Os) return IoError::from(error.os_error);
  return IoError::other(error.io_text());
}

SyncError sync_error_of(const UploadError& error) {
  if (error.kind == UploadErrorKind::Api) return error.api;
  return io_error_of(error);
}

// Saved again while it was read: nothing was completed, and the next pass finds the new save.
bool file_changed(const UploadError& error) {
  return error.kind == UploadErrorKind::Io && error.io_kind == UploadIoKind::Changed;
}

bool is_refusal(const UploadError& error) {
  return error.kind == UploadErrorKind::Api && (error.api.kind == api::ApiErrorKind::Conflict ||
                                                error.api.kind == api::ApiErrorKind::Deleted);
}

// The path holds nothing of the root's to send: no regular file, or one reached only through a
// link or on another mount. Sending it would upload whatever the link leads to.
bool is_not_ours(const UploadError& error) {
  if (error.kind != UploadErrorKind::Io) return false;
  if (error.io_kind == UploadIoKind::NotRegular) return true;
  return error.io_kind == UploadIoKind::Os &&
         (error.os_error.value() == ELOOP || error.os_error.value() == EXDEV);
}

std::string error_words(const SyncError& error) {
  if (const auto* api = std::get_if<api::ApiError>(&error.value)) return api->detail;
  if (const auto* io = std::get_if<IoError>(&error.value)) return io->text();
  return error.message();
}

void report_dropped(std::string_view rel_path, std::string_view why) {
  fmt::print(stderr, "darsk-sync-core: dropped the journalled upload of {}: {}\n",
             rt::debug_quoted(rel_path), why);
}

// Size and time of a regular file inside the root; none when it cannot be read or is no longer
// such a file. A replayed entry whose path now holds a folder could never be sent, and one whose
// path now holds a link, or leads through one, would send what the link points at.
boost::asio::awaitable<std::optional<FileStatPair>> stat_regular_file(SyncEngine& engine,
                                                                     RootedPath path) {
  auto body = [fsys = engine.fs, path = std::move(path)]() -> std::optional<FileStatPair> {
    auto st = fsys->lstat(path);
    if (!st || st->type != FileStat::Type::Regular) return std::nullopt;
    return FileStatPair{st->size, static_cast<__int128>(st->mtime_ns),
                        static_cast<__int128>(st->ctime_ns)};
  };
  auto result = co_await rt::spawn_blocking(*engine.runtime, std::move(body));
  if (!result) co_return std::nullopt;
  co_return *result;
}

struct SplitPath {
  std::string parent;  // empty: the sync root
  std::string name;
};

SplitPath split_rel_path(const std::string& rel_path) {
  auto slash = rel_path.rfind('/');
  if (slash == std::string::npos) return {{}, rel_path};
  return {rel_path.substr(0, slash), rel_path.substr(slash + 1)};
}

// What became of one entry: done or dropped (none), or waiting for its file, named.
using EntryResult = SyncResult<std::optional<ItemSkip>>;

boost::asio::awaitable<EntryResult> drop_entry(SyncEngine& engine, const OpRow& entry,
                                               std::optional<ItemSkip> named = std::nullopt) {
  auto deleted = co_await engine.store.journal_op_delete(kWorkspaceId, entry.id);
  if (!deleted) co_return std::unexpected(SyncError(deleted.error()));
  co_return named;
}

boost::asio::awaitable<EntryResult> finished(SyncResult<void> done) {
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::nullopt;
}

// One open entry of the journal. A failure for its own file leaves the entry waiting and names
// it; only a failure for every entry alike ends the replay.
boost::asio::awaitable<EntryResult> replay_entry(SyncEngine& engine,
                                                 const std::filesystem::path& sync_root,
                                                 const OpRow& entry) {
  if (entry.kind != kUploadKind) co_return co_await drop_entry(engine, entry);
  auto payload = parse_upload_payload(entry.payload);
  if (!payload) co_return co_await drop_entry(engine, entry);

  // A recorded answer: the service has the content; finish locally without sending anything.
  if (entry.result) {
    if (auto recorded = parse_upload_result(*entry.result)) {
      co_return co_await finished(co_await finalize_upload_locally(
          engine, sync_root, *payload, *recorded, entry.id, entry.item_key));
    }
  }

  const RootedPath local{sync_root, payload->rel_path};
  auto before = co_await stat_regular_file(engine, local);
  // What became of the file is for the following pass to find.
  if (!before) co_return co_await drop_entry(engine, entry);
  if (payload->node_id && before->size > kSingleRequestLimit) {
    report_dropped(payload->rel_path, "a large overwrite is planned again, not repeated");
    co_return co_await drop_entry(engine, entry);
  }

  auto marked = co_await engine.store.journal_op_mark_in_flight(kWorkspaceId, entry.id);
  if (!marked) co_return std::unexpected(SyncError(marked.error()));

  auto node = co_await upload_file(*engine.runtime, *engine.api, engine.fs, local, payload->name,
                                   payload->parent_id, payload->node_id, payload->if_match_etag);
  if (!node) {
    if (is_refusal(node.error()) || file_changed(node.error())) {
      co_return co_await drop_entry(engine, entry);
    }
    // Replaced since the check above: never sent, planned afresh.
    if (is_not_ours(node.error())) {
      report_dropped(payload->rel_path, node.error().message());
      co_return co_await drop_entry(engine, entry);
    }
    SyncError failed = sync_error_of(node.error());
    const auto reason = item_reason(failed);
    if (!reason) co_return std::unexpected(std::move(failed));
    ItemSkip skip{payload->rel_path, *reason, error_words(failed)};
    // Refused for good (its size, no room, no right): the next pass plans it afresh and waits
    // before asking again; repeated here, it would be sent at every cycle.
    if (node.error().kind == UploadErrorKind::Api &&
        node.error().api.kind == api::ApiErrorKind::Terminal) {
      report_dropped(payload->rel_path, node.error().message());
      co_return co_await drop_entry(engine, entry, std::move(skip));
    }
    // The file cannot be read, or the transfer stalled: the entry waits for the next cycle.
    co_return skip;
  }

  auto result = upload_result_from_node(payload->rel_path, *node);
  auto recorded = co_await engine.store.journal_op_record_result(kWorkspaceId, entry.id,
                                                                 serialize_upload_result(result));
  if (!recorded) co_return std::unexpected(SyncError(recorded.error()));
  co_return co_await finished(co_await finalize_upload_locally(
      engine, sync_root, *payload, result, entry.id, entry.item_key, StatBeforeUpload{before}));
}

}  // namespace

boost::asio::awaitable<SyncResult<void>> finalize_upload_locally(
    SyncEngine& engine, const std::filesystem::path& sync_root, const UploadOpPayload& payload,
    const UploadOpResult& result, const std::string& op_id,
    std::optional<std::string_view> item_key, std::optional<StatBeforeUpload> before) {
  auto after =
      co_await stat_local_file(*engine.runtime, engine.fs, RootedPath{sync_root, result.rel_path});
  // Saved during the transfer: the uploaded content is not what the file holds now. The change
  // time is compared too, for a save that kept the size and the last-write time.
  if (before && before->stat != after) after.reset();

  if (item_key && *item_key != result.remote_id) {
    auto replaced = co_await engine.store.get_node(kWorkspaceId, *item_key);
    if (!replaced) co_return std::unexpected(SyncError(replaced.error()));
    if (*replaced) {
      auto removed = co_await engine.store.remove_node(kWorkspaceId, *item_key);
      if (!removed) co_return std::unexpected(SyncError(removed.error()));
    }
  }

  NodeRow row{.workspace_id = std::string(kWorkspaceId),
              .remote_id = result.remote_id,
              .kind = NodeKind::file,
              .parent_remote_id = result.parent_id,
              .name = result.name,
              .rel_path = result.rel_path,
              .content_hash = result.content_hash,
              .etag = result.etag,
              .file_id = std::nullopt,
              .local_size = std::nullopt,
              .local_mtime_ns = std::nullopt,
              .local_ctime_ns = std::nullopt};
  if (after) {
    row.local_size = static_cast<std::int64_t>(after->size);
    row.local_mtime_ns = after->mtime_ns;
    row.local_ctime_ns = after->ctime_ns;
  }
  std::optional<std::string> pending_path;
  if (!payload.node_id) pending_path = payload.rel_path;
  auto finalized =
      co_await engine.store.journal_op_finalize(std::move(row), std::move(pending_path), op_id);
  if (!finalized) co_return std::unexpected(SyncError(finalized.error()));
  co_return SyncResult<void>{};
}

ReplayTask replay_journal(SyncEngine& engine, const std::filesystem::path& sync_root) {
  auto entries = co_await engine.store.journal_pending_ops(kWorkspaceId);
  if (!entries) co_return std::unexpected(SyncError(entries.error()));
  std::vector<SkippedItem> waiting;
  for (const OpRow& entry : *entries) {
    auto replayed = co_await replay_entry(engine, sync_root, entry);
    if (!replayed) co_return std::unexpected(std::move(replayed.error()));
    if (*replayed) waiting.push_back({(*replayed)->rel_path, (*replayed)->text()});
  }
  co_return waiting;
}

namespace detail {

OpTask apply_upload_file(ApplyContext& cx, const PlanOp::UploadFile& op) {
  SyncEngine& engine = cx.sync_engine;
  // A copy never made: its skip is already counted and named.
  if (cx.held_copies.contains(op.id)) co_return applied();
  // A conflict copy may have been placed under a free name other than the planned one; its
  // handler records the name actually chosen in path_by_id, and the upload must send that file.
  const auto known = cx.path_by_id.find(op.id);
  const std::string rel_path = known != cx.path_by_id.end() ? known->second : op.rel_path;
  auto [parent_path, name] = split_rel_path(rel_path);

  std::optional<std::string> parent_id;
  if (!parent_path.empty()) {
    auto folder = cx.folder_id_by_path.find(parent_path);
    // Its folder was refused or has no row: sent without a parent, the file would land at the
    // top of the drive. Wait for a pass that knows the folder.
    if (folder == cx.folder_id_by_path.end()) {
      cx.another_pass = true;
      co_return skipped(rel_path, SkipReason::FolderUnknown);
    }
    parent_id = folder->second.str();
  }

  std::optional<std::string> node_id;
  std::optional<std::string> if_match_etag;
  if (!op.create_only) {
    node_id = op.id.str();
    if (auto tag = cx.stored_etags.find(op.id); tag != cx.stored_etags.end()) {
      if_match_etag = tag->second;
    }
  }

  const UploadOpPayload payload{.rel_path = rel_path,
                                .name = name,
                                .parent_id = parent_id,
                                .node_id = node_id,
                                .if_match_etag = if_match_etag};
  auto entry_id = co_await engine.store.journal_op_begin(kWorkspaceId, kUploadKind, op.id.str(),
                                                         serialize_upload_payload(payload));
  if (!entry_id) co_return std::unexpected(MirrorError(entry_id.error()));

  // A name stored in another normal form than the NFC path is reached through its own bytes.
  auto stored = co_await blocking(engine, [fsys = engine.fs, root = cx.sync_root, rel_path] {
    return stored_rel_path(*fsys, root, rel_path).value_or(rel_path);
  });
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  const RootedPath local{cx.sync_root, std::move(*stored)};
  auto before = co_await stat_local_file(*engine.runtime, engine.fs, local);
  UploadOptions options;
  if (cx.on_part_sent) {
    options.on_part_sent = [&cx, &rel_path](std::uint64_t sent, std::uint64_t size) {
      cx.on_part_sent(rel_path, sent, size);
    };
  }
  auto node = co_await upload_file(*engine.runtime, *engine.api, engine.fs, local, name, parent_id,
                                   node_id, if_match_etag, std::move(options));
  if (!node) {
    // Replaced by a link (or another file system) since the scan: nothing is sent, and the next
    // pass sees what the path holds now.
    if (is_not_ours(node.error())) {
      auto deleted = co_await engine.store.journal_op_delete(kWorkspaceId, *entry_id);
      if (!deleted) co_return std::unexpected(MirrorError(deleted.error()));
      report_dropped(rel_path, node.error().message());
      cx.another_pass = true;
      co_return skipped(rel_path, SkipReason::ChangedSinceScan, node.error().message());
    }
    if (is_refusal(node.error()) && node.error().api.kind == api::ApiErrorKind::Conflict) {
      auto deleted = co_await engine.store.journal_op_delete(kWorkspaceId, *entry_id);
      if (!deleted) co_return std::unexpected(MirrorError(deleted.error()));
      cx.summary.conflicts += 1;
      cx.another_pass = true;
      co_return refused();
    }
    if (file_changed(node.error())) {
      auto deleted = co_await engine.store.journal_op_delete(kWorkspaceId, *entry_id);
      if (!deleted) co_return std::unexpected(MirrorError(deleted.error()));
      cx.another_pass = true;
      co_return skipped(rel_path, SkipReason::ChangedSinceScan);
    }
    MirrorError failed = node.error().kind == UploadErrorKind::Api
                             ? MirrorError(node.error().api)
                             : MirrorError(io_error_of(node.error()));
    // Refused for this file alone (its node gone, its size, no room, a file that cannot be
    // read): nothing was sent that a replay must finish, and the next pass plans it afresh.
    // Otherwise the entry stays "pending" without a result; the next cycle's replay takes it up.
    if (item_reason(failed)) {
      auto deleted = co_await engine.store.journal_op_delete(kWorkspaceId, *entry_id);
      if (!deleted) co_return std::unexpected(MirrorError(deleted.error()));
    }
    co_return std::unexpected(std::move(failed));
  }

  if (op.create_only) record_remap(cx, op.id, ItemId(node->id));
  auto result = upload_result_from_node(rel_path, *node);
  auto recorded = co_await engine.store.journal_op_record_result(kWorkspaceId, *entry_id,
                                                                 serialize_upload_result(result));
  if (!recorded) co_return std::unexpected(MirrorError(recorded.error()));

  auto finalized = co_await finalize_upload_locally(engine, cx.sync_root, payload, result,
                                                    *entry_id, op.id.str(),
                                                    StatBeforeUpload{before});
  if (!finalized) {
    // Only store failures come out of the local finish.
    if (auto* store = std::get_if<StoreError>(&finalized.error().value)) {
      co_return std::unexpected(MirrorError(std::move(*store)));
    }
    co_return std::unexpected(MirrorError(IoError::other(finalized.error().message())));
  }
  cx.summary.uploaded += 1;
  co_return applied();
}

}  // namespace detail
}  // namespace darsk::sync
