// What the running instance does with the command line of a second start: every argument that
// parses as an absolute URL of the deep-link scheme goes to the deep-link handler; when none does,
// the main window is raised instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace darsk::app {

inline constexpr std::string_view kDeepLinkScheme = "velka";

struct SecondInstanceAction {
  std::vector<std::string> deep_links;  // in argument order, each with its scheme lower-cased
  bool raise_main_window = false;       // true exactly when `deep_links` is empty
  friend bool operator==(const SecondInstanceAction&, const SecondInstanceAction&) = default;
};

// `args` is the whole argument list of the second start, the program path included.
SecondInstanceAction route_second_instance(const std::vector<std::string>& args);

}  // namespace darsk::app
