// The request pattern every drive operation follows, for the operations' own files
// (ops_listing.cpp, ops_nodes.cpp, ops_transfer.cpp):
//
//   1. read the token (none: Authentication "no token available", nothing sent);
//   2. URL = base URL + path (each "{}" filled with the next of path_args, encoded as one path
//      segment; "", "." and ".." refused with Terminal) + "?" + form-encoded query pairs;
//   3. "Authorization: Bearer <token>" and the endpoint's headers, every value checked before
//      the request is built (a refused value: Transient, nothing sent);
//   4. send; no reply: Transient with the HTTP client's text;
//   5. a status outside 200..299 is mapped by map_error_response;
//   6. a 2xx reply is handed back; operations that read a record use decode_reply.
//
// An operation puts its RequestSpec together inside build_spec and hands the result to
// ClientCore::call, which sends it and, for a record, decodes the reply. Running out of memory is
// then an error of the operation at every step, never an exception: building gives Transient
// "builder error: out of memory" (nothing sent), decoding the operation's Terminal decode error.
//
// Thread safety: ClientCore is immutable after construction and shared by all operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "darsk/api/api_client.hpp"
#include "darsk/api/body_chain.hpp"
#include "darsk/api/drive_api.hpp"
#include "darsk/api/error.hpp"
#include "darsk/api/token_source.hpp"
#include "darsk/api/wire.hpp"
#include "http_message.hpp"

namespace darsk::api::detail {

class HttpClient;

struct RequestSpec {
  Method method = Method::Get;
  std::string path;                    // e.g. "/api/drive/nodes/{}" or "/api/drive/sync/changes"
  std::vector<std::string> path_args;  // ids and numbers for the "{}" places, in order
  std::vector<std::pair<std::string, std::string>> query;  // form-encoded, in this order
  std::vector<Header> headers;                             // besides Authorization
  std::optional<Bytes> body;                               // sent with its length; none: no body
  // Set when the JSON body could not be written; send fails with Terminal after the token read.
  bool body_unwritable = false;
  // Called with a 2xx status and its headers before the body is read; returning false stops the
  // transfer there (Reply::body_error is then kBodyNotReadText). Not called for other statuses.
  // Runs on the HTTP client's own thread: it must not block, and may only touch state it owns.
  std::function<bool(int status, const std::vector<Header>& headers)> accept_headers;
  // The body of a 2xx answer goes into this chain as it arrives instead of being held; the
  // transfer waits while the chain is full (HttpRequest::body_chain).
  std::shared_ptr<BodyChain> body_chain;
};

class ClientCore {
 public:
  ClientCore(std::string base_url, std::shared_ptr<const TokenSource> tokens,
             ApiClientOptions options);
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  const std::string& base_url() const { return base_url_; }

  // Steps 1 to 5 above. A 2xx reply comes back as it is; every failure as its ApiError.
  boost::asio::awaitable<ApiResult<Reply>> send(RequestSpec spec) const;

  // `spec` as build_spec made it: its failure as it is, else send's result.
  boost::asio::awaitable<ApiResult<Reply>> call(ApiResult<RequestSpec> spec) const;

  // The same, with a 2xx reply decoded by `read` (one of the readers of wire.hpp) as decode_reply
  // does.
  template <class Record>
  boost::asio::awaitable<ApiResult<Record>> call(ApiResult<RequestSpec> spec,
                                                 std::string_view operation,
                                                 DecodeResult<Record> (*read)(std::string_view)) const;

 private:
  std::string base_url_;
  std::shared_ptr<const TokenSource> tokens_;
  std::unique_ptr<HttpClient> http_;
};

// The id as exactly one path segment: bytes outside the unreserved and sub-delimiter characters
// (and ":" "@") are percent-encoded, "/" "?" "#" "%" included, so ordinary ids are unchanged.
// "", "." and ".." are refused with Terminal.
ApiResult<std::string> path_segment(std::string_view id);

// application/x-www-form-urlencoded: letters, digits, "*-._" unchanged, space as "+", every
// other byte as "%XX" (upper-case hex).
std::string form_urlencode(std::string_view text);

// A header value the HTTP grammar allows: no byte below 32 except tab, and no 127.
bool is_valid_header_value(std::string_view value);

// Sets `object` as the JSON body, written compactly with its keys in byte order (build it as
// nlohmann::json, whose objects are sorted maps), with "Content-Type: application/json".
// Text that is not valid UTF-8 cannot be written as JSON: the request then fails with Terminal,
// but only once the token has been read (RequestSpec::body_unwritable), so this itself never fails.
void set_json_body(RequestSpec& spec, const nlohmann::json& object);

// Runs `fill` on a new RequestSpec; an allocation that fails in it means the request cannot be
// built: Transient kOutOfMemoryBuildText.
template <class Fill>
ApiResult<RequestSpec> build_spec(Fill&& fill) {
  try {
    RequestSpec spec;
    fill(spec);
    return spec;
  } catch (const std::bad_alloc&) {
    return std::unexpected(ApiError::transient(std::string(kOutOfMemoryBuildText)));
  }
}

// "invalid " + operation + " response: error decoding response body", as Terminal.
ApiError invalid_response(std::string_view operation);

// Reads a 2xx reply's body with `read` (one of the readers of wire.hpp); an unread or
// undecodable body gives invalid_response(operation), and so does a record too large to hold.
template <class Read>
auto decode_reply(const Reply& reply, std::string_view operation, Read read)
    -> ApiResult<typename decltype(read(std::string_view{}))::value_type> {
  if (reply.body_error) return std::unexpected(invalid_response(operation));
  try {
    auto decoded = read(reply.body_text());
    if (!decoded) return std::unexpected(invalid_response(operation));
    return std::move(*decoded);
  } catch (const std::bad_alloc&) {
    return std::unexpected(invalid_response(operation));
  }
}

template <class Record>
boost::asio::awaitable<ApiResult<Record>> ClientCore::call(
    ApiResult<RequestSpec> spec, std::string_view operation,
    DecodeResult<Record> (*read)(std::string_view)) const {
  auto reply = co_await call(std::move(spec));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return decode_reply(*reply, operation, read);
}

}  // namespace darsk::api::detail
