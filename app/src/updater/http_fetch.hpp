// One blocking GET through libcurl for the updater: http(s) only (redirects too), never
// verbose, the body kept in memory up to a limit. Run it on the blocking pool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "darsk/app/updater.hpp"

namespace darsk::app::detail {

// The body of a 2xx answer; Network for a request that did not complete (or a body over
// `max_bytes`), HttpStatus for any other answer.
UpdateResult<std::string> http_get(const std::string& url, std::string_view accept,
                                   std::size_t max_bytes);

}  // namespace darsk::app::detail
