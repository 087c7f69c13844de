// The local sync root's pure parts: the folder name made from an organisation's name, the default
// roots under the user profile folder, the order in which the bring-up picks a root, and the
// reading of a root the user typed.
//
// Nothing here reads the environment: the profile folder is a parameter (on Linux it is $HOME), so
// the callers decide where it comes from. Only check_sync_root touches the disk (it resolves
// links). All functions are thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace darsk::app {

// The folder "Velka Drive" that holds the default roots, inside the profile folder.
inline constexpr std::string_view kDriveFolderName = "Velka Drive";

// An organisation's name made into one folder name: the characters Windows forbids in names and
// the C0 and C1 controls become spaces, runs of Unicode white space become one space, "." and " "
// go from both ends, and at most 64 Unicode scalar values are kept. Possibly empty. Invalid UTF-8
// is read with U+FFFD in place of each bad sequence.
std::string sanitize_folder_name(std::string_view organization_name);

// True for CON, PRN, AUX, NUL, COM1..COM9 and LPT1..LPT9, the whole name compared ignoring ASCII
// case ("COM10" and "CON x" are not reserved).
bool is_reserved_folder_name(std::string_view name);

// The sub-folder of the bring-up's default root: the sanitised organisation name, or the account
// key when that is empty or reserved.
std::string root_folder_name(std::string_view organization_name, std::string_view account_key);

// `profile` (or "." when it could not be read), then "Velka Drive", then `sub_folder`. Nothing is
// created.
std::filesystem::path default_sync_root(const std::optional<std::filesystem::path>& profile,
                                        std::string_view sub_folder);

// The bring-up's choice, first match wins: the folder chosen in this process, the root the
// accounts file remembers for the account, the default root.
std::filesystem::path choose_sync_root(const std::optional<std::filesystem::path>& chosen,
                                       const std::optional<std::filesystem::path>& stored,
                                       const std::filesystem::path& default_root);

// A root as the user typed it or the page passed it. A leading "~/" stands for the profile folder;
// an empty root or any other relative one is refused with a plain text, since the engine would
// otherwise sync a folder below whatever the working directory happens to be.
std::expected<std::filesystem::path, std::string> resolve_root_argument(
    std::string_view root, const std::optional<std::filesystem::path>& profile);

// Refuses, with a plain text, a root that would hand the service the power to trash what is not
// the user's drive: the file-system root, the profile folder itself, or a folder that holds the
// application's own data folder or lies within it. Links and "." or ".." are resolved before the
// comparison, so another spelling of the same folder is refused too.
std::expected<void, std::string> check_sync_root(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& profile,
    const std::optional<std::filesystem::path>& app_data);

}  // namespace darsk::app
