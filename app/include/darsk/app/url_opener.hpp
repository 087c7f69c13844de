// The file opener as the sign-in needs it: hands a URL to the system's default handler (the
// default browser for https). On Linux the GIO implementation asks the desktop's registered
// handler; tests pass a recorder that can also fail.
//
// Thread safety: open_url may be called from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace darsk::app {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Success once the handler was started, or the opener's description of the failure.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

// g_app_info_launch_default_for_uri.
std::shared_ptr<UrlOpener> make_system_url_opener();

}  // namespace darsk::app
