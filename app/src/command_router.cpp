/*
 * Routes drive commands from the page to their bodies and replies asynchronously. Every drive
 * command starts with a placeholder body and set_body swaps in a real one; dispatch looks the body
 * up under the mutex, then spawns a coroutine on the router's executor that decodes the arguments
 * and runs it. spawn_call hands the body's result, or a thrown exception as error text, to the
 * reply callback.
 */
#include "darsk/app/command_router.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "darsk/app/command_acl.hpp"

namespace darsk::app {
namespace {

boost::asio::awaitable<CommandResult> run_call(std::string command, nlohmann::json args,
                                               std::shared_ptr<const CommandBody> body) {
  auto decoded = decode_command_args(command, args);
  // Decoding runs inside the spawned call, so a bad argument reaches the page through the reply
  // like any other failure.
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return co_await (*body)(std::move(*decoded));
}

}  // namespace

CommandRouter::CommandRouter(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)) {
  for (const auto name : kDriveCommands) {
    // Placeholders make every drive command dispatchable from the start, before its real body is
    // set.
    bodies_.emplace(std::string(name), std::make_shared<const CommandBody>(placeholder_body(name)));
  }
}

bool CommandRouter::set_body(std::string_view command, CommandBody body) {
  // Only drive commands can get a body, and an empty function is refused, so dispatch never calls
  // an empty one.
  if (!is_drive_command(command) || !body) return false;
  std::lock_guard lock(mutex_);
  bodies_.insert_or_assign(std::string(command), std::make_shared<const CommandBody>(std::move(body)));
  return true;
}

bool CommandRouter::dispatch(std::string command, nlohmann::json args, CommandReply reply) {
  std::shared_ptr<const CommandBody> body;
  {
    std::lock_guard lock(mutex_);
    const auto it = bodies_.find(command);
    // An unknown command returns false and reply is never called for it.
    if (it == bodies_.end()) return false;
    // The shared pointer is copied out under the lock, so a set_body during the call replaces the
    // entry without pulling the running body from under it.
    body = it->second;
  }
  std::string name = command;
  spawn_call(executor_, std::move(name),
             run_call(std::move(command), std::move(args), std::move(body)), std::move(reply));
  return true;
}

void spawn_call(boost::asio::any_io_executor executor, std::string command,
                boost::asio::awaitable<CommandResult> call, CommandReply reply) {
  boost::asio::co_spawn(
      std::move(executor), std::move(call),
      [name = std::move(command), reply = std::move(reply)](std::exception_ptr error,
                                                            CommandResult result) {
        if (error) {
          // A body is not meant to throw; if one does, the page still gets an answer.
          std::string what = "unknown error";
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          reply(std::unexpected(fmt::format("command {} failed: {}", name, what)));
          return;
        }
        reply(std::move(result));
      });
}

CommandBody placeholder_body(std::string_view command) {
  if (command == "drive_status") {
    return [](CommandArgs) -> boost::asio::awaitable<CommandResult> {
      // drive_status answers {"state":{"state":"idle"},"running":false} until a real body is set.
      nlohmann::ordered_json state = nlohmann::ordered_json::object();
      state["state"] = "idle";
      nlohmann::ordered_json result = nlohmann::ordered_json::object();
      result["state"] = std::move(state);
      result["running"] = false;
      co_return result;
    };
  }
  return [](CommandArgs) -> boost::asio::awaitable<CommandResult> {
    co_return std::unexpected(std::string(kNotAvailableYet));
  };
}

}  // namespace darsk::app
