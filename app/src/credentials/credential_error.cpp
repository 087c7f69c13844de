/*
 * Builds the credential layer's errors and renders them as text. Each factory fills the aggregate
 * in field order kind, detail, attribute, limit and matches, leaving the fields its kind does not
 * use empty or zero; message then picks the wording by kind and reads only those fields.
 */
#include <fmt/format.h>

#include "darsk/app/credential_store.hpp"

namespace darsk::app {
namespace {

// A list of texts written as a debug list: ["a", "b\"c"].
std::string debug_list(const std::vector<std::string>& items) {
  // Only quotes and backslashes are escaped, so a value holding a newline stays raw inside its
  // quotes.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

CredentialError CredentialError::platform_failure(std::string detail) {
  return {CredentialErrorKind::PlatformFailure, std::move(detail), {}, 0, {}};
}
CredentialError CredentialError::no_storage_access(std::string detail) {
  return {CredentialErrorKind::NoStorageAccess, std::move(detail), {}, 0, {}};
}
CredentialError CredentialError::no_entry() { return {CredentialErrorKind::NoEntry, {}, {}, 0, {}}; }
CredentialError CredentialError::bad_encoding() {
  return {CredentialErrorKind::BadEncoding, {}, {}, 0, {}};
}
CredentialError CredentialError::too_long(std::string attribute, std::size_t limit) {
  return {CredentialErrorKind::TooLong, {}, std::move(attribute), limit, {}};
}
CredentialError CredentialError::invalid(std::string attribute, std::string reason) {
  // For Invalid the reason goes into detail, which message prints after the attribute name.
  return {CredentialErrorKind::Invalid, std::move(reason), std::move(attribute), 0, {}};
}
CredentialError CredentialError::ambiguous(std::vector<std::string> matches) {
  return {CredentialErrorKind::Ambiguous, {}, {}, 0, std::move(matches)};
}

std::string CredentialError::message() const {
  switch (kind) {
    case CredentialErrorKind::PlatformFailure:
      return fmt::format("Platform secure storage failure: {}", detail);
    case CredentialErrorKind::NoStorageAccess:
      return fmt::format("Couldn't access platform secure storage: {}", detail);
    case CredentialErrorKind::NoEntry:
      return "No matching entry found in secure storage";
    case CredentialErrorKind::BadEncoding:
      return "Data is not UTF-8 encoded";
    case CredentialErrorKind::TooLong:
      return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute,
                         limit);
    case CredentialErrorKind::Invalid:
      return fmt::format("Attribute {} is invalid: {}", attribute, detail);
    case CredentialErrorKind::Ambiguous:
      // Example: matches a and b give Entry is matched by 2 credentials: ["a", "b"].
      return fmt::format("Entry is matched by {} credentials: {}", matches.size(),
                         debug_list(matches));
  }
  // Reached only with a kind outside the enumerators, since every case returns.
  return "Platform secure storage failure: unknown error";
}

}  // namespace darsk::app
