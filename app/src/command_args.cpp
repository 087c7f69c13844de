/*
 * Turns a command's JSON arguments into the typed CommandArgs variant for the drive commands that
 * take any, reading keys through a facilities::ArgReader whose error, once set, fails the whole
 * decode. Commands with no case here get NoArgs, whatever arguments they carry.
 */
#include "darsk/app/command_args.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "darsk/app/facilities/facility_args.hpp"

namespace darsk::app {
namespace {

template <class T>
std::expected<CommandArgs, std::string> finish(const facilities::ArgReader& reader, T value) {
  // If any read failed, its error is returned and the built value is dropped.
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
  // A braced list is evaluated left to right, so the keys are read in the order written here.
  if (command == "drive_login") {
    return finish(r, LoginArgs{.base_url = r.text("baseUrl"),
                               .email = r.text("email"),
                               .password = r.text("password"),
                               .device_name = r.text("deviceName")});
  }
  if (command == "drive_begin_browser_login") {
    return finish(r, BrowserLoginArgs{.base_url = r.text("baseUrl"),
                                      .device_name = r.optional_text("deviceName")});
  }
  if (command == "drive_start") {
    return finish(r, StartArgs{.base_url = r.text("baseUrl"), .root = r.optional_text("root")});
  }
  if (command == "drive_choose_root") {
    return finish(r, ChooseRootArgs{.path = r.text("path")});
  }
  if (command == "drive_resolve_held_deletions") {
    std::string choice = r.text("choice");
    // The choice is checked only when it was read, so a missing or mistyped key keeps the reader's
    // own error.
    if (!r.error() && choice != "keep" && choice != "delete") {
      return std::unexpected(invalid_args("choice", command, "expected \"keep\" or \"delete\""));
    }
    // carry_out is true only for "delete".
    return finish(r, ResolveHeldArgs{.carry_out = choice == "delete"});
  }
  return CommandArgs(NoArgs{});
}

}  // namespace darsk::app
