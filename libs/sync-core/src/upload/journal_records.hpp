// The two JSON records an upload keeps in the store's journal: the payload, written before
// anything is sent, and the service's answer, written before any local change that depends on it.
//
// Written form: one compact JSON object, keys in the fixed order below, an absent optional field
// written as null. Read form: keys in any order, unknown keys ignored, an optional field that is
// null or missing is absent; a text is unreadable (nullopt) when a required field is missing, a
// key occurs twice, a value has the wrong JSON type, or anything but whitespace follows the object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "darsk/api/wire.hpp"

namespace darsk::sync {

// What an upload needs, recorded before it starts.
struct UploadOpPayload {
  std::string rel_path;                      // the local file, root-relative
  std::string name;                          // the name the node gets on the service
  std::optional<std::string> parent_id{};      // the folder of a new node; none: the drive's root
  std::optional<std::string> node_id{};        // the node to replace; none: a new node
  std::optional<std::string> if_match_etag{};  // the tag the replaced node is expected to carry

  friend bool operator==(const UploadOpPayload&, const UploadOpPayload&) = default;
};

// The service's answer to an upload, as the engine keeps it.
struct UploadOpResult {
  std::string rel_path;
  std::string remote_id;
  std::string name;
  std::optional<std::string> parent_id{};
  std::optional<std::string> content_hash{};
  std::string etag;

  friend bool operator==(const UploadOpResult&, const UploadOpResult&) = default;
};

// Keys in the order rel_path, name, parent_id, node_id, if_match_etag.
std::string serialize_upload_payload(const UploadOpPayload& payload);
// Keys in the order rel_path, remote_id, name, parent_id, content_hash, etag.
std::string serialize_upload_result(const UploadOpResult& result);

std::optional<UploadOpPayload> parse_upload_payload(std::string_view text);
std::optional<UploadOpResult> parse_upload_result(std::string_view text);

// The record of the node the service returned for the upload of `rel_path`.
UploadOpResult upload_result_from_node(std::string rel_path, const api::NodeDto& node);

}  // namespace darsk::sync
