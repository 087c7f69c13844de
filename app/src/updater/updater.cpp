/*
 * Runs the update cycle. build validates the settings once. check fetches and parses the release
 * feed, download fetches the release bytes, verify checks the minisign signature and the version
 * it vouches for, and install replaces the executable. The blocking steps (HTTP, record file reads
 * and writes, the install) run through rt::spawn_blocking, and joined turns a failed join into an
 * UpdateError of a chosen kind. A record in the state folder holds the highest version installed:
 * check skips offers below it, and install refuses them and raises the record before replacing the
 * executable.
 */
#include "darsk/app/updater.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "accounts/private_files.hpp"
#include "curl_url.hpp"
#include "darsk/app/update_install.hpp"
#include "darsk/rt/spawn_blocking.hpp"
#include "updater/http_fetch.hpp"

namespace darsk::app {
namespace {

std::unexpected<UpdateError> not_configured(std::string detail) {
  return std::unexpected(UpdateError{UpdateErrorKind::NotConfigured, std::move(detail)});
}

std::unexpected<UpdateError> failed(UpdateErrorKind kind, std::string detail) {
  return std::unexpected(UpdateError{kind, std::move(detail)});
}

// The highest version ever installed, from the state folder; none when no record is kept yet.
// A record that exists but does not read is an error: ignoring it would reopen the downgrade
// it guards against.
UpdateResult<std::optional<Version>> read_installed_record(const std::filesystem::path& folder) {
  // An empty folder setting means no record is kept at all.
  if (folder.empty()) return std::nullopt;
  const auto path = folder / kInstalledVersionFile;
  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec);
  if (ec) return failed(UpdateErrorKind::Record, fmt::format("{}: {}", path.string(), ec.message()));
  if (!present) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  // A file that exists but cannot be opened leaves failbit set without eof, so it is reported
  // rather than read as an empty version.
  if (!in.eof() && in.fail()) {
    return failed(UpdateErrorKind::Record, fmt::format("{} cannot be read", path.string()));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto version = parse_version(text);
  if (!version) {
    return failed(UpdateErrorKind::Record, fmt::format("{} holds no version", path.string()));
  }
  return version;
}

// A failed join (the blocking task produced no result) becomes an error of the caller's kind,
// keeping the join's message. Otherwise the task's own result, success or error, passes through
// unchanged.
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
    case UpdateErrorKind::Record: what = "the installed-version record is unusable"; break;
  }
  // Example: HttpStatus with detail "HTTP 404" reads "the update server refused the request: HTTP
  // 404".
  return detail.empty() ? std::string(what) : fmt::format("{}: {}", what, detail);
}

bool is_update_address(std::string_view url, bool allow_loopback_http) {
  // Any control character, space or DEL anywhere refuses the address before parsing.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  // "https:///x" has no host, though curl would read one out of the path.
  const std::size_t authority = url.find("://");
  if (authority == std::string_view::npos || url.substr(authority + 3).starts_with('/')) {
    return false;
  }
  detail::CurlUrl parsed;
  if (parsed.parse(std::string(url)) != CURLUE_OK) return false;
  const auto scheme = parsed.part(CURLUPART_SCHEME);
  const auto host = parsed.part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return false;
  if (*scheme == "https") return true;
  // Plain http is accepted only with the flag set and only for these three host spellings. The
  // IPv6 loopback is compared in its bracketed form.
  return allow_loopback_http && *scheme == "http" &&
         (*host == "127.0.0.1" || *host == "[::1]" || *host == "localhost");
}

// Scans the tab-separated fields of the trusted comment for one that starts with "version:".
// Example: "file:x\tversion:2.1" yields "2.1". A comment with no such field yields none, and so
// does one with two such fields.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> found;
  while (true) {
    const std::size_t tab = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with(kField)) {
      if (found) return std::nullopt;  // two versions vouch for nothing
      found = std::string(field.substr(kField.size()));
    }
    if (tab == std::string_view::npos) break;
    trusted_comment.remove_prefix(tab + 1);
  }
  return found;
}

