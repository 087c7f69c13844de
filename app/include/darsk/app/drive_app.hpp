// Everything the drive commands, the sign-in and the engine start work on, gathered once by the
// process entry: the runtime, the shell, the credential store, the known folders, the URL opener,
// the way a daemon is started, the DriveState and the browser sign-in with its pending attempt.
//
// Ownership: the process keeps one DriveApp for its whole life and must keep it alive until the
// runtime has stopped, since command tasks refer to it. Neither copyable nor movable (the browser
// sign-in's bring-up refers back to it).
//
// Thread safety: the members are shared by every command task; each is safe to use from any thread.
#pragma once

#include <functional>
#include <memory>

#include "darsk/app/bring_up_port.hpp"
#include "darsk/app/credential_store.hpp"
#include "darsk/app/drive_state.hpp"
#include "darsk/app/engine_lock.hpp"
#include "darsk/app/known_folders.hpp"
#include "darsk/app/shell_port.hpp"
#include "darsk/app/sign_in_requests.hpp"
#include "darsk/app/url_opener.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/sync/daemon/daemon_config.hpp"
#include "darsk/sync/daemon/daemon_handle.hpp"

namespace darsk::app {

class BrowserLogin;

// Makes the daemon's channels, spawns the daemon task with its config and returns its handle.
using DaemonStarter = std::function<sync::DaemonHandle(rt::Runtime&, sync::DaemonConfig)>;

// The engine's own daemon: run_daemon on the runtime, with fresh channels.
sync::DaemonHandle spawn_sync_daemon(rt::Runtime& runtime, sync::DaemonConfig config);

struct DriveAppParts {
  std::shared_ptr<ShellPort> shell;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<const KnownFolders> folders;
  std::shared_ptr<UrlOpener> opener;
  DaemonStarter start_daemon;  // empty: spawn_sync_daemon
};

struct DriveApp {
  DriveApp(rt::Runtime& runtime, DriveAppParts parts);
  ~DriveApp();
  DriveApp(const DriveApp&) = delete;
  DriveApp& operator=(const DriveApp&) = delete;

  // The engine bring-up bound to this application, for both sign-in routes.
  BringUpEngine bring_up();

  rt::Runtime& runtime;
  std::shared_ptr<ShellPort> shell;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<const KnownFolders> folders;
  std::shared_ptr<UrlOpener> opener;
  DaemonStarter start_daemon;
  DriveState drive;
  EngineLock engine_lock;  // taken by the first engine start, kept until the process ends
  // Ends the sign-in requests of both routes in flight (drive_cancel_login, Annuler).
  std::shared_ptr<SignInCancel> sign_in_cancel = std::make_shared<SignInCancel>();
  std::unique_ptr<BrowserLogin> browser;  // holds the pending browser attempt
};

}  // namespace darsk::app
