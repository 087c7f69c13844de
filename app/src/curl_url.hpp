// A CURLU handle owned by value, for the URL parsing of the sign-in routes.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

namespace darsk::app::detail {

class CurlUrl {
 public:
  CurlUrl() : handle_(curl_url()) {}
  ~CurlUrl() { curl_url_cleanup(handle_); }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  // Parses `text`; any scheme is accepted, as the page may name any service.
  CURLUcode parse(const std::string& text) {
    if (!handle_) return CURLUE_OUT_OF_MEMORY;
    return curl_url_set(handle_, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }

  // The part as stored (not percent-decoded), or none when the URL has no such part.
  std::optional<std::string> part(CURLUPart which) const {
    char* value = nullptr;
    if (curl_url_get(handle_, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  }

  CURLUcode set(CURLUPart which, const std::string& value) {
    return curl_url_set(handle_, which, value.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }

 private:
  CURLU* handle_;
};

}  // namespace darsk::app::detail
