/*
 * Sorts the arguments handed over by a second start into deep links for this app and a request to
 * raise the main window.
 */
#include "darsk/app/second_instance.hpp"

#include "darsk/app/origin.hpp"

namespace darsk::app {

SecondInstanceAction route_second_instance(const std::vector<std::string>& args) {
  SecondInstanceAction action;
  for (const auto& arg : args) {
    const auto scheme = url_scheme(arg);
    // Only arguments whose parsed scheme equals kDeepLinkScheme, compared without case, are kept.
    // Their scheme is lower-cased so that later comparisons match.
    if (scheme && *scheme == kDeepLinkScheme) action.deep_links.push_back(with_lower_case_scheme(arg));
  }
  // The window is raised only when no deep link arrived, so a link's own handling decides what is
  // shown.
  action.raise_main_window = action.deep_links.empty();
  return action;
}

}  // namespace darsk::app