// The checks run in order and the first failure names the setting at fault. Every failure is
// NotConfigured, including a public key that does not parse.
UpdateResult<Updater> Updater::build(UpdateSettings settings) {
  if (settings.feed_url.empty()) return not_configured("no release feed address");
  if (!is_update_address(settings.feed_url, settings.allow_loopback_http)) {
    return not_configured("the release feed address must use https");
  }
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
  struct Fetched {
    std::string body;
    std::optional<Version> highest;
  };
  // The lambda captures by value what it needs from the settings. It reads the record before
  // fetching, so an unreadable record fails the check before any request is made.
  auto fetch = [url = settings_.feed_url, loopback = settings_.allow_loopback_http,
                folder = settings_.state_folder]() -> UpdateResult<Fetched> {
    auto highest = read_installed_record(folder);
    if (!highest) return std::unexpected(highest.error());
    auto body = detail::http_get(url, "application/json", kMaxFeedBytes, loopback);
    if (!body) return std::unexpected(body.error());
    return Fetched{std::move(*body), std::move(*highest)};
  };
  auto fetched = joined(co_await rt::spawn_blocking(runtime, std::move(fetch)),
                        UpdateErrorKind::Network);
  if (!fetched) co_return std::unexpected(fetched.error());
  auto release = parse_release_feed(fetched->body);
  if (!release) co_return std::unexpected(UpdateError{UpdateErrorKind::BadFeed, release.error()});
  // The release address given by the feed is held to the same rule as the feed's own address.
  if (!is_update_address(release->url, settings_.allow_loopback_http)) {
    co_return failed(UpdateErrorKind::BadFeed, "the release's address must use https");
  }
  const Version offered = *parse_version(release->version);
  // Example: with current 1.4, an offer of 1.4 returns none. With a record of 1.6, an offer of 1.5
  // returns none. An offer equal to the record is still returned.
  if (offered <= current_) co_return std::nullopt;
  if (fetched->highest && offered < *fetched->highest) co_return std::nullopt;
  co_return std::move(*release);
}

boost::asio::awaitable<UpdateResult<std::vector<std::uint8_t>>> Updater::download(
    rt::Runtime& runtime, const Release& release) const {
  // Checked again here because download accepts any Release, not only one returned by check.
  if (!is_update_address(release.url, settings_.allow_loopback_http)) {
    co_return failed(UpdateErrorKind::BadFeed, "the release's address must use https");
  }
  auto fetch = [url = release.url, loopback = settings_.allow_loopback_http] {
    return detail::http_get(url, "application/octet-stream", kMaxDownloadBytes, loopback);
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
  // The version comes from the signed trusted comment. Its text must equal the feed's version text
  // exactly, and it must parse to something newer than the current version.
  const auto vouched = signed_version(verified->trusted_comment());
  if (!vouched) return failed(UpdateErrorKind::Signature, "the signature names no version");
  if (*vouched != release.version) {
    return failed(UpdateErrorKind::Signature,
                  fmt::format("the signature is for version {}, the feed says {}", *vouched,
                              release.version));
  }
  const auto version = parse_version(*vouched);
  if (!version || *version <= current_) {
    return failed(UpdateErrorKind::Signature,
                  fmt::format("version {} is not newer than {}", *vouched,
                              settings_.current_version));
  }
  return std::move(*verified);
}

boost::asio::awaitable<UpdateResult<void>> Updater::install(rt::Runtime& runtime,
                                                            VerifiedUpdate update) const {
  // The whole install runs on the blocking pool with its own copies of the executable path, the
  // state folder and the current version.
  auto body = [update = std::move(update), exe = settings_.executable,
               folder = settings_.state_folder, current = current_]() -> UpdateResult<void> {
    // The version is read again from the signed comment. A missing field becomes empty text, which
    // must still parse and be newer than current to go on.
    const std::string vouched = signed_version(update.trusted_comment()).value_or("");
    const auto version = parse_version(vouched);
    if (!version || *version <= current) {
      return failed(UpdateErrorKind::Install, "the update names no newer version");
    }
    auto highest = read_installed_record(folder);
    if (!highest) return std::unexpected(highest.error());
    // Refuses any version below the highest recorded one; an equal version may be reinstalled.
    if (*highest && *version < **highest) {
      return failed(UpdateErrorKind::Install,
                    fmt::format("version {} is older than one installed before", vouched));
    }
    // The record is written only when a state folder is set and the version is above the record or
    // there is no record yet. It is written before the executable is replaced, so a failed install
    // can leave the record ahead of the running program, but never behind what was installed.
    if (!folder.empty() && (!*highest || *version > **highest)) {
      std::error_code ec = detail::create_private_directories(folder);
      if (!ec) ec = detail::replace_file_atomically(folder / kInstalledVersionFile, vouched + "\n");
      if (ec) {
        return failed(UpdateErrorKind::Install,
                      "record the installed version: " + detail::os_error_text(ec));
      }
    }
    auto done = install_update(update, exe);
    if (!done) return std::unexpected(UpdateError{UpdateErrorKind::Install, done.error()});
    return {};
  };
  // A failed join here is reported as Install, not Network.
  co_return joined(co_await rt::spawn_blocking(runtime, std::move(body)),
                   UpdateErrorKind::Install);
}

boost::asio::awaitable<UpdateResult<void>> Updater::download_and_install(
    rt::Runtime& runtime, const Release& release) const {
  // Each step's error is returned unchanged, so the caller sees which stage failed by its kind.
  auto bytes = co_await download(runtime, release);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto verified = verify(std::move(*bytes), release);
  if (!verified) co_return std::unexpected(verified.error());
  co_return co_await install(runtime, std::move(*verified));
}

}  // namespace darsk::app
