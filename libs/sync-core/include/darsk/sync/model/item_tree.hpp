// Item identities, root-relative paths and the in-memory trees that describe one side of the
// drive (last synced, local or remote) at one moment.
//
// A root-relative path names a place below the sync root: item names joined by "/", no leading
// or trailing "/", the empty text for the sync root itself. Paths built here have every
// component in NFC; names inside a tree are kept as their builder gave them and are compared
// byte for byte.
//
// Ownership and thread safety: everything here is a plain value owned by one task. Trees may be
// inconsistent (missing parents, parent cycles); only resolve_path notices.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

namespace darsk::sync {

// The identity of one drive item: the service's node id, or a provisional UUID text for an item
// that so far exists only locally. Equal when the bytes are equal; ordered by the bytes as
// unsigned values, a proper prefix first. Every sort of ids uses this order so that a plan
// depends only on its inputs.
class ItemId {
 public:
  ItemId() = default;
  explicit ItemId(std::string value) : value_(std::move(value)) {}

  // The display form: the text itself.
  const std::string& str() const noexcept { return value_; }

  friend bool operator==(const ItemId& a, const ItemId& b) noexcept = default;
  // std::string compares through char_traits<char>, whose order is that of unsigned char.
  friend std::strong_ordering operator<=>(const ItemId& a, const ItemId& b) noexcept {
    return a.value_.compare(b.value_) <=> 0;
  }

 private:
  std::string value_;
};

// The debug forms used in error texts: ItemId("...") with quotes, backslashes and control
// characters escaped; an optional id is None or Some(ItemId("...")).
std::string debug_form(const ItemId& id);
std::string debug_form(const std::optional<ItemId>& id);

}  // namespace darsk::sync

template <>
struct std::hash<darsk::sync::ItemId> {
  std::size_t operator()(const darsk::sync::ItemId& id) const noexcept {
    return std::hash<std::string_view>{}(id.str());
  }
};

namespace darsk::sync {

// What a tree knows of a file's content.
struct FileContent {
  std::optional<std::string> content_hash;  // 64 lower-case hex digits; absent when unknown
  std::uint64_t size = 0;

  friend bool operator==(const FileContent&, const FileContent&) = default;
};

// One item of a tree.
struct TreeNode {
  ItemId id;                             // always the key the node is stored under
  std::string name;                      // one path component, as the tree's builder gave it
  std::optional<ItemId> parent;          // absent: directly in the sync root
  std::optional<FileContent> content;    // absent for a folder; a file always has one
  bool is_folder = false;

  friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

// One side of the drive at one moment. Nothing may depend on its walk order: every list that
// leaves the tree code is sorted by explicit keys.
using ItemTree = std::unordered_map<ItemId, TreeNode>;

// The error of path resolution. The kinds are listed in their fixed order.
struct TreeError {
  struct Cycle {
    ItemId id;  // the id whose path was asked for
    friend bool operator==(const Cycle&, const Cycle&) = default;
  };
  struct MissingParent {
    ItemId item;    // the node whose parent is missing
    ItemId parent;  // the missing parent
    friend bool operator==(const MissingParent&, const MissingParent&) = default;
  };
  struct DuplicateName {
    std::optional<ItemId> parent;
    std::string name;
    friend bool operator==(const DuplicateName&, const DuplicateName&) = default;
  };
  struct NotFound {
    ItemId id;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };

  std::variant<Cycle, MissingParent, DuplicateName, NotFound> kind;

  // The fixed display text, shown to users and published by the daemon.
  std::string message() const;

  friend bool operator==(const TreeError&, const TreeError&) = default;
};

template <class T>
using TreeResult = std::expected<T, TreeError>;

// True when `name` may be one path component: after NFC it is not empty, ".", or "..", and
// holds no "/", "\" or U+0000.
bool is_valid_name(std::string_view name);

// The text before the last "/"; empty when there is none. Normalises nothing.
std::string parent_rel(std::string_view path);

// The text after the last "/" (a view into `path`); the whole path when there is none.
std::string_view file_name_of(std::string_view path);

// `parent` + "/" + NFC(name), or NFC(name) alone when `parent` is empty. The parent is taken as
// it stands.
std::string join_rel(std::string_view parent, std::string_view name);

// Stores `node` under its own id and hands back the node it replaced, if any.
std::optional<TreeNode> insert_tree_node(ItemTree& tree, TreeNode node);

// The root-relative path of `id`, each component in NFC. Fails with NotFound, MissingParent or
// Cycle; the tree is never changed.
TreeResult<std::string> resolve_path(const ItemTree& tree, const ItemId& id);

}  // namespace darsk::sync
