/*
 * Byte-level text helpers that never consult the locale: ASCII case folding and trimming, hex and
 * unpadded base64url encoding, form decoding, and a debug quoting that escapes control characters
 * and shows invalid UTF-8 bytes as \x escapes.
 */
#include "darsk/rt/text.hpp"

#include <algorithm>

#include "darsk/rt/utf8.hpp"

namespace darsk::rt {

std::string_view trim_ascii_whitespace(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  // Sizes are compared first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = hex_digit(bytes[i] >> 4);
    out[2 * i + 1] = hex_digit(bytes[i]);
  }
  return out;
}

// Decodes '+' as a space and %XX as one byte. A '%' not followed by two hex digits is kept as is,
// so "%4" and "%zz" pass through unchanged.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string base64url_unpadded(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four characters per three bytes, rounded up, with no padding. For example, one byte 0xFF gives
  // 63, then the 2 leftover bits shifted up to 48: "_w".
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // Only the low bits the masks read matter, so acc wrapping past 32 bits is harmless.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

namespace {

void append_code_escape(std::string& out, std::uint32_t code) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = hex_digit(code);
    code >>= 4;
  } while (code != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text.substr(i));
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (n == 0) {
      // A stray byte must still show, not vanish or break the text around it.
      out += "\\x";
      out += hex_digit(b0 >> 4);
      out += hex_digit(b0);
      ++i;
      continue;
    }
    switch (b0) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (b0 < 0x20 || b0 == 0x7f) {
          append_code_escape(out, b0);
        } else if (b0 == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // U+0080..U+009F, the C1 controls (two bytes, C2 80..C2 9F).
          append_code_escape(out, static_cast<unsigned char>(text[i + 1]));
        } else {
          out.append(text.substr(i, n));
        }
    }
    // Multi-byte sequences are copied whole, never escaped byte by byte.
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace darsk::rt
