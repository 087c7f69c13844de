/*
 * Pins the tray menu constants: the seven items in creation order with their texts and enabled
 * flags, the display layout with its separators, and the icon id, the starting tooltip and the
 * title format.
 */
#include <gtest/gtest.h>

#include "darsk/app/tray_menu.hpp"

namespace darsk::app {
namespace {

TEST(TrayMenu, ItemsInCreationOrder) {
  struct Expected { std::string_view id, text; bool enabled; };
  // The texts are byte-escaped UTF-8. The status item is the only one created disabled.
  constexpr Expected kExpected[] = {
      {"drive-tray-status", "Velka Drive \xE2\x80\x94 not signed in", false},
      {"drive-tray-open-app", "Open Velka", true},
      {"drive-tray-open-folder", "Open Velka Drive folder", true},
      {"drive-tray-pause-resume", "Pause syncing", true},
      {"drive-tray-settings", "Settings\xE2\x80\xA6", true},
      {"drive-tray-check-updates", "Check for updates\xE2\x80\xA6", true},
      {"drive-tray-quit", "Quit", true},
  };
  ASSERT_EQ(kTrayItems.size(), std::size(kExpected));
  for (std::size_t i = 0; i < kTrayItems.size(); ++i) {
    EXPECT_EQ(kTrayItems[i].id, kExpected[i].id);
    EXPECT_EQ(kTrayItems[i].text, kExpected[i].text);
    EXPECT_EQ(kTrayItems[i].enabled, kExpected[i].enabled) << kExpected[i].id;
    // Besides matching exactly, no text may contain three ASCII dots or a hyphen with a space on
    // each side.
    EXPECT_EQ(kTrayItems[i].text.find("..."), std::string_view::npos);
    EXPECT_EQ(kTrayItems[i].text.find(" - "), std::string_view::npos);
  }
}

TEST(TrayMenu, DisplayOrderHasThreeSeparators) {
  std::vector<std::string_view> shown;
  // kTrayMenuLayout holds indexes into kTrayItems, and kTraySeparator marks a separator. Each
  // entry is mapped to an id or "-" so the whole layout can be compared as one readable list.
  for (int entry : kTrayMenuLayout) {
    shown.push_back(entry == kTraySeparator ? std::string_view("-") : kTrayItems[entry].id);
  }
  EXPECT_EQ(shown, (std::vector<std::string_view>{
                       "drive-tray-status", "-", "drive-tray-open-app", "drive-tray-open-folder",
                       "drive-tray-pause-resume", "-", "drive-tray-settings",
                       "drive-tray-check-updates", "-", "drive-tray-quit"}));
}

TEST(TrayMenu, TitleJoinsWithAnEmDash) {
  // tray_title puts the given status after the same prefix that the status item shows at start.
  EXPECT_EQ(tray_title("syncing drive"), "Velka Drive \xE2\x80\x94 syncing drive");
  EXPECT_EQ(kTrayIconId, "drive-tray");
  EXPECT_EQ(kTrayTooltipAtStart, "Velka Drive");
}

}  // namespace
}  // namespace darsk::app
