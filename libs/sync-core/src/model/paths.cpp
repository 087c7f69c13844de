// Name rules and helpers on root-relative paths. Only join_rel normalises; parent_rel and
// file_name_of split at the last "/" and leave the text as it is.
#include <string>
#include <string_view>

#include "darsk/sync/model/item_tree.hpp"
#include "darsk/sync/model/nfc.hpp"

namespace darsk::sync {

bool is_valid_name(std::string_view name) {
  const std::string nfc = to_nfc(name);
  if (nfc.empty() || nfc == "." || nfc == "..") return false;
  // A NUL would cut the name short at the operating system and name a different file.
  return nfc.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

std::string parent_rel(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash));
}

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return path;
  return path.substr(slash + 1);
}

std::string join_rel(std::string_view parent, std::string_view name) {
  std::string child = to_nfc(name);
  if (parent.empty()) return child;
  std::string out;
  out.reserve(parent.size() + 1 + child.size());
  out += parent;
  out += '/';
  out += child;
  return out;
}

}  // namespace darsk::sync
