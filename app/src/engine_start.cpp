#include "darsk/app/engine_start.hpp"

#include <openssl/crypto.h>

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "darsk/api/api_client.hpp"
#include "darsk/app/accounts.hpp"
#include "darsk/app/drive_events.hpp"
#include "darsk/app/first_run.hpp"
#include "darsk/app/sync_root.hpp"
#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/rt/task_handle.hpp"
#include "darsk/sync/daemon/daemon.hpp"
#include "darsk/sync/daemon/folder_marker.hpp"

namespace darsk::app {

sync::DaemonHandle spawn_sync_daemon(rt::Runtime& runtime, sync::DaemonConfig config) {
  auto channels = sync::make_daemon_channels();
  rt::TaskHandle task = rt::spawn_task(
      runtime.executor(), sync::run_daemon(runtime, std::move(config), std::move(channels.daemon)));
  return sync::DaemonHandle(std::move(channels.commands), std::move(channels.events),
                            std::move(channels.status), std::move(task));
}

std::string no_stored_credentials_text(std::string_view base_url) {
  return fmt::format("no stored credentials for {} \u2014 call drive_login first", base_url);
}

boost::asio::awaitable<std::expected<void, std::string>> start_engine(
    DriveApp& app, std::string base_url, std::string organization_id, std::filesystem::path root,
    std::string device_label) {
  // 1-2. A token must be stored; its value is not needed here (the client reads it per request).
  auto entry = credential_entry(app.credentials, normalize_base_url(base_url));
  if (!entry) co_return std::unexpected(entry.error().message());
  {
    auto token = co_await entry->read_token(app.runtime);
    if (!token) co_return std::unexpected(no_stored_credentials_text(base_url));
    OPENSSL_cleanse(token->data(), token->size());
  }

  // 3-5. The account's folder and record; disk work, so on the blocking pool.
  const std::string key = account_key(base_url, organization_id);
  auto prepare = [folders = app.folders, lock = &app.engine_lock, key, base_url, organization_id,
                  root]() -> std::expected<std::filesystem::path, std::string> {
    // Whatever chose the root (the page, the accounts file, the default), the engine never
    // starts on a folder whose remote deletion would trash the home or the app's own data.
    auto allowed = check_sync_root(root, folders->profile(), app_data_folder(*folders));
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    // One folder, one account: another's marker is refused before anything is written.
    if (auto refused = sync::other_account_folder_text(root, normalize_base_url(base_url),
                                                       organization_id)) {
      return std::unexpected(std::move(*refused));
    }
    if (const auto data = app_data_folder(*folders)) {
      auto locked = lock->acquire(*data);
      if (!locked) return std::unexpected(std::move(locked.error()));
    }
    auto db_path = prepare_state_database_path(*folders, key);
    if (db_path) write_account_record(*folders, base_url, organization_id, root);
    return db_path;
  };
  auto prepared = co_await rt::spawn_blocking(app.runtime, std::move(prepare));
  if (!prepared) co_return std::unexpected(prepared.error().message);
  if (!*prepared) co_return std::unexpected(prepared->error());

  // 6. The service client reads the token from the entry before every request.
  sync::DaemonConfig config;
  config.sync_root = root;
  config.store_path = std::move(**prepared);
  config.device_label = std::move(device_label);
  config.poll_interval = kEnginePollInterval;
  config.service_address = normalize_base_url(base_url);
  config.organization_id = organization_id;
  config.api = std::make_shared<api::ApiClient>(
      base_url, std::make_shared<CredentialTokenSource>(std::move(*entry)));

  // 7. From here on nothing fails.
  DriveState& drive = app.drive;
  auto lifecycle = co_await drive.lifecycle_lock->lock();

  // 8. The old daemon ends before the new one starts; its forwarder stays off the tray from now.
  const std::uint64_t generation = drive.tray_gate->advance();
  std::optional<sync::DaemonHandle> old;
  {
    auto engine = co_await drive.engine->lock();
    old = std::exchange(*engine, std::nullopt);
  }
  if (old) {
    co_await old->shutdown();
    old.reset();
  }

  // 9-10. The new daemon, and the forwarder's receiver.
  const DaemonStarter& starter = app.start_daemon;
  sync::DaemonHandle handle = starter(app.runtime, std::move(config));
  sync::EventReceiver events = handle.subscribe();

  // 11-13.
  {
    auto engine = co_await drive.engine->lock();
    *engine = std::move(handle);
  }
  {
    auto url = co_await drive.signed_in_base_url->lock();
    *url = base_url;
  }
  {
    auto organization = co_await drive.signed_in_organization->lock();
    *organization = organization_id;
  }
  {
    auto slot = co_await drive.sync_root->lock();
    *slot = root;
  }

  // 14. The first sync, queued while the engine slot is held.
  {
    auto engine = co_await drive.engine->lock();
    if (*engine) co_await (*engine)->sync_now();
  }

  // 15. The forwarder runs detached until the daemon's broadcast closes.
  boost::asio::co_spawn(app.runtime.executor(),
                        forward_daemon_events(app.shell, std::move(events), drive.tray_gate,
                                              generation),
                        boost::asio::detached);
  co_return std::expected<void, std::string>{};
}

}  // namespace darsk::app
