// The record readers: one generic reader of a record's object or array form, driven by a table
// of the record's fields, and one reader per value type.

#include "darsk/api/wire.hpp"

#include <bitset>
#include <span>

#include "json_reader.hpp"

namespace darsk::api {
namespace {

using detail::JsonReader;

// Required must appear in the object form; Optional and Defaulted may be absent there and keep the
// record's initial value. In the array form every field must be present, with null for an absent
// optional, except a Defaulted field that comes last.
enum class Presence { Required, Optional, Defaulted };

// One entry of a record's field table: read parses the target's type, and target points into the
// record being filled, so a table is valid only while that record lives.
struct Field {
  std::string_view key;
  Presence presence;
  bool (*read)(JsonReader&, void*);
  void* target;
};

// Size of read_record's seen bitset; the widest table here, ChangeDto's, has 12 fields.
constexpr std::size_t kMaxFields = 16;

bool read_value(JsonReader& r, std::string& out) { return r.read_string(out); }
bool read_value(JsonReader& r, std::uint64_t& out) { return r.read_u64(out); }
bool read_value(JsonReader& r, std::uint32_t& out) { return r.read_u32(out); }
bool read_value(JsonReader& r, bool& out) { return r.read_bool(out); }
// Declared before the optional and vector templates so those templates can find these readers when
// they are instantiated.
bool read_value(JsonReader& r, NodeKind& out);
bool read_value(JsonReader& r, ChangeOp& out);
bool read_value(JsonReader& r, NodeDto& out);
bool read_value(JsonReader& r, ChangeDto& out);

template <class T>
bool read_value(JsonReader& r, std::optional<T>& out) {
  // A value starting with 'n' must be the literal null and empties the optional; anything else is
  // read as T.
  if (r.peek() == 'n') {
    out.reset();
    return r.literal("null");
  }
  T value{};
  if (!read_value(r, value)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool read_value(JsonReader& r, std::vector<T>& out) {
  out.clear();
  if (!r.consume('[')) return false;
  // An empty array is accepted; after each element only ',' or ']' may follow.
  if (r.consume(']')) return true;
  for (;;) {
    T element{};
    if (!read_value(r, element)) return false;
    out.push_back(std::move(element));
    if (r.consume(',')) continue;
    return r.consume(']');
  }
}

template <class T>
Field field(std::string_view key, Presence presence, T& target) {
  // The captureless lambda converts to a plain function pointer and recovers the target's type
  // from the void pointer.
  return {key, presence, [](JsonReader& r, void* t) { return read_value(r, *static_cast<T*>(t)); },
          &target};
}

// The object form (keys in any order, unlisted keys skipped, a listed key at most once) or the
// array form (the values in declared order; only a last defaulted field may be left off).
bool read_record(JsonReader& r, std::span<const Field> fields) {
  if (r.consume('{')) {
    std::bitset<kMaxFields> seen;
    if (!r.consume('}')) {
      std::string key;
      for (;;) {
        if (r.peek() != '"' || !r.read_string(key) || !r.consume(':')) return false;
        std::size_t index = 0;
        while (index < fields.size() && fields[index].key != key) ++index;
        if (index == fields.size()) {
          if (!r.skip_value()) return false;
        } else {
          // A repeated listed key, as in {"id":"a","id":"b"}, fails the record instead of keeping
          // either value.
          if (seen[index]) return false;
          seen[index] = true;
          if (!fields[index].read(r, fields[index].target)) return false;
        }
        if (r.consume(',')) continue;
        if (r.consume('}')) break;
        return false;
      }
    }
    // Required fields are checked only once the object closes, so an empty object fails any record
    // with a Required field.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].presence == Presence::Required && !seen[i]) return false;
    }
    return true;
  }
  if (r.consume('[')) {
    std::size_t count = 0;
    if (!r.consume(']')) {
      for (;;) {
        // The position of each value picks its field, and more values than fields fails.
        if (count == fields.size()) return false;
        if (!fields[count].read(r, fields[count].target)) return false;
        ++count;
        if (r.consume(',')) continue;
        if (r.consume(']')) break;
        return false;
      }
    }
    if (count == fields.size()) return true;
    // For UploadEnvelope, [node] gives count 1 of 2 fields with a Defaulted last field, so it
    // passes; for NodeDto, whose last field updatedAt is Required, eight values fail.
    return count + 1 == fields.size() && fields.back().presence == Presence::Defaulted;
  }
  // A value that is neither an object nor an array is not a record.
  return false;
}

// A two-valued enumeration: the value's text as a string, or {"<text>": null}.
template <class E>
bool read_enum(JsonReader& r, E& out, std::string_view first, E first_value,
               std::string_view second, E second_value) {
  // Accepts "file" or {"file":null}; the match is exact, so "File" fails.
  const bool object_form = r.peek() == '{';
  if (object_form) r.consume('{');
  std::string text;
  if (r.peek() != '"' || !r.read_string(text)) return false;
  if (text == first) {
    out = first_value;
  } else if (text == second) {
    out = second_value;
  } else {
    return false;
  }
  // The object form must close right after the null, so {"file":null,"x":1} fails.
  if (object_form) return r.consume(':') && r.literal("null") && r.consume('}');
  return true;
}

bool read_value(JsonReader& r, NodeKind& out) {
  return read_enum(r, out, "file", NodeKind::File, "folder", NodeKind::Folder);
}

bool read_value(JsonReader& r, ChangeOp& out) {
  return read_enum(r, out, "upsert", ChangeOp::Upsert, "delete", ChangeOp::Delete);
}

bool read_value(JsonReader& r, NodeDto& out) {
  // In the array form these nine values come in this order, with null standing for an absent
  // parentId, mimeType or contentHash.
  const Field fields[] = {
      field("id", Presence::Required, out.id),
      field("parentId", Presence::Optional, out.parent_id),
      field("kind", Presence::Required, out.kind),
      field("name", Presence::Required, out.name),
      field("mimeType", Presence::Optional, out.mime_type),
      field("sizeBytes", Presence::Required, out.size_bytes),
      field("contentHash", Presence::Optional, out.content_hash),
      field("etag", Presence::Required, out.etag),
      field("updatedAt", Presence::Required, out.updated_at),
  };
  return read_record(r, fields);
}

bool read_value(JsonReader& r, ChangeDto& out) {
  // Unlike NodeDto, sizeBytes and etag may be absent or null here.
  const Field fields[] = {
      field("seq", Presence::Required, out.seq),
      field("op", Presence::Required, out.op),
      field("id", Presence::Required, out.id),
      field("parentId", Presence::Optional, out.parent_id),
      field("kind", Presence::Required, out.kind),
      field("name", Presence::Required, out.name),
      field("mimeType", Presence::Optional, out.mime_type),
      field("sizeBytes", Presence::Optional, out.size_bytes),
      field("contentHash", Presence::Optional, out.content_hash),
      field("etag", Presence::Optional, out.etag),
      field("path", Presence::Required, out.path),
      field("oldPath", Presence::Optional, out.old_path),
  };
  return read_record(r, fields);
}

// Each change is read through the vector reader and may itself be in object or array form.
bool read_value(JsonReader& r, ChangesPage& out) {
  const Field fields[] = {
      field("changes", Presence::Required, out.changes),
      field("nextCursor", Presence::Required, out.next_cursor),
      field("hasMore", Presence::Required, out.has_more),
      field("latest", Presence::Required, out.latest),
  };
  return read_record(r, fields);
}

bool read_value(JsonReader& r, SnapshotPage& out) {
  const Field fields[] = {
      field("items", Presence::Required, out.items),
      field("nextPageToken", Presence::Optional, out.next_page_token),
      field("cursor", Presence::Required, out.cursor),
  };
  return read_record(r, fields);
}

bool read_value(JsonReader& r, NodeEnvelope& out) {
  const Field fields[] = {field("node", Presence::Required, out.node)};
  return read_record(r, fields);
}

// When overwritten is absent it keeps its value from the value-initialized UploadEnvelope that
// read_body starts from.
bool read_value(JsonReader& r, UploadEnvelope& out) {
  const Field fields[] = {
      field("node", Presence::Required, out.node),
      field("overwritten", Presence::Defaulted, out.overwritten),
  };
  return read_record(r, fields);
}

bool read_value(JsonReader& r, UploadSession& out) {
  const Field fields[] = {
      field("uploadId", Presence::Required, out.upload_id),
      field("partSize", Presence::Required, out.part_size),
  };
  return read_record(r, fields);
}

bool read_value(JsonReader& r, PartsReceived& out) {
  const Field fields[] = {field("received", Presence::Required, out.received)};
  return read_record(r, fields);
}

// organizationName may be left off, as the last value of the array form or anywhere in the object
// form.
bool read_value(JsonReader& r, DeviceTokenResponse& out) {
  const Field fields[] = {
      field("deviceId", Presence::Required, out.device_id),
      field("token", Presence::Required, out.token),
      field("expiresAt", Presence::Required, out.expires_at),
      field("organizationId", Presence::Required, out.organization_id),
      field("organizationName", Presence::Defaulted, out.organization_name),
  };
  return read_record(r, fields);
}

// A whole body: one record, nothing but whitespace around it.
template <class T>
DecodeResult<T> read_body(std::string_view body) {
  JsonReader r(body);
  T record{};
  // Only an object or array may start the body, so a bare string or number fails before any reader
  // runs.
  const int first = r.peek();
  if (first != '{' && first != '[') return std::unexpected(DecodeError{});
  if (!read_value(r, record)) return std::unexpected(DecodeError{});
  r.skip_whitespace();
  // Anything left after the record, such as a second object, fails the whole body.
  if (!r.at_end()) return std::unexpected(DecodeError{});
  return record;
}

}  // namespace

DecodeResult<SnapshotPage> read_snapshot_page(std::string_view body) {
  return read_body<SnapshotPage>(body);
}

DecodeResult<ChangesPage> read_changes_page(std::string_view body) {
  return read_body<ChangesPage>(body);
}

DecodeResult<NodeDto> read_node_envelope(std::string_view body) {
  auto envelope = read_body<NodeEnvelope>(body);
  if (!envelope) return std::unexpected(envelope.error());
  return std::move(envelope->node);
}

DecodeResult<UploadEnvelope> read_upload_envelope(std::string_view body) {
  return read_body<UploadEnvelope>(body);
}

DecodeResult<UploadSession> read_upload_session(std::string_view body) {
  return read_body<UploadSession>(body);
}

DecodeResult<PartsReceived> read_parts_received(std::string_view body) {
  return read_body<PartsReceived>(body);
}

DecodeResult<DeviceTokenResponse> read_device_token_response(std::string_view body) {
  return read_body<DeviceTokenResponse>(body);
}

}  // namespace darsk::api
