/*
 * Validates the service base URL and builds the URLs derived from it. parse_checked joins the base
 * and a path, parses them with libcurl, and enforces https except for http to loopback, rejecting
 * embedded user names and passwords. check_service_url returns libcurl's normalised text.
 * authorize_url builds the browser sign-in URL by appending form-encoded PKCE parameters to that
 * text.
 */
#include "darsk/app/service_url.hpp"

#include "curl_url.hpp"

namespace darsk::app {
namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares ASCII letters without case. Texts of different length never match.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

// libcurl reports an IPv6 host with its brackets, so the loopback address is compared as "[::1]".
bool is_loopback_host(std::string_view host) {
  return iequals_ascii(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

// Parses and checks; the handle is left holding the URL for the caller to extend.
std::expected<void, std::string> parse_checked(detail::CurlUrl& url, std::string_view base_url,
                                               std::string_view path) {
  std::string text = std::string(base_url) + std::string(path);
  if (CURLUcode rc = url.parse(text); rc != CURLUE_OK) {
    return std::unexpected(std::string(kInvalidBaseUrlText) + curl_url_strerror(rc));
  }
  std::string scheme = url.part(CURLUPART_SCHEME).value_or("");
  std::string host = url.part(CURLUPART_HOST).value_or("");
  // Plain http only to this machine; no other scheme anywhere (file://localhost/ names a file).
  if (!iequals_ascii(scheme, "https") && !(iequals_ascii(scheme, "http") && is_loopback_host(host))) {
    return std::unexpected(std::string(kMustUseHttpsText));
  }
  auto user = url.part(CURLUPART_USER);
  auto password = url.part(CURLUPART_PASSWORD);
  // A user or password that is present but empty is still accepted.
  if ((user && !user->empty()) || (password && !password->empty())) {
    return std::unexpected(std::string(kNoCredentialsText));
  }
  return {};
}

}  // namespace

std::string trim_trailing_slashes(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

std::expected<std::string, std::string> check_service_url(std::string_view base_url,
                                                          std::string_view path) {
  detail::CurlUrl url;
  if (auto checked = parse_checked(url, base_url, path); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Returns the URL as libcurl writes it back, which may differ from the input in case or
  // encoding.
  auto text = url.part(CURLUPART_URL);
  if (!text) return std::unexpected(std::string(kInvalidBaseUrlText) + "cannot be written");
  return *text;
}

// Keeps letters, digits and "*-._", writes a space as '+', and percent-encodes every other byte
// with upper-case hex. For example, "a b~" becomes "a+b%7E".
std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high nibble and then the low nibble; byte 0xC3 becomes "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::expected<std::string, std::string> authorize_url(std::string_view base_url,
                                                      std::string_view code_challenge,
                                                      std::string_view state,
                                                      std::string_view device_name) {
  detail::CurlUrl url;
  if (auto checked = parse_checked(url, base_url, "/desktop/authorize"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto written = url.part(CURLUPART_URL);
  if (!written) return std::unexpected(std::string(kInvalidBaseUrlText) + "cannot be written");
  // Appended as text: handing the query to the parser would rewrite "%7E" as "%7e".
  std::string text = *written;
  // The parameters must go before any fragment, so the text is split at the first '#' and the
  // fragment is re-attached last.
  std::size_t fragment = text.find('#');
  std::string head = text.substr(0, fragment);
  std::string tail = fragment == std::string::npos ? "" : text.substr(fragment);
  std::string pairs = "code_challenge=" + form_urlencode(code_challenge) +
                      "&state=" + form_urlencode(state) +
                      "&device_name=" + form_urlencode(device_name) + "&platform=windows";
  bool has_query = url.part(CURLUPART_QUERY).has_value();
  return head + (has_query ? (head.ends_with('?') ? "" : "&") : "?") + pairs + tail;
}

}  // namespace darsk::app
