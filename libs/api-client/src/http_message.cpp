/*
 * Header lookup for replies, by a linear scan that returns a view into the matching pair's own
 * value, valid only while that vector lives unchanged.
 */
#include "http_message.hpp"

#include "darsk/rt/text.hpp"

namespace darsk::api::detail {

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
  for (const auto& [key, value] : headers) {
    // The first match in vector order wins, so a repeated header yields its earliest value.
    if (rt::equals_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string_view> Reply::header(std::string_view name) const {
  return find_header(headers, name);
}

}  // namespace darsk::api::detail
