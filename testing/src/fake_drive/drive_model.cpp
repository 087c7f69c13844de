// The in-memory drive: the changes it allows and how it records them. The HTTP endpoints that
// read requests and write answers are in drive_endpoints.cpp.
#include "drive_model.hpp"

#include <algorithm>
#include <ctime>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "darsk/rt/utf8.hpp"

namespace darsk::testing::detail {
namespace {

// UTC time at second precision, in the form YYYY-MM-DDTHH:MM:SSZ.
std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Names reach the JSON answers, so one that is not UTF-8 is refused like the service would.
bool valid_name(const std::string& name) {
  // Refuses the empty name, "." and "..", any name containing "/", and bytes that are not valid
  // UTF-8.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         rt::is_valid_utf8(name);
}

}  // namespace

std::string sha256_hex(std::string_view data);  // drive_endpoints.cpp

// Rebuilds the memory state from storage: a node whose id was already loaded is skipped, each file
// counts one use of its content hash, and the counters continue where they stopped.
DriveModel::DriveModel(DriveStorage& storage) : storage_(&storage) {
  StoredDrive stored = storage.load();
  for (auto& node : stored.nodes) {
    std::string id = node.id;
    auto [it, added] = nodes_.emplace(std::move(id), std::move(node));
    if (!added) continue;
    link(it->second);
    if (it->second.kind == FakeNodeKind::File) use_content(it->second.content_hash);
  }
  feed_ = std::move(stored.feed);
  // Marks the loaded feed as already saved, so flush does not write it again.
  unsaved_feed_ = feed_.size();
  for (auto& kept : stored.sessions) {
    std::string id = kept.id;
    sessions_.emplace(std::move(id), Session{std::move(kept), {}});
  }
  seq_ = stored.counters.seq;
  oldest_valid_cursor_ = stored.counters.oldest_valid_cursor;
  next_id_ = stored.counters.next_id;
  next_tag_ = stored.counters.next_tag;
}

// Writes everything touched since the last flush as one delta: each touched id is saved if the
// node still exists and erased otherwise; sessions are handled the same way. Without storage it
// does nothing.
void DriveModel::flush() {
  if (!storage_) return;
  DriveDelta delta;
  // touched_ gathers ids once per change, so duplicates are removed before building the delta.
  std::sort(touched_.begin(), touched_.end());
  touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
  for (const auto& id : touched_) {
    if (const FakeNode* node = find(id)) {
      delta.upserted.push_back(*node);
    } else {
      delta.erased.push_back(id);
    }
  }
  // Only feed entries appended after the last flush are sent.
  delta.changes.assign(feed_.begin() + static_cast<std::ptrdiff_t>(unsaved_feed_), feed_.end());
  std::sort(touched_sessions_.begin(), touched_sessions_.end());
  touched_sessions_.erase(std::unique(touched_sessions_.begin(), touched_sessions_.end()),
                          touched_sessions_.end());
  for (const auto& id : touched_sessions_) {
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      delta.sessions_upserted.push_back(it->second.kept);
    } else {
      delta.sessions_erased.push_back(id);
    }
  }
  delta.counters = {seq_, oldest_valid_cursor_, next_id_, next_tag_};
  storage_->save(delta);

  touched_.clear();
  touched_sessions_.clear();
  unsaved_feed_ = feed_.size();
  // Only once the rows that named them are gone: a crash before this leaves stray files, never a
  // node without its content.
  std::vector<std::string> dropped = std::move(dropped_content_);
  dropped_content_.clear();
  std::sort(dropped.begin(), dropped.end());
  dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
  for (const auto& hash : dropped) {
    // A hash is deleted only when no node counts it any more. Example: overwriting a file with
    // identical bytes releases and reuses the same hash, so its queued entry is kept here.
    if (!content_uses_.contains(hash)) storage_->drop_content(hash);
  }
  // Parts of erased sessions go after the save, in the same order as content.
  for (const auto& id : delta.sessions_erased) storage_->drop_parts(id);
}

