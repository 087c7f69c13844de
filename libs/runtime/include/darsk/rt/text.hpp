// Small text helpers shared by every library: ASCII whitespace and letter case (HTTP header
// names, encoding labels, file-name rules), hexadecimal digits (hashes, ids, percent-encoding),
// form decoding and unpadded base64url (sign-in queries and codes), and the debug quoting in
// which outside values appear inside error texts. Written once so that every caller agrees on,
// say, which bytes are whitespace.
//
// All functions are pure and never fail; none looks at the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace darsk::rt {

// ASCII whitespace: space, tab, line feed, form feed, carriage return.
constexpr bool is_ascii_whitespace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// `text` without ASCII whitespace at either end.
std::string_view trim_ascii_whitespace(std::string_view text) noexcept;

// A..Z mapped to a..z; every other byte, including those of multi-byte UTF-8, unchanged.
constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);

// Equal once A..Z are mapped to a..z.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// The hexadecimal digit of the low four bits of `value`.
constexpr char hex_digit(unsigned value) noexcept { return "0123456789abcdef"[value & 0x0f]; }
constexpr char hex_digit_upper(unsigned value) noexcept {
  return "0123456789ABCDEF"[value & 0x0f];
}

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// A form-encoded (application/x-www-form-urlencoded) name or value decoded: "+" is a space and
// "%XX" a byte; a "%" without two hexadecimal digits stays as it is.
std::string form_decode(std::string_view text);

// RFC 4648 URL-safe alphabet, no "=" padding.
std::string base64url_unpadded(std::span<const std::uint8_t> bytes);

// `text` in double quotes, the form in which stored and received values appear in error texts:
// double quotes and backslashes escaped by a backslash, \n \r \t \0 by name, the other C0
// controls, DEL and the C1 controls as \u{hex}, and each byte that is not part of well-formed
// UTF-8 as \xhh, so the result is always well-formed UTF-8 text.
std::string debug_quoted(std::string_view text);

}  // namespace darsk::rt
