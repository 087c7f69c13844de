// Debug forms of ids, as they appear in error texts.
#include <string>

#include "darsk/rt/text.hpp"
#include "darsk/sync/model/item_tree.hpp"

namespace darsk::sync {
std::string debug_form(const ItemId& id) { return "ItemId(" + rt::debug_quoted(id.str()) + ")"; }

std::string debug_form(const std::optional<ItemId>& id) {
  if (!id) return "None";
  return "Some(" + debug_form(*id) + ")";
}

}  // namespace darsk::sync
