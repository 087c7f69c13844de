/*
 * Turns a node row's 128-bit file time into its stored decimal text and back; the writer works on
 * the unsigned magnitude, and the reader checks for overflow digit by digit.
 */
#include "store/file_time_text.hpp"

#include <algorithm>

namespace darsk::sync {

std::string file_time_text(__int128 value) {
  // The magnitude as unsigned, so that the most negative value has one too.
  auto magnitude = value < 0 ? ~static_cast<unsigned __int128>(value) + 1
                             : static_cast<unsigned __int128>(value);
  std::string out;
  // Digits come out least significant first and the sign is pushed last, so one reversal puts both
  // in place; the do-while gives "0" for zero.
  do {
    out.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<__int128> parse_file_time_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr auto kMaxMagnitude = static_cast<unsigned __int128>(1) << 127;  // of -2^127
  // The negative limit is 2^127, so -2^127 parses, while +2^127 does not.
  const unsigned __int128 limit = negative ? kMaxMagnitude : kMaxMagnitude - 1;
  unsigned __int128 magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    // Checks magnitude*10+digit <= limit without overflowing, as floor((limit-digit)/10) bounds
    // magnitude exactly.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) return static_cast<__int128>(~magnitude + 1);
  return static_cast<__int128>(magnitude);
}

}  // namespace darsk::sync
