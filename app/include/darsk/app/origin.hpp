// Web origins of the pages that call the shell, parsed and compared as URLs (never as text
// prefixes), and the URL pattern of the remote web application ("https://host/*").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace darsk::app {

// The (scheme, host, port) triple of an absolute URL. Scheme and host are lower-cased; a port
// equal to the scheme's default (80 for http, 443 for https) is stored as that default, so
// "https://h" and "https://h:443" are the same origin.
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;  // none: the scheme has no default and none was written

  friend bool operator==(const Origin&, const Origin&) = default;
};

// The origin of `url`, or none when it is not an absolute URL with a host (a path, "about:blank",
// "data:...", a relative reference, a URL with characters no parser accepts).
std::optional<Origin> parse_origin(std::string_view url);

// The scheme of an absolute URL, lower-cased, or none when `url` does not parse as one.
std::optional<std::string> url_scheme(std::string_view url);

// The text of `url` with its scheme lower-cased (the rest unchanged); `url` must parse.
std::string with_lower_case_scheme(std::string_view url);

// A pattern "scheme://host/*": any URL of exactly that scheme, host and port, any path.
class OriginPattern {
 public:
  // From "https://app.example.com/*" or "https://app.example.com"; none when it does not parse.
  static std::optional<OriginPattern> parse(std::string_view pattern);
  explicit OriginPattern(Origin origin) : origin_(std::move(origin)) {}

  bool matches(std::string_view url) const;
  const Origin& origin() const { return origin_; }

 private:
  Origin origin_;
};

}  // namespace darsk::app
