/*
 * Tests how LinuxKnownFolders gets the roaming application-data folder and the profile folder from
 * XDG_DATA_HOME and HOME. ScopedEnv sets both variables for each case and restores them
 * afterwards. A single object answers every case, which shows the variables are read at each call.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "darsk/app/known_folders.hpp"

namespace darsk::app {
namespace {

// Sets or unsets one variable for the life of the object, restoring the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LinuxKnownFolders, ReadsTheEnvironmentAtEveryCall) {
  struct Case {
    const char* data_home;
    const char* home;
    std::optional<std::filesystem::path> roaming, profile;
  };
  // XDG_DATA_HOME counts only when it is absolute and not empty; otherwise HOME/.local/share is
  // used. With HOME unset or empty, both folders are absent.
  const Case kCases[] = {
      {"/xdg/data", "/home/u", "/xdg/data", "/home/u"},
      {nullptr, "/home/u", "/home/u/.local/share", "/home/u"},
      {"", "/home/u", "/home/u/.local/share", "/home/u"},
      {"relative/data", "/home/u", "/home/u/.local/share", "/home/u"},
      {"/xdg/data", nullptr, "/xdg/data", std::nullopt},
      {nullptr, nullptr, std::nullopt, std::nullopt},
      {nullptr, "", std::nullopt, std::nullopt},
  };
  LinuxKnownFolders folders;
  for (const auto& c : kCases) {
    ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    ScopedEnv home("HOME", c.home);
    SCOPED_TRACE(std::string(c.data_home ? c.data_home : "(unset)") + " " +
                 (c.home ? c.home : "(unset)"));
    EXPECT_EQ(folders.roaming_app_data(), c.roaming);
    EXPECT_EQ(folders.profile(), c.profile);
  }
}

}  // namespace
}  // namespace darsk::app
