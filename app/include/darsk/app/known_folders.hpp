// The user's known folders: where the application keeps its roaming data and where the user's
// profile (home) folder is. On Linux the roaming application data is $XDG_DATA_HOME, else
// $HOME/.local/share; the profile folder is $HOME.
//
// The environment is read afresh on every call (GLib caches these folders at first use, which
// would pin whatever a test set first). Thread safety: calls may come from any thread; changing
// the environment while another thread reads it is the caller's affair, as with getenv.
#pragma once

#include <filesystem>
#include <optional>

namespace darsk::app {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // The roaming application-data folder, or none when it cannot be resolved.
  virtual std::optional<std::filesystem::path> roaming_app_data() const = 0;
  // The user profile folder, or none when it cannot be resolved.
  virtual std::optional<std::filesystem::path> profile() const = 0;
};

// The XDG resolver above. XDG_DATA_HOME counts only when it is an absolute path (the XDG rules
// say a relative one is ignored); HOME counts when it is not empty.
class LinuxKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> roaming_app_data() const override;
  std::optional<std::filesystem::path> profile() const override;
};

// Folders given outright, for tests; an absent folder is one that cannot be resolved.
class FixedKnownFolders final : public KnownFolders {
 public:
  FixedKnownFolders(std::optional<std::filesystem::path> roaming_app_data,
                    std::optional<std::filesystem::path> profile)
      : roaming_(std::move(roaming_app_data)), profile_(std::move(profile)) {}
  std::optional<std::filesystem::path> roaming_app_data() const override { return roaming_; }
  std::optional<std::filesystem::path> profile() const override { return profile_; }

 private:
  std::optional<std::filesystem::path> roaming_;
  std::optional<std::filesystem::path> profile_;
};

}  // namespace darsk::app
