/*
 * Decides which IPC commands a page may call, from the window it runs in and the origin of its
 * address. Drive commands belong to the drive window's local page; the other commands are grouped
 * by facility, granted only in the main window, and to a remote page only where the facility's
 * table entry allows it. The same file checks targets for shell_open, strips attachment fields
 * from mailto URLs and formats the refusal and not-found texts.
 */
#include "darsk/app/command_acl.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace darsk::app {
namespace {

constexpr std::string_view kDeepLinkCommands[] = {"deep_link_get_current"};
constexpr std::string_view kFileSystemCommands[] = {"fs_read_file", "fs_read_text_file",
                                                    "fs_read_dir", "fs_exists", "fs_stat"};
constexpr std::string_view kHttpCommands[] = {"http_fetch", "http_fetch_send", "http_fetch_cancel",
                                              "http_fetch_read_body"};
constexpr std::string_view kStoreCommands[] = {"store_get", "store_set", "store_has",
                                               "store_delete", "store_clear", "store_keys",
                                               "store_save"};
constexpr std::string_view kUpdaterCommands[] = {"updater_check", "updater_download",
                                                 "updater_install"};
constexpr std::string_view kNotificationCommands[] = {"notification_is_permission_granted",
                                                      "notification_request_permission",
                                                      "notification_notify"};
constexpr std::string_view kOpenerCommands[] = {"opener_open_url"};
constexpr std::string_view kShellOpenCommands[] = {"shell_open"};
// Granted, though no facility answers them: a call finds no handler.
constexpr std::string_view kAccountSignInCommands[] = {"account_sign_in", "account_sign_out",
                                                       "account_refresh_token"};
constexpr std::string_view kShareTargetCommands[] = {"share_target_get"};

// Each entry holds a facility, its commands and whether a page from the remote origin may call
// them too: the first five are local-only, the last five are open to both.
constexpr std::array kFacilities{
    FacilityCommands{Facility::DeepLink, kDeepLinkCommands, false},
    FacilityCommands{Facility::FileSystem, kFileSystemCommands, false},
    FacilityCommands{Facility::HttpFetch, kHttpCommands, false},
    FacilityCommands{Facility::Store, kStoreCommands, false},
    FacilityCommands{Facility::Updater, kUpdaterCommands, false},
    FacilityCommands{Facility::Notification, kNotificationCommands, true},
    FacilityCommands{Facility::Opener, kOpenerCommands, true},
    FacilityCommands{Facility::ShellOpen, kShellOpenCommands, true},
    FacilityCommands{Facility::AccountSignIn, kAccountSignInCommands, true},
    FacilityCommands{Facility::ShareTarget, kShareTargetCommands, true},
};

// Value of one hexadecimal digit, or -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query field's name, percent-decoded and lower-cased.
std::string field_name(std::string_view field) {
  const std::string_view name = field.substr(0, field.find('='));
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A '%' needs two hex digits after it to decode; otherwise it stays literal, so "%zz" is kept
    // as is.
    if (c == '%' && i + 2 < name.size() && hex_value(name[i + 1]) >= 0 &&
        hex_value(name[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2]));
      i += 2;
    }
    // Lower-casing comes after decoding, so an encoded capital letter is folded too.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

}  // namespace

bool is_drive_command(std::string_view name) {
  // A linear search over kDriveCommands.
  return std::ranges::find(kDriveCommands, name) != std::end(kDriveCommands);
}

PageOrigin classify_page(std::string_view page_url, const AclOrigins& origins) {
  // An address whose origin does not parse counts as Other, which command_granted refuses for
  // every command.
  const auto origin = parse_origin(page_url);
  if (!origin) return PageOrigin::Other;
  if (*origin == origins.local) return PageOrigin::Local;
  if (*origin == origins.remote.origin()) return PageOrigin::Remote;
  return PageOrigin::Other;
}

std::span<const FacilityCommands> facility_table() { return kFacilities; }

std::optional<Facility> facility_of(std::string_view command) {
  for (const auto& entry : kFacilities) {
    if (std::ranges::find(entry.commands, command) != entry.commands.end()) return entry.facility;
  }
  return std::nullopt;
}

bool command_granted(std::string_view window, PageOrigin origin, std::string_view command) {
  // A drive command is decided here alone, before the facility table is searched.
  if (is_drive_command(command)) return window == kDriveWindow && origin == PageOrigin::Local;
  for (const auto& entry : kFacilities) {
    if (std::ranges::find(entry.commands, command) == entry.commands.end()) continue;
    // Every facility command is refused outside the main window, whatever the origin.
    if (window != kMainWindow) return false;
    return origin == PageOrigin::Local || (entry.remote_too && origin == PageOrigin::Remote);
  }
  // A command found in no list, drive or facility, is refused.
  return false;
}

bool shell_open_allowed(std::string_view target) {
  for (const char c : target) {
    // A C0 control character or DEL anywhere refuses the target before the scheme is looked at.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  const auto colon = target.find(':');
  if (colon == std::string_view::npos) return false;  // a path, or no URL at all
  // The scheme is folded to lower case, so "MAILTO:" and "Https:" are handled like their
  // lower-case forms.
  std::string scheme(target.substr(0, colon));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // mailto URLs have no "//" part; anything after the colon is the address list.
  if (scheme == "mailto") return target.size() > colon + 1;
  // http and https need a host, so "http:/etc/passwd" and the like are refused.
  if (scheme == "http" || scheme == "https") {
    if (target.substr(colon + 1, 2) != "//") return false;
    const auto origin = parse_origin(target);
    // The parsed origin's scheme must equal the one read here, so a target whose origin parses to
    // another scheme is refused.
    return origin && origin->scheme == scheme;
  }
  // Any other scheme is refused.
  return false;
}

std::string without_mail_attachments(std::string_view target) {
  // With no colon the whole target counts as the scheme, which is then not mailto, so the target
  // comes back unchanged.
  std::string scheme(target.substr(0, std::min(target.find(':'), target.size())));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::size_t question = target.find('?');
  // Targets other than mailto, or mailto without a query, come back unchanged.
  if (scheme != "mailto" || question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question));
  std::string_view query = target.substr(question + 1);
  char separator = '?';
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    const std::string name = field_name(field);
    // Empty fields and those named attach or attachment, in any case or percent-encoded, are left
    // out; the rest keep their order and spelling. Example: "mailto:a@b?Attach=x&subject=hi"
    // becomes "mailto:a@b?subject=hi", and if every field goes, the '?' goes too.
    if (!field.empty() && name != "attach" && name != "attachment") {
      out += separator;
      out += field;
      separator = '&';
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string acl_refusal(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string command_not_found(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

}  // namespace darsk::app
