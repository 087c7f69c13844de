/*
 * Builds the display texts of I/O and sync errors, and turns the apply step's MirrorErrors into
 * SyncErrors, each by visiting the error's variant with one overload per alternative. A duplicate
 * name in a tree error is worded here; the other tree errors take the planner's own text.
 */
#include "engine/sync_error.hpp"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "darsk/rt/text.hpp"

namespace darsk::sync {
namespace {

std::string os_message(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, in `buffer` or a static string.
  return strerror_r(code, buffer, sizeof buffer);
}

// The duplicate-name text shows the name quoted, as stored values appear in error texts.
struct TreeMessage {
  std::string operator()(const TreeError::DuplicateName& e) const {
    return "duplicate name " + rt::debug_quoted(e.name) + " under parent " + debug_form(e.parent);
  }
  // Every other tree error kind is wrapped back into a PlanError, so that the planner supplies its
  // text.
  template <class Other>
  std::string operator()(const Other& kind) const {
    return PlanError{kind}.message();
  }
};

struct SyncMessage {
  std::string operator()(const api::ApiError& e) const { return e.message(); }
  std::string operator()(const StoreError& e) const { return e.message(); }
  std::string operator()(const IoError& e) const { return "io error: " + e.text(); }
  std::string operator()(const PlanError& e) const { return std::visit(TreeMessage{}, e.kind); }
  std::string operator()(const SyncError::Join& e) const {
    return "background task join error: " + e.text;
  }
  std::string operator()(const SyncError::Withheld& e) const { return e.text; }
};

// Api, Store and Io values move across through SyncError's implicit constructor; the Join text is
// carried over unchanged.
struct IntoSync {
  SyncError operator()(api::ApiError&& e) const { return std::move(e); }
  SyncError operator()(StoreError&& e) const { return std::move(e); }
  SyncError operator()(IoError&& e) const { return std::move(e); }
  SyncError operator()(MirrorError::Join&& e) const { return SyncError::join(std::move(e.text)); }
  SyncError operator()(MirrorError::TrashFailed&& e) const {
    return IoError::other("could not trash or relocate " + e.path);
  }
};

}  // namespace

IoError IoError::from(const std::error_code& code) {
  // Only these two categories hold errno values; a code of any other category keeps just its
  // message() text.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return from_os(code.value());
  }
  return other(code.message());
}

std::string IoError::text() const {
  if (os_code == 0) return message;
  return fmt::format("{} (os error {})", os_message(os_code), os_code);
}

// SyncMessage has one overload for each alternative, so adding an alternative to SyncError::Value
// does not compile until an overload is added for it.
std::string SyncError::message() const { return std::visit(SyncMessage{}, value); }

// The value is moved out of the by-value `error`; like SyncMessage, IntoSync must cover every
// alternative of MirrorError::Value.
SyncError into_sync_error(MirrorError error) {
  return std::visit(IntoSync{}, std::move(error.value));
}

}  // namespace darsk::sync
