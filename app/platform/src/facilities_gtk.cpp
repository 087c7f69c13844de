#include "facilities_gtk.hpp"

#include <filesystem>
#include <system_error>

#include "darsk/app/first_run.hpp"
#include "darsk/app/known_folders.hpp"
#include "darsk/app/notices.hpp"
#include "darsk/app/second_instance.hpp"

namespace darsk::app::gtk {

facilities::FacilityParts desktop_facility_parts(std::shared_ptr<ShellPort> shell,
                                                 std::shared_ptr<UrlOpener> opener,
                                                 const std::vector<std::string>& args) {
  facilities::FacilityParts parts;
  parts.fs_scope = facilities::FsScope(facilities::app_folders(kAppDataFolderName));
  // Without a data folder the store has no place: its every operation then fails.
  if (const auto data = app_data_folder(LinuxKnownFolders())) parts.store_folder = *data / "stores";
  parts.start_links = route_second_instance(args).deep_links;
  parts.notifier = make_shell_notifier(shell);
  parts.opener = std::move(opener);
  std::error_code ec;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) executable.clear();
  parts.update_settings = compiled_update_settings(executable);
  return parts;
}

}  // namespace darsk::app::gtk
