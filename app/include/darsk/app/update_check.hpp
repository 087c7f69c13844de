// The update check the user sees: `check_for_updates` asks the self-updater for a newer release,
// downloads and installs it, and reports the outcome through desktop notices titled "Velka".
// Interactive runs (the tray's "Check for updates…") tell every outcome and restart after an
// install; silent runs (once, a while after start-up) tell only a finished install.
//
// The ports are shared with the application and must stay usable for as long as a check runs;
// runs are independent of one another and may overlap.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "darsk/app/updater.hpp"
#include "darsk/rt/runtime.hpp"

namespace darsk::app {

// Shows one desktop notification. The body is notification markup; a notice that cannot be
// shown is dropped by the implementation.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(std::string_view title, std::string_view body) = 0;
};

// Restarts the application through the shell; in production it does not return.
class Restarter {
 public:
  virtual ~Restarter() = default;
  virtual void restart() = 0;
};

inline constexpr std::string_view kUpdateNoticeTitle = "Velka";
inline constexpr std::string_view kNoticeUpdaterUnavailable =
    "Mise à jour indisponible pour le moment.";
inline constexpr std::string_view kNoticeCheckFailed =
    "Impossible de vérifier les mises à jour (réseau ?).";
inline constexpr std::string_view kNoticeUpToDate = "Velka est à jour.";
inline constexpr std::string_view kNoticeInstallFailed =
    "Échec de l'installation de la mise à jour.";
// The version goes in as notification markup (escaped).
std::string downloading_notice(std::string_view version);
std::string installed_restarting_notice(std::string_view version);
std::string installed_next_start_notice(std::string_view version);

// Escapes & < > ' " for a freedesktop notification body.
std::string escape_notification_markup(std::string_view text);

// The settings this build was configured with (the DARSK_UPDATE_FEED_URL and
// DARSK_UPDATE_PUBKEY cache variables); empty ones make the updater unavailable.
UpdateSettings compiled_update_settings(std::filesystem::path executable);

// What a check needs of the application.
struct UpdateApp {
  rt::Runtime* runtime = nullptr;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<Restarter> restarter;
  UpdateSettings settings;  // normally compiled_update_settings(<the running executable>)
};

// Shows `text` as a notice titled "Velka".
void notify_user(const UpdateApp& app, std::string_view text);

boost::asio::awaitable<void> check_for_updates(UpdateApp app, bool interactive);

// The start-up check waits this long before its first request.
inline constexpr std::chrono::milliseconds kStartupCheckDelay{5000};

// Awaits the given duration; the default waits on a timer of the calling coroutine's executor.
using UpdateSleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// Waits `delay`, then runs a silent check.
boost::asio::awaitable<void> startup_update_check(UpdateApp app, UpdateSleep sleep = {},
                                                  std::chrono::milliseconds delay =
                                                      kStartupCheckDelay);

}  // namespace darsk::app
