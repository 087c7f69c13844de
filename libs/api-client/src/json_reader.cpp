/*
 * Reads JSON by hand with one cursor, pos_, over a string_view it never copies; each public reader
 * skips leading whitespace first, so reads can be chained freely. A reader that returns false may
 * leave pos_ advanced part way into a token, so a false result can't be followed by another try
 * from the same spot. Strings are copied in runs of plain bytes, integers are checked against
 * their range, and skip_value walks nested values with its own stack.
 */
#include "json_reader.hpp"

#include <limits>
#include <vector>

#include "darsk/rt/utf8.hpp"

namespace darsk::api::detail {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

void JsonReader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Bytes are widened through unsigned char, so a UTF-8 lead byte reads as 128 to 255 and never as
// -1, the end marker.
int JsonReader::peek() {
  skip_whitespace();
  return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]);
}

bool JsonReader::consume(char c) {
  if (peek() != static_cast<unsigned char>(c)) return false;
  ++pos_;
  return true;
}

bool JsonReader::literal(std::string_view word) {
  skip_whitespace();
  // substr clamps at the end of the text, so a cut-off word such as "tru" compares unequal; only
  // the word's own bytes are checked.
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool JsonReader::read_hex4(std::uint32_t& out) {
  // Each digit shifts the value four bits, so "00e9" gives 0x00E9, which is 233.
  if (text_.size() - pos_ < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[pos_++];
    out <<= 4;
    if (c >= '0' && c <= '9') {
      out |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      out |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      out |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  return true;
}

bool JsonReader::parse_string(std::string* out) {
  if (!consume('"')) return false;
  if (out) out->clear();
  for (;;) {
    // Copy the run of plain characters at once.
    std::size_t run = pos_;
    while (run < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[run]);
      // The run stops at whatever needs handling: the closing quote, an escape, a control byte, or
      // a non-ASCII byte that must be checked as UTF-8.
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    if (out) out->append(text_.substr(pos_, run - pos_));
    pos_ = run;
    // Running out of text before the closing quote makes the string unterminated.
    if (at_end()) return false;
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      // A zero length refuses the string; any other length copies that sequence whole.
      const std::size_t length = rt::utf8_sequence_length(text_.substr(pos_));
      if (length == 0) return false;
      if (out) out->append(text_.substr(pos_, length));
      pos_ += length;
      continue;
    }
    // An escape.
    ++pos_;
    if (at_end()) return false;
    const char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        // A low surrogate with no high one before it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (text_.substr(pos_, 2) != "\\u") return false;
          pos_ += 2;
          if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) rt::append_utf8(*out, cp);
        // continue skips the one-byte append below, since append_utf8 has written the code point.
        continue;
      }
      default: return false;
    }
    if (out) *out += plain;
  }
}

bool JsonReader::read_string(std::string& out) { return parse_string(&out); }

bool JsonReader::read_u64(std::uint64_t& out) {
  skip_whitespace();
  if (at_end() || !is_digit(text_[pos_])) return false;
  std::uint64_t value = 0;
  // A leading zero stands alone, so "012" is refused by the digit check after it.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (!at_end() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // value * 10 + digit fits only if value <= (max - digit) / 10: 18446744073709551615 passes,
      // 18446744073709551616 fails.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      value = value * 10 + digit;
      ++pos_;
    }
  }
  if (!at_end()) {
    const char next = text_[pos_];
    // A following dot, exponent or digit refuses the number, so "1.5" and "1e3" are not read as 1.
    if (next == '.' || next == 'e' || next == 'E' || is_digit(next)) return false;
  }
  out = value;
  return true;
}

bool JsonReader::read_u32(std::uint32_t& out) {
  std::uint64_t wide = 0;
  // Read as 64 bits first, so values above 4294967295 are refused rather than cut short.
  if (!read_u64(wide) || wide > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool JsonReader::read_bool(bool& out) {
  if (literal("true")) {
    out = true;
    return true;
  }
  if (literal("false")) {
    out = false;
    return true;
  }
  return false;
}

// Checks a number's grammar without converting it, so any sign, size or precision passes.
bool JsonReader::skip_number() {
  skip_whitespace();
  if (!at_end() && text_[pos_] == '-') ++pos_;
  if (at_end() || !is_digit(text_[pos_])) return false;
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && text_[pos_] == '.') {
    ++pos_;
    // A fraction or an exponent needs at least one digit, so "1." and "1e" are refused.
    if (at_end() || !is_digit(text_[pos_])) return false;
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end() || !is_digit(text_[pos_])) return false;
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  // A digit here can only follow a lone leading zero, as in "01".
  if (!at_end() && is_digit(text_[pos_])) return false;
  return true;
}

bool JsonReader::skip_value() {
  // Iterative, so that a deeply nested unlisted value cannot exhaust the stack.
  std::vector<char> open;
  for (;;) {
    // A value is expected here.
    const int c = peek();
    if (c == '{') {
      ++pos_;
      // An object's first member needs its key and colon here; its value is read on the next pass.
      if (!consume('}')) {
        if (!parse_string(nullptr) || !consume(':')) return false;
        open.push_back('{');
        continue;
      }
    } else if (c == '[') {
      ++pos_;
      if (!consume(']')) {
        open.push_back('[');
        continue;
      }
    } else if (c == '"') {
      if (!parse_string(nullptr)) return false;
    } else if (c == 't') {
      if (!literal("true")) return false;
    } else if (c == 'f') {
      if (!literal("false")) return false;
    } else if (c == 'n') {
      if (!literal("null")) return false;
    } else if (c == '-' || is_digit(c)) {
      if (!skip_number()) return false;
    } else {
      return false;
    }
    // After a complete value: close containers or move to the next element.
    for (;;) {
      // With nothing open, the value just read was the whole value.
      if (open.empty()) return true;
      if (open.back() == '{') {
        // After a comma comes the next key and colon; break returns to read its value, so "[1,]"
        // fails there.
        if (consume(',')) {
          if (!parse_string(nullptr) || !consume(':')) return false;
          break;
        }
        if (!consume('}')) return false;
      } else {
        if (consume(',')) break;
        if (!consume(']')) return false;
      }
      // A closed container is itself a finished value, so the loop goes on closing the outer ones.
      open.pop_back();
    }
  }
}

}  // namespace darsk::api::detail
