// Scalar-value helpers shared by the folder-name and device-name rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace darsk::app::detail {

// The scalar values of `s`; each invalid sequence reads as one U+FFFD per byte it spoils.
std::vector<char32_t> decode_utf8(std::string_view s);

std::string encode_utf8(const std::vector<char32_t>& chars);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without Unicode white space at either end.
std::string trim_white_space(std::string_view s);

}  // namespace darsk::app::detail
