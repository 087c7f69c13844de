/*
 * Checks decode_command_args, which turns a command's name and its JSON arguments into the typed
 * CommandArgs variant or into a refusal text. The tests cover the keys each command reads and how
 * an absent or null optional key becomes none. They also pin the exact refusal texts for missing
 * keys, wrong value types and arguments that are not an object. Results are compared by equality
 * on the variant, and the refusal cases are driven from a table.
 */
#include "darsk/app/command_args.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace darsk::app {
namespace {

using nlohmann::json;

// Commands without arguments decode to NoArgs even when the object carries unknown keys, as the
// drive_pause line shows. The password keeps its leading, inner and trailing spaces, so no
// trimming happens on decode.
TEST(DecodeCommandArgs, ReadsEachCommandsKeys) {
  EXPECT_EQ(decode_command_args("drive_status", json::object()), CommandArgs(NoArgs{}));
  EXPECT_EQ(decode_command_args("drive_pause", json{{"extra", 1}}), CommandArgs(NoArgs{}));
  EXPECT_EQ(decode_command_args("drive_login", json{{"baseUrl", "https://s"},
                                                    {"email", "a@b.c"},
                                                    {"password", " p w "},
                                                    {"deviceName", "Laptop"}}),
            CommandArgs(LoginArgs{"https://s", "a@b.c", " p w ", "Laptop"}));
  // With deviceName left out the optional comes back as nullopt; the next call supplies it and
  // gets it back.
  EXPECT_EQ(decode_command_args("drive_begin_browser_login", json{{"baseUrl", "https://s"}}),
            CommandArgs(BrowserLoginArgs{"https://s", std::nullopt}));
  EXPECT_EQ(decode_command_args("drive_begin_browser_login",
                                json{{"baseUrl", "https://s"}, {"deviceName", "D"}}),
            CommandArgs(BrowserLoginArgs{"https://s", "D"}));
  EXPECT_EQ(decode_command_args("drive_choose_root", json{{"path", "/home/u/Drive"}}),
            CommandArgs(ChooseRootArgs{"/home/u/Drive"}));
}

TEST(DecodeCommandArgs, AbsentOrNullOptionalIsNone) {
  EXPECT_EQ(decode_command_args("drive_start", json{{"baseUrl", "https://s"}}),
            CommandArgs(StartArgs{"https://s", std::nullopt}));
  // A null root is treated like an absent one and gives nullopt, while a string value is kept as
  // given.
  EXPECT_EQ(decode_command_args("drive_start", json{{"baseUrl", "https://s"}, {"root", nullptr}}),
            CommandArgs(StartArgs{"https://s", std::nullopt}));
  EXPECT_EQ(decode_command_args("drive_start", json{{"baseUrl", "https://s"}, {"root", "/r"}}),
            CommandArgs(StartArgs{"https://s", "/r"}));
}

// Each refusal names the offending key and the command, then gives the reason, such as a missing
// key or "invalid type: <kind>, expected a string" (or "a map" for the arguments themselves). Keys
// match case-sensitively, so "Path" does not satisfy "path".
TEST(DecodeCommandArgs, RefusalTexts) {
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  const Case cases[] = {
      {"drive_choose_root", json::object(),
       "invalid args `path` for command `drive_choose_root`: command drive_choose_root missing "
       "required key path"},
      {"drive_choose_root", json{{"path", nullptr}},
       "invalid args `path` for command `drive_choose_root`: invalid type: null, expected a string"},
      {"drive_choose_root", json{{"path", 5}},
       "invalid args `path` for command `drive_choose_root`: invalid type: integer `5`, expected a "
       "string"},
      {"drive_choose_root", json{{"Path", "/x"}},
       "invalid args `path` for command `drive_choose_root`: command drive_choose_root missing "
       "required key path"},
      {"drive_choose_root", json::array({"/x"}),
       "invalid args `path` for command `drive_choose_root`: invalid type: sequence, expected a map"},
      {"drive_start", json{{"root", "/r"}},
       "invalid args `baseUrl` for command `drive_start`: command drive_start missing required key "
       "baseUrl"},
      {"drive_start", json{{"baseUrl", "https://s"}, {"root", true}},
       "invalid args `root` for command `drive_start`: invalid type: boolean `true`, expected a "
       "string"},
      {"drive_start", json{{"baseUrl", json::object()}},
       "invalid args `baseUrl` for command `drive_start`: invalid type: map, expected a string"},
      // Keys are read in the order of the table: the first failing one is named.
      {"drive_login", json{{"baseUrl", "https://s"}, {"password", 1.5}},
       "invalid args `email` for command `drive_login`: command drive_login missing required key "
       "email"},
      {"drive_login", json{{"baseUrl", "https://s"}, {"email", "e"}, {"password", 1.5}},
       "invalid args `password` for command `drive_login`: invalid type: floating point `1.5`, "
       "expected a string"},
      {"drive_login",
       json{{"baseUrl", "https://s"}, {"email", "e"}, {"password", "p"}, {"deviceName", "\"x\""}},
       nullptr},
      {"drive_begin_browser_login", json{{"baseUrl", "https://s"}, {"deviceName", json::array()}},
       "invalid args `deviceName` for command `drive_begin_browser_login`: invalid type: sequence, "
       "expected a string"},
      {"drive_begin_browser_login", json("https://s"),
       "invalid args `baseUrl` for command `drive_begin_browser_login`: invalid type: string "
       "\"https://s\", expected a map"},
  };
  for (const auto& c : cases) {
    const auto result = decode_command_args(c.command, c.args);
    // A null error marks a row that must decode. The deviceName holding quote characters shows
    // that quotes inside a value are accepted.
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.args.dump();
    } else {
      // ASSERT ends this iteration before result.error() could be read from a result that holds a
      // value.
      ASSERT_FALSE(result.has_value()) << c.args.dump();
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace darsk::app
