/*
 * Builds the tray title: a fixed prefix, an em dash, then the status text.
 */
#include "darsk/app/tray_menu.hpp"

namespace darsk::app {

std::string tray_title(std::string_view status_text) {
  std::string title = "Velka Drive \u2014 ";
  title.append(status_text);
  return title;
}

}  // namespace darsk::app
