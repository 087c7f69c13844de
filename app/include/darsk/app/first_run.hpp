// The first-run greeting: on a profile where the marker `.onboarded-v1` is missing from the
// application's data folder, the drive window is shown and focused, one notice tells where the
// application lives on, and the marker is written as "1". The marker's presence alone decides;
// it is never read, updated or removed.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "darsk/app/known_folders.hpp"
#include "darsk/app/shell_port.hpp"

namespace darsk::app {

inline constexpr std::string_view kAppDataFolderName = "ai.velka.app";
inline constexpr std::string_view kFirstRunMarker = ".onboarded-v1";
inline constexpr std::string_view kFirstRunNoticeTitle = "Velka Drive";
inline constexpr std::string_view kFirstRunNoticeBody =
    "La synchronisation tourne en arrière-plan. Ferme la fenêtre quand tu veux \u2014 Velka reste "
    "actif dans la zone de notification. Pour la rouvrir : relance le raccourci Velka, ou clic "
    "droit sur l'icône Velka \u2192 \u00ab Open Velka \u00bb.";

// `<roaming data>/ai.velka.app`, or none when the roaming folder cannot be resolved.
std::optional<std::filesystem::path> app_data_folder(const KnownFolders& folders);

// Greets when the marker is missing or cannot be examined; returns whether it greeted. Every
// failure (window, notice, folder, marker) is ignored: an unwritable marker greets again next time.
bool greet_first_run(ShellPort& shell, const KnownFolders& folders);

}  // namespace darsk::app
