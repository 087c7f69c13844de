/*
 * Greets the user once, on the first start. The greeting is skipped whenever a marker entry exists
 * in the app data folder; otherwise the drive window is shown, a notice is displayed, and the
 * marker is written. It returns true only when the greeting was given.
 */
#include "darsk/app/first_run.hpp"

#include <cstdio>
#include <system_error>

#include "darsk/app/command_acl.hpp"

namespace darsk::app {

std::optional<std::filesystem::path> app_data_folder(const KnownFolders& folders) {
  auto roaming = folders.roaming_app_data();
  if (!roaming) return std::nullopt;
  return *roaming / kAppDataFolderName;
}

bool greet_first_run(ShellPort& shell, const KnownFolders& folders) {
  const auto folder = app_data_folder(folders);
  if (!folder) return false;
  const auto marker = *folder / kFirstRunMarker;
  std::error_code ec;
  // Any entry of that name counts, a dangling link included.
  const auto status = std::filesystem::symlink_status(marker, ec);
  // If the status cannot be read for any reason, the greeting is shown.
  if (!ec && std::filesystem::exists(status)) return false;

  if (auto window = shell.window_by_label(kDriveWindow)) {
    window->show();
    window->set_focus();
  }
  shell.show_notice(std::string(kFirstRunNoticeTitle), std::string(kFirstRunNoticeBody));
  // The results of creating the folder and writing the marker are not checked. If no marker is
  // written, the next start greets again, and true is still returned.
  std::filesystem::create_directories(*folder, ec);
  if (std::FILE* file = std::fopen(marker.c_str(), "wb")) {
    std::fputc('1', file);
    std::fclose(file);
  }
  return true;
}

}  // namespace darsk::app
