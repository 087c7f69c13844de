// The fixed texts of TreeError; the daemon publishes them unchanged.
#include <string>
#include <variant>

#include "darsk/sync/model/item_tree.hpp"

namespace darsk::sync {
namespace {

// One call operator per TreeError alternative, so std::visit stops compiling if kind gains an
// alternative that has no text here.
struct MessageOf {
  std::string operator()(const TreeError::Cycle& e) const {
    return "cycle detected while walking ancestors of item " + e.id.str();
  }
  std::string operator()(const TreeError::MissingParent& e) const {
    return "item " + e.item.str() + " references missing parent " + e.parent.str();
  }
  std::string operator()(const TreeError::DuplicateName& e) const {
    return "duplicate name " + e.name + " under parent " + debug_form(e.parent);
  }
  std::string operator()(const TreeError::NotFound& e) const {
    return "item " + e.id.str() + " not found in tree";
  }
};

}  // namespace

// Picks the text for whichever alternative kind holds; ids go in through str(), and the duplicate
// name goes in as stored, without quotes.
std::string TreeError::message() const { return std::visit(MessageOf{}, kind); }

}  // namespace darsk::sync
