// The HTTP messages the transport sends and receives: header pairs, methods and the reply, shared
// by the HTTP client (http_client.hpp) and the request layer above it (request.hpp), so the
// transport needs nothing of the layer that uses it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "darsk/api/drive_api.hpp"

namespace darsk::api::detail {

using Header = std::pair<std::string, std::string>;

enum class Method { Get, Post, Put, Patch, Delete };

// A reply that reached its status and headers.
struct Reply {
  int status = 0;
  std::vector<Header> headers;  // in arrival order, names as sent
  Bytes body;
  // Set when the body could not be read to its end (truncated, reset, out of memory, or not
  // read because accept_headers stopped the transfer); `body` then holds what arrived.
  std::optional<std::string> body_error;

  // The first value of a header, names compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  std::string_view body_text() const {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
  }
};

// Why a request could not be built when memory ran out, on whichever thread was building it.
inline constexpr std::string_view kOutOfMemoryBuildText = "builder error: out of memory";

// The text of a body that was not read because accept_headers declined it.
inline constexpr std::string_view kBodyNotReadText = "body not read";

// The first value of header `name` in `headers`, names compared without regard to ASCII case.
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name);

}  // namespace darsk::api::detail
