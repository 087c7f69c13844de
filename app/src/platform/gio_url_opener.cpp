// The system URL opener on GIO.
#include <gio/gio.h>

#include "darsk/app/url_opener.hpp"

namespace darsk::app {
namespace {

class GioUrlOpener final : public UrlOpener {
 public:
  // Asks GIO to launch the default handler for the URL's scheme. On failure it returns GLib's
  // message and frees the error.
  std::expected<void, std::string> open_url(const std::string& url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    // Falls back to fixed text when GLib reports failure without a usable message.
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
};

}  // namespace

// Each call creates a fresh opener. The object keeps no state.
std::shared_ptr<UrlOpener> make_system_url_opener() { return std::make_shared<GioUrlOpener>(); }

}  // namespace darsk::app
