#include "apply/apply.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "apply/apply_handlers.hpp"

namespace darsk::sync {
namespace {

using Clock = std::chrono::steady_clock;

// The waits between the tries of an item that keeps failing for itself: the first try again is
// the next cycle's, then a minute, doubling up to the longest.
constexpr Clock::duration kFirstWait = std::chrono::minutes(1);
constexpr Clock::duration kLongestWait = std::chrono::hours(1);

Clock::duration retry_wait(unsigned failures) {
  if (failures <= 1) return Clock::duration::zero();
  Clock::duration wait = kFirstWait;
  for (unsigned i = 2; i < failures && wait < kLongestWait; ++i) wait *= 2;
  return std::min(wait, kLongestWait);
}

const ItemId& op_item(const PlanOp& op) {
  return std::visit([](const auto& kind) -> const ItemId& { return kind.id; }, op.kind);
}

// The operations that carry a change of the service's side to the disk.
bool is_local_op(const PlanOp& op) {
  return std::holds_alternative<PlanOp::CreateLocalFolder>(op.kind) ||
         std::holds_alternative<PlanOp::DownloadFile>(op.kind) ||
         std::holds_alternative<PlanOp::MoveLocal>(op.kind) ||
         std::holds_alternative<PlanOp::DeleteLocal>(op.kind) ||
         std::holds_alternative<PlanOp::ConflictCopy>(op.kind);
}

std::string known_path(const ApplyContext& cx, const ItemId& id) {
  if (auto it = cx.path_by_id.find(remap_item_id(cx, id)); it != cx.path_by_id.end()) {
    return it->second;
  }
  if (auto it = cx.path_by_id.find(id); it != cx.path_by_id.end()) return it->second;
  for (const ItemTree* tree : {&cx.local_tree, &cx.remote_tree, &cx.baseline_tree}) {
    if (tree->contains(id)) {
      if (auto path = resolve_path(*tree, id)) return *path;
    }
  }
  return {};
}

// Where the operation works, as the user knows the item: its path before the operation.
std::string op_path(const ApplyContext& cx, const PlanOp& op) {
  struct Path {
    const ApplyContext& cx;
    std::string operator()(const PlanOp::CreateLocalFolder& o) const {
      std::string parent = o.parent ? known_path(cx, *o.parent) : std::string();
      return parent.empty() ? o.name : parent + "/" + o.name;
    }
    std::string operator()(const PlanOp::DownloadFile& o) const { return o.rel_path; }
    std::string operator()(const PlanOp::UploadFile& o) const {
      auto it = cx.path_by_id.find(o.id);
      return it != cx.path_by_id.end() ? it->second : o.rel_path;
    }
    std::string operator()(const PlanOp::MoveLocal& o) const { return o.from_path; }
    std::string operator()(const PlanOp::DeleteLocal& o) const { return o.rel_path; }
    std::string operator()(const PlanOp::ConflictCopy& o) const { return o.rel_path; }
    std::string operator()(const PlanOp::CreateRemoteFolder& o) const {
      if (auto path = resolve_path(cx.local_tree, o.id)) return *path;
      return o.name;
    }
    std::string operator()(const PlanOp::MoveRemote& o) const { return known_path(cx, o.id); }
    std::string operator()(const PlanOp::DeleteRemote& o) const { return known_path(cx, o.id); }
  };
  return std::visit(Path{cx}, op.kind);
}

// The items an operation needs besides its own: the folder it goes into, the copy it makes.
std::vector<ItemId> op_ids(const PlanOp& op) {
  std::vector<ItemId> ids{op_item(op)};
  auto parent = [&](const std::optional<ItemId>& p) {
    if (p) ids.push_back(*p);
  };
  auto new_parent = [&](const ParentChange& change) {
    if (change.kind == ParentChange::Kind::Under) ids.push_back(change.parent);
  };
  std::visit(
      [&](const auto& kind) {
        using Kind = std::remove_cvref_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, PlanOp::CreateLocalFolder> ||
                      std::is_same_v<Kind, PlanOp::CreateRemoteFolder>) {
          parent(kind.parent);
        } else if constexpr (std::is_same_v<Kind, PlanOp::MoveLocal> ||
                             std::is_same_v<Kind, PlanOp::MoveRemote>) {
          new_parent(kind.new_parent);
        } else if constexpr (std::is_same_v<Kind, PlanOp::ConflictCopy>) {
          ids.push_back(kind.copy_id);
        }
      },
      op.kind);
  return ids;
}

bool within(const std::string& path, const std::string& top) {
  if (top.empty()) return false;
  return path == top || (path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/');
}

std::string retry_key(const PlanOp& op) {
  return fmt::format("{}\x1f{}", op.kind.index(), op_item(op).str());
}

// The item's state on both sides as far as this pass knows it: the listed tag, and what the scan
// saw at its path.
std::string sides_of(const ApplyContext& cx, const PlanOp& op, const std::string& path) {
  std::string out;
  if (auto tag = cx.remote_etags.find(op_item(op)); tag != cx.remote_etags.end()) out = tag->second;
  out += '\x1f';
  if (auto stat = cx.scanned_stats.find(path); stat != cx.scanned_stats.end()) {
    out += fmt::format("{}\x1f{}\x1f{}", stat->second.size,
                       static_cast<long long>(stat->second.mtime_ns),
                       static_cast<long long>(stat->second.ctime_ns));
  }
  return out;
}

// The earlier skip of the operation while it still waits: failed for itself before, unchanged
// since on both sides, and not yet due.
std::optional<ItemSkip> still_waiting(const SyncEngine& engine, const PlanOp& op,
                                      const std::string& sides, Clock::time_point now) {
  auto it = engine.retries.find(retry_key(op));
  if (it == engine.retries.end()) return std::nullopt;
  const ItemRetry& retry = it->second;
  if (retry.op != op || retry.sides != sides) return std::nullopt;
  if (retry.cycle < engine.cycle && now >= retry.not_before) return std::nullopt;
  return retry.skip;
}

void note_failure(SyncEngine& engine, const PlanOp& op, std::string sides, const ItemSkip& skip,
                  Clock::time_point now) {
  ItemRetry& retry = engine.retries[retry_key(op)];
  // A change of the item starts its count afresh.
  if (retry.op != op || retry.sides != sides) retry.failures = 0;
  retry.op = op;
  retry.sides = std::move(sides);
  retry.skip = skip;
  retry.failures += 1;
  retry.cycle = engine.cycle;
  retry.not_before = now + retry_wait(retry.failures);
}

// A skip the item's next change, not time, will end: not worth a wait of its own.
bool waits_for_change(SkipReason reason) {
  return reason == SkipReason::WaitsForParent || reason == SkipReason::ChangedSinceScan ||
         reason == SkipReason::StaleListing || reason == SkipReason::FolderUnknown;
}

std::string error_words(const MirrorError& error) {
  if (const auto* api = std::get_if<api::ApiError>(&error.value)) return api->detail;
  if (const auto* io = std::get_if<IoError>(&error.value)) return io->text();
  return {};
}

}  // namespace

boost::asio::awaitable<SyncResult<OpOutcome>> apply_op(ApplyContext& context, const PlanOp& op) {
  // One handler per kind, chosen by overload: a kind without a handler does not compile.
  struct Handler {
    ApplyContext& cx;
    detail::OpTask operator()(const PlanOp::CreateLocalFolder& o) const {
      return detail::apply_create_local_folder(cx, o);
    }
    detail::OpTask operator()(const PlanOp::CreateRemoteFolder& o) const {
      return detail::apply_create_remote_folder(cx, o);
    }
    detail::OpTask operator()(const PlanOp::DownloadFile& o) const {
      return detail::apply_download_file(cx, o);
    }
    detail::OpTask operator()(const PlanOp::UploadFile& o) const {
      return detail::apply_upload_file(cx, o);
    }
    detail::OpTask operator()(const PlanOp::MoveLocal& o) const {
      return detail::apply_move_local(cx, o);
    }
    detail::OpTask operator()(const PlanOp::MoveRemote& o) const {
      return detail::apply_move_remote(cx, o);
    }
    detail::OpTask operator()(const PlanOp::DeleteLocal& o) const {
      return detail::apply_delete_local(cx, o);
    }
    detail::OpTask operator()(const PlanOp::DeleteRemote& o) const {
      return detail::apply_delete_remote(cx, o);
    }
    detail::OpTask operator()(const PlanOp::ConflictCopy& o) const {
      return detail::apply_conflict_copy(cx, o);
    }
  };
  // The path before the handler runs: a handler that fails part way may have moved it on.
  std::string path = op_path(context, op);
  MirrorResult<OpOutcome> result = co_await std::visit(Handler{context}, op.kind);
  if (result) co_return std::move(*result);
  if (auto reason = item_reason(result.error())) {
    co_return skipped(std::move(path), *reason, error_words(result.error()));
  }
  co_return std::unexpected(into_sync_error(std::move(result.error())));
}

boost::asio::awaitable<SyncResult<PlanApplied>> apply_ops(
    ApplyContext& context, const std::vector<PlanOp>& ops,
    const std::function<bool(const ItemId&)>& listed) {
  SyncEngine& engine = context.sync_engine;
  const Clock::time_point now = engine.clock();
  PlanApplied out;
  std::unordered_set<ItemId> skipped_ids;
  std::vector<std::string> skipped_paths;
  // After the service had no room for an upload, the uploads at least as large wait too.
  std::optional<std::uint64_t> no_room_from;

  for (const PlanOp& op : ops) {
    // Told on every way out of this turn, the skips and early turns included.
    struct Told {
      ApplyContext& cx;
      const PlanOp& op;
      ~Told() {
        if (cx.on_op_done) cx.on_op_done(op);
      }
    } told{context, op};
    const std::string path = op_path(context, op);
    const std::vector<ItemId> ids = op_ids(op);
    const auto* upload = std::get_if<PlanOp::UploadFile>(&op.kind);
    std::optional<ItemSkip> skip;

    const auto blocking_id = std::ranges::find_if(ids, [&](const ItemId& id) {
      return skipped_ids.contains(id);
    });
    const auto blocking_path = std::ranges::find_if(skipped_paths, [&](const std::string& top) {
      return within(path, top);
    });
    std::string sides = sides_of(context, op, path);
    if (blocking_path != skipped_paths.end()) {
      skip = ItemSkip{path, SkipReason::WaitsForParent, *blocking_path};
    } else if (blocking_id != ids.end()) {
      skip = ItemSkip{path, SkipReason::WaitsForParent, known_path(context, *blocking_id)};
    } else if (upload && no_room_from && upload->size >= *no_room_from) {
      skip = ItemSkip{path, SkipReason::ServiceStorageFull};
    } else if (auto waiting = still_waiting(engine, op, sides, now)) {
      skip = std::move(*waiting);
      skip->rel_path = path;
    } else {
      auto outcome = co_await apply_op(context, op);
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      if (auto* item = std::get_if<ItemSkip>(&*outcome)) {
        skip = std::move(*item);
        if (!waits_for_change(skip->reason)) note_failure(engine, op, sides, *skip, now);
        if (upload && skip->reason == SkipReason::ServiceStorageFull) {
          no_room_from = std::min(no_room_from.value_or(upload->size), upload->size);
        }
      } else {
        engine.retries.erase(retry_key(op));
        if (std::holds_alternative<OpRefused>(*outcome)) {
          // Its row still holds the older state (a parent since deleted, say), and past the
          // cursor the listing would not tell of the change again.
          if (listed(op_item(op))) out.hold_cursor = true;
          // What goes into a folder the service refused to make would be refused in turn.
          skipped_ids.insert(ids.front());
          if (!path.empty()) skipped_paths.push_back(path);
        }
      }
    }
    if (!skip) continue;

    // Read again from the same cursor, or found again by the next scan: a change of the
    // service's side is carried to the disk by a local operation, and only the cursor brings
    // it back. An item changed since the scan is the exception: past the cursor its row goes
    // with the service's deletion, and the next pass finds the user's item new.
    if (skip->reason != SkipReason::ChangedSinceScan && (is_local_op(op) || listed(op_item(op)))) {
      out.hold_cursor = true;
    }
    if (skip->stale_listing()) {
      out.stale_listing = true;
      context.another_pass = true;
    }
    // A copy never made keeps its upload back itself, unnamed: the user's file is named already.
    skipped_ids.insert(ids.front());
    if (!path.empty()) skipped_paths.push_back(path);
    if (!skip->rel_path.empty() && skip->rel_path != path) skipped_paths.push_back(skip->rel_path);
    // The second operation of an item already named (the download after its conflict copy)
    // is the same item waiting.
    if (skip->reason == SkipReason::WaitsForParent &&
        std::ranges::find(context.skipped_items, skip->rel_path, &SkippedItem::rel_path) !=
            context.skipped_items.end()) {
      continue;
    }
    context.skipped_items.push_back({skip->rel_path, skip->text()});
    context.summary.skipped += 1;
  }
  co_return out;
}

ItemId remap_item_id(const ApplyContext& context, const ItemId& id) {
  auto it = context.id_remap.find(id);
  return it == context.id_remap.end() ? id : it->second;
}

void record_remap(ApplyContext& context, const ItemId& planned, const ItemId& service) {
  context.id_remap.insert_or_assign(planned, service);
}

}  // namespace darsk::sync
