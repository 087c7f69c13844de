/*
 * Serves the compiled-in web pages to WebKitGTK through a custom URI scheme. register_asset_scheme
 * registers the resource bundle once per process, reads the per-asset script hashes from
 * csp-hashes.json, and gives WebKit a SchemeConfig; the destroy callback deletes it when the
 * scheme is dropped. Each request goes through serve. The URI must name exactly the configured
 * scheme and host with no port. The path is unescaped and checked by asset_path, then the bytes
 * are looked up below kResourcePrefix. The answer carries the type from mime_type_for and the
 * policy from content_security_policy. Anything refused or absent gets the same 404.
 */
#include "asset_scheme.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "darsk/app/origin.hpp"

// Registers the resource bundle that lookup reads; called only once, from register_asset_scheme.
extern "C" void darsk_web_ui_register_resource(void);

namespace darsk::app::gtk {
namespace {

// Every asset name is appended to this prefix, so "drive/index.html" is looked up as
// "/ai/velka/app/web/drive/index.html".
constexpr std::string_view kResourcePrefix = "/ai/velka/app/web/";

struct SchemeConfig {
  std::string scheme;
  std::string host;
  // Maps an asset path to an array of script source strings; an empty object when the file is
  // missing or unusable.
  nlohmann::json hashes;
};

// Returns a reference the caller must unref, or null when no registered resource holds the path.
GBytes* lookup(std::string_view asset) {
  const std::string path = std::string(kResourcePrefix) + std::string(asset);
  return g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

nlohmann::json load_hashes() {
  GBytes* bytes = lookup("csp-hashes.json");
  if (bytes == nullptr) return nlohmann::json::object();
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Parsing without exceptions turns a malformed file into a discarded value, which the is_object
  // check below replaces with an empty object, so pages then allow only 'self' scripts.
  auto parsed = nlohmann::json::parse(data, data + size, nullptr, false);
  g_bytes_unref(bytes);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

void finish(WebKitURISchemeRequest* request, GBytes* body, int status, const char* reason,
            const std::string& content_type, const std::string& csp) {
  // The stream keeps its own reference to body, so callers still unref body after finish returns.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The response's headers replace what set_content_type said, so the type goes in here too.
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void not_found(WebKitURISchemeRequest* request) {
  static constexpr std::string_view kBody = "not found";
  // Static bytes point at the constant text without copying it, which is valid for the whole run.
  GBytes* body = g_bytes_new_static(kBody.data(), kBody.size());
  finish(request, body, 404, "Not Found", "text/plain; charset=utf-8", "default-src 'none'");
  g_bytes_unref(body);
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* config = static_cast<const SchemeConfig*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto origin = parse_origin(uri != nullptr ? uri : "");
  // Only the one host of the scheme is served, so every page shares one origin.
  if (!origin || origin->scheme != config->scheme || origin->host != config->host || origin->port) {
    not_found(request);
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> asset;
  if (raw_path != nullptr) {
    // Percent escapes are decoded before asset_path checks segments, so "/%2e%2e/x" is seen as
    // "/../x" and refused.
    gchar* decoded = g_uri_unescape_string(raw_path, nullptr);
    if (decoded != nullptr) {
      asset = asset_path(decoded);
      g_free(decoded);
    }
  }
  GBytes* body = asset ? lookup(*asset) : nullptr;
  if (body == nullptr) {
    not_found(request);
    return;
  }
  finish(request, body, 200, "OK", mime_type_for(*asset),
         content_security_policy(*asset, config->hashes));
  g_bytes_unref(body);
}

}  // namespace

// A leading slash is required. An empty path or one ending in "/" gets index.html, so "/" becomes
// "index.html" and "/drive/" becomes "drive/index.html". Backslashes, NULs and empty, "." or ".."
// segments give nullopt, so "a//b" and "a/../b" are refused.
std::optional<std::string> asset_path(std::string_view request_path) {
  if (!request_path.starts_with('/')) return std::nullopt;
  std::string path(request_path.substr(1));
  if (path.empty() || path.ends_with('/')) path += "index.html";
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    // The last segment has no slash after it; once it passes, the walk ends.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return path;
}

// Suffixes are compared in table order, lower-casing only the path's tail, so "APP.JS" gives
// text/javascript; any unlisted suffix falls back to application/octet-stream.
std::string mime_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},  {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"},          {".map", "application/json"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".ico", "image/x-icon"},               {".woff2", "font/woff2"},
      {".woff", "font/woff"},                 {".ttf", "font/ttf"},
      {".txt", "text/plain"},  {".wasm", "application/wasm"},
  };
  for (const auto& type : kTypes) {
    if (path.size() >= type.extension.size()) {
      std::string tail(path.substr(path.size() - type.extension.size()));
      for (char& c : tail) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (tail == type.extension) return std::string(type.mime);
    }
  }
  return "application/octet-stream";
}

// For hashes {"index.html": ["'sha256-abc'", "'unsafe-inline'"]}, index.html gets script-src
// 'self' 'sha256-abc'. Unlisted assets get 'self' alone. An entry holding a space, ';' or ',' is
// dropped so that it cannot add sources or directives.
std::string content_security_policy(std::string_view asset, const nlohmann::json& hashes) {
  std::string script_src = "'self'";
  const auto it = hashes.find(asset);
  if (it != hashes.end() && it->is_array()) {
    for (const auto& source : *it) {
      // Only hash sources: a listed keyword such as 'unsafe-inline' would undo the policy.
      if (!source.is_string()) continue;
      const auto& text = source.get_ref<const std::string&>();
      const bool hash = text.starts_with("'sha256-") || text.starts_with("'sha384-") ||
                        text.starts_with("'sha512-");
      if (hash && text.ends_with('\'') && text.find_first_of(" ;,") == std::string::npos) {
        script_src += " " + text;
      }
    }
  }
  return fmt::format(
      "default-src 'none'; script-src {}; style-src 'self'; img-src 'self' data:; "
      "font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
      "frame-src 'none'; frame-ancestors 'none'",
      script_src);
}

void register_asset_scheme(WebKitWebContext* context, std::string scheme, std::string host) {
  static std::once_flag registered;
  // Each web context registers the scheme, but the bundle joins the process's resources only once.
  std::call_once(registered, [] { darsk_web_ui_register_resource(); });
  // The scheme is copied here rather than moved, since scheme.c_str() is still used below.
  auto* config = new SchemeConfig{scheme, std::move(host), load_hashes()};
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), serve, config,
      [](gpointer data) { delete static_cast<SchemeConfig*>(data); });
  // The security manager marks the scheme as secure and CORS-enabled, so WebKit does not treat
  // these pages as an insecure origin.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace darsk::app::gtk
