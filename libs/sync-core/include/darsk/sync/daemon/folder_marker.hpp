// The sync folder's identity: a marker in the engine's folder (.darsk/folder) naming the service,
// the organization and a random folder id that the account's store keeps too. A folder without
// it, or with another's, is not the folder the store describes: an emptied, replaced or unmounted
// folder, or another account's. The engine syncs nothing there.
//
// Beside it, .darsk/lock: held (flock) by the engine syncing the folder, so a second engine on
// the same folder is refused whatever started it.
//
// Every call blocks on the disk; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace darsk::sync {

inline constexpr std::string_view kFolderMarkerPath = ".darsk/folder";
inline constexpr std::string_view kFolderLockPath = ".darsk/lock";

struct FolderMarker {
  std::string service;       // the service's address, without a trailing "/"
  std::string organization;  // the organization id
  std::string folder_id;     // random, kept in the store too

  bool same_account(std::string_view other_service, std::string_view other_organization) const;
  friend bool operator==(const FolderMarker&, const FolderMarker&) = default;
};

// The service address as markers compare it: without trailing "/".
std::string marker_service_text(std::string_view service);

// The marker of the folder `root`: none when the folder or its marker is not there; an error
// text when it cannot be read or is not a marker.
std::expected<std::optional<FolderMarker>, std::string> read_folder_marker(
    const std::filesystem::path& root);

// Writes the marker into root/.darsk (made when missing), replacing any other at once.
std::error_code write_folder_marker(const std::filesystem::path& root, const FolderMarker& marker);

// The refusal, in French, of a folder whose marker names another account than (service,
// organization); none when it names this one, has no marker or cannot be read.
std::optional<std::string> other_account_folder_text(const std::filesystem::path& root,
                                                     std::string_view service,
                                                     std::string_view organization);

// An exclusive lock held for the life of the object (flock on an open file).
class EngineFileLock {
 public:
  // Takes the lock on `path` (created when missing); an error when another holds it
  // (std::errc::resource_unavailable_try_again) or the file cannot be opened.
  static std::expected<EngineFileLock, std::error_code> take(const std::filesystem::path& path);

  // Whether the locked file is still the one at `path`: a folder replaced since holds another.
  bool still_at(const std::filesystem::path& path) const;

  EngineFileLock(EngineFileLock&& other) noexcept;
  EngineFileLock& operator=(EngineFileLock&& other) noexcept;
  ~EngineFileLock();

 private:
  explicit EngineFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace darsk::sync
