/*
 * Parses URLs with libcurl's URL API and reduces them to origins of lower-cased scheme,
 * lower-cased host and port. Each public function parses through parse_url and reads parts through
 * get_part. The RAII handles free the libcurl objects on every return path. OriginPattern uses
 * parse_origin for the pattern and for each URL it checks, so a pattern and a URL match exactly
 * when their origins are equal.
 */
#include "darsk/app/origin.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace darsk::app {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct PartDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using Part = std::unique_ptr<char, PartDeleter>;

// Folds only the ASCII letters A to Z. Any other byte, including UTF-8 bytes, passes through
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Parses an absolute URL of any scheme; none when the parser refuses it.
UrlHandle parse_url(std::string_view url) {
  // The parser takes a NUL-terminated text; an embedded NUL is never a valid URL.
  if (url.find('\0') != std::string_view::npos) return nullptr;
  UrlHandle handle(curl_url());
  if (!handle) return nullptr;
  const std::string text(url);
  // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl itself cannot fetch parse too, so custom
  // deep-link schemes are accepted.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return nullptr;
  }
  return handle;
}

// Gives none when libcurl reports the part as absent or fails. The returned text is copied out
// before the libcurl buffer is freed.
std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  Part owned(raw);
  return std::string(owned.get());
}

// Only http and https have a known default port. Any other scheme keeps no port unless the URL
// names one.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view url) {
  UrlHandle handle = parse_url(url);
  if (!handle) return std::nullopt;
  auto scheme = get_part(handle.get(), CURLUPART_SCHEME);
  auto host = get_part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  Origin origin{ascii_lower(*scheme), ascii_lower(*host), default_port(ascii_lower(*scheme))};
  if (auto port = get_part(handle.get(), CURLUPART_PORT)) {
    std::uint16_t value = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    // The whole port text must be digits that fit in 16 bits. Otherwise the URL has no origin at
    // all, and no default is used.
    if (ec != std::errc{} || end != port->data() + port->size()) return std::nullopt;
    origin.port = value;
  }
  return origin;
}

std::optional<std::string> url_scheme(std::string_view url) {
  UrlHandle handle = parse_url(url);
  if (!handle) return std::nullopt;
  auto scheme = get_part(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  return ascii_lower(*scheme);
}

std::string with_lower_case_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return ascii_lower(url.substr(0, colon)) + std::string(url.substr(colon));
}

std::optional<OriginPattern> OriginPattern::parse(std::string_view pattern) {
  if (pattern.ends_with("/*")) pattern.remove_suffix(1);
  auto origin = parse_origin(pattern);
  if (!origin) return std::nullopt;
  return OriginPattern(std::move(*origin));
}

bool OriginPattern::matches(std::string_view url) const {
  const auto origin = parse_origin(url);
  // A URL that cannot be parsed never matches. The path, query and fragment are ignored, so only
  // scheme, host and port count.
  return origin && *origin == origin_;
}

}  // namespace darsk::app