void DriveModel::fill_body(ScriptedAnswer& answer, const FakeNode& node, std::uint64_t offset,
                           std::uint64_t count) const {
  // Offsets at or past the end leave the body empty, which is how an empty file is answered.
  if (offset >= node.size) return;
  count = std::min(count, node.size - offset);
  if (!storage_) {
    answer.body = node.content.substr(offset, count);
    return;
  }
  // Opened now, under the drive's lock: a change that drops the content while the answer is sent
  // leaves the answer whole.
  std::shared_ptr<ContentReader> reader = storage_->open_content(node.content_hash.value_or(""));
  answer.stream = ScriptedAnswer::Stream{
      .size = count, .read = [reader, offset](std::uint64_t at, std::span<char> out) {
        // The stream reads relative to the answer, so `at` is added to the start of the requested
        // range.
        return reader->read(offset + at, out);
      }};
}

void DriveModel::fill(FakeNode& node, std::string content,
                      std::optional<std::string> content_hash) {
  node.size = content.size();
  // With storage, content is kept once per hash and referenced by count; the old hash is released
  // before the new one is counted.
  if (storage_) {
    // Stored by what the bytes are: a declared hash was checked against them already.
    std::string hash = sha256_hex(content);
    storage_->put_content(hash, content);
    release_content(node.content_hash);
    node.content_hash = std::move(hash);
    use_content(node.content_hash);
    node.content.clear();
  } else {
    // In memory a declared hash is kept as given; otherwise it is computed from the bytes.
    node.content_hash = content_hash ? std::move(content_hash) : sha256_hex(content);
    node.content = std::move(content);
  }
}

