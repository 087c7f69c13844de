/*
 * Implements the drive commands the page can send and registers them by name on the command
 * router. Each handler is a coroutine that yields a JSON null or a result object on success, or an
 * error text. State shared with the engine (the daemon handle, the signed-in base URL and
 * organization, the sync root) lives in DriveState slots, each locked only for a short step. Disk
 * and desktop work runs on the blocking pool through spawn_blocking. Logout holds the lifecycle
 * lock from start to end, as engine start does for its later steps, so those two run one at a
 * time.
 */
#include "darsk/app/drive_commands.hpp"

#include <glib.h>

#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "darsk/app/accounts.hpp"
#include "darsk/app/bring_up.hpp"
#include "darsk/app/browser_login.hpp"
#include "darsk/app/drive_events.hpp"
#include "darsk/app/first_run.hpp"
#include "darsk/app/password_login.hpp"
#include "darsk/app/sync_root.hpp"
#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/sync/daemon/folder_marker.hpp"

namespace darsk::app {
namespace {

using nlohmann::ordered_json;

// Converts a void outcome to the command's result: JSON null on success, or the error text.
CommandResult null_or(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return ordered_json(nullptr);
}

// file:// URI of an absolute path, its bytes percent-encoded as URIs require.
std::expected<std::string, std::string> file_uri(const std::filesystem::path& folder) {
  std::error_code ec;
  // g_filename_to_uri accepts only absolute paths, so a relative folder is first made absolute
  // against the working directory.
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (ec) return std::unexpected(ec.message());
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
  if (!uri) {
    // error may still be null on failure, so a fixed text is used then; the GError is freed after
    // its message is copied.
    std::string message = error ? error->message : "cannot make a URI of the folder";
    if (error) g_error_free(error);
    return std::unexpected(std::move(message));
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

}  // namespace

boost::asio::awaitable<CommandResult> drive_control(DriveState& state, EngineControl control) {
  // The slot stays locked for the whole awaited command, so the handle cannot be swapped out or
  // shut down during the call.
  auto engine = co_await state.engine->lock();
  if (!*engine) co_return std::unexpected(std::string(kEngineNotRunningText));
  const sync::DaemonHandle& handle = **engine;
  switch (control) {
    case EngineControl::Pause: co_await handle.pause(); break;
    case EngineControl::Resume: co_await handle.resume(); break;
    case EngineControl::SyncNow: co_await handle.sync_now(); break;
  }
  co_return ordered_json(nullptr);
}

boost::asio::awaitable<CommandResult> drive_resolve_held_deletions(DriveState& state,
                                                                  bool carry_out) {
  auto engine = co_await state.engine->lock();
  if (!*engine) co_return std::unexpected(std::string(kEngineNotRunningText));
  co_await (*engine)->resolve_held_deletions(carry_out);
  co_return ordered_json(nullptr);
}

boost::asio::awaitable<CommandResult> drive_choose_root(DriveApp& app, ChooseRootArgs args) {
  // A failed resolution ends the command before any check touches the disk.
  auto resolved = resolve_root_argument(args.path, app.folders->profile());
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto checked = co_await rt::spawn_blocking(app.runtime, [&] {
    return check_sync_root(*resolved, app.folders->profile(), app_data_folder(*app.folders));
  });
  // spawn_blocking gives two layers: the outer error means the blocking task itself failed, and
  // the inner one carries check_sync_root's refusal text.
  if (!checked) co_return std::unexpected(std::move(checked.error().message));
  if (!*checked) co_return std::unexpected(std::move(checked->error()));
  // Each value is copied out under its own short lock; no slot is held while the next one is
  // taken.
  std::optional<std::string> base_url;
  std::optional<std::string> organization_id;
  {
    auto slot = co_await app.drive.signed_in_base_url->lock();
    base_url = *slot;
  }
  {
    auto slot = co_await app.drive.signed_in_organization->lock();
    organization_id = *slot;
  }
  // Only when signed in; otherwise the root is just stored below and no account record is written.
  if (base_url && organization_id) {
    // Another account's folder is refused; the chosen one is this account's from now on, also
    // at the next start.
    auto take = [&]() -> std::optional<std::string> {
      if (auto refused = sync::other_account_folder_text(*resolved, normalize_base_url(*base_url),
                                                         *organization_id)) {
        return refused;
      }
      write_account_record(*app.folders, *base_url, *organization_id, *resolved);
      return std::nullopt;
    };
    // The outer error comes from the pool; an inner text is a refusal, and an empty optional means
    // the record was written.
    auto refused = co_await rt::spawn_blocking(app.runtime, take);
    if (!refused) co_return std::unexpected(std::move(refused.error().message));
    if (*refused) co_return std::unexpected(std::move(**refused));
  }
  {
    // Stored even when no engine runs, so drive_status and opening the folder see the new root.
    auto slot = co_await app.drive.sync_root->lock();
    *slot = *resolved;
  }
  {
    auto engine = co_await app.drive.engine->lock();
    // A running engine is told to switch to the new root; without one there is nothing more to do.
    if (*engine) co_await (*engine)->set_root(*resolved);
  }
  co_return ordered_json(nullptr);
}

boost::asio::awaitable<std::expected<void, std::string>> open_drive_folder(DriveApp& app) {
  std::filesystem::path folder;
  {
    auto slot = co_await app.drive.sync_root->lock();
    if (*slot) {
      folder = **slot;
    } else {
      // Without a chosen root, the default folder is placed under the profile folder, or under the
      // working directory when there is no profile.
      folder = app.folders->profile().value_or(".") / kDriveFolderName;
    }
  }
  // The lambda runs on the blocking pool, so it captures the folder and the opener by value.
  auto open = [folder, opener = app.opener]() -> std::expected<void, std::string> {
    std::error_code ignored;  // a folder that could not be made is the opener's to report
    std::filesystem::create_directories(folder, ignored);
    // A file in the folder's place would be opened, maybe run, by whatever handles its type.
    if (std::filesystem::exists(folder, ignored) && !std::filesystem::is_directory(folder, ignored)) {
      return std::unexpected(
          fmt::format("{} n'est pas un dossier : il ne peut pas être ouvert.", folder.string()));
    }
    auto uri = file_uri(folder);
    // A failed URI conversion takes the same path as a failed open: logged, then replaced by the
    // page's text.
    auto opened = uri ? opener->open_url(*uri) : std::expected<void, std::string>(
                                                     std::unexpected(std::move(uri.error())));
    if (!opened) {
      // The system's own text is English and technical: the log keeps it, the page says what to do.
      fmt::print(stderr, "darsk-drive: cannot open {}: {}\n", folder.string(), opened.error());
      return std::unexpected(fmt::format(
          "Impossible d'ouvrir le dossier {} : aucune application de ce système ne sait ouvrir "
          "les dossiers. Ouvrez-le depuis votre gestionnaire de fichiers.",
          folder.string()));
    }
    return {};
  };
  // An outer error means the blocking task failed; otherwise the lambda's own result is passed on.
  auto opened = co_await rt::spawn_blocking(app.runtime, std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error().message));
  co_return std::move(*opened);
}

boost::asio::awaitable<CommandResult> drive_open_folder(DriveApp& app) {
  co_return null_or(co_await open_drive_folder(app));
}

boost::asio::awaitable<CommandResult> drive_logout(DriveApp& app) {
  DriveState& drive = app.drive;
  // Held until the command ends, so engine start cannot install a new daemon part way through
  // sign-out.
  auto lifecycle = co_await drive.lifecycle_lock->lock();

  // The old forwarder stays off the tray from here, whatever the credential step gives.
  drive.tray_gate->advance();
  std::optional<sync::DaemonHandle> engine;
  {
    auto slot = co_await drive.engine->lock();
    // The handle is taken out under the lock but shut down after the lock is released, so other
    // commands already see no engine while it stops.
    engine = std::exchange(*slot, std::nullopt);
  }
  if (engine) {
    co_await engine->shutdown();
    engine.reset();
  }

  std::optional<std::string> base_url;
  {
    auto slot = co_await drive.signed_in_base_url->lock();
    base_url = *slot;
  }
  if (base_url) {
    // The entry is keyed by the normalized base URL, as engine start keys it.
    auto entry = credential_entry(app.credentials, normalize_base_url(*base_url));
    if (!entry) co_return std::unexpected(entry.error().message());
    auto deleted = co_await entry->delete_credential(app.runtime);
    // An already absent credential counts as signed out; any other error ends the logout here, so
    // the root stays set and the tray is not switched.
    if (!deleted && deleted.error().kind != CredentialErrorKind::NoEntry) {
      co_return std::unexpected(deleted.error().message());
    }
  }

  // The folder belonged to the account signed out of: the next sign-in, maybe into another
  // organization, takes its own.
  {
    auto slot = co_await drive.sync_root->lock();
    slot->reset();
  }
  // The signed-out tray is shown only through the gate.
  drive.tray_gate->advance_and_run([&] { show_signed_out_tray(*app.shell); });
  co_return ordered_json(nullptr);
}

// Every handler captures app by reference, so app must stay alive as long as the router may run
// them. on<T> hands the handler a typed argument struct; set_body handlers ignore their arguments.
void register_drive_commands(CommandRouter& router, DriveApp& app) {
  using Awaitable = boost::asio::awaitable<CommandResult>;
  using enum EngineControl;
  router.set_body("drive_status", [&app](CommandArgs) -> Awaitable {
    co_return co_await drive_status(app.drive);
  });
  router.on<LoginArgs>("drive_login", [&app](LoginArgs a) -> Awaitable {
    // Arguments of an awaited call that own memory live in named locals.
    DriveLoginArgs request{a.base_url, a.email, std::move(a.password), a.device_name};
    BringUpEngine bring_up = app.bring_up();
    auto device = co_await drive_login(app.runtime, std::move(request), std::move(bring_up),
                                       app.sign_in_cancel);
    if (!device) co_return std::unexpected(std::move(device.error()));
    co_return signed_in_device_json(*device);
  });
  router.on<BrowserLoginArgs>("drive_begin_browser_login", [&app](BrowserLoginArgs a) -> Awaitable {
    // begin returns at once; it is not awaited.
    auto begun = app.browser->begin(a.base_url, a.device_name);
    if (!begun) co_return std::unexpected(std::move(begun.error()));
    co_return browser_login_begun_json(*begun);
  });
  router.set_body("drive_cancel_login", [&app](CommandArgs) -> Awaitable {
    app.sign_in_cancel->cancel();
    co_return ordered_json(nullptr);
  });
  router.set_body("drive_cancel_browser_login", [&app](CommandArgs) -> Awaitable {
    app.browser->cancel();
    co_return ordered_json(nullptr);
  });
  router.on<StartArgs>("drive_start", [&app](StartArgs a) -> Awaitable {
    co_return null_or(co_await drive_start(app, std::move(a)));
  });
  // These return drive_control's awaitable directly rather than being coroutines themselves; the
  // awaitable refers to app.drive, so app must outlive it.
  router.set_body("drive_pause", [&app](CommandArgs) { return drive_control(app.drive, Pause); });
  router.set_body("drive_resume", [&app](CommandArgs) { return drive_control(app.drive, Resume); });
  router.set_body("drive_sync_now", [&app](CommandArgs) { return drive_control(app.drive, SyncNow); });
  router.on<ChooseRootArgs>("drive_choose_root",
                            [&app](ChooseRootArgs a) { return drive_choose_root(app, std::move(a)); });
  router.on<ResolveHeldArgs>("drive_resolve_held_deletions", [&app](ResolveHeldArgs a) {
    return drive_resolve_held_deletions(app.drive, a.carry_out);
  });
  router.set_body("drive_open_folder", [&app](CommandArgs) { return drive_open_folder(app); });
  router.set_body("drive_logout", [&app](CommandArgs) { return drive_logout(app); });
}

}  // namespace darsk::app
