/*
 * Builds the app from its injected parts and wires browser sign-in to them, falling back to
 * spawn_sync_daemon when no daemon starter is given. The browser login receives the opener, a
 * bring-up callback that finishes engine start-up once a device token arrives, an emitter that
 * dumps payloads compactly and hands them to the shell, and the sign-in cancel token.
 */
#include "darsk/app/drive_app.hpp"

#include <utility>

#include "darsk/app/bring_up.hpp"
#include "darsk/app/browser_login.hpp"
#include "darsk/app/drive_events.hpp"

namespace darsk::app {

DriveApp::DriveApp(rt::Runtime& rt, DriveAppParts parts)
    : runtime(rt),
      shell(std::move(parts.shell)),
      credentials(std::move(parts.credentials)),
      folders(std::move(parts.folders)),
      opener(std::move(parts.opener)),
      start_daemon(parts.start_daemon ? std::move(parts.start_daemon)
                                      : DaemonStarter(spawn_sync_daemon)) {
  // Built in the constructor body, after all member initializers have run.
  browser = std::make_unique<BrowserLogin>(
      runtime, BrowserLoginPorts{
                   .opener = opener,
                   .bring_up = bring_up(),
                   .emit =
                       [shell = shell](std::string_view event,
                                       const nlohmann::ordered_json& payload) {
                         // The lambda holds its own copy of the shell pointer, so it does not
                         // depend on this object staying alive.
                         shell->emit_event(std::string(event), compact_json(payload));
                       },
                   .spawn = {},
                   .cancel = sign_in_cancel,
               });
}

DriveApp::~DriveApp() = default;

BringUpEngine DriveApp::bring_up() {
  // The lambda captures this, so it must not be called after the DriveApp is destroyed.
  return [this](std::string base_url, api::DeviceTokenResponse response, std::string label) {
    return bring_up_engine_after_login(*this, std::move(base_url), std::move(response),
                                       std::move(label));
  };
}

}  // namespace darsk::app
