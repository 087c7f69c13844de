// A small strict JSON reader over a body held in memory, for the wire records. It reads exactly
// what the records need (strings, unsigned integers, booleans, null) and skips any other value
// while still checking its syntax. Unlike a DOM parse it can refuse what the records refuse:
// a repeated key, a sign or fraction on an unsigned integer, a byte-order mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace darsk::api::detail {

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips space, tab, line feed and carriage return.
  void skip_whitespace();
  bool at_end() const { return pos_ >= text_.size(); }
  // The next byte after whitespace, or -1 at the end.
  int peek();
  // Consumes `c` after whitespace.
  bool consume(char c);
  // Consumes the literal (true, false, null) after whitespace.
  bool literal(std::string_view word);

  // A JSON string with its escapes decoded; refuses control characters, invalid UTF-8 and
  // unpaired surrogate escapes.
  bool read_string(std::string& out);
  // A plain integer: digits only, no sign, fraction or exponent, within the range.
  bool read_u64(std::uint64_t& out);
  bool read_u32(std::uint32_t& out);
  bool read_bool(bool& out);
  // Any JSON value, however deeply nested, checked for syntax and dropped.
  bool skip_value();

 private:
  bool parse_string(std::string* out);
  bool skip_number();
  bool read_hex4(std::uint32_t& out);

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace darsk::api::detail