const FakeNode* DriveModel::find(const std::string& id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

FakeNode* DriveModel::find_mut(const std::string& id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

// children_ maps a parent id, with none for the top, to its names and their node ids; it is the
// index used by child and the tree walks.
void DriveModel::link(const FakeNode& node) { children_[node.parent_id][node.name] = node.id; }

void DriveModel::unlink(const FakeNode& node) {
  auto folder = children_.find(node.parent_id);
  if (folder == children_.end()) return;
  auto it = folder->second.find(node.name);
  // The entry is removed only if it still names this node, so unlinking cannot drop another node
  // that took the name.
  if (it != folder->second.end() && it->second == node.id) folder->second.erase(it);
  if (folder->second.empty()) children_.erase(folder);
}

// Use counts are kept only with storage, where content is shared by hash.
void DriveModel::use_content(const std::optional<std::string>& hash) {
  if (storage_ && hash) ++content_uses_[*hash];
}

void DriveModel::release_content(const std::optional<std::string>& hash) {
  if (!storage_ || !hash) return;
  auto it = content_uses_.find(*hash);
  if (it != content_uses_.end() && --it->second == 0) content_uses_.erase(it);
  // Every release queues the hash for flush, which deletes it only if its count has reached zero.
  dropped_content_.push_back(*hash);
}

const FakeNode* DriveModel::child(const std::optional<std::string>& parent_id,
                                  std::string_view name) const {
  auto folder = children_.find(parent_id);
  if (folder == children_.end()) return nullptr;
  auto it = folder->second.find(name);
  return it == folder->second.end() ? nullptr : find(it->second);
}

// Walks names separated by "/" from the top; an empty path, a leading "/" or a doubled "/" yields
// no node, since no valid name is empty.
const FakeNode* DriveModel::find_by_path(std::string_view path) const {
  std::optional<std::string> parent;
  const FakeNode* node = nullptr;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    node = child(parent, name);
    if (!node) return nullptr;
    parent = node->id;
  }
  return node;
}

// Breadth first from the top, by name within each folder, so a folder always comes before
// everything below it.
std::vector<FakeNode> DriveModel::ordered_nodes() const {
  std::vector<FakeNode> out;
  std::deque<std::optional<std::string>> parents{std::nullopt};
  while (!parents.empty()) {
    auto parent = parents.front();
    parents.pop_front();
    auto folder = children_.find(parent);
    if (folder == children_.end()) continue;
    for (const auto& [name, id] : folder->second) {  // by name
      const FakeNode& c = nodes_.at(id);
      out.push_back(c);
      if (c.kind == FakeNodeKind::Folder) parents.push_back(c.id);
    }
  }
  return out;
}

std::string DriveModel::path_of(const FakeNode& node) const {
  // Built from the node up through its parents; a missing parent stops the walk, leaving the path
  // from there down.
  std::string path = "/" + node.name;
  std::optional<std::string> parent = node.parent_id;
  while (parent) {
    const FakeNode* p = find(*parent);
    if (!p) break;
    path = "/" + p->name + path;
    parent = p->parent_id;
  }
  return path;
}

std::optional<Refusal> DriveModel::check_parent(const std::optional<std::string>& parent_id) const {
  // No parent id is the top of the drive, which always exists.
  if (!parent_id) return std::nullopt;
  const FakeNode* parent = find(*parent_id);
  if (!parent) return Refusal{404, "parent not found"};
  if (parent->kind != FakeNodeKind::Folder) return Refusal{409, "parent is not a folder"};
  return std::nullopt;
}

void DriveModel::renew(FakeNode& node) {
  // Every change gives a new tag from one counter shared by all nodes, so a tag is never reused,
  // even after a node is removed.
  node.etag = fmt::format("e{}", next_tag_++);
  node.updated_at = now_text();
}

void DriveModel::record(const FakeNode& node, bool deleted, std::optional<std::string> old_path) {
  // seq_ grows before the entry is added, so each entry's seq is larger than any earlier one; the
  // entry copies the node and its path at that moment.
  feed_.push_back({++seq_, deleted, node, path_of(node), std::move(old_path)});
}

std::variant<FakeNode, Refusal> DriveModel::create_folder(
    const std::optional<std::string>& parent_id, const std::string& name) {
  // Checks run in order: name (400), parent (404 or 409), then a name clash (409).
  if (!valid_name(name)) return Refusal{400, "invalid name"};
  if (auto refusal = check_parent(parent_id)) return *refusal;
  if (child(parent_id, name)) return Refusal{409, "name already exists"};
  FakeNode node;
  node.id = fmt::format("n{}", next_id_++);
  node.parent_id = parent_id;
  node.kind = FakeNodeKind::Folder;
  node.name = name;
  renew(node);
  nodes_[node.id] = node;
  link(node);
  touch(node.id);
  record(node, false, std::nullopt);
  return node;
}

std::variant<FakeNode, Refusal> DriveModel::put_file(const std::optional<std::string>& parent_id,
                                                     const std::string& name, std::string content,
                                                     std::optional<std::string> content_hash,
                                                     std::optional<std::string> mime_type,
                                                     bool replace, bool* overwritten) {
  return place_file(parent_id, name, std::move(mime_type), replace, overwritten,
                    [&](FakeNode& node) { fill(node, std::move(content), std::move(content_hash)); });
}

std::variant<FakeNode, Refusal> DriveModel::place_file(
    const std::optional<std::string>& parent_id, const std::string& name,
    std::optional<std::string> mime_type, bool replace, bool* overwritten,
    const std::function<void(FakeNode&)>& set) {
  // Cleared first so the flag is false on every refusal.
  if (overwritten) *overwritten = false;
  if (!valid_name(name)) return Refusal{400, "invalid name"};
  if (auto refusal = check_parent(parent_id)) return *refusal;
  if (const FakeNode* existing = child(parent_id, name)) {
    if (existing->kind == FakeNodeKind::Folder) return Refusal{409, "a folder has this name"};
    if (!replace) return Refusal{409, "name already exists"};
    if (overwritten) *overwritten = true;
    // A replaced file keeps its id and its mime type; `mime_type` applies only to a new file.
    FakeNode& node = nodes_.at(existing->id);
    set(node);
    renew(node);
    touch(node.id);
    record(node, false, std::nullopt);
    return node;
  }
  FakeNode node;
  node.id = fmt::format("n{}", next_id_++);
  node.parent_id = parent_id;
  node.kind = FakeNodeKind::File;
  node.name = name;
  node.mime_type = std::move(mime_type);
  set(node);
  renew(node);
  nodes_[node.id] = node;
  link(node);
  touch(node.id);
  record(node, false, std::nullopt);
  return node;
}

std::variant<FakeNode, Refusal> DriveModel::set_content(const std::string& id, std::string content,
                                                        std::optional<std::string> content_hash) {
  FakeNode* node = find_mut(id);
  if (!node) return Refusal{404, "node not found"};
  if (node->kind != FakeNodeKind::File) return Refusal{409, "not a file"};
  fill(*node, std::move(content), std::move(content_hash));
  renew(*node);
  touch(id);
  record(*node, false, std::nullopt);
  return *node;
}

std::variant<FakeNode, Refusal> DriveModel::relocate(const std::string& id,
                                                     const std::optional<std::string>& parent_id,
                                                     const std::string& name) {
  FakeNode* node = find_mut(id);
  if (!node) return Refusal{404, "node not found"};
  if (!valid_name(name)) return Refusal{400, "invalid name"};
  if (auto refusal = check_parent(parent_id)) return *refusal;
  // Walks up from the new parent; reaching the moved node itself would put it inside its own
  // subtree.
  for (auto p = parent_id; p; p = find(*p)->parent_id) {
    if (*p == id) return Refusal{409, "cannot move a folder into itself"};
  }
  const FakeNode* clash = child(parent_id, name);
  // A clash with the node itself is allowed, so moving a node to the place it already occupies
  // succeeds.
  if (clash && clash->id != id) return Refusal{409, "name already exists"};
  std::string old_path = path_of(*node);
  unlink(*node);
  node->parent_id = parent_id;
  node->name = name;
  link(*node);
  // With renew_on_rename_ off, a move or rename keeps the node's tag and updates only its time.
  if (renew_on_rename_) {
    renew(*node);
  } else {
    node->updated_at = now_text();
  }
  touch(id);
  // The old path is read before unlinking, and the entry carries both paths.
  record(*node, false, old_path);
  return *node;
}

std::variant<FakeNode, Refusal> DriveModel::rename(const std::string& id, const std::string& name) {
  const FakeNode* node = find(id);
  if (!node) return Refusal{404, "node not found"};
  return relocate(id, node->parent_id, name);
}

std::variant<FakeNode, Refusal> DriveModel::move(const std::string& id,
                                                 const std::optional<std::string>& new_parent_id) {
  const FakeNode* node = find(id);
  if (!node) return Refusal{404, "node not found"};
  return relocate(id, new_parent_id, node->name);
}

std::optional<Refusal> DriveModel::remove(const std::string& id) {
  const FakeNode* node = find(id);
  if (!node) return Refusal{404, "node not found"};
  // Descendants go first; with PerDescendant each gets its own delete entry, otherwise only the
  // node itself is recorded.
  erase_tree(id, folder_deletion_feed_ == FolderDeletionFeed::PerDescendant);
  // Recorded before the node is erased, while path_of can still reach its parents.
  record(*node, true, std::nullopt);
  if (node->kind == FakeNodeKind::File) release_content(node->content_hash);
  touch(id);
  unlink(*node);
  nodes_.erase(id);
  return std::nullopt;
}

bool DriveModel::changed_below_since(const std::string& id, std::uint64_t seen) const {
  // Collects the ids of nodes with non-delete entries after `seen`, then searches the folder's
  // subtree depth first for any of them. Example: seen 10 and an entry at seq 12 for a file below
  // the folder gives true.
  std::set<std::string, std::less<>> changed;
  auto from = std::upper_bound(feed_.begin(), feed_.end(), seen,
                               [](std::uint64_t c, const FakeChange& e) { return c < e.seq; });
  for (auto it = from; it != feed_.end(); ++it) {
    if (!it->deleted) changed.insert(it->node.id);
  }
  // Nothing changed since `seen` means nothing below changed either, so the tree walk is skipped.
  if (changed.empty()) return false;
  std::vector<std::string> folders{id};
  while (!folders.empty()) {
    auto folder = children_.find(folders.back());
    folders.pop_back();
    if (folder == children_.end()) continue;
    for (const auto& [name, cid] : folder->second) {
      if (changed.contains(cid)) return true;
      folders.push_back(cid);
    }
  }
  return false;
}

// Erases everything below `id`. Children go first so that the feed never names a node whose
// parent is already gone.
void DriveModel::erase_tree(const std::string& id, bool record_each) {
  // The child ids are copied first because erasing below modifies children_ while it would be
  // iterated.
  std::vector<std::string> children;
  if (auto folder = children_.find(id); folder != children_.end()) {
    for (const auto& [name, cid] : folder->second) children.push_back(cid);
  }
  for (const auto& cid : children) {
    // Recursion before recording, so a child's delete entry comes before its folder's.
    erase_tree(cid, record_each);
    const FakeNode& c = nodes_.at(cid);
    if (record_each) record(c, true, std::nullopt);
    if (c.kind == FakeNodeKind::File) release_content(c.content_hash);
    // Each erased node is touched so that flush removes its stored row.
    touch(cid);
    unlink(c);
    nodes_.erase(cid);
  }
}

}  // namespace darsk::testing::detail
