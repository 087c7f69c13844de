// What the daemon is started with. The daemon task owns its DaemonConfig from start to end; only
// the SetRoot command replaces the sync root later.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "darsk/api/drive_api.hpp"

namespace darsk::sync {

struct DaemonConfig {
  std::filesystem::path sync_root;   // the local folder kept in sync
  std::filesystem::path store_path;  // the account's state database, opened once by the daemon
  std::string device_label;          // written into conflict-copy names
  // Period of the daemon's timer; see effective_poll_interval. The application passes 60 s.
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(60);
  // The service client; tests substitute their own DriveApi.
  std::shared_ptr<api::DriveApi> api;
  // The account the sync folder's marker names (folder_marker.hpp).
  std::string service_address = {};
  std::string organization_id = {};
};

// The timer period the daemon uses: poll_interval, with zero (or less) taken as 1 s.
std::chrono::nanoseconds effective_poll_interval(const DaemonConfig& config);

}  // namespace darsk::sync
