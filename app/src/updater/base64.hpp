// Standard base64 (RFC 4648, with padding), decoded strictly: no whitespace, no missing or
// misplaced padding, no stray bits in the last group.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace darsk::app::detail {

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace darsk::app::detail
