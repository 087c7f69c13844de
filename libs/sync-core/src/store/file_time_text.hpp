// The text form of a node row's file time: signed decimal, "-" before a negative value, no sign
// otherwise, no leading zeros, "0" for zero; at most 40 characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace darsk::sync {

std::string file_time_text(__int128 value);

// An optional "+" or "-", then one or more ASCII digits and nothing else, within the range of a
// signed 128-bit integer; leading zeros are allowed. Anything else gives absent: a stored time that
// cannot be read only means the file is looked at again.
std::optional<__int128> parse_file_time_text(std::string_view text);

}  // namespace darsk::sync
