/*
 * Turns an operation's RequestSpec into an HTTP request and sends it. ClientCore keeps the base
 * URL without trailing slashes, the token source and the HTTP client. send reads the token, has
 * build_request assemble and check the URL and headers, then sends; it returns a 2xx reply
 * untouched and maps any other status with map_error_response. The encoders make each path
 * argument exactly one segment and form-encode each query pair. set_json_body only flags a body it
 * cannot write, so that failure surfaces later, in build_request.
 */
#include "request.hpp"

#include <algorithm>
#include <new>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "darsk/rt/text.hpp"
#include "http_client.hpp"

namespace darsk::api::detail {
namespace {

bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Writes '%' and two upper-case hex digits, high four bits first, so '/' becomes %2F and '%'
// becomes %25.
void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += rt::hex_digit_upper(c >> 4);
  out += rt::hex_digit_upper(c);
}

// Why a request cannot be built; the HTTP client's own wording.
constexpr std::string_view kBuilderErrorText = "builder error";

constexpr std::string_view kBodyNotUtf8Text = "request body is not valid UTF-8 text";

}  // namespace

ApiResult<std::string> path_segment(std::string_view id) {
  // A dot segment would be resolved away under URL normalization and an empty one would leave a
  // double slash, so all three are refused rather than encoded.
  if (id.empty() || id == "." || id == "..") {
    return std::unexpected(
        ApiError::terminal(fmt::format("invalid id for a request path: \"{}\"", id)));
  }
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    // Keeps the RFC 3986 unreserved and sub-delimiter characters plus ':' and '@'; "a/b c" becomes
    // "a%2Fb%20c" and "50%" becomes "50%25".
    const bool keep =
        is_alnum(c) ||
        std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Unlike path_segment, '~' and the sub-delimiters are escaped here: "a&b=c~" becomes
    // "a%26b%3Dc%7E", and "my file" becomes "my+file".
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Only control bytes are refused; bytes 128 to 255 pass, and a carriage return or line feed
    // anywhere fails the whole value.
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

void set_json_body(RequestSpec& spec, const nlohmann::json& object) {
  std::string text;
  try {
    // dump() with its default arguments throws on text that is not valid UTF-8; body and
    // Content-Type are then left as they were, and only the flag records it.
    text = object.dump();
  } catch (const nlohmann::json::exception&) {
    spec.body_unwritable = true;
    return;
  }
  spec.body = Bytes(text.begin(), text.end());
  spec.headers.emplace_back("Content-Type", "application/json");
}

ApiError invalid_response(std::string_view operation) {
  return ApiError::terminal(fmt::format("invalid {} response: {}", operation, kDecodeBodyText));
}

// Trailing slashes are stripped because every endpoint path begins with "/", so a base ending in
// "/" or "//" would otherwise give a double slash.
ClientCore::ClientCore(std::string base_url, std::shared_ptr<const TokenSource> tokens,
                       ApiClientOptions options)
    : base_url_(std::move(base_url)),
      tokens_(std::move(tokens)),
      http_(std::make_unique<HttpClient>(HttpClientOptions{
          options.stall_timeout, {}, false, options.stall_floor})) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

ClientCore::~ClientCore() = default;

namespace {

// Steps 2 to 6 of a request: path, URL, query and headers, checked before anything is sent.
ApiResult<HttpRequest> build_request(const std::string& base_url, RequestSpec& spec,
                                     const std::string& token) {
  HttpRequest request;
  request.method = spec.method;
  request.url = base_url;
  std::size_t next_arg = 0;
  std::string_view path = spec.path;
  // Each "{}" takes the next path argument in order: "/api/drive/uploads/{}/parts/{}" with "u1"
  // and "3" gives "/api/drive/uploads/u1/parts/3" after the base URL.
  for (std::size_t place = path.find("{}"); place != std::string_view::npos;
       place = path.find("{}")) {
    request.url += path.substr(0, place);
    path.remove_prefix(place + 2);
    // Fewer arguments than placeholders is a Terminal error, found before anything is sent.
    if (next_arg == spec.path_args.size()) {
      return std::unexpected(ApiError::terminal("request path lacks an argument"));
    }
    auto segment = path_segment(spec.path_args[next_arg++]);
    if (!segment) return std::unexpected(std::move(segment.error()));
    request.url += *segment;
  }
  request.url += path;
  // The first pair opens with '?' and each later one with '&'; name and value are encoded
  // separately, so an '=' or '&' inside them cannot split a pair.
  for (std::size_t i = 0; i < spec.query.size(); ++i) {
    request.url += i == 0 ? '?' : '&';
    request.url += form_urlencode(spec.query[i].first);
    request.url += '=';
    request.url += form_urlencode(spec.query[i].second);
  }
  // Checked after the URL, so a bad id is reported before an unwritable body.
  if (spec.body_unwritable) {
    return std::unexpected(ApiError::terminal(std::string(kBodyNotUtf8Text)));
  }

  // libcurl sends header values unchecked: a line break would inject headers of its own.
  std::string authorization = "Bearer " + token;
  // The token is checked like every other value; header names are not checked.
  bool headers_valid = is_valid_header_value(authorization);
  for (const auto& [name, value] : spec.headers) {
    headers_valid = headers_valid && is_valid_header_value(value);
  }
  if (!headers_valid || !is_parsable_url(request.url)) {
    return std::unexpected(ApiError::transient(std::string(kBuilderErrorText)));
  }
  // Authorization goes first, then the endpoint's headers in their given order; they are moved out
  // of spec, which is spent afterwards.
  request.headers.reserve(spec.headers.size() + 1);
  request.headers.emplace_back("Authorization", std::move(authorization));
  for (auto& header : spec.headers) request.headers.push_back(std::move(header));
  request.body = std::move(spec.body);
  request.accept_headers = std::move(spec.accept_headers);
  request.body_chain = std::move(spec.body_chain);
  return request;
}

}  // namespace

boost::asio::awaitable<ApiResult<Reply>> ClientCore::send(RequestSpec spec) const {
  // A missing token source counts as no token, and then no request is built.
  std::optional<std::string> token = tokens_ ? tokens_->read_token() : std::nullopt;
  if (!token) co_return std::unexpected(ApiError::authentication(std::string(kNoTokenText)));

  ApiResult<HttpRequest> request = std::unexpected(ApiError::transient(""));
  try {
    request = build_request(base_url_, spec, *token);
  } catch (const std::bad_alloc&) {
    // Running out of memory while building a request is a failure to send it, never a crash.
    request = std::unexpected(ApiError::transient(std::string(kOutOfMemoryBuildText)));
  }
  if (!request) co_return std::unexpected(std::move(request.error()));

  auto outcome = co_await http_->send(std::move(*request));
  if (!outcome) co_return std::unexpected(ApiError::transient(std::move(outcome.error().message)));
  Reply reply = std::move(*outcome);
  if (reply.status >= 200 && reply.status <= 299) co_return reply;
  // A body that failed to arrive is passed on as empty rather than as partial text.
  std::string_view body = reply.body_error ? std::string_view() : reply.body_text();
  co_return std::unexpected(map_error_response(reply.status, reply.header("Content-Type"), body));
}

boost::asio::awaitable<ApiResult<Reply>> ClientCore::call(ApiResult<RequestSpec> spec) const {
  if (!spec) co_return std::unexpected(std::move(spec.error()));
  co_return co_await send(std::move(*spec));
}

}  // namespace darsk::api::detail
