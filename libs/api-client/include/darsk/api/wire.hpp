// The JSON records in which the service answers, and one strict reader per reply record.
//
// Every reader follows the same rules: the body is an object (keys in any order, unlisted keys
// skipped, a listed key twice refused) or an array of the field values in declared order;
// required fields must be present and non-null, optional ones may be absent or null, defaulted
// ones may be absent; integers are plain non-negative integers within their width; nothing but
// whitespace may surround the value (no byte-order mark). A reply that breaks any rule anywhere is
// rejected whole; the failure carries no detail, since no message ever shows it.
//
// Readers keep no state: any number may run at once on different bodies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace darsk::api {

enum class NodeKind : std::uint8_t { File, Folder };    // "file", "folder"
enum class ChangeOp : std::uint8_t { Upsert, Delete };  // "upsert", "delete"

struct NodeDto {
  std::string id;
  std::optional<std::string> parent_id;
  NodeKind kind = NodeKind::File;
  std::string name;
  std::optional<std::string> mime_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> content_hash;
  std::string etag;
  std::string updated_at;

  bool operator==(const NodeDto&) const = default;
};

struct ChangeDto {
  std::uint64_t seq = 0;
  ChangeOp op = ChangeOp::Upsert;
  std::string id;
  std::optional<std::string> parent_id;
  NodeKind kind = NodeKind::File;
  std::string name;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> content_hash;
  std::optional<std::string> etag;
  std::string path;
  std::optional<std::string> old_path;

  bool operator==(const ChangeDto&) const = default;
};

struct ChangesPage {
  std::vector<ChangeDto> changes;
  std::uint64_t next_cursor = 0;
  bool has_more = false;
  std::uint64_t latest = 0;

  bool operator==(const ChangesPage&) const = default;
};

struct SnapshotPage {
  std::vector<NodeDto> items;
  std::optional<std::string> next_page_token;
  std::uint64_t cursor = 0;

  bool operator==(const SnapshotPage&) const = default;
};

struct NodeEnvelope {
  NodeDto node;

  bool operator==(const NodeEnvelope&) const = default;
};

struct UploadEnvelope {
  NodeDto node;
  bool overwritten = false;

  bool operator==(const UploadEnvelope&) const = default;
};

struct UploadSession {
  std::string upload_id;
  std::uint64_t part_size = 0;

  bool operator==(const UploadSession&) const = default;
};

struct PartsReceived {
  std::vector<std::uint32_t> received;

  bool operator==(const PartsReceived&) const = default;
};

struct DeviceTokenResponse {
  std::string device_id;
  std::string token;
  std::string expires_at;
  std::string organization_id;
  std::string organization_name;  // "" when absent

  bool operator==(const DeviceTokenResponse&) const = default;
};

// A body that breaks the rules. Deliberately empty.
struct DecodeError {
  bool operator==(const DecodeError&) const = default;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

DecodeResult<SnapshotPage> read_snapshot_page(std::string_view body);
DecodeResult<ChangesPage> read_changes_page(std::string_view body);
// The node inside a NodeEnvelope.
DecodeResult<NodeDto> read_node_envelope(std::string_view body);
DecodeResult<UploadEnvelope> read_upload_envelope(std::string_view body);
DecodeResult<UploadSession> read_upload_session(std::string_view body);
DecodeResult<PartsReceived> read_parts_received(std::string_view body);
DecodeResult<DeviceTokenResponse> read_device_token_response(std::string_view body);

}  // namespace darsk::api
