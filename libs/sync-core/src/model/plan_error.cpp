// The fixed texts of PlanError; the engine shows them unchanged in its cycle errors.
#include <string>
#include <variant>

#include "darsk/sync/model/planner.hpp"

namespace darsk::sync {
namespace {

struct MessageOf {
  template <class TreeKind>
  std::string operator()(const TreeKind& kind) const {
    return TreeError{kind}.message();
  }
  std::string operator()(const PlanError::MissingFromExpected& e) const {
    return "resolution referenced item " + e.id.str() + " missing from the expected tree";
  }
  std::string operator()(const PlanError::NoContent& e) const {
    return "resolution referenced item " + e.id.str() + " with no content in the expected tree";
  }
};

}  // namespace

PlanError PlanError::from(const TreeError& error) {
  return std::visit([](const auto& kind) { return PlanError{kind}; }, error.kind);
}

std::string PlanError::message() const { return std::visit(MessageOf{}, kind); }

}  // namespace darsk::sync
