// The in-memory drive behind the fake drive service: nodes, entity tags, the change feed, the
// snapshot pages and the upload sessions, and the handling of each drive endpoint.
//
// Not synchronised: its owner holds a mutex around every call. With a DriveStorage, the changes of
// a call are written by `flush`, which the owner calls before it answers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "darsk/testing/fake_drive.hpp"
#include "drive_storage.hpp"

namespace darsk::testing::detail {

// The outcome of a change refused by the drive: the HTTP status and a short text for the body.
struct Refusal {
  int status;
  std::string text;
};

class DriveModel {
 public:
  DriveModel() = default;
  // Loads the drive `storage` holds; every change is then kept there. Throws when it cannot load.
  explicit DriveModel(DriveStorage& storage);

  // Writes the changes since the last flush (nothing without a storage). Throws when the storage
  // refuses; the model must then be dropped and loaded again.
  void flush();

  // The drive's own answer to a request that passed the token check.
  ScriptedAnswer handle(const RecordedRequest& req);

  // The changes themselves, shared by the endpoints and the seeding calls.
  std::variant<FakeNode, Refusal> create_folder(const std::optional<std::string>& parent_id,
                                                const std::string& name);
  // Creates the file, or replaces the content of the file of that name when `replace` allows it.
  std::variant<FakeNode, Refusal> put_file(const std::optional<std::string>& parent_id,
                                           const std::string& name, std::string content,
                                           std::optional<std::string> content_hash,
                                           std::optional<std::string> mime_type, bool replace,
                                           bool* overwritten);
  std::variant<FakeNode, Refusal> set_content(const std::string& id, std::string content,
                                              std::optional<std::string> content_hash);
  std::variant<FakeNode, Refusal> rename(const std::string& id, const std::string& name);
  std::variant<FakeNode, Refusal> move(const std::string& id,
                                       const std::optional<std::string>& new_parent_id);
  std::optional<Refusal> remove(const std::string& id);
  // Whether anything now below the folder `id` was created, changed or moved in after the
  // change-feed position `seen`: a folder's deletion on that view would take it along unseen.
  // What was deleted or moved out since is not counted: nothing of it goes with the folder.
  bool changed_below_since(const std::string& id, std::uint64_t seen) const;

  const FakeNode* find(const std::string& id) const;
  const FakeNode* find_by_path(std::string_view path) const;
  std::vector<FakeNode> ordered_nodes() const;
  std::size_t open_sessions() const { return sessions_.size(); }
  // Sets the body of `answer` to the content of a file node, `count` bytes from `offset`
  // (clamped to its size): with a storage, read from the disk while it is sent.
  void fill_body(ScriptedAnswer& answer, const FakeNode& node, std::uint64_t offset = 0,
                 std::uint64_t count = UINT64_MAX) const;
  const std::vector<FakeChange>& feed() const { return feed_; }

  std::uint64_t latest() const { return seq_; }
  void expire_cursors() { oldest_valid_cursor_ = seq_; }
  void set_page_size(std::size_t items) { page_size_ = items == 0 ? 1 : items; }
  void set_part_size(std::uint64_t bytes) { part_size_ = bytes == 0 ? 1 : bytes; }
  void set_renew_etag_on_rename(bool renew) { renew_on_rename_ = renew; }
  void set_folder_deletion_feed(FolderDeletionFeed mode) { folder_deletion_feed_ = mode; }

 private:
  // One listing of more than one page, frozen as it stood at `cursor`, its nodes written as JSON;
  // kept for the fake's lifetime, so that any of its page tokens can be asked for again (with a
  // storage, the recent ones only).
  struct Listing {
    std::uint64_t cursor;
    std::vector<std::string> items;
  };
  struct Session {
    StoredSession kept;
    std::map<std::uint32_t, std::string> parts;  // without a storage
  };

  ScriptedAnswer snapshot(const RecordedRequest& req);
  ScriptedAnswer changes(const RecordedRequest& req);
  ScriptedAnswer download(const RecordedRequest& req, const std::string& id);
  ScriptedAnswer upload(const RecordedRequest& req);
  ScriptedAnswer overwrite(const RecordedRequest& req, const std::string& id);
  ScriptedAnswer post_folder(const RecordedRequest& req);
  ScriptedAnswer patch_node(const RecordedRequest& req, const std::string& id);
  ScriptedAnswer create_session(const RecordedRequest& req);
  ScriptedAnswer put_part(const RecordedRequest& req, const std::string& id,
                          std::string_view number);
  ScriptedAnswer complete(const RecordedRequest& req, const std::string& id);

  FakeNode* find_mut(const std::string& id);
  std::variant<FakeNode, Refusal> relocate(const std::string& id,
                                           const std::optional<std::string>& parent_id,
                                           const std::string& name);
  const FakeNode* child(const std::optional<std::string>& parent_id, std::string_view name) const;
  std::optional<Refusal> check_parent(const std::optional<std::string>& parent_id) const;
  std::string path_of(const FakeNode& node) const;
  void renew(FakeNode& node);
  void record(const FakeNode& node, bool deleted, std::optional<std::string> old_path);
  void erase_tree(const std::string& id, bool record_each);
  // Sets the content of a file node, keeping it in the storage when there is one.
  void fill(FakeNode& node, std::string content, std::optional<std::string> content_hash);
  // Keeps `children_` and `content_uses_` in step with a node entering or leaving `nodes_` (or
  // its place in a folder).
  void link(const FakeNode& node);
  void unlink(const FakeNode& node);
  void use_content(const std::optional<std::string>& hash);
  void release_content(const std::optional<std::string>& hash);
  void touch(const std::string& id) {
    if (storage_) touched_.push_back(id);
  }
  void touch_session(const std::string& id) {
    if (storage_) touched_sessions_.push_back(id);
  }
  std::variant<FakeNode, Refusal> place_file(const std::optional<std::string>& parent_id,
                                             const std::string& name,
                                             std::optional<std::string> mime_type, bool replace,
                                             bool* overwritten,
                                             const std::function<void(FakeNode&)>& set);

  DriveStorage* storage_ = nullptr;
  // Since the last flush: nodes changed or erased, sessions changed or ended, the first feed
  // entry not written yet, content that may have lost its last node.
  std::vector<std::string> touched_;
  std::vector<std::string> touched_sessions_;
  std::size_t unsaved_feed_ = 0;
  std::vector<std::string> dropped_content_;

  std::map<std::string, FakeNode> nodes_;
  // Folder (none: the top of the drive) -> name -> node id: a request finds a name, and a listing
  // a folder's children in order, without a pass over the whole drive.
  std::map<std::optional<std::string>, std::map<std::string, std::string, std::less<>>> children_;
  // Content hash -> file nodes that have it, with a storage: content is dropped when no node
  // has it any more.
  std::map<std::string, std::size_t> content_uses_;
  std::map<std::string, Session> sessions_;
  std::vector<FakeChange> feed_;
  std::vector<Listing> listings_;
  std::uint64_t seq_ = 0;
  std::uint64_t oldest_valid_cursor_ = 0;
  std::uint64_t next_id_ = 1;
  std::uint64_t next_tag_ = 1;
  std::size_t page_size_ = 100;
  std::uint64_t part_size_ = 4 * 1024 * 1024;
  bool renew_on_rename_ = true;
  FolderDeletionFeed folder_deletion_feed_ = FolderDeletionFeed::PerDescendant;
};

}  // namespace darsk::testing::detail
