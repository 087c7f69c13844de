/*
 * Finds per-user folders on Linux by following the XDG base-directory convention. The data folder
 * is XDG_DATA_HOME when that is set to an absolute path, and otherwise $HOME/.local/share. With
 * neither available, there is no folder.
 */
#include <cstdlib>
#include <string_view>

#include "darsk/app/known_folders.hpp"

namespace darsk::app {
namespace {

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable is treated the same as an unset one.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::optional<std::filesystem::path> LinuxKnownFolders::roaming_app_data() const {
  // A relative XDG_DATA_HOME is ignored, and the fallback under HOME is used instead.
  if (auto data_home = env("XDG_DATA_HOME"); data_home && data_home->front() == '/') {
    return std::filesystem::path(*data_home);
  }
  auto home = profile();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<std::filesystem::path> LinuxKnownFolders::profile() const {
  auto home = env("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home);
}

}  // namespace darsk::app
