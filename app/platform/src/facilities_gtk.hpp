// The main window's page facilities as the desktop program sets them up: the application's own
// XDG folders as the file-system scope, the settings store below the data folder, the deep links
// of the program's own start, notices through the shell, the system URL opener, and the update
// settings of this build.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "darsk/app/facilities/facility_router.hpp"
#include "darsk/app/shell_port.hpp"
#include "darsk/app/url_opener.hpp"

namespace darsk::app::gtk {

// `args` is the program's own command line, the program path included.
facilities::FacilityParts desktop_facility_parts(std::shared_ptr<ShellPort> shell,
                                                 std::shared_ptr<UrlOpener> opener,
                                                 const std::vector<std::string>& args);

}  // namespace darsk::app::gtk
