// Files moved or renamed on disk since the last sync, recognised by their state and content.
//
// By path alone a renamed file reads as a deletion and a new file: the service would delete the
// item (its history and shares with it) and take the whole file again as an upload. A file is
// taken for moved on the same kind of evidence as a folder (moved_folders.cpp):
//  1. A synced file's path is missing from the scan, in a folder the scan still lists (or the
//     root), and a scanned file that no row names appeared in a synced folder (or the root).
//  2. The new file has the size and the modification time to the nanosecond that the row holds
//     (a rename keeps both, an edit does not), and exactly one missing file and one new file
//     have that size and time, so that the pairing is the only one possible.
//  3. The service changed nothing of the item this pass, still has the new place's folder, and
//     holds nothing else at the new place.
//  4. Its content, hashed this pass, is the row's (checked by the caller, once the hashes are
//     in): a copy that kept the time of another file of that size is a new file.
// Otherwise the file is a new one and the old one gone, as before. A case-only rename
// ("notes.txt" to "Notes.txt") is a rename like any other here.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pass/pass_internal.hpp"

namespace darsk::sync::detail {
namespace {

std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

std::unordered_map<std::string_view, const NodeRow*> rows_of_moved_files(
    const std::vector<NodeRow>& rows,
    const std::unordered_map<std::string_view, const NodeRow*>& row_by_path,
    const ScanResult& scan, const ItemTree& baseline, const ItemTree& remote,
    const std::unordered_map<std::string_view, const NodeRow*>& moved_folders) {
  std::unordered_map<std::string_view, const NodeRow*> moved;
  if (!scan.unreadable.empty() || !scan.clashing.empty()) return moved;
  const auto foreign = [&](std::string_view path) {
    for (const std::string& f : scan.foreign) {
      if (is_under(path, f)) return true;
    }
    return false;
  };
  std::unordered_map<std::string_view, const ScanEntry*> entry_by_path;
  entry_by_path.reserve(scan.entries.size());
  for (const ScanEntry& entry : scan.entries) entry_by_path.emplace(entry.rel_path, &entry);
  const auto synced_folder = [&](std::string_view path) -> const NodeRow* {
    auto found = row_by_path.find(path);
    return found != row_by_path.end() && found->second->kind == NodeKind::folder &&
                   entry_by_path.contains(path)
               ? found->second
               : nullptr;
  };

  // Rule 2's look: size and time, with the candidates of each side.
  using Look = std::pair<std::uint64_t, __int128>;
  std::map<Look, std::pair<std::vector<const NodeRow*>, std::vector<const ScanEntry*>>> by_look;

  // Rule 1, the new side.
  for (const ScanEntry& entry : scan.entries) {
    if (entry.is_dir || row_by_path.contains(entry.rel_path) ||
        moved_folders.contains(entry.rel_path) || foreign(entry.rel_path)) {
      continue;
    }
    const std::string_view parent = folder_of(entry.rel_path);
    if (!parent.empty() && synced_folder(parent) == nullptr) continue;
    by_look[{entry.size, static_cast<__int128>(entry.mtime_ns)}].second.push_back(&entry);
  }
  if (by_look.empty()) return moved;

  // The old side.
  std::unordered_map<const NodeRow*, bool> taken_by_folders;
  for (const auto& [path, row] : moved_folders) taken_by_folders.emplace(row, true);
  for (const NodeRow& row : rows) {
    if (row.kind != NodeKind::file || entry_by_path.contains(row.rel_path) ||
        !row.content_hash || !row.local_size || !row.local_mtime_ns ||
        taken_by_folders.contains(&row) || foreign(row.rel_path) ||
        row_by_path.at(row.rel_path) != &row) {
      continue;
    }
    const std::string_view parent = folder_of(row.rel_path);
    if (!parent.empty()) {
      auto there = entry_by_path.find(parent);
      if (there == entry_by_path.end() || !there->second->is_dir) continue;
    }
    auto look = by_look.find({static_cast<std::uint64_t>(*row.local_size), *row.local_mtime_ns});
    if (look != by_look.end()) look->second.first.push_back(&row);
  }

  // Rule 3, for the pairings rule 2 leaves.
  std::map<std::pair<std::optional<ItemId>, std::string_view>, const ItemId*> listed_at;
  for (const auto& [look, sides] : by_look) {
    if (sides.first.size() != 1 || sides.second.size() != 1) continue;
    const NodeRow& row = *sides.first.front();
    const ScanEntry& entry = *sides.second.front();
    const ItemId id(row.remote_id);
    auto listed = remote.find(id);
    auto synced = baseline.find(id);
    if (listed == remote.end() || synced == baseline.end() || listed->second != synced->second) {
      continue;
    }
    std::optional<ItemId> parent_id;
    if (const std::string_view parent = folder_of(entry.rel_path); !parent.empty()) {
      parent_id = ItemId(synced_folder(parent)->remote_id);
      if (!remote.contains(*parent_id)) continue;
    }
    if (listed_at.empty()) {
      for (const auto& [other, node] : remote) {
        listed_at.emplace(std::pair(node.parent, std::string_view(node.name)), &other);
      }
    }
    auto occupant = listed_at.find(std::pair(parent_id, file_name_of(entry.rel_path)));
    if (occupant != listed_at.end() && *occupant->second != id) continue;
    moved.emplace(entry.rel_path, &row);
  }
  return moved;
}

}  // namespace darsk::sync::detail
