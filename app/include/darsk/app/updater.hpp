// The self-updater: checks the release feed, downloads the offered executable, verifies its
// minisign signature and installs it over the running executable.
//
// Requests go through libcurl on the runtime's blocking pool; the feed and the download are held
// in memory whole (the feed up to kMaxFeedBytes, the download up to kMaxDownloadBytes).
//
// Thread safety: an Updater is immutable once built; any number of tasks may use one at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "darsk/app/update_feed.hpp"
#include "darsk/app/update_signature.hpp"
#include "darsk/rt/runtime.hpp"

namespace darsk::app {

enum class UpdateErrorKind {
  NotConfigured,  // the updater cannot be built: a setting is empty or unusable
  Network,        // the request did not complete
  HttpStatus,     // an answer outside 200-299
  BadFeed,        // the feed is not a release feed
  Signature,      // the download's signature did not verify
  Install,        // the verified executable could not be put in place
  Record,         // the record of the highest installed version cannot be read
};

struct UpdateError {
  UpdateErrorKind kind;
  std::string detail;
  std::string message() const;
};

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

struct UpdateSettings {
  std::string feed_url;    // https address of the release feed
  std::string public_key;  // minisign public key (see update_signature.hpp for the forms)
  std::string current_version{kAppVersion};
  std::filesystem::path executable;  // the file an install replaces
  // Holds kInstalledVersionFile, the highest version ever installed; empty: no record is kept,
  // and only the current version bounds what may be installed.
  std::filesystem::path state_folder{};
  // Lets the feed, the download and their redirects use plain http on a loopback host (tests
  // and a local release host); every other http address is refused.
  bool allow_loopback_http = false;
};

// The file in the state folder that names the highest version ever installed.
inline constexpr std::string_view kInstalledVersionFile = "installed-version";

// True for an https address, or an http one on 127.0.0.1, [::1] or localhost when
// `allow_loopback_http`; nothing else may serve an update.
bool is_update_address(std::string_view url, bool allow_loopback_http);

// The version a release's signature vouches for: the "version:" field of its trusted comment,
// whose fields are separated by tabs ("timestamp:1700000000\tfile:velka\tversion:0.25.0").
// None when no such field is there, or when there are two.
std::optional<std::string> signed_version(std::string_view trusted_comment);

class Updater {
 public:
  static constexpr std::size_t kMaxFeedBytes = 64 * 1024;
  static constexpr std::size_t kMaxDownloadBytes = 512 * 1024 * 1024;

  // NotConfigured when the feed address, the public key or the executable is empty, the feed
  // address is not an update address, or the key or the current version does not parse.
  static UpdateResult<Updater> build(UpdateSettings settings);

  // The release the feed offers when it is strictly newer than the current version and not
  // older than the highest version ever installed; nullopt when it is not. A feed whose download
  // address is no update address is BadFeed.
  boost::asio::awaitable<UpdateResult<std::optional<Release>>> check(rt::Runtime& runtime) const;

  // The release's bytes, asked for with "Accept: application/octet-stream".
  boost::asio::awaitable<UpdateResult<std::vector<std::uint8_t>>> download(
      rt::Runtime& runtime, const Release& release) const;

  // Signature when the bytes' signature does not verify, or when the version it vouches for is
  // not the release's; so a feed cannot pass off an old signed release as a new one.
  UpdateResult<VerifiedUpdate> verify(std::vector<std::uint8_t> bytes,
                                      const Release& release) const;

  // Records the signed version as the highest installed (before the executable is replaced, so
  // a failed record leaves the old program), then installs. The update must come from verify.
  boost::asio::awaitable<UpdateResult<void>> install(rt::Runtime& runtime,
                                                     VerifiedUpdate update) const;

  // download, verify, install; stops at the first failure.
  boost::asio::awaitable<UpdateResult<void>> download_and_install(rt::Runtime& runtime,
                                                                  const Release& release) const;

  const UpdateSettings& settings() const { return settings_; }

 private:
  Updater(UpdateSettings settings, MinisignPublicKey key, Version current)
      : settings_(std::move(settings)), key_(key), current_(std::move(current)) {}

  UpdateSettings settings_;
  MinisignPublicKey key_;
  Version current_;
};

}  // namespace darsk::app
