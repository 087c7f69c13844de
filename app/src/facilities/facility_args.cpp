/*
 * Reads typed fields from a command's JSON arguments through ArgReader, which keeps only the first
 * error. Once error_ is set, find returns null for every later key, so each getter returns an
 * empty default, and callers check the error once after all reads. Type mismatches are described
 * with describe_json, e.g. passing 5 where a string is expected gives "invalid type: integer `5`,
 * expected a string".
 */
#include "darsk/app/facilities/facility_args.hpp"

#include <fmt/format.h>

#include "darsk/app/command_args.hpp"

namespace darsk::app::facilities {

using nlohmann::json;

std::string describe_json(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
      // Strings are dumped with their quotes, and invalid UTF-8 is replaced rather than thrown on,
      // e.g. "ab" gives string "ab".
      return fmt::format("string {}", value.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "unsupported value";
  }
}

ArgReader::ArgReader(std::string_view command, const json& args) : command_(command), args_(args) {}

const json* ArgReader::find(std::string_view key, bool required) {
  if (error_) return nullptr;
  // Arguments that are not an object at all are reported as a mismatch for the first key read.
  if (!args_.is_object()) {
    mismatch(key, args_, "a map");
    return nullptr;
  }
  const auto it = args_.find(key);
  if (it == args_.end()) {
    // A missing optional key returns null and sets no error.
    if (required) error_ = invalid_args(key, command_, missing_key(command_, key));
    return nullptr;
  }
  return &*it;
}

void ArgReader::mismatch(std::string_view key, const json& value, std::string_view expected) {
  error_ = invalid_args(
      key, command_, fmt::format("invalid type: {}, expected {}", describe_json(value), expected));
}

std::string ArgReader::text(std::string_view key) {
  const json* v = find(key, true);
  if (v == nullptr) return {};
  if (!v->is_string()) {
    mismatch(key, *v, "a string");
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> ArgReader::optional_text(std::string_view key) {
  const json* v = find(key, false);
  // An explicit null counts the same as an absent key.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    mismatch(key, *v, "a string");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::uint64_t ArgReader::id(std::string_view key) {
  const json* v = find(key, true);
  if (v == nullptr) return 0;
  // Unsigned numbers pass; signed ones pass only when not negative, e.g. 7 passes while -1 fails,
  // and 7.0 fails because it is stored as a float.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    mismatch(key, *v, "a non-negative integer");
    return 0;
  }
  return v->get<std::uint64_t>();
}

json ArgReader::value(std::string_view key) {
  const json* v = find(key, true);
  // A missing key yields JSON null, with the error already set by find.
  return v != nullptr ? *v : json();
}

std::optional<json> ArgReader::optional_object(std::string_view key) {
  const json* v = find(key, false);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_object()) {
    mismatch(key, *v, "a map");
    return std::nullopt;
  }
  return *v;
}

}  // namespace darsk::app::facilities
