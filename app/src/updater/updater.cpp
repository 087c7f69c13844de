#include "darsk/app/updater.hpp"

#include <fmt/format.h>

#include "darsk/app/update_install.hpp"
#include "darsk/rt/spawn_blocking.hpp"
#include "updater/http_fetch.hpp"

namespace darsk::app {
namespace {

std::unexpected<UpdateError> not_configured(std::string detail) {
  return std::unexpected(UpdateError{UpdateErrorKind::NotConfigured, std::move(detail)});
}

template <class T>
UpdateResult<T> joined(rt::JoinResult<UpdateResult<T>> result, UpdateErrorKind kind) {
  if (!result) return std::unexpected(UpdateError{kind, result.error().message});
  return std::move(*result);
}

}  // namespace

std::string UpdateError::message() const {
  std::string_view what;
  switch (kind) {
    case UpdateErrorKind::NotConfigured: what = "the updater is not configured"; break;
    case UpdateErrorKind::Network: what = "the update request failed"; break;
    case UpdateErrorKind::HttpStatus: what = "the update server refused the request"; break;
    case UpdateErrorKind::BadFeed: what = "the release feed is unreadable"; break;
    case UpdateErrorKind::Signature: what = "the update's signature did not verify"; break;
    case UpdateErrorKind::Install: what = "the update could not be installed"; break;
  }
  return detail.empty() ? std::string(what) : fmt::format("{}: {}", what, detail);
}

UpdateResult<Updater> Updater::build(UpdateSettings settings) {
  if (settings.feed_url.empty()) return not_configured("no release feed address");
  if (settings.public_key.empty()) return not_configured("no update public key");
  if (settings.executable.empty()) return not_configured("no executable to update");
  auto key = MinisignPublicKey::parse(settings.public_key);
  if (!key) return not_configured(key.error().message());
  auto current = parse_version(settings.current_version);
  if (!current) return not_configured("the current version does not parse");
  return Updater(std::move(settings), *key, std::move(*current));
}

boost::asio::awaitable<UpdateResult<std::optional<Release>>> Updater::check(
    rt::Runtime& runtime) const {
  auto fetch = [url = settings_.feed_url] {
    return detail::http_get(url, "application/json", kMaxFeedBytes);
  };
  auto body = joined(co_await rt::spawn_blocking(runtime, std::move(fetch)),
                     UpdateErrorKind::Network);
  if (!body) co_return std::unexpected(body.error());
  auto release = parse_release_feed(*body);
  if (!release) co_return std::unexpected(UpdateError{UpdateErrorKind::BadFeed, release.error()});
  if (*parse_version(release->version) <= current_) co_return std::nullopt;
  co_return std::move(*release);
}

boost::asio::awaitable<UpdateResult<std::vector<std::uint8_t>>> Updater::download(
    rt::Runtime& runtime, const Release& release) const {
  auto fetch = [url = release.url] {
    return detail::http_get(url, "application/octet-stream", kMaxDownloadBytes);
  };
  auto body = joined(co_await rt::spawn_blocking(runtime, std::move(fetch)),
                     UpdateErrorKind::Network);
  if (!body) co_return std::unexpected(body.error());
  co_return std::vector<std::uint8_t>(body->begin(), body->end());
}

UpdateResult<VerifiedUpdate> Updater::verify(std::vector<std::uint8_t> bytes,
                                             const Release& release) const {
  auto verified = verify_update(std::move(bytes), release.signature, key_);
  if (!verified) {
    return std::unexpected(UpdateError{UpdateErrorKind::Signature, verified.error().message()});
  }
  return std::move(*verified);
}

boost::asio::awaitable<UpdateResult<void>> Updater::install(rt::Runtime& runtime,
                                                            VerifiedUpdate update) const {
  auto body = [update = std::move(update), exe = settings_.executable]() -> UpdateResult<void> {
    auto done = install_update(update, exe);
    if (!done) return std::unexpected(UpdateError{UpdateErrorKind::Install, done.error()});
    return {};
  };
  co_return joined(co_await rt::spawn_blocking(runtime, std::move(body)),
                   UpdateErrorKind::Install);
}

boost::asio::awaitable<UpdateResult<void>> Updater::download_and_install(
    rt::Runtime& runtime, const Release& release) const {
  auto bytes = co_await download(runtime, release);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto verified = verify(std::move(*bytes), release);
  if (!verified) co_return std::unexpected(verified.error());
  co_return co_await install(runtime, std::move(*verified));
}

}  // namespace darsk::app
