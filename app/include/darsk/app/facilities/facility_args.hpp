// Reading the JSON arguments of the main window's page facilities and of the drive commands
// (command_args.hpp). Keys are read in the order a command names them; the first one that is
// missing (when required) or of the wrong JSON type, or an argument body that is not a JSON
// object, refuses the call with the shell's invalid-arguments text,
// "invalid args `{key}` for command `{command}`: {reason}".
//
// Usage: read every key, then check error() once; values read after the first failure are
// empty and must not be used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace darsk::app::facilities {

class ArgReader {
 public:
  ArgReader(std::string_view command, const nlohmann::json& args);

  std::string text(std::string_view key);  // a required string
  // An optional string; absent or null is none.
  std::optional<std::string> optional_text(std::string_view key);
  std::uint64_t id(std::string_view key);  // a required non-negative integer
  // A required value of any JSON type, null included (only a missing key is refused).
  nlohmann::json value(std::string_view key);
  // An optional object; absent or null is none.
  std::optional<nlohmann::json> optional_object(std::string_view key);

  const std::optional<std::string>& error() const { return error_; }

 private:
  const nlohmann::json* find(std::string_view key, bool required);
  void mismatch(std::string_view key, const nlohmann::json& value, std::string_view expected);

  std::string command_;
  const nlohmann::json& args_;
  std::optional<std::string> error_;
};

// How a JSON value is named in a type mismatch: "integer `5`", "string \"x\"", "map", ...
std::string describe_json(const nlohmann::json& value);

}  // namespace darsk::app::facilities
