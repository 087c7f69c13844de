/*
 * Exercises CommandRouter, which accepts a fixed set of command names, decodes each call's JSON
 * arguments and runs the registered coroutine body on a runtime executor, answering through a
 * callback. The fixture's call helper bridges that callback to a future so each test can block
 * until the answer arrives. The tests cover the placeholder bodies, the refusal of unknown names,
 * decoding of arguments before the body runs, and how a thrown exception becomes an error answer.
 */
#include "darsk/app/command_router.hpp"

#include <gtest/gtest.h>

#include <future>

#include "darsk/rt/runtime.hpp"

namespace darsk::app {
namespace {

class CommandRouterTest : public ::testing::Test {
 protected:
  // The promise lives on this frame and the future is read before returning, so the callback's
  // reference to it stays valid while the answer is pending.
  CommandResult call(std::string command, nlohmann::json args) {
    std::promise<CommandResult> done;
    auto answer = done.get_future();
    EXPECT_TRUE(router.dispatch(std::move(command), std::move(args),
                                [&done](CommandResult r) { done.set_value(std::move(r)); }));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return answer.get();
  }

  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 1}};
  CommandRouter router{runtime.executor()};
};

TEST_F(CommandRouterTest, PlaceholdersAnswerEveryDriveCommand) {
  const auto status = call("drive_status", nlohmann::json::object());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->dump(), R"({"state":{"state":"idle"},"running":false})");
  const auto pause = call("drive_pause", nlohmann::json::object());
  ASSERT_FALSE(pause.has_value());
  EXPECT_EQ(pause.error(), kNotAvailableYet);
}

// Near-misses such as a changed letter case, an empty name or a bare prefix are refused by both
// dispatch and set_body. The refusing dispatch must never invoke its callback.
TEST_F(CommandRouterTest, TakesOnlyTheElevenNames) {
  for (const char* name : {"drive_Status", "shell_open", "", "drive"}) {
    EXPECT_FALSE(router.dispatch(name, nlohmann::json::object(), [](CommandResult) {
      ADD_FAILURE() << "answered a name it does not take";
    }));
    EXPECT_FALSE(router.set_body(name, placeholder_body("drive_status")));
  }
}

TEST_F(CommandRouterTest, ArgumentsAreReadBeforeTheBodyRuns) {
  std::atomic<int> runs{0};
  ASSERT_TRUE(router.on<ChooseRootArgs>(
      "drive_choose_root", [&runs](ChooseRootArgs args) -> boost::asio::awaitable<CommandResult> {
        ++runs;
        co_return nlohmann::ordered_json(args.path);
      }));
  const auto refused = call("drive_choose_root", nlohmann::json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "invalid args `path` for command `drive_choose_root`: command drive_choose_root "
            "missing required key path");
  // runs staying at 0 proves that a decode failure is answered before the body is entered.
  EXPECT_EQ(runs.load(), 0);

  const auto taken = call("drive_choose_root", nlohmann::json{{"path", "/srv/d"}});
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, "/srv/d");
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(CommandRouterTest, AThrowingBodyStillAnswers) {
  // The body throws before reaching any co_return. The router still answers, as "command <name>
  // failed: " followed by the exception's message.
  ASSERT_TRUE(router.set_body("drive_sync_now", [](CommandArgs) -> boost::asio::awaitable<CommandResult> {
    throw std::runtime_error("boom");
    co_return nullptr;
  }));
  const auto result = call("drive_sync_now", nlohmann::json::object());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "command drive_sync_now failed: boom");
}

}  // namespace
}  // namespace darsk::app
