// Kill points of the crash suite. Each case is a fresh scenario (a synced 200-file tree, changes
// on both sides), a daemon child killed at its points, restarted until it converges, and the
// checks of CrashScenario. The random case runs only when DARSK_CRASH_RANDOM names a count.
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crash_scenario.hpp"

namespace darsk::sync::crash {
namespace {

using F = Family;

void expect_survives(const std::vector<KillPoint>& points) {
  std::string label;
  for (const KillPoint& p : points) label += (label.empty() ? "" : ", then ") + describe(p);
  SCOPED_TRACE(label);
  CrashScenario scenario;
  scenario.change_both_sides();
  const CrashOutcome outcome = scenario.run(points);
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_TRUE(outcome.reached[i]) << describe(points[i]) << " was never reached";
  }
  EXPECT_TRUE(outcome.converged);
  for (const std::string& problem : outcome.problems) ADD_FAILURE() << problem;
}

TEST(CrashSuite, CountPoints) {
  CrashScenario scenario;
  scenario.change_both_sides();
  for (const auto& [family, count] : scenario.count_points()) {
    std::printf("%s: %zu\n", family_name(family).c_str(), count);
  }
}

TEST(CrashSuite, NoKill) { expect_survives({}); }

TEST(CrashSuite, OneKill) { expect_survives({{F::Upload, 1, true}}); }

}  // namespace
}  // namespace darsk::sync::crash
