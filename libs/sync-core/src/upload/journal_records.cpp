/*
 * Writes the upload payload and result records as compact JSON with a fixed key order, and reads
 * them back strictly. A reading first runs a SAX pass that keeps only top-level members, refusing
 * a root that is not an object and any repeated key. Each field is then taken by type: required
 * fields must be present strings, while optional ones may be missing or null.
 */
#include "upload/journal_records.hpp"

#include <cstddef>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

namespace darsk::sync {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json json_or_null(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The texts come from valid UTF-8 (scanned names, decoded service answers), so the replacement
// never happens; it only keeps dump() from throwing.
std::string compact(const ordered_json& object) {
  return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// One value at the top level of the object: what the readers need to know of it.
struct TopValue {
  // The default Other marks a value that is present but neither a string nor null, such as a
  // number or a nested object; take_required and take_optional both reject it.
  enum class Type { String, Null, Other } type = Type::Other;
  std::string text;  // String only
};
using TopFields = std::map<std::string, TopValue, std::less<>>;

// Collects the top-level members of a JSON object, refusing a text whose root is not an object
// and a top-level key that occurs twice (the DOM parser would keep the last one silently).
// Nested values are checked for syntax only.
class TopLevelReader {
 public:
  explicit TopLevelReader(TopFields& fields) : fields_(fields) {}

  // Every value callback goes through add, which keeps the value only at depth 1, under the last
  // top-level key seen.
  bool null() { return add({TopValue::Type::Null, {}}); }
  bool boolean(bool) { return add({}); }
  bool number_integer(json::number_integer_t) { return add({}); }
  bool number_unsigned(json::number_unsigned_t) { return add({}); }
  bool number_float(json::number_float_t, const json::string_t&) { return add({}); }
  bool string(json::string_t& text) { return add({TopValue::Type::String, std::move(text)}); }
  bool binary(json::binary_t&) { return add({}); }
  // The root object takes depth from 0 to 1. A nested object is first recorded as an Other member
  // of the top level, and its own members are then skipped.
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (!add({})) return false;
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    // An array as the root is refused at depth 0; at the top level it is recorded as Other.
    if (depth_ == 0 || !add({})) return false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& key) {
    // Keys inside nested values are ignored. key_ is moved from here and refilled by the next
    // top-level key before add uses it again.
    if (depth_ == 1) key_ = std::move(key);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    // Returning false stops the parse, and sax_parse then reports failure.
    return false;
  }

 private:
  bool add(TopValue value) {
    // For example, the text "x" as a bare JSON string calls string() at depth 0, so the parse
    // fails and read_top_level gives nullopt.
    if (depth_ == 0) return false;  // the root is not an object
    if (depth_ > 1) return true;
    // emplace refuses a key already present. In {"a":1,"a":2} the second add returns false and
    // aborts the whole parse.
    return fields_.emplace(std::move(key_), std::move(value)).second;
  }

  TopFields& fields_;
  std::size_t depth_ = 0;
  std::string key_;
};

std::optional<TopFields> read_top_level(std::string_view text) {
  TopFields fields;
  TopLevelReader reader(fields);
  // Strict: anything but whitespace after the object is an error.
  if (!json::sax_parse(text, &reader, json::input_format_t::json, true)) return std::nullopt;
  return fields;
}

bool take_required(const TopFields& fields, std::string_view key, std::string& out) {
  auto it = fields.find(key);
  // A null or a number counts as unreadable; for example, "rel_path":null fails the record.
  if (it == fields.end() || it->second.type != TopValue::Type::String) return false;
  out = it->second.text;
  return true;
}

bool take_optional(const TopFields& fields, std::string_view key,
                   std::optional<std::string>& out) {
  auto it = fields.find(key);
  // Missing and null both leave the field absent; any type other than string fails.
  if (it == fields.end() || it->second.type == TopValue::Type::Null) {
    out.reset();
    return true;
  }
  if (it->second.type != TopValue::Type::String) return false;
  out = it->second.text;
  return true;
}

}  // namespace

std::string serialize_upload_payload(const UploadOpPayload& payload) {
  ordered_json object;
  object["rel_path"] = payload.rel_path;
  object["name"] = payload.name;
  object["parent_id"] = json_or_null(payload.parent_id);
  // An absent optional is written as null, which take_optional reads back as absent.
  object["node_id"] = json_or_null(payload.node_id);
  object["if_match_etag"] = json_or_null(payload.if_match_etag);
  return compact(object);
}

std::string serialize_upload_result(const UploadOpResult& result) {
  ordered_json object;
  object["rel_path"] = result.rel_path;
  object["remote_id"] = result.remote_id;
  object["name"] = result.name;
  object["parent_id"] = json_or_null(result.parent_id);
  object["content_hash"] = json_or_null(result.content_hash);
  object["etag"] = result.etag;
  return compact(object);
}

std::optional<UploadOpPayload> parse_upload_payload(std::string_view text) {
  auto fields = read_top_level(text);
  if (!fields) return std::nullopt;
  UploadOpPayload payload;
  // The || chain stops at the first field that fails; the partly filled payload is then discarded.
  if (!take_required(*fields, "rel_path", payload.rel_path) ||
      !take_required(*fields, "name", payload.name) ||
      !take_optional(*fields, "parent_id", payload.parent_id) ||
      !take_optional(*fields, "node_id", payload.node_id) ||
      !take_optional(*fields, "if_match_etag", payload.if_match_etag)) {
    return std::nullopt;
  }
  return payload;
}

std::optional<UploadOpResult> parse_upload_result(std::string_view text) {
  auto fields = read_top_level(text);
  if (!fields) return std::nullopt;
  UploadOpResult result;
  if (!take_required(*fields, "rel_path", result.rel_path) ||
      !take_required(*fields, "remote_id", result.remote_id) ||
      !take_required(*fields, "name", result.name) ||
      !take_optional(*fields, "parent_id", result.parent_id) ||
      !take_optional(*fields, "content_hash", result.content_hash) ||
      !take_required(*fields, "etag", result.etag)) {
    return std::nullopt;
  }
  return result;
}

UploadOpResult upload_result_from_node(std::string rel_path, const api::NodeDto& node) {
  return UploadOpResult{.rel_path = std::move(rel_path),
                        .remote_id = node.id,
                        .name = node.name,
                        .parent_id = node.parent_id,
                        .content_hash = node.content_hash,
                        .etag = node.etag};
}

}  // namespace darsk::sync
