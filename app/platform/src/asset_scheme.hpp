// The shell's own URI scheme, serving the compiled-in web UI with its content types and a
// Content-Security-Policy per page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

typedef struct _WebKitWebContext WebKitWebContext;

namespace darsk::app::gtk {

// The resource path of a request path ("/drive/" -> "drive/index.html"), or none when the path
// leaves the root or is malformed ("..", empty segments, NUL, backslash).
std::optional<std::string> asset_path(std::string_view request_path);

// The MIME type of a file by its extension (no parameters: the web view takes the bare type).
std::string mime_type_for(std::string_view path);

// The policy of one file: script-src 'self' plus the hashes csp-hashes.json lists for the page.
std::string content_security_policy(std::string_view asset, const nlohmann::json& hashes);

// Registers the scheme on `context` (secure, CORS-enabled) for pages of `host`.
void register_asset_scheme(WebKitWebContext* context, std::string scheme, std::string host);

}  // namespace darsk::app::gtk
