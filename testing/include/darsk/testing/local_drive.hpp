// The local drive service: the fake drive's HTTP surface over a drive kept on disk (SQLite and
// content files, see testing/src/local_drive/sqlite_storage.hpp), for `make run` and for tests
// that start it as a program of its own (darsk-local-drive).
//
// Besides the drive endpoints it serves the sign-in endpoints for one demo account (each sign-in
// issues a random device token, kept as its hash), the browser's authorize page
// "/desktop/authorize", and at "/" a read-only page of the drive's folders and files standing in
// for the service's web application. It answers only requests addressed to 127.0.0.1 or
// localhost with its port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace darsk::testing {

struct LocalDriveOptions {
  std::uint16_t port = 0;  // 0: one chosen by the system
  std::filesystem::path drive_dir;
  std::string email = "demo@velka.test";
  std::string password = "velka-demo";
  // A connection that takes longer to send the head of its next request, or stays silent this
  // long while it sends a body or takes an answer, is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // Connections open at once; beyond, the one waiting longest for a request is closed.
  std::size_t max_connections = 128;
};

class LocalDrive {
 public:
  // Loads the drive and listens when it returns; throws std::runtime_error when it cannot.
  explicit LocalDrive(LocalDriveOptions options);
  ~LocalDrive();
  LocalDrive(const LocalDrive&) = delete;
  LocalDrive& operator=(const LocalDrive&) = delete;

  std::uint16_t port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace darsk::testing
