// The first steps of a pass: the baseline tree from the node rows, the stored cursor, and the
// service's side from the change feed or the snapshot.
#include <algorithm>
#include <charconv>
#include <iterator>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pass/pass_steps.hpp"

namespace darsk::sync {
namespace {

// Builds a tree node from one service item: the parent is set only when given, folders carry no
// content, and files carry the hash (possibly empty) with the size.
TreeNode remote_node(std::string id, std::optional<std::string> parent, api::NodeKind kind,
                     std::string name, std::uint64_t size, std::optional<std::string> hash) {
  TreeNode node;
  node.id = ItemId(std::move(id));
  node.name = std::move(name);
  if (parent) node.parent = ItemId(std::move(*parent));
  node.is_folder = kind == api::NodeKind::Folder;
  if (!node.is_folder) node.content = FileContent{std::move(hash), size};
  return node;
}

// A deleted folder takes everything below it with it, whether the feed lists each descendant or
// the folder alone: a node left below a deleted folder would otherwise keep a dangling parent and
// hold back planning for good. Nodes taken out of the tree for an invalid name are no deletion:
// their children stay (they still exist on the service). The ids dropped join `touched`.
void drop_below_deleted(ItemTree& tree, EtagMap& etags, const std::unordered_set<ItemId>& deleted,
                        std::vector<ItemId>& touched) {
  // With no deletions no node can lie below a deleted folder, so the walk over the whole tree is
  // skipped.
  if (deleted.empty()) return;
  std::unordered_map<ItemId, bool> below;  // memo: id -> lies below a deleted folder
  std::vector<ItemId> doomed;
  // Each node walks up its parent chain until it meets a remembered verdict, a deleted folder
  // already gone from the tree, a cycle or a parent outside the tree; only reaching a deleted
  // folder, directly or through the memo, dooms it.
  for (const auto& [id, node] : tree) {
    std::vector<ItemId> chain;
    bool verdict = false;
    std::optional<ItemId> cursor = node.parent;
    // The node's own id is seeded so that a chain looping back to it stops at once.
    std::unordered_set<ItemId> seen{id};
    while (cursor) {
      if (auto memo = below.find(*cursor); memo != below.end()) {
        verdict = memo->second;
        break;
      }
      if (deleted.contains(*cursor) && !tree.contains(*cursor)) {
        verdict = true;
        break;
      }
      if (!seen.insert(*cursor).second) break;  // a cycle: path resolution reports it
      chain.push_back(*cursor);
      auto parent = tree.find(*cursor);
      if (parent == tree.end()) break;
      cursor = parent->second.parent;
    }
    // Every ancestor passed on the way shares the node's verdict, because whatever stopped the
    // walk lies above all of them; later walks that reach one of them stop there.
    for (const ItemId& link : chain) below.emplace(link, verdict);
    if (verdict) doomed.push_back(id);
  }
  // Erasing waits until the walk is over, since the walk iterates the tree and looks parents up in
  // it.
  for (const ItemId& id : doomed) {
    tree.erase(id);
    etags.erase(id);
  }
  touched.insert(touched.end(), doomed.begin(), doomed.end());
}

// An id the service's own addresses cannot carry: "/api/drive/nodes/../content" names another
// resource, and the client refuses to send it, which would fail every pass.
bool is_usable_id(std::string_view id) { return !id.empty() && id != "." && id != ".."; }

constexpr std::string_view kUnusableIdReason = "the service gave this item an unusable id";

}  // namespace

// Parses a stored cursor as unsigned decimal with an optional leading '+'; empty text, a bare "+",
// a minus sign, trailing characters or overflow all give 0. For example "+42" gives 42 and "42x"
// gives 0.
std::uint64_t read_cursor_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Builds the tree from stored rows: a file's size is its local size only when that is present and
// positive, otherwise 0, and its hash is the stored content hash.
ItemTree baseline_tree_of(const std::vector<NodeRow>& rows) {
  ItemTree tree;
  tree.reserve(rows.size());
  for (const NodeRow& row : rows) {
    TreeNode node;
    node.id = ItemId(row.remote_id);
    node.name = row.name;
    if (row.parent_remote_id) node.parent = ItemId(*row.parent_remote_id);
    node.is_folder = row.kind == NodeKind::folder;
    if (!node.is_folder) {
      const std::uint64_t size =
          row.local_size && *row.local_size > 0 ? static_cast<std::uint64_t>(*row.local_size) : 0;
      node.content = FileContent{row.content_hash, size};
    }
    insert_tree_node(tree, std::move(node));
  }
  return tree;
}

// The tree is built from the rows before they are moved into the result, so the order of these
// steps matters; for duplicate remote ids the last row's etag wins.
SyncedState synced_state_of(std::vector<NodeRow> rows) {
  SyncedState synced;
  synced.tree = baseline_tree_of(rows);
  synced.etags.reserve(rows.size());
  for (const NodeRow& row : rows) synced.etags.insert_or_assign(ItemId(row.remote_id), row.etag);
  synced.rows = std::move(rows);
  return synced;
}

// Reads every snapshot page and merges them into one listing; any page error fails the whole
// fetch, and the cursor kept is the one from the last page read.
boost::asio::awaitable<api::ApiResult<RemoteListing>> fetch_remote_snapshot(api::DriveApi& api) {
  std::vector<api::NodeDto> items;
  std::optional<std::string> token;
  std::unordered_set<std::string> tokens_seen;
  std::uint64_t cursor = 0;
  for (;;) {
    auto page = co_await api.snapshot(token);
    if (!page) co_return std::unexpected(std::move(page.error()));
    cursor = page->cursor;
    for (auto& item : page->items) items.push_back(std::move(item));
    if (!page->next_page_token) break;
    // A token handed out before leads back to pages already read: followed, the pass would
    // never end, and a Quit would wait on it.
    if (!tokens_seen.insert(*page->next_page_token).second) {
      co_return std::unexpected(api::ApiError::transient(
          "the snapshot's next page token repeats an earlier one; the listing does not advance"));
    }
    token = std::move(page->next_page_token);
  }
  RemoteListing listing;
  listing.cursor = cursor;
  listing.tree.reserve(items.size());
  // Items with unusable ids stay out of both the tree and the etags and are reported. Items with
  // invalid names keep their etag but are set aside rather than placed in the tree.
  for (api::NodeDto& item : items) {
    if (!is_usable_id(item.id)) {
      listing.unusable.push_back({item.name, std::string(kUnusableIdReason)});
      continue;
    }
    listing.etags.insert_or_assign(ItemId(item.id), item.etag);
    if (!is_valid_name(item.name)) {
      listing.invalid_named.emplace_back(ItemId(std::move(item.id)), std::move(item.name));
      continue;
    }
    insert_tree_node(listing.tree,
                     remote_node(std::move(item.id), std::move(item.parent_id), item.kind,
                                 std::move(item.name), item.size_bytes,
                                 std::move(item.content_hash)));
  }
  co_return listing;
}

// Builds the stored etag map from the node rows, with the last row winning on duplicate ids, and
// then hands over to the overload that takes the etags; a store error becomes a SyncError.
boost::asio::awaitable<SyncResult<RemoteListing>> fetch_remote_changes(
    SyncEngine& engine, const ItemTree& baseline, std::string_view cursor_text) {
  auto rows = co_await engine.store.list_nodes(kWorkspaceId);
  if (!rows) co_return std::unexpected(SyncError(std::move(rows.error())));
  EtagMap etags;
  for (const NodeRow& row : *rows) etags.insert_or_assign(ItemId(row.remote_id), row.etag);
  co_return co_await fetch_remote_changes(engine, baseline, std::move(etags), cursor_text);
}

// Follows the feed from the parsed cursor in pages of kChangesPageLimit, appending changes in feed
// order; the next cursor is taken only from the final page, the one without more.
boost::asio::awaitable<api::ApiResult<ChangeFeed>> fetch_change_feed(api::DriveApi& api,
                                                                   std::string_view cursor_text) {
  ChangeFeed feed;
  std::uint64_t position = read_cursor_text(cursor_text);
  for (;;) {
    auto page = co_await api.changes(position, kChangesPageLimit);
    if (!page) co_return std::unexpected(std::move(page.error()));
    std::ranges::move(page->changes, std::back_inserter(feed.changes));
    if (!page->has_more) {
      feed.next_cursor = page->next_cursor;
      break;
    }
    // More pages from a cursor that did not move forward would be the same pages for ever.
    if (page->next_cursor <= position) {
      co_return std::unexpected(api::ApiError::transient(
          "the change feed's next cursor " + std::to_string(page->next_cursor) +
          " does not advance past " + std::to_string(position)));
    }
    position = page->next_cursor;
  }
  co_return feed;
}

// Collects the ids upserted since the cursor together with every ancestor above them. An expired
// cursor is not an error: it sets `everything` instead, while any other error is passed on.
boost::asio::awaitable<api::ApiResult<ChangedSinceListing>> read_changed_since(
    api::DriveApi& api, std::uint64_t cursor, const ItemTree& remote) {
  ChangedSinceListing changed;
  auto feed = co_await fetch_change_feed(api, std::to_string(cursor));
  if (!feed) {
    if (feed.error().kind != api::ApiErrorKind::CursorExpired) {
      co_return std::unexpected(std::move(feed.error()));
    }
    changed.everything = true;
    co_return changed;
  }
  // Folders made or moved since are placed by the feed, the others by the listing.
  std::unordered_map<ItemId, std::optional<ItemId>> parent_since;
  for (const api::ChangeDto& entry : feed->changes) {
    // Deletions add nothing here; for an id upserted more than once, its last parent wins.
    if (entry.op != api::ChangeOp::Upsert) continue;
    parent_since.insert_or_assign(ItemId(entry.id), entry.parent_id
                                                        ? std::optional<ItemId>(*entry.parent_id)
                                                        : std::nullopt);
  }
  for (const auto& [id, parent] : parent_since) {
    // What moved out of a folder since is not in it any more: only its new place counts.
    changed.ids.insert(id);
    std::optional<ItemId> above = parent;
    // The step bound stops a cycle formed by feed parents and listing parents, and the break on an
    // id already present stops at ancestors that an earlier walk, or that id's own turn, covers.
    // For example, a moved into new folder b, with b under r in the listing, gives {a, b, r}.
    for (std::size_t steps = 0; above && steps <= remote.size() + parent_since.size(); ++steps) {
      if (!changed.ids.insert(*above).second) break;
      if (auto moved = parent_since.find(*above); moved != parent_since.end()) {
        above = moved->second;
      } else if (auto node = remote.find(*above); node != remote.end()) {
        above = node->second.parent;
      } else {
        above.reset();
      }
    }
  }
  co_return changed;
}

// Replays the feed in order onto a copy of the baseline and the stored etags; every usable id
// lands in `touched`, including the ones dropped below deleted folders at the end.
RemoteListing listing_from_changes(const ItemTree& baseline, EtagMap stored_etags,
                                   ChangeFeed feed) {
  RemoteListing listing;
  listing.tree = baseline;
  listing.etags = std::move(stored_etags);
  listing.cursor = feed.next_cursor;
  std::vector<ItemId>& touched = listing.touched.emplace();

  std::unordered_set<ItemId> deleted;
  for (api::ChangeDto& change : feed.changes) {
    if (!is_usable_id(change.id)) {
      // Deletions of unusable ids are dropped silently, while other changes to them are reported.
      if (change.op != api::ChangeOp::Delete) listing.unusable.push_back({change.name, std::string(kUnusableIdReason)});
      continue;
    }
    ItemId id(change.id);
    touched.push_back(id);
    if (change.op == api::ChangeOp::Delete) {
      std::erase_if(listing.invalid_named, [&](const auto& named) { return named.first == id; });
      listing.tree.erase(id);
      listing.etags.erase(id);
      deleted.insert(std::move(id));
      continue;
    }
    // A later upsert cancels an earlier deletion of the same id in this feed, so its old
    // descendants are not dropped.
    deleted.erase(id);
    // A change without an etag keeps the stored one.
    if (change.etag) listing.etags.insert_or_assign(id, std::move(*change.etag));
    if (!is_valid_name(change.name)) {
      // A node renamed to an invalid name leaves the tree, but its children stay and its etag is
      // kept.
      listing.tree.erase(id);
      listing.invalid_named.emplace_back(std::move(id), std::move(change.name));
      continue;
    }
    insert_tree_node(listing.tree,
                     remote_node(std::move(change.id), std::move(change.parent_id), change.kind,
                                 std::move(change.name), change.size_bytes.value_or(0),
                                 std::move(change.content_hash)));
  }
  drop_below_deleted(listing.tree, listing.etags, deleted, touched);
  return listing;
}

// Handles each set-aside id once, taking its latest record, unless a later valid upsert put it
// back in the tree. If the baseline knows the id, its baseline node and etag are restored and it
// is marked as kept; the reported path is then its stored relative path, otherwise the service's
// name.
std::vector<SkippedItem> keep_invalid_named(RemoteListing& listing, const SyncedState& synced,
                                            std::vector<ItemId>& kept) {
  std::vector<SkippedItem> skipped;
  std::unordered_set<ItemId> named;
  // The last record of an id decides; an id seen again with a valid name is in the tree.
  for (auto it = listing.invalid_named.rbegin(); it != listing.invalid_named.rend(); ++it) {
    const auto& [id, name] = *it;
    if (!named.insert(id).second || listing.tree.contains(id)) continue;
    std::string path = name;
    if (auto base = synced.tree.find(id); base != synced.tree.end()) {
      insert_tree_node(listing.tree, base->second);
      if (auto tag = synced.etags.find(id); tag != synced.etags.end()) {
        listing.etags.insert_or_assign(id, tag->second);
      }
      kept.push_back(id);
      // When several rows match the id, the last one's path is used.
      for (const NodeRow& row : synced.rows) {
        if (row.remote_id == id.str()) path = row.rel_path;
      }
    }
    skipped.push_back({std::move(path), "the service's name for this item cannot be a local name"});
  }
  // The list was built from newest to oldest, so it is reversed back into feed order.
  std::ranges::reverse(skipped);
  return skipped;
}

// Withholds from both change sets every entry at or below a kept id, checking local changes
// against the local tree and remote changes against the remote tree. It returns those ids plus all
// kept ids. For example, with kept {f} and local x under f, x leaves the local changes and the
// result is {x, f}.
std::unordered_set<ItemId> hold_kept_as_synced(const std::vector<ItemId>& kept,
                                               const ItemTree& local, const ItemTree& remote,
                                               ChangeSet& local_changes,
                                               ChangeSet& remote_changes) {
  std::unordered_set<ItemId> held;
  if (kept.empty()) return held;
  const std::unordered_set<ItemId> roots(kept.begin(), kept.end());
  auto at_or_below = [&](const ItemTree& tree, const ItemId& id) {
    std::optional<ItemId> at = id;
    // The tree size bounds the climb, so a parent cycle ends as not below a kept id.
    for (std::size_t steps = 0; at && steps <= tree.size(); ++steps) {
      if (roots.contains(*at)) return true;
      auto node = tree.find(*at);
      if (node == tree.end()) return false;
      at = node->second.parent;
    }
    return false;
  };
  for (auto [changes, tree] :
       {std::pair{&local_changes, &local}, std::pair{&remote_changes, &remote}}) {
    std::erase_if(*changes, [&](const auto& entry) {
      if (!at_or_below(*tree, entry.first)) return false;
      held.insert(entry.first);
      return true;
    });
  }
  held.insert(kept.begin(), kept.end());
  return held;
}

// Wraps a feed error into a SyncError; on success the listing is built from the baseline, the
// given etags and the whole feed.
boost::asio::awaitable<SyncResult<RemoteListing>> fetch_remote_changes(
    SyncEngine& engine, const ItemTree& baseline, EtagMap stored_etags,
    std::string_view cursor_text) {
  auto feed = co_await fetch_change_feed(*engine.api, cursor_text);
  if (!feed) co_return std::unexpected(SyncError(std::move(feed.error())));
  co_return listing_from_changes(baseline, std::move(stored_etags), std::move(*feed));
}

}  // namespace darsk::sync
