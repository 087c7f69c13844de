// Echo suppression: the engine records, before it places, moves or removes a local item, the
// state it expects each affected path to have afterwards (EchoMap); the watch task consumes those
// entries to tell the engine's own writes apart from the user's. Paths the watcher saw change and
// could not explain go into the DirtySet, which each sync pass takes whole and hashes again.
// When the watcher lost events (its queue overflowed) it cannot name the paths: it sets the
// DirtySet's "all dirty" flag instead, and the pass that takes the flag hashes every file again.
//
// Both maps are keyed by root-relative path text (components NFC, joined by "/", no leading "/").
//
// Thread safety: EchoMap and DirtySet are shared by reference count (std::shared_ptr) between the
// engine, the watch task and the sync passes; every member locks one mutex for one short
// operation, and no code holds both mutexes at once. A std::mutex is never left poisoned: a
// throwing holder releases it through its lock guard and the data stays as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "darsk/sync/disk/file_time.hpp"

namespace darsk::sync {

// The state the engine expects a path to have once its own operation is done. A Present entry
// matches only a file with exactly this size and time; 0 written for an unknown value matches
// only a real 0.
struct ExpectedLocalState {
  enum class Kind { Absent, Present };

  Kind kind = Kind::Absent;
  std::uint64_t size = 0;
  FileTimeNs mtime_ns = 0;

  static ExpectedLocalState absent() { return {}; }
  static ExpectedLocalState present(std::uint64_t size, FileTimeNs mtime_ns) {
    return {Kind::Present, size, mtime_ns};
  }
  friend bool operator==(const ExpectedLocalState&, const ExpectedLocalState&) = default;
};

// One expected state per root-relative path. An entry leaves only when the watch task tests its
// path; entries have no expiry, so they outlive any one watcher.
class EchoMap {
 public:
  // Sets the entry of `rel_path`, replacing any earlier state of that path.
  void set(std::string rel_path, ExpectedLocalState state);
  // Removes and returns the entry of `rel_path`, if any.
  std::optional<ExpectedLocalState> take(std::string_view rel_path);
  bool contains(std::string_view rel_path) const;
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ExpectedLocalState, Hash, std::equal_to<>> entries_;
};

// Root-relative paths the watcher saw change. Sorted, so a pass that takes it handles them in a
// stable order.
//
// "All dirty": set when changes were lost and their paths are unknown. A pass that takes it
// (take) must treat every file as dirty, that is hash every file again whatever its size and
// time say, as if each path of the tree were in the set. The flag stays set until taken.
class DirtySet {
 public:
  using Paths = std::set<std::string, std::less<>>;

  // What one pass takes: the marked paths and whether every path counts as dirty.
  struct Taken {
    Paths paths;
    bool all_dirty = false;
    friend bool operator==(const Taken&, const Taken&) = default;
  };

  void insert(std::string_view rel_path);
  // Sets the "all dirty" flag.
  void mark_all();
  // Takes the paths and the flag together and leaves the set empty and the flag clear. The pass
  // uses this, so that no flag set between two separate takes can be missed.
  Taken take();
  // Takes the paths alone and leaves the set empty; the flag stays as it is.
  Paths take_all();
  bool contains(std::string_view rel_path) const;
  bool all_dirty() const;

 private:
  mutable std::mutex mutex_;
  Paths paths_;
  bool all_dirty_ = false;
};

// The engine's side: call before touching the disk, so the change it causes (delivered no
// earlier than the debounce timeout) finds the entry in place.
void record_expected_state(EchoMap& echo, std::string_view rel_path, ExpectedLocalState state);

// The watch task's side: adds `rel_path` unless it is already there.
void mark_dirty(DirtySet& dirty, std::string_view rel_path);

// The watch task's side after lost events: every path counts as dirty for the next pass.
void mark_all_dirty(DirtySet& dirty);

}  // namespace darsk::sync
