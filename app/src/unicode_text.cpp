/*
 * Converts UTF-8 to and from Unicode scalar values, and tests and trims Unicode white space on the
 * decoded values, so names can be cut and checked per character rather than per byte.
 */
#include "unicode_text.hpp"

#include "darsk/rt/utf8.hpp"

namespace darsk::app::detail {

std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    // The length comes from rt::utf8_sequence_length; any result other than 1 to 4 consumes one
    // byte and yields U+FFFD.
    std::size_t len = rt::utf8_sequence_length(s);
    auto b = [&](std::size_t i) { return char32_t{static_cast<unsigned char>(s[i])}; };
    char32_t cp = 0xFFFD;
    switch (len) {
      case 1: cp = b(0); break;
      // The payload bits are joined. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      case 2: cp = (b(0) & 0x1F) << 6 | (b(1) & 0x3F); break;
      case 3: cp = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F); break;
      case 4: cp = (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F); break;
      default: len = 1; break;
    }
    out.push_back(cp);
    s.remove_prefix(len);
  }
  return out;
}

std::string encode_utf8(const std::vector<char32_t>& chars) {
  std::string out;
  for (char32_t c : chars) rt::append_utf8(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string trim_white_space(std::string_view s) {
  // Input that is not valid UTF-8 comes back with U+FFFD in place of the bad bytes.
  std::vector<char32_t> chars = decode_utf8(s);
  std::size_t begin = 0;
  while (begin < chars.size() && is_white_space(chars[begin])) ++begin;
  std::size_t end = chars.size();
  while (end > begin && is_white_space(chars[end - 1])) --end;
  return encode_utf8(std::vector<char32_t>(chars.begin() + static_cast<std::ptrdiff_t>(begin),
                                           chars.begin() + static_cast<std::ptrdiff_t>(end)));
}

}  // namespace darsk::app::detail
