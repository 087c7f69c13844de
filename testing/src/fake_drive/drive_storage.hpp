// Where a drive model keeps what must outlive the process: the local drive service hands its model
// one (SQLite beside content files stored by hash); the tests' fake drive has none and keeps
// everything in memory.
//
// With a storage the model keeps file content and upload parts out of memory: FakeNode::content
// stays empty and the bytes are read back from the storage when asked for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "darsk/testing/fake_drive.hpp"

namespace darsk::testing::detail {

// An open upload session as it is kept.
struct StoredSession {
  std::string id;
  std::optional<std::string> parent_id;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> mime_type;
  bool overwrite = false;
  std::uint64_t part_size = 0;
  std::map<std::uint32_t, std::uint64_t> part_sizes;  // received parts: number -> byte count
};

struct DriveCounters {
  std::uint64_t seq = 0;
  std::uint64_t oldest_valid_cursor = 0;
  std::uint64_t next_id = 1;
  std::uint64_t next_tag = 1;
};

// The changes of one request, written together or not at all.
struct DriveDelta {
  std::vector<FakeNode> upserted;
  std::vector<std::string> erased;  // node ids
  std::vector<FakeChange> changes;  // new feed entries, oldest first
  std::vector<StoredSession> sessions_upserted;
  std::vector<std::string> sessions_erased;
  DriveCounters counters;
};

struct StoredDrive {
  std::vector<FakeNode> nodes;
  std::vector<FakeChange> feed;
  std::vector<StoredSession> sessions;
  DriveCounters counters;
};

// The outcome of joining the parts of a session into one content.
struct AssembledContent {
  std::string sha256;  // hex, lower case
  std::uint64_t size = 0;
  bool kept = false;  // it matched what was expected and is stored under its hash
};

// One stored content, open for reading. Safe to use from any thread, without the drive's lock.
class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // Fills `out` with the bytes from `offset` on; returns the count filled (0 at the end). Throws
  // when the disk refuses.
  virtual std::size_t read(std::uint64_t offset, std::span<char> out) = 0;
};

// Every call throws std::runtime_error when the disk refuses; the model then answers 500 and the
// owner reloads it from what was stored.
class DriveStorage {
 public:
  virtual ~DriveStorage() = default;

  virtual StoredDrive load() = 0;
  // Applies `delta` in one transaction. Content and parts it refers to were stored before.
  virtual void save(const DriveDelta& delta) = 0;

  // Stores `bytes` under `sha256` (nothing to do when that content is stored already); on disk
  // when it returns.
  virtual void put_content(const std::string& sha256, std::string_view bytes) = 0;
  // The content stored under `sha256`, opened: it reads whole even once dropped.
  virtual std::shared_ptr<ContentReader> open_content(const std::string& sha256) = 0;
  // Content no node refers to any more.
  virtual void drop_content(const std::string& sha256) = 0;

  virtual void put_part(const std::string& upload_id, std::uint32_t number,
                        std::string_view bytes) = 0;
  // Joins the parts `numbers` of the session in order; keeps the result under its hash only when
  // it is `expected_size` bytes long with the hash `expected_sha256`.
  virtual AssembledContent assemble(const std::string& upload_id,
                                    const std::vector<std::uint32_t>& numbers,
                                    std::uint64_t expected_size,
                                    const std::string& expected_sha256) = 0;
  virtual void drop_parts(const std::string& upload_id) = 0;
};

}  // namespace darsk::testing::detail
