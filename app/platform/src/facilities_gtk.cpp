/*
 * Assembles the facility parts from platform lookups and returns them by value, leaving a part
 * unset where its lookup gives nothing.
 */
#include "facilities_gtk.hpp"

#include <filesystem>

#include "darsk/app/first_run.hpp"
#include "darsk/app/known_folders.hpp"
#include "darsk/app/notices.hpp"
#include "darsk/app/platform/gtk_shell.hpp"
#include "darsk/app/second_instance.hpp"

namespace darsk::app::gtk {

facilities::FacilityParts desktop_facility_parts(std::shared_ptr<ShellPort> shell,
                                                 std::shared_ptr<UrlOpener> opener,
                                                 const std::vector<std::string>& args) {
  facilities::FacilityParts parts;
  parts.fs_scope = facilities::FsScope(facilities::app_folders(kAppDataFolderName));
  // Without a data folder the store has no place: its every operation then fails.
  if (const auto data = app_data_folder(LinuxKnownFolders())) parts.store_folder = *data / "stores";
  // Only the deep links found in the program's own command line are kept from the routing result.
  parts.start_links = route_second_instance(args).deep_links;
  parts.notifier = make_shell_notifier(shell);
  parts.opener = std::move(opener);
  // The remote web application's origin is always given to the opener; the sign-in origin is added
  // only when its address parses as a pattern.
  parts.opener_origins.push_back(default_origins().remote);
  if (auto sign_in = OriginPattern::parse(sign_in_url())) parts.opener_origins.push_back(*sign_in);
  parts.update_settings = compiled_update_settings(program_path());
  // Without a data folder, the update state folder keeps whatever compiled_update_settings gave
  // it.
  if (const auto data = app_data_folder(LinuxKnownFolders())) parts.update_settings.state_folder = *data;
  return parts;
}

}  // namespace darsk::app::gtk
