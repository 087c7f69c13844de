// The tray icon's and menu items' identifiers and start-up texts, in display order, and the
// managed pair of items whose texts change at run time.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace darsk::app {

class MenuItem;

inline constexpr std::string_view kTrayIconId = "drive-tray";
inline constexpr std::string_view kTrayTooltipAtStart = "Velka Drive";

inline constexpr std::string_view kTrayStatusId = "drive-tray-status";
inline constexpr std::string_view kTrayOpenAppId = "drive-tray-open-app";
inline constexpr std::string_view kTrayOpenFolderId = "drive-tray-open-folder";
inline constexpr std::string_view kTrayPauseResumeId = "drive-tray-pause-resume";
inline constexpr std::string_view kTraySettingsId = "drive-tray-settings";
inline constexpr std::string_view kTrayCheckUpdatesId = "drive-tray-check-updates";
inline constexpr std::string_view kTrayQuitId = "drive-tray-quit";

inline constexpr std::string_view kTrayNotSignedInText = "Velka Drive \u2014 not signed in";
inline constexpr std::string_view kPauseSyncingText = "Pause syncing";
inline constexpr std::string_view kResumeSyncingText = "Resume syncing";

// One menu item as it is created at start.
struct TrayItemSpec {
  std::string_view id;
  std::string_view text;
  bool enabled;
};

// The seven items in the order they are created: status, open app, open folder, pause/resume,
// settings, check for updates, quit. The status item is disabled for good.
inline constexpr std::array<TrayItemSpec, 7> kTrayItems{{
    {kTrayStatusId, kTrayNotSignedInText, false},
    {kTrayOpenAppId, "Open Velka", true},
    {kTrayOpenFolderId, "Open Velka Drive folder", true},
    {kTrayPauseResumeId, kPauseSyncingText, true},
    {kTraySettingsId, "Settings\u2026", true},
    {kTrayCheckUpdatesId, "Check for updates\u2026", true},
    {kTrayQuitId, "Quit", true},
}};

// The menu's ten display positions: an index into kTrayItems, or kTraySeparator.
inline constexpr int kTraySeparator = -1;
inline constexpr std::array<int, 10> kTrayMenuLayout{0, kTraySeparator, 1, 2, 3,
                                                     kTraySeparator, 4, 5, kTraySeparator, 6};

// "Velka Drive — {status text}": the tooltip and the status item's text while an engine runs.
std::string tray_title(std::string_view status_text);

// The managed pair of tray items: the status item first, the pause/resume item second.
struct TrayMenuItems {
  std::shared_ptr<MenuItem> status;
  std::shared_ptr<MenuItem> pause_resume;
};

}  // namespace darsk::app
