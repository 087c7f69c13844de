// The update settings this build was configured with. The only file that sees the two compile
// definitions, so that changing them rebuilds one object.
#include "darsk/app/update_check.hpp"

#ifndef DARSK_UPDATE_FEED_URL
#define DARSK_UPDATE_FEED_URL ""
#endif
#ifndef DARSK_UPDATE_PUBKEY
#define DARSK_UPDATE_PUBKEY ""
#endif

namespace darsk::app {

UpdateSettings compiled_update_settings(std::filesystem::path executable) {
  return UpdateSettings{.feed_url = DARSK_UPDATE_FEED_URL,
                        .public_key = DARSK_UPDATE_PUBKEY,
                        .current_version = std::string(kAppVersion),
                        .executable = std::move(executable)};
}

}  // namespace darsk::app
