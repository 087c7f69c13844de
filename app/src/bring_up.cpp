/*
 * Brings the sync engine up for an account, either right after a sign-in or on a later start from
 * stored credentials. After sign-in the device token goes into the platform credential store
 * first, then a sync root is chosen and start_engine runs. drive_start instead checks that a token
 * is stored, finds the account's organization in the accounts file and picks a root from the
 * argument, the stored record or a default. Disk reads run on the blocking pool through
 * rt::spawn_blocking, and token text is wiped once it is no longer needed.
 */
#include "darsk/app/bring_up.hpp"

#include <openssl/crypto.h>

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "darsk/app/accounts.hpp"
#include "darsk/app/engine_start.hpp"
#include "darsk/app/sync_root.hpp"
#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/sync/daemon/folder_marker.hpp"

namespace darsk::app {
namespace {

// Clears the whole buffer, also what a moved-from short string may still hold.
void wipe(std::string& secret) {
  secret.resize(secret.capacity());
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// The default folder of an account: named after its organization, unless another account's
// record or marker already has that folder (two organizations of one name), then with the
// account's key as well. Disk work: on the blocking pool.
std::filesystem::path distinct_default_root(const KnownFolders& folders,
                                            const std::filesystem::path& preferred,
                                            std::string_view base_url,
                                            std::string_view organization_id,
                                            std::string_view key) {
  const std::string normalized = normalize_base_url(base_url);
  // An organization's folder marker at the preferred path marks it taken first; the account
  // records are then scanned only while the folder still looks free, and with no accounts file
  // path only the marker counts.
  bool taken = sync::other_account_folder_text(preferred, normalized, organization_id).has_value();
  if (auto path = accounts_file_path(folders); path && !taken) {
    for (const AccountRecord& record : read_account_records(*path)) {
      // The account's own record is skipped, so signing in again to the same organization keeps
      // the plain folder name.
      if (record.base_url == normalized && record.organization_id == organization_id) continue;
      if (record.local_root && std::filesystem::path(*record.local_root) == preferred) taken = true;
    }
  }
  if (!taken) return preferred;
  // Example: a preferred root of .../Acme with key k1 gives .../Acme (k1) in the same parent
  // folder.
  return preferred.parent_path() / fmt::format("{} ({})", preferred.filename().string(), key);
}

// The accounts file is read on the blocking pool; a join failure reads as no stored root.
boost::asio::awaitable<std::optional<std::filesystem::path>> read_stored_root(
    DriveApp& app, std::string base_url, std::string organization_id) {
  // The task owns its strings and a handle to the folders, as it runs on a pool thread while this
  // coroutine waits.
  auto read = [folders = app.folders, base_url = std::move(base_url),
               organization_id = std::move(organization_id)] {
    return stored_local_root(*folders, base_url, organization_id);
  };
  auto stored = co_await rt::spawn_blocking(app.runtime, std::move(read));
  // The outer check is the join; the inner optional, moved out, is the stored root or empty.
  if (!stored) co_return std::nullopt;
  co_return std::move(*stored);
}

}  // namespace

std::string no_cached_organization_text(std::string_view base_url) {
  // The base URL is printed as the caller gave it, not normalized.
  return fmt::format("no cached organization for {} \u2014 call drive_login first", base_url);
}

boost::asio::awaitable<std::expected<SignedInDevice, std::string>> bring_up_engine_after_login(
    DriveApp& app, std::string base_url, api::DeviceTokenResponse response,
    std::string device_label) {
  // The credential is keyed by the normalized base URL, the same key drive_start reads it back
  // with.
  auto entry = credential_entry(app.credentials, normalize_base_url(base_url));
  if (!entry) {
    // The token is wiped on this early return too, so the failed lookup does not leave it in
    // memory.
    wipe(response.token);
    co_return std::unexpected(entry.error().message());
  }
  auto written = co_await entry->set_token(app.runtime, std::move(response.token));
  // set_token cleanses its own copy; this clears whatever the moved-from string may still hold.
  wipe(response.token);
  if (!written) co_return std::unexpected(written.error().message());

  // The key comes from the base URL as given and the organization id; it goes into the default
  // folder name and tells same-named organizations apart.
  const std::string key = account_key(base_url, response.organization_id);
  std::filesystem::path root;
  {
    // Held while the root is chosen, so a concurrent drive_choose_root lands before or after.
    auto slot = co_await app.drive.sync_root->lock();
    std::optional<std::filesystem::path> chosen = *slot;
    std::optional<std::filesystem::path> stored;
    // The stored root is read only when none was chosen, and the default below is worked out only
    // when neither exists, so the disk is touched no more than needed.
    if (!chosen) stored = co_await read_stored_root(app, base_url, response.organization_id);
    std::filesystem::path fallback;
    if (!chosen && !stored) {
      // The pick task gets copies of everything it needs, as it runs on a pool thread.
      auto pick = [folders = app.folders,
                   preferred = default_sync_root(app.folders->profile(),
                                                 root_folder_name(response.organization_name, key)),
                   base_url, organization_id = response.organization_id, key] {
        return distinct_default_root(*folders, preferred, base_url, organization_id, key);
      };
      auto picked = co_await rt::spawn_blocking(app.runtime, std::move(pick));
      // A failed join of the pick task ends the bring-up with its message; the token written above
      // stays stored.
      if (!picked) co_return std::unexpected(std::move(picked.error().message));
      fallback = std::move(*picked);
    }
    root = choose_sync_root(chosen, stored, fallback);
  }

  // The root lock was released when the block above ended, so start_engine runs without holding
  // it.
  auto started = co_await start_engine(app, base_url, response.organization_id, std::move(root),
                                       std::move(device_label));
  if (!started) co_return std::unexpected(std::move(started.error()));
  // On success the caller gets the device and organization ids from the token response.
  co_return SignedInDevice{response.device_id, response.organization_id};
}

boost::asio::awaitable<std::expected<void, std::string>> drive_start(DriveApp& app,
                                                                     StartArgs args) {
  const std::string normalized = normalize_base_url(args.base_url);
  auto entry = credential_entry(app.credentials, normalized);
  if (!entry) co_return std::unexpected(entry.error().message());
  {
    auto token = co_await entry->read_token(app.runtime);
    // Any read failure, no entry included, reads as missing credentials; only the token's presence
    // matters here, so it is wiped at once.
    if (!token) co_return std::unexpected(no_stored_credentials_text(args.base_url));
    wipe(*token);
  }

  // The first record whose base URL matches is taken, whatever its organization.
  auto find_record = [folders = app.folders, normalized]() -> std::optional<AccountRecord> {
    auto path = accounts_file_path(*folders);
    if (!path) return std::nullopt;
    for (auto& record : read_account_records(*path)) {
      if (record.base_url == normalized) return std::move(record);
    }
    return std::nullopt;
  };
  auto found = co_await rt::spawn_blocking(app.runtime, std::move(find_record));
  // A failed join and a missing record give the same answer: no organization known for this base
  // URL.
  if (!found || !*found) co_return std::unexpected(no_cached_organization_text(args.base_url));
  const std::string organization_id = (*found)->organization_id;
  const std::string key = account_key(args.base_url, organization_id);

  std::filesystem::path root;
  // An explicit root wins, then the stored one, then a default folder built from the account key
  // alone rather than an organization name.
  if (args.root) {
    auto resolved = resolve_root_argument(*args.root, app.folders->profile());
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    root = std::move(*resolved);
  } else if (auto stored = co_await read_stored_root(app, args.base_url, organization_id)) {
    root = std::move(*stored);
  } else {
    root = default_sync_root(app.folders->profile(), key);
  }

  co_return co_await start_engine(app, args.base_url, organization_id, std::move(root),
                                  std::string(kDriveStartDeviceLabel));
}

}  // namespace darsk::app
