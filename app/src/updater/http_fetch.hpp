// One blocking GET through libcurl for the updater: https only, or http on a loopback host when
// allowed; redirects are followed here, one at a time, each target held to the same rule. Never
// verbose, the body kept in memory up to a limit. Run it on the blocking pool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "darsk/app/updater.hpp"

namespace darsk::app::detail {

// The body of a 2xx answer; Network for a request that did not complete (or a body over
// `max_bytes`, or a redirect to an address that may not serve updates), HttpStatus for any other
// answer.
UpdateResult<std::string> http_get(const std::string& url, std::string_view accept,
                                   std::size_t max_bytes, bool allow_loopback_http);

}  // namespace darsk::app::detail
