#include "darsk/app/command_args.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "darsk/app/facilities/facility_args.hpp"

namespace darsk::app {
namespace {

template <class T>
std::expected<CommandArgs, std::string> finish(const facilities::ArgReader& reader, T value) {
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
                                                            const nlohmann::json& args) {
  facilities::ArgReader r(command, args);
  if (command == "drive_login") {
    LoginArgs a;
    a.base_url = r.text("baseUrl");
    a.email = r.text("email");
    a.password = r.text("password");
    a.device_name = r.text("deviceName");
    return finish(r, std::move(a));
  }
  if (command == "drive_begin_browser_login") {
    BrowserLoginArgs a;
    a.base_url = r.text("baseUrl");
    a.device_name = r.optional_text("deviceName");
    return finish(r, std::move(a));
  }
  if (command == "drive_start") {
    StartArgs a;
    a.base_url = r.text("baseUrl");
    a.root = r.optional_text("root");
    return finish(r, std::move(a));
  }
  if (command == "drive_choose_root") {
    ChooseRootArgs a;
    a.path = r.text("path");
    return finish(r, std::move(a));
  }
  return CommandArgs(NoArgs{});
}

}  // namespace darsk::app
