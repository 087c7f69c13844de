/*
 * Checks how the arguments of a second launch are routed. Arguments that begin with the app's
 * deep-link scheme, in any letter case, are collected in order with the scheme lowercased. The
 * main window is raised only when no such argument is found.
 */
#include "darsk/app/second_instance.hpp"

#include <gtest/gtest.h>

namespace darsk::app {
namespace {

TEST(RouteSecondInstance, DeepLinksGoToTheHandlerOtherArgumentsRaiseTheMainWindow) {
  const std::string link = "velka://drive-auth?code=abc&state=xyz";
  struct Case {
    std::vector<std::string> args;
    SecondInstanceAction expected;
  };
  // The scheme counts only at the very start of an argument. Inside a path or a URL it does not
  // count, and neither does a longer scheme that merely starts with the same letters. Flags and
  // other plain arguments are ignored even when links are present.
  const Case cases[] = {
      {{}, {{}, true}},
      {{"/usr/bin/darsk-drive"}, {{}, true}},
      {{"/usr/bin/darsk-drive", link}, {{link}, false}},
      {{"/usr/bin/darsk-drive", "VELKA://drive-auth?code=abc&state=xyz"}, {{link}, false}},
      {{"/usr/bin/darsk-drive", "Velka://other/x"}, {{"velka://other/x"}, false}},
      {{"/usr/bin/darsk-drive", "https://app.velka.ai/velka://x"}, {{}, true}},
      {{"/usr/bin/darsk-drive", "/home/u/velka://drive-auth"}, {{}, true}},
      {{"/usr/bin/darsk-drive", "velkax://drive-auth"}, {{}, true}},
      {{"/usr/bin/darsk-drive", "--flag", link, "velka://a", "x"}, {{link, "velka://a"}, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_second_instance(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace darsk::app
