#include "darsk/app/web_app_address.hpp"

#include <gtest/gtest.h>

namespace darsk::app {
namespace {

constexpr std::string_view kBuild = "https://app.velka.ai";

TEST(WebAppAddress, EnvironmentReplacesTheBuildDefaultOnlyWhenUsable) {
  struct Case {
    std::optional<std::string_view> environment;
    std::string url;
    bool from_environment;
    bool refused;
  };
  const Case cases[] = {
      {std::nullopt, "https://app.velka.ai", false, false},
      {"", "https://app.velka.ai", false, false},
      {"http://127.0.0.1:8787/app/", "http://127.0.0.1:8787/app", true, false},
      {"https://web.example.test", "https://web.example.test", true, false},
      // Granted the page bridge: not over plain http to another host, no credentials, no other
      // scheme, no text that is no URL.
      {"http://web.example.test", "https://app.velka.ai", false, true},
      {"https://user:secret@web.example.test", "https://app.velka.ai", false, true},
      {"file:///etc/passwd", "https://app.velka.ai", false, true},
      {"pas une adresse", "https://app.velka.ai", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.environment.value_or("(unset)")));
    const auto chosen = choose_web_app_address(kBuild, c.environment);
    EXPECT_EQ(chosen.url, c.url);
    EXPECT_EQ(chosen.from_environment, c.from_environment);
    EXPECT_EQ(chosen.refused.has_value(), c.refused);
  }
}

}  // namespace
}  // namespace darsk::app
