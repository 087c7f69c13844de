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
};

struct UpdateError {
  UpdateErrorKind kind;
  std::string detail;
  std::string message() const;
};

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

struct UpdateSettings {
  std::string feed_url;    // http(s) address of the release feed
  std::string public_key;  // minisign public key (see update_signature.hpp for the forms)
  std::string current_version{kAppVersion};
  std::filesystem::path executable;  // the file an install replaces
};

class Updater {
 public:
  static constexpr std::size_t kMaxFeedBytes = 64 * 1024;
  static constexpr std::size_t kMaxDownloadBytes = 512 * 1024 * 1024;

  // NotConfigured when the feed address, the public key or the executable is empty, or the key
  // or the current version does not parse.
  static UpdateResult<Updater> build(UpdateSettings settings);

  // The release the feed offers when it is strictly newer than the current version; nullopt
  // when it is not.
  boost::asio::awaitable<UpdateResult<std::optional<Release>>> check(rt::Runtime& runtime) const;

  // The release's bytes, asked for with "Accept: application/octet-stream".
  boost::asio::awaitable<UpdateResult<std::vector<std::uint8_t>>> download(
      rt::Runtime& runtime, const Release& release) const;

  UpdateResult<VerifiedUpdate> verify(std::vector<std::uint8_t> bytes,
                                      const Release& release) const;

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
