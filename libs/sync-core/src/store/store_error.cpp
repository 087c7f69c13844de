#include "darsk/sync/store/store_error.hpp"

#include <fmt/format.h>

namespace darsk::sync {

StoreError StoreError::sqlite(int code, std::string message) {
  return {StoreErrorKind::Sqlite, std::move(message), code};
}

StoreError StoreError::join(std::string message) {
  return {StoreErrorKind::Join, std::move(message), 0};
}

StoreError StoreError::poisoned() { return {StoreErrorKind::Poisoned, {}, 0}; }

StoreError StoreError::invalid_kind(std::string value) {
  return {StoreErrorKind::InvalidKind, std::move(value), 0};
}

std::string StoreError::message() const {
  switch (kind) {
    case StoreErrorKind::Sqlite: return "sqlite error: " + detail;
    case StoreErrorKind::Join: return "background task join error: " + detail;
    case StoreErrorKind::Poisoned: return "store connection mutex poisoned";
    case StoreErrorKind::InvalidKind:
      return "invalid node kind " + debug_quoted(detail) + " in store";
  }
  return {};
}

namespace {

// Length of the UTF-8 sequence starting at `text[i]`, and its code point; 0 when malformed.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t n = b0 < 0x80           ? 1
                  : (b0 >> 5) == 0x6  ? 2
                  : (b0 >> 4) == 0xe  ? 3
                  : (b0 >> 3) == 0x1e ? 4
                                      : 0;
  if (n == 0 || i + n > text.size()) return 0;
  cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1f) : n == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b >> 6) != 0x2) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  return n;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) {
      // Stored values are read as valid UTF-8, but a stray byte must still show, not vanish.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace darsk::sync
