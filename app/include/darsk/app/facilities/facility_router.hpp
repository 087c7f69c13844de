// The main window's page facilities besides shell open: deep-link read, file-system read, HTTP
// fetch, settings store, updater, notifications and the file opener. The shell checks the
// permissions first (command_acl.hpp); this router reads the arguments and runs the command as
// its own task on the asynchronous runtime, with file and network work on the blocking pool, so
// the GUI thread never waits for it.
//
// Answers the page reads (the values the page's promise resolves with):
//   deep_link_get_current                 the links the application was started with, or null
//   fs_read_file {path}                   the bytes as standard base64
//   fs_read_text_file {path}              the text
//   fs_read_dir {path}                    [{name, isDirectory, isFile, isSymlink}...]
//   fs_exists {path}                      boolean
//   fs_stat {path}                        {isFile, isDirectory, isSymlink, size, mtime, readonly}
//   http_fetch {url, method?, headers?, body?}   the request id
//   http_fetch_send {rid}                 {status, statusText, url, headers, rid}
//   http_fetch_read_body {rid}            the body as standard base64
//   http_fetch_cancel {rid}               null
//   store_get {path, key}                 the value, or null when unset
//   store_set {path, key, value}          null
//   store_has / store_delete {path, key}  boolean (delete: whether it was there)
//   store_clear / store_save {path}       null
//   store_keys {path}                     [key...]
//   updater_check                         null, or {version, currentVersion} of a newer release
//   updater_download                      null, once the checked release is downloaded and verified
//   updater_install                       null, once the verified release is installed
//   notification_is_permission_granted    true
//   notification_request_permission       "granted"
//   notification_notify {title, body?}    null
//   opener_open_url {url}                 null
//
// Ownership and threads: the router and its parts must outlive every task it started (the
// process keeps it until the runtime has stopped). dispatch may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "darsk/app/command_router.hpp"
#include "darsk/app/facilities/file_read.hpp"
#include "darsk/app/facilities/http_fetch.hpp"
#include "darsk/app/facilities/settings_store.hpp"
#include "darsk/app/origin.hpp"
#include "darsk/app/update_check.hpp"
#include "darsk/app/updater.hpp"
#include "darsk/app/url_opener.hpp"
#include "darsk/rt/runtime.hpp"

namespace darsk::app::facilities {

inline constexpr std::string_view kOpenerRefused =
    "opener refused: only the sign-in page and the web application may be opened";

struct FacilityParts {
  FsScope fs_scope{{}};
  std::filesystem::path store_folder;    // normally <application data folder>/stores
  std::vector<std::string> start_links;  // the deep links of the application's own start
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<UrlOpener> opener;
  // What the opener may open: URLs of these origins (the outside sign-in page and the remote web
  // application), nothing else; empty: nothing at all.
  std::vector<OriginPattern> opener_origins;
  UpdateSettings update_settings;
};

class FacilityRouter {
 public:
  FacilityRouter(rt::Runtime& runtime, FacilityParts parts);

  // True when `command` is one of the facility commands above: the call then belongs to a
  // spawned task, which answers through `reply` exactly once, on a runtime thread. False (and
  // `reply` is not called) for any other name.
  bool dispatch(std::string command, nlohmann::json args, CommandReply reply);

  // The command's answer, for a caller already on the runtime.
  boost::asio::awaitable<CommandResult> run(std::string command, nlohmann::json args);

  static bool serves(std::string_view command);

 private:
  boost::asio::awaitable<CommandResult> run_updater(const std::string& command);

  rt::Runtime& runtime_;
  FacilityParts parts_;
  SettingsStore store_;
  HttpFetch fetch_;

  std::mutex update_mutex_;
  std::optional<Release> checked_release_;                 // guarded by update_mutex_
  std::shared_ptr<const VerifiedUpdate> verified_update_;  // guarded by update_mutex_
};

}  // namespace darsk::app::facilities
