// The JSON arguments of the twelve drive commands, read in the order of the command table before a
// command body runs. A missing required key, a value of the wrong JSON type, or an argument body
// that is not a JSON object refuses the call with the shell's invalid-arguments text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace darsk::app {

struct NoArgs {
  friend bool operator==(const NoArgs&, const NoArgs&) = default;
};

struct LoginArgs {  // drive_login
  std::string base_url;
  std::string email;
  std::string password;
  std::string device_name;
  friend bool operator==(const LoginArgs&, const LoginArgs&) = default;
};

struct BrowserLoginArgs {  // drive_begin_browser_login
  std::string base_url;
  std::optional<std::string> device_name;  // absent or null: none
  friend bool operator==(const BrowserLoginArgs&, const BrowserLoginArgs&) = default;
};

struct StartArgs {  // drive_start
  std::string base_url;
  std::optional<std::string> root;  // absent or null: none (the default root is chosen)
  friend bool operator==(const StartArgs&, const StartArgs&) = default;
};

struct ChooseRootArgs {  // drive_choose_root
  std::string path;
  friend bool operator==(const ChooseRootArgs&, const ChooseRootArgs&) = default;
};

struct ResolveHeldArgs {  // drive_resolve_held_deletions
  bool carry_out = false;  // "delete"; "keep" leaves it false
  friend bool operator==(const ResolveHeldArgs&, const ResolveHeldArgs&) = default;
};

using CommandArgs =
    std::variant<NoArgs, LoginArgs, BrowserLoginArgs, StartArgs, ChooseRootArgs, ResolveHeldArgs>;

// Reads the arguments of drive command `command` from `args`. The error is the complete refusal
// text, "invalid args `{key}` for command `{command}`: {reason}", where a missing key gives the
// reason "command {command} missing required key {key}". `command` must be a drive command;
// any other name is read as taking no arguments.
std::expected<CommandArgs, std::string> decode_command_args(std::string_view command,
                                                            const nlohmann::json& args);

// "invalid args `{}` for command `{}`: {}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// "command {} missing required key {}"
std::string missing_key(std::string_view command, std::string_view key);

}  // namespace darsk::app
