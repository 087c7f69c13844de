// Kill points of the crash suite. Each case is a fresh scenario (a synced 200-file tree, changes
// on both sides), a daemon child killed at its points, restarted until it converges, and the
// checks of CrashScenario. The random case runs only when DARSK_CRASH_RANDOM names a count.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "darsk/testing/sanitizer.hpp"
#include "crash_scenario.hpp"

namespace darsk::sync::crash {
namespace {

using F = Family;

// Where each kill point falls in the run from the changed state (the scenario is deterministic):
// requests and local calls follow the plan's order, folder creations, conflict copies (local
// calls 1-5), renames and moves of the service (6-10), the service's folder move (11), downloads
// (12-77, a temporary file opened and then placed), uploads, deletions here (78-85) and there.
// A case of several points kills each restarted child again.
using Chain = std::vector<KillPoint>;

std::string label_of(const Chain& chain) {
  std::string label;
  for (const KillPoint& p : chain) label += (label.empty() ? "" : ", then ") + describe(p);
  return label;
}

// Runs the scenario through `chain`; true when a child converged and nothing was found wrong.
// `require_reached`: a point the children never reached fails the case (the table is stale).
bool survives(const Chain& chain, std::uint64_t seed, bool require_reached,
              bool change_while_down = false) {
  SCOPED_TRACE(label_of(chain) + (change_while_down ? ", edited while down" : ""));
  CrashScenario scenario(seed);
  scenario.change_both_sides();
  const CrashOutcome outcome = scenario.run(chain, change_while_down);
  bool ok = outcome.converged && outcome.problems.empty();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (require_reached) {
      EXPECT_TRUE(outcome.reached[i]) << describe(chain[i]) << " was never reached";
    }
  }
  EXPECT_TRUE(outcome.converged);
  for (const std::string& problem : outcome.problems) ADD_FAILURE() << problem;
  return ok;
}

#if defined(DARSK_SANITIZED)
// A scenario costs several times as much under a sanitizer: there the first case of each table
// shows that the child's and the parent's code run clean, and the plain build runs them all.
constexpr bool kFirstCaseOnly = true;
#else
constexpr bool kFirstCaseOnly = false;
#endif

void expect_survive_all(const std::vector<Chain>& chains, bool change_while_down = false) {
  for (const Chain& chain : chains) {
    survives(chain, 1, true, change_while_down);
    if (kFirstCaseOnly) break;
  }
}

// Between the journal's entry and the service: the request is held before the drive sees it
// and never handled.
TEST(CrashSuite, UploadBeforeTheServiceSeesIt) {
  expect_survive_all({
      {{F::Upload, 1, false}, {F::Overwrite, 1, false}},
      {{F::Upload, 20, false}, {F::Overwrite, 2, false}},
      {{F::Part, 1, false}, {F::Part, 3, false}},
      {{F::Complete, 1, false}, {F::Upload, 1, false}},
  });
}

// The service made the change; its answer never came back, so the result is not recorded.
TEST(CrashSuite, UploadAnsweredButNotRecorded) {
  expect_survive_all({
      {{F::Upload, 1, true}, {F::Upload, 1, true}},
      {{F::Upload, 17, true}, {F::Overwrite, 1, true}},
      {{F::Overwrite, 12, true}, {F::AnyRequest, 1, false}},
      {{F::Part, 5, true}, {F::Complete, 1, true}},
  });
}

// The journal's entries meet files the user changed, or removed, while the daemon was down.
TEST(CrashSuite, UploadThenEditedWhileDown) {
  expect_survive_all(
      {
          {{F::Upload, 1, false}},
          {{F::Upload, 10, true}},
          {{F::Overwrite, 3, true}},
          {{F::Part, 2, false}},
          {{F::Complete, 1, true}},
      },
      true);
}

TEST(CrashSuite, DownloadKills) {
  expect_survive_all({
      {{F::Download, 1, false}, {F::LocalOp, 2, true}},
      {{F::Download, 17, true}, {F::Download, 1, true}},
      {{F::LocalOp, 12, true}, {F::LocalOp, 13, true}},  // a temporary file just opened
      {{F::LocalOp, 13, true}, {F::Download, 20, false}},  // placed, its row not yet written
      {{F::LocalOp, 17, true}, {F::LocalOp, 40, false}},  // placed where a copy moved aside
  });
}

// The user's folder rename goes up as one rename (request 5, after the three new folders); the
// service's comes down as one local rename.
TEST(CrashSuite, MoveKills) {
  expect_survive_all({
      {{F::LocalOp, 11, false}, {F::LocalOp, 1, true}},
      {{F::LocalOp, 11, true}, {F::Upload, 1, true}},
      {{F::LocalOp, 9, true}, {F::Delete, 1, false}},
      {{F::AnyRequest, 5, false}, {F::Delete, 7, true}},
      {{F::AnyRequest, 5, true}, {F::Upload, 1, false}},
      {{F::Delete, 8, true}, {F::AnyRequest, 1, false}},
  });
}

// Conflict copies, renames and trash moves here, and the listing.
TEST(CrashSuite, LocalKills) {
  expect_survive_all({
      {{F::LocalOp, 1, true}, {F::LocalOp, 1, true}},
      {{F::LocalOp, 6, true}, {F::LocalOp, 30, true}},
      {{F::LocalOp, 78, true}, {F::LocalOp, 3, false}},
      {{F::AnyRequest, 1, false}, {F::AnyRequest, 2, true}},
      {{F::AnyRequest, 90, true}, {F::LocalOp, 4, true}},
  });
}

// DARSK_CRASH_RANDOM=<count> [DARSK_CRASH_SEED=<seed>]: that many random kill points, about one
// case in three killed twice and one in four with files edited while down, each from a scenario
// of its own contents.
TEST(CrashSuite, RandomKillPoints) {
  const char* count_text = std::getenv("DARSK_CRASH_RANDOM");
  if (count_text == nullptr) GTEST_SKIP() << "set DARSK_CRASH_RANDOM=<count> to run";
  const std::size_t count = std::strtoull(count_text, nullptr, 10);
  const char* seed_text = std::getenv("DARSK_CRASH_SEED");
  const std::uint64_t seed =
      seed_text != nullptr ? std::strtoull(seed_text, nullptr, 10) : std::random_device()();
  std::printf("crash suite: %zu random kill points, DARSK_CRASH_SEED=%llu\n", count,
              static_cast<unsigned long long>(seed));
  std::mt19937_64 random(seed);

  std::map<Family, std::size_t> points;
  {
    CrashScenario probe(seed);
    probe.change_both_sides();
    points = probe.count_points();
  }
  std::vector<Family> families;
  for (const auto& [family, n] : points) {
    if (n > 0) families.push_back(family);
  }
  ASSERT_FALSE(families.empty());

  std::size_t good = 0;
  std::size_t kills = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Chain chain;
    const std::size_t length = random() % 3 == 0 ? 2 : 1;
    for (std::size_t k = 0; k < length; ++k) {
      const Family family = families[random() % families.size()];
      // A restarted child has less left to do: its points come earlier.
      const std::size_t range = std::max<std::size_t>(1, points[family] / (k + 1));
      chain.push_back({family, 1 + random() % range, random() % 2 == 0});
    }
    const bool edit = random() % 4 == 0;
    kills += chain.size();
    const bool ok = survives(chain, seed + i + 1, false, edit);
    good += ok ? 1 : 0;
    std::printf("  %zu: %s%s: %s\n", i + 1, label_of(chain).c_str(),
                edit ? ", edited while down" : "", ok ? "ok" : "FAILED");
    std::fflush(stdout);
  }
  std::printf("crash suite: %zu of %zu random cases (%zu kill points) converged with nothing "
              "lost or corrupted\n",
              good, count, kills);
}

}  // namespace
}  // namespace darsk::sync::crash
