// The command permissions: which window, showing a page of which origin, may invoke which command.
// The shell checks them for every call before it looks for a handler, with the window label and the
// page's URL read natively when the message arrives (never from anything the page says).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "darsk/app/origin.hpp"

namespace darsk::app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kDriveWindow = "drive-settings";

// The twelve drive commands, as the drive page invokes them.
inline constexpr std::string_view kDriveCommands[] = {
    "drive_status",      "drive_login",      "drive_begin_browser_login",
    "drive_cancel_browser_login", "drive_start", "drive_pause",
    "drive_resume",      "drive_sync_now",   "drive_choose_root",
    "drive_open_folder", "drive_logout",     "drive_cancel_login",
    "drive_resolve_held_deletions",
};

bool is_drive_command(std::string_view name);  // exact, case-sensitive

// Where the calling page comes from.
enum class PageOrigin {
  Local,   // the compiled-in assets, served by the shell's own scheme
  Remote,  // the service's web application
  Other,   // anything else (another site, about:blank, a data: URL, an unparsable URL)
};

// The two origins the permissions know.
struct AclOrigins {
  Origin local;          // e.g. {"velka-app", "localhost", none}
  OriginPattern remote;  // e.g. "https://app.velka.ai/*"
};

PageOrigin classify_page(std::string_view page_url, const AclOrigins& origins);

// The page facilities besides the drive commands, each granted to the main window only.
enum class Facility {
  AccountSignIn,  // outside account sign-in: granted, but not provided (local and remote)
  ShareTarget,    // share target: granted, but not provided (local and remote)
  DeepLink,       // read the link the application was started with (local)
  FileSystem,     // the read family, within the application's own folders (local)
  HttpFetch,      // fetch to loopback http and to https (local)
  Store,          // the settings store (local)
  Updater,        // check, download, install (local)
  Notification,   // desktop notices (local and remote)
  Opener,         // open a URL of the allowed addresses (local and remote)
  ShellOpen,      // open an http(s) or mailto URL with the system (local and remote)
};

struct FacilityCommands {
  Facility facility;
  std::span<const std::string_view> commands;
  bool remote_too;  // granted to remote pages of the main window as well as local ones
};

// Every facility and its command names.
std::span<const FacilityCommands> facility_table();

// The facility a command name belongs to, if any.
std::optional<Facility> facility_of(std::string_view command);

// True when `window`, showing a page of `origin`, may invoke `command`.
bool command_granted(std::string_view window, PageOrigin origin, std::string_view command);

// What shell open may hand to the system: an http, https or mailto URL, nothing else (no path, no
// file: URL, no other scheme), so that a page cannot have local files or programs started.
bool shell_open_allowed(std::string_view target);

// `target` as shell open hands it on: a mailto URL loses its query fields that would have the
// mail program attach a file ("attach", "attachment", in any case or percent-encoding), so a
// page cannot mail the user's files away; any other URL is returned unchanged.
std::string without_mail_attachments(std::string_view target);

// "Command {} not allowed by ACL"
std::string acl_refusal(std::string_view command);
// "Command {} not found": a granted name that no handler takes.
std::string command_not_found(std::string_view command);

}  // namespace darsk::app
