// The command handler of the drive window: maps the twelve drive command names to their bodies and
// runs every call as its own task on the asynchronous runtime. The shell checks the permissions
// first (command_acl.hpp); the router reads the arguments (command_args.hpp) inside the task,
// before the body runs, and answers through the reply callback exactly once.
//
// Plugging in a body, one line per command:
//   router.set_body("drive_pause", [&state](CommandArgs) { return drive_pause(state); });
//   router.on<ChooseRootArgs>("drive_choose_root",
//                             [&state](ChooseRootArgs a) { return drive_choose_root(state, a.path); });
// where each body returns boost::asio::awaitable<CommandResult>.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "darsk/app/command_args.hpp"

namespace darsk::app {

// A command's answer: the JSON value its page promise resolves with, or the failure text it
// rejects with. Objects keep their members in the order they were written.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using CommandReply = std::function<void(CommandResult)>;
using CommandBody = std::function<boost::asio::awaitable<CommandResult>(CommandArgs)>;

// "not available yet": the answer of a drive command whose body is not wired in yet.
inline constexpr std::string_view kNotAvailableYet = "not available yet";

class CommandRouter {
 public:
  // Every drive command starts with its placeholder body (see placeholder_body).
  explicit CommandRouter(boost::asio::any_io_executor executor);

  // Replaces the body of drive command `command`; false (and nothing changes) for any other name.
  bool set_body(std::string_view command, CommandBody body);

  // The same with the arguments already taken out of the variant as `Args`.
  template <class Args, class F>
  bool on(std::string_view command, F body) {
    return set_body(command, [body = std::move(body)](CommandArgs args) {
      return body(std::get<Args>(std::move(args)));
    });
  }

  // The invoke handler: false when `command` is not one of the twelve (the shell then answers
  // "Command {} not found"); otherwise the call now belongs to a spawned task, which reads the
  // arguments, runs the body and calls `reply` once, on a runtime thread.
  bool dispatch(std::string command, nlohmann::json args, CommandReply reply);

 private:
  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const CommandBody>, std::less<>> bodies_;
};

// Runs `call`, the task of command `command`, on `executor` and hands its result to `reply`, once;
// should the task throw, `reply` gets "command {command} failed: {what}" instead.
void spawn_call(boost::asio::any_io_executor executor, std::string command,
                boost::asio::awaitable<CommandResult> call, CommandReply reply);

// The stand-in body of a command not wired in yet: drive_status answers the status of a drive with
// no engine ({"state":{"state":"idle"},"running":false}), every other command "not available yet".
CommandBody placeholder_body(std::string_view command);

}  // namespace darsk::app
