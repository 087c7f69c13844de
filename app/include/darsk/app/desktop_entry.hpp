// The deep-link registration on Linux: a desktop entry `ai.velka.app.desktop` in the user's
// applications folder that handles `x-scheme-handler/velka` by starting the program with the URL,
// made the default handler for that scheme through GIO. Written at every start, so a moved
// program is found again; a running instance receives the URL as a second start's argument.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "darsk/app/known_folders.hpp"

namespace darsk::app {

inline constexpr std::string_view kDesktopFileName = "ai.velka.app.desktop";
inline constexpr std::string_view kSchemeContentType = "x-scheme-handler/velka";

// One argument of an Exec line, quoted by the Desktop Entry rules: in double quotes with " ` $ and
// \ escaped by a backslash, % doubled (no field code), then the string-value escapes applied
// (\ written as \\, and newline, tab and carriage return as \n \t \r).
std::string quote_exec_argument(std::string_view argument);

// The whole file: the program's path quoted, the URL as %u, the scheme's content type.
// `icon` is an absolute path to the program's icon, or none.
std::string desktop_entry_text(const std::filesystem::path& executable,
                               const std::optional<std::filesystem::path>& icon);

// `<roaming data>/applications` ($XDG_DATA_HOME/applications, else ~/.local/share/applications).
std::optional<std::filesystem::path> applications_folder(const KnownFolders& folders);

// Writes the entry into the applications folder (a temporary file renamed over the old one).
// Returns the file's path, or the failure's text. Making it the scheme's default handler is the
// shell's (GIO) step that follows.
std::expected<std::filesystem::path, std::string> write_desktop_entry(
    const KnownFolders& folders, const std::filesystem::path& executable,
    const std::optional<std::filesystem::path>& icon);

}  // namespace darsk::app
