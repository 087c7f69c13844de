/*
 * Runs an update check as a coroutine: it builds the updater, checks for a release, downloads and
 * installs it, and tells the user along the way. Progress and failure notices go out only for an
 * interactive check. The installed notice always goes out, and only an interactive check restarts
 * at once. startup_update_check waits first, through the injected sleep when one is given, then
 * runs a non-interactive check.
 */
#include "darsk/app/update_check.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace darsk::app {
namespace {

boost::asio::awaitable<void> timer_sleep(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

// Escapes the five XML-special characters so a version string shows as plain text in notification
// markup.
std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string downloading_notice(std::string_view version) {
  return fmt::format("Téléchargement de la mise à jour {}…", escape_notification_markup(version));
}

std::string installed_restarting_notice(std::string_view version) {
  return fmt::format("Mise à jour {} installée — redémarrage…", escape_notification_markup(version));
}

std::string installed_next_start_notice(std::string_view version) {
  return fmt::format("Mise à jour {} installée. Elle s'appliquera au prochain démarrage d'Velka.",
                     escape_notification_markup(version));
}

void notify_user(const UpdateApp& app, std::string_view text) {
  if (app.notifier) app.notifier->notify(kUpdateNoticeTitle, text);
}

boost::asio::awaitable<void> check_for_updates(UpdateApp app, bool interactive) {
  auto tell = [&](std::string_view text) {
    // An automatic check stays silent on failure or when no update is found.
    if (interactive) notify_user(app, text);
  };
  auto updater = Updater::build(app.settings);
  // A missing runtime counts as an unavailable updater.
  if (!updater || app.runtime == nullptr) {
    tell(kNoticeUpdaterUnavailable);
    co_return;
  }
  auto found = co_await updater->check(*app.runtime);
  // An error from the check itself, as opposed to an empty result, which means no update.
  if (!found) {
    tell(kNoticeCheckFailed);
    co_return;
  }
  if (!found->has_value()) {
    tell(kNoticeUpToDate);
    co_return;
  }
  const Release release = std::move(**found);
  tell(downloading_notice(release.version));

  auto installed = co_await updater->download_and_install(*app.runtime, release);
  if (!installed) {
    tell(kNoticeInstallFailed);
    co_return;
  }
  // After an automatic install, the update waits for the next start.
  if (interactive) {
    notify_user(app, installed_restarting_notice(release.version));
    if (app.restarter) app.restarter->restart();
  } else {
    notify_user(app, installed_next_start_notice(release.version));
  }
}

boost::asio::awaitable<void> startup_update_check(UpdateApp app, UpdateSleep sleep,
                                                  std::chrono::milliseconds delay) {
  if (sleep) {
    // When given, the injected sleep replaces the asio timer below.
    co_await sleep(delay);
  } else {
    co_await timer_sleep(delay);
  }
  co_await check_for_updates(std::move(app), false);
}

}  // namespace darsk::app
