// libFuzzer target for the strict JSON reader and the wire-record readers. Built only with
// -DDARSK_FUZZ=ON under clang (scripts/fuzz); never part of the ordinary build.
//
// Besides crashes and sanitizer reports it checks the readers against nlohmann::json, which is
// strict RFC 8259: whatever our readers accept must be valid JSON, a value our skipper accepts
// must be valid JSON and the other way round, and a string or unsigned integer read by both
// must come out the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "darsk/api/wire.hpp"
#include "json_reader.hpp"

namespace {

using darsk::api::detail::JsonReader;

// nlohmann's verdict on the whole text: nullopt when it is not JSON. A number too large for a
// double is valid JSON that nlohmann refuses for its range without reading on: no verdict then.
// nlohmann takes a NUL byte for the end of the input, and skips a leading byte-order mark; the
// records allow neither.
std::optional<nlohmann::json> reference_parse(std::string_view text, bool& valid,
                                              bool& inconclusive) {
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) {
    valid = false;
    return std::nullopt;
  }
  try {
    auto value = nlohmann::json::parse(text);
    valid = true;
    return value;
  } catch (const nlohmann::json::out_of_range&) {
    inconclusive = true;
  } catch (const nlohmann::json::exception&) {
    valid = false;
  }
  return std::nullopt;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "wire_fuzz: %s\n", what);
  std::abort();
}

// Every reader runs on every input, for the sanitizers; the verdict is checked when there is one.
template <class Read>
void check_reader(Read read, std::string_view text, bool valid, bool inconclusive) {
  if (read(text) && !valid && !inconclusive) fail("a record reader accepted text that is not JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool valid = false;
  bool inconclusive = false;
  const auto reference = reference_parse(text, valid, inconclusive);
  check_reader(&darsk::api::read_snapshot_page, text, valid, inconclusive);
  check_reader(&darsk::api::read_changes_page, text, valid, inconclusive);
  check_reader(&darsk::api::read_node_envelope, text, valid, inconclusive);
  check_reader(&darsk::api::read_upload_envelope, text, valid, inconclusive);
  check_reader(&darsk::api::read_upload_session, text, valid, inconclusive);
  check_reader(&darsk::api::read_parts_received, text, valid, inconclusive);
  check_reader(&darsk::api::read_device_token_response, text, valid, inconclusive);
  if (inconclusive) return 0;

  // A node in object form must read exactly the values the reference parser sees.
  if (auto node = darsk::api::read_node_envelope(text);
      node && reference->is_object() && (*reference)["node"].is_object()) {
    const auto& j = (*reference)["node"];
    const auto text_of = [&](const char* key) { return j[key].get<std::string>(); };
    const auto optional_text_of = [&](const char* key) -> std::optional<std::string> {
      if (!j.contains(key) || j[key].is_null()) return std::nullopt;
      return j[key].get<std::string>();
    };
    if (node->id != text_of("id") || node->name != text_of("name") ||
        node->etag != text_of("etag") || node->updated_at != text_of("updatedAt") ||
        node->parent_id != optional_text_of("parentId") ||
        node->mime_type != optional_text_of("mimeType") ||
        node->content_hash != optional_text_of("contentHash") ||
        node->size_bytes != j["sizeBytes"].get<std::uint64_t>()) {
      fail("read_node_envelope read a field wrongly");
    }
  }

  {
    JsonReader r(text);
    bool skipped = r.skip_value();
    if (skipped) {
      r.skip_whitespace();
      skipped = r.at_end();
    }
    if (skipped != valid) fail("skip_value disagrees with the reference parser");
  }
  {
    JsonReader r(text);
    std::string value;
    if (r.read_string(value)) {
      r.skip_whitespace();
      if (r.at_end()) {
        if (!reference || !reference->is_string()) fail("read_string accepted a non-string");
        if (reference->get_ref<const std::string&>() != value) fail("read_string decoded wrongly");
      }
    } else if (reference && reference->is_string() && !text.empty()) {
      // A string whose whole text is the value: ours must read it too (leading space included).
      fail("read_string refused a valid string");
    }
  }
  {
    JsonReader r(text);
    std::uint64_t value = 0;
    if (r.read_u64(value)) {
      r.skip_whitespace();
      if (r.at_end()) {
        if (!reference || !reference->is_number_unsigned()) fail("read_u64 accepted a non-integer");
        if (reference->get<std::uint64_t>() != value) fail("read_u64 read the wrong value");
      }
    } else if (reference && reference->is_number_unsigned()) {
      fail("read_u64 refused a plain unsigned integer");
    }
  }
  return 0;
}
