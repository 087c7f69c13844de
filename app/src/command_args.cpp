#include "darsk/app/command_args.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace darsk::app {
namespace {

using nlohmann::json;

// How a JSON value is named in a type mismatch: "integer `5`", "string \"x\"", "map", ...
std::string describe(const json& value) {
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
      return fmt::format("string {}", value.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "unsupported value";
  }
}

// Reads the keys of one command in order; the first failure is kept and later reads are no-ops.
class Reader {
 public:
  Reader(std::string_view command, const json& args) : command_(command), args_(args) {}

  std::string required(std::string_view key) {
    if (!check_body(key)) return {};
    const auto it = args_.find(key);
    if (it == args_.end()) {
      fail(key, missing_key(command_, key));
      return {};
    }
    if (!it->is_string()) {
      fail(key, fmt::format("invalid type: {}, expected a string", describe(*it)));
      return {};
    }
    return it->get<std::string>();
  }

  std::optional<std::string> optional(std::string_view key) {
    if (!check_body(key)) return std::nullopt;
    const auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      fail(key, fmt::format("invalid type: {}, expected a string", describe(*it)));
      return std::nullopt;
    }
    return it->get<std::string>();
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  bool check_body(std::string_view key) {
    if (error_) return false;
    if (!args_.is_object()) {
      fail(key, fmt::format("invalid type: {}, expected a map", describe(args_)));
      return false;
    }
    return true;
  }

  void fail(std::string_view key, std::string_view reason) {
    error_ = invalid_args(key, command_, reason);
  }

  std::string_view command_;
  const json& args_;
  std::optional<std::string> error_;
};

template <class T>
std::expected<CommandArgs, std::string> finish(const Reader& reader, T value) {
  if (reader.error()) return std::unexpected(*reader.error());
  return CommandArgs(std::move(value));
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::expected<CommandArgs, std::string> decode_command_args(std::string_view command,
                                                            const json& args) {
  Reader r(command, args);
  if (command == "drive_login") {
    LoginArgs a;
    a.base_url = r.required("baseUrl");
    a.email = r.required("email");
    a.password = r.required("password");
    a.device_name = r.required("deviceName");
    return finish(r, std::move(a));
  }
  if (command == "drive_begin_browser_login") {
    BrowserLoginArgs a;
    a.base_url = r.required("baseUrl");
    a.device_name = r.optional("deviceName");
    return finish(r, std::move(a));
  }
  if (command == "drive_start") {
    StartArgs a;
    a.base_url = r.required("baseUrl");
    a.root = r.optional("root");
    return finish(r, std::move(a));
  }
  if (command == "drive_choose_root") {
    ChooseRootArgs a;
    a.path = r.required("path");
    return finish(r, std::move(a));
  }
  return CommandArgs(NoArgs{});
}

}  // namespace darsk::app
