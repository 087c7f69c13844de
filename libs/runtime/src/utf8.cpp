/*
 * Implements every UTF-8 routine through one scanner, scan(), which reports the length of the
 * sequence at the front of a string and whether it is well-formed. The length check, the validator
 * and the lossy decoder all step by that length, so they agree byte for byte.
 */
#include "darsk/rt/utf8.hpp"

#include <fmt/format.h>

namespace darsk::rt {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How the sequence at the start of non-empty `s` reads: `length` bytes, well-formed or, when not
// `valid`, the maximal invalid subpart (at least 1 byte), which stands for one U+FFFD.
struct Scan {
  std::size_t length;
  bool valid;
};

Scan scan(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // A cut-off sequence is one invalid subpart. For example, E2 82 at the end gives {2, false}:
    // one U+FFFD for both bytes.
    if (i >= s.size()) return {i, false};
    const auto b = static_cast<unsigned char>(s[i]);
    // The bad byte is not consumed. For E0 80, the 80 is below A0, so scan gives {1, false}; the
    // 80 then scans as an invalid lead, making two U+FFFD in all.
    if (b < low || b > high) return {i, false};
    // Only the second byte has a narrowed range. Later bytes take the full 80..BF.
    low = 0x80;
    high = 0xBF;
  }
  return {length, true};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const Scan sequence = scan(s);
  return sequence.valid ? sequence.length : 0;
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const Scan sequence = scan(s);
    if (!sequence.valid) return false;
    s.remove_prefix(sequence.length);
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    out += kReplacement;
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Scan sequence = scan(s);
    if (sequence.valid) {
      out.append(s.substr(0, sequence.length));
    } else {
      out += kReplacement;
    }
    s.remove_prefix(sequence.length);
  }
  return out;
}

}  // namespace darsk::rt
