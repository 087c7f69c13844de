// The service URLs of the two sign-in routes: the checks a base URL must pass before anything is
// sent to it, the form encoding of query values, and the authorize page's URL.
//
// Both routes run the same checks with the same texts, in this order: the URL parses, it uses
// https, or http when its host is a loopback host (localhost, 127.0.0.1, [::1]), and it
// carries no user name or password. All functions are thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace darsk::app {

inline constexpr std::string_view kMustUseHttpsText = "base_url must use https";
inline constexpr std::string_view kNoCredentialsText = "base_url must not contain credentials";
inline constexpr std::string_view kInvalidBaseUrlText = "invalid base_url: ";

// `base_url` with every trailing "/" removed (a run of several too); "" stays "".
std::string trim_trailing_slashes(std::string_view base_url);

// `base_url` (already trimmed) joined with `path` as text, parsed and checked. The URL as the
// parser writes it, or the failure's plain text.
std::expected<std::string, std::string> check_service_url(std::string_view base_url,
                                                          std::string_view path);

// application/x-www-form-urlencoded: ASCII letters, digits and "*", "-", ".", "_" stay, a space is
// "+", every other byte is "%XX" (upper-case hexadecimal).
std::string form_urlencode(std::string_view value);

// The authorize page below `base_url` (already trimmed): "/desktop/authorize" with the pairs
// code_challenge, state, device_name and platform "windows", in that order, after any query the
// base URL already has. Fails with the texts of check_service_url.
std::expected<std::string, std::string> authorize_url(std::string_view base_url,
                                                      std::string_view code_challenge,
                                                      std::string_view state,
                                                      std::string_view device_name);

}  // namespace darsk::app
