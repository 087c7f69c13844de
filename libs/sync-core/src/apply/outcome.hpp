// How one planned operation ends: applied, refused by the service as a clash, or skipped for its
// item with a reason (engine/skip_reason.hpp). A failure for the whole pass is the error of the
// result instead.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "engine/skip_reason.hpp"

namespace darsk::sync {

struct OpApplied {};

// The service refused it as a clash (409 and the like): counted among the conflicts, and the next
// pass plans again from a fresh listing.
struct OpRefused {};

using OpOutcome = std::variant<OpApplied, OpRefused, ItemSkip>;

inline OpOutcome applied() { return OpApplied{}; }
inline OpOutcome refused() { return OpRefused{}; }
inline OpOutcome skipped(std::string rel_path, SkipReason reason, std::string detail = {}) {
  return ItemSkip{std::move(rel_path), reason, std::move(detail)};
}

}  // namespace darsk::sync
