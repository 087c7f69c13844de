/*
 * Two mutex-guarded tables keyed by relative path: EchoMap keeps one expected local state per
 * path, replaced by each set and handed out at most once by take, and DirtySet gathers paths plus
 * an all-dirty flag that its take calls empty. The free functions at the end forward to them.
 */
#include "darsk/sync/watch/echo.hpp"

#include <utility>

namespace darsk::sync {

void EchoMap::set(std::string rel_path, ExpectedLocalState state) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(rel_path), state);
}

std::optional<ExpectedLocalState> EchoMap::take(std::string_view rel_path) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rel_path);
  if (it == entries_.end()) return std::nullopt;
  ExpectedLocalState state = it->second;
  entries_.erase(it);
  return state;
}

bool EchoMap::contains(std::string_view rel_path) const {
  std::lock_guard lock(mutex_);
  return entries_.find(rel_path) != entries_.end();
}

std::size_t EchoMap::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void DirtySet::insert(std::string_view rel_path) {
  std::lock_guard lock(mutex_);
  // Searching with the view first builds a string only for a path not yet held; a duplicate
  // changes nothing.
  if (paths_.find(rel_path) == paths_.end()) paths_.emplace(rel_path);
}

void DirtySet::mark_all() {
  std::lock_guard lock(mutex_);
  all_dirty_ = true;
}

DirtySet::Taken DirtySet::take() {
  Taken taken;
  std::lock_guard lock(mutex_);
  // Swapping the paths and resetting the flag under one lock means a path inserted meanwhile lands
  // in the next take rather than being lost.
  taken.paths.swap(paths_);
  taken.all_dirty = std::exchange(all_dirty_, false);
  return taken;
}

bool DirtySet::all_dirty() const {
  std::lock_guard lock(mutex_);
  return all_dirty_;
}

// Unlike take, this leaves the all-dirty flag set.
DirtySet::Paths DirtySet::take_all() {
  Paths taken;
  std::lock_guard lock(mutex_);
  taken.swap(paths_);
  return taken;
}

bool DirtySet::contains(std::string_view rel_path) const {
  std::lock_guard lock(mutex_);
  return paths_.find(rel_path) != paths_.end();
}

void record_expected_state(EchoMap& echo, std::string_view rel_path, ExpectedLocalState state) {
  echo.set(std::string(rel_path), state);
}

void mark_dirty(DirtySet& dirty, std::string_view rel_path) { dirty.insert(rel_path); }

void mark_all_dirty(DirtySet& dirty) { dirty.mark_all(); }

}  // namespace darsk::sync
