// The local drive service's storage: one SQLite database (nodes, the change feed, upload sessions,
// device tokens and counters) beside the content files, each stored under its SHA-256, and the
// parts of open uploads. A content or part file is on disk (fsynced, renamed into place) before
// the transaction that names it commits, so a kill at any moment leaves a drive that reads back
// whole: the last committed one.
//
// Layout of the folder: drive.db, content/<sha256>, uploads/<upload id>/<part number>, tmp/, and
// lock (held by the one service that uses the folder).
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>

#include "../fake_drive/drive_storage.hpp"

namespace darsk::testing::detail {

class SqliteDriveStorage final : public DriveStorage {
 public:
  // Opens (or creates) the drive kept in `dir`; throws std::runtime_error when it cannot, and
  // when `dir` holds other files but no drive (it is not a folder to edit).
  explicit SqliteDriveStorage(std::filesystem::path dir);
  ~SqliteDriveStorage() override;
  SqliteDriveStorage(const SqliteDriveStorage&) = delete;
  SqliteDriveStorage& operator=(const SqliteDriveStorage&) = delete;

  StoredDrive load() override;
  void save(const DriveDelta& delta) override;
  void put_content(const std::string& sha256, std::string_view bytes) override;
  std::shared_ptr<ContentReader> open_content(const std::string& sha256) override;
  void drop_content(const std::string& sha256) override;
  void put_part(const std::string& upload_id, std::uint32_t number,
                std::string_view bytes) override;
  AssembledContent assemble(const std::string& upload_id,
                            const std::vector<std::uint32_t>& numbers, std::uint64_t expected_size,
                            const std::string& expected_sha256) override;
  void drop_parts(const std::string& upload_id) override;

  // Device tokens are kept as their SHA-256 only.
  std::set<std::string> token_hashes();
  void add_token(const std::string& token_sha256, const std::string& email,
                 const std::string& device_id);

 private:
  void exec(const char* sql);
  void add_name_index();
  std::filesystem::path content_path(const std::string& sha256) const;
  std::filesystem::path temp_path();
  // Removes what no committed row names: content without a node, parts of ended uploads, and
  // temporary files of writes that were cut off.
  void sweep(const StoredDrive& drive);

  std::filesystem::path dir_;
  int lock_fd_ = -1;
  sqlite3* db_ = nullptr;
  std::uint64_t temp_counter_ = 0;
};

}  // namespace darsk::testing::detail
