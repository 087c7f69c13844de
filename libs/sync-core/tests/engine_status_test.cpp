/*
 * Checks the daemon's status values and the helpers around them. SyncStatus values compare by kind
 * and by the exact bytes of their payload, and their kinds, like those of commands and events,
 * keep fixed numeric tags. set_status stores a status in a StatusCell and sends a StateChanged
 * event to subscribers only when the status differs from the stored one; read_status reads the
 * stored value back. The configured poll interval and the summary's addition are checked too.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "darsk/sync/daemon/daemon_channels.hpp"
#include "darsk/sync/daemon/daemon_config.hpp"
#include "darsk/sync/daemon/sync_status.hpp"

namespace darsk::sync {
namespace {

struct EqualityCase {
  SyncStatus a;
  SyncStatus b;
  bool equal;
};

// Each pair is checked both ways round, so equality must be symmetric; payloads differing only in
// letter case, spacing or Unicode form stay unequal.
TEST(SyncStatus, EqualityIsByKindAndExactBytes) {
  const std::vector<EqualityCase> cases = {
      {SyncStatus::idle(), SyncStatus::idle(), true},
      {SyncStatus::offline(), SyncStatus::offline(), true},
      {SyncStatus::idle(), SyncStatus::paused(), false},
      {SyncStatus::offline(), SyncStatus::auth_required(), false},
      {SyncStatus::syncing("drive"), SyncStatus::syncing("drive"), true},
      {SyncStatus::syncing(std::nullopt), SyncStatus::syncing(std::nullopt), true},
      {SyncStatus::syncing(std::nullopt), SyncStatus::syncing("drive"), false},
      {SyncStatus::syncing(""), SyncStatus::syncing(std::nullopt), false},
      {SyncStatus::syncing("drive"), SyncStatus::syncing("Drive"), false},
      {SyncStatus::error("boom"), SyncStatus::error("boom"), true},
      {SyncStatus::error("boom"), SyncStatus::error("boom "), false},
      {SyncStatus::error("\u00e9"), SyncStatus::error("e\u0301"), false},  // no normalisation
      {SyncStatus::error(""), SyncStatus::idle(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << static_cast<int>(c.a.kind()) << " vs "
                                   << static_cast<int>(c.b.kind());
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

// Casting to int pins each tag's number, so reordering any of these enums fails here.
TEST(SyncStatus, KindsKeepTheirTags) {
  EXPECT_EQ(static_cast<int>(SyncStatus::idle().kind()), 0);
  EXPECT_EQ(static_cast<int>(SyncStatus::syncing("drive").kind()), 1);
  EXPECT_EQ(static_cast<int>(SyncStatus::paused().kind()), 2);
  EXPECT_EQ(static_cast<int>(SyncStatus::offline().kind()), 3);
  EXPECT_EQ(static_cast<int>(SyncStatus::auth_required().kind()), 4);
  EXPECT_EQ(static_cast<int>(SyncStatus::error("x").kind()), 5);
  EXPECT_EQ(DaemonCommand(DaemonCommand::Shutdown{}).kind(), DaemonCommandKind::Shutdown);
  EXPECT_EQ(static_cast<int>(DaemonCommand(DaemonCommand::SetRoot{"/r"}).kind()), 4);
  EXPECT_EQ(static_cast<int>(DaemonEvent(DaemonEvent::Error{}).kind()), 3);
}

// The StateChanged statuses a receiver has been sent so far.
std::vector<SyncStatus> state_events(EventReceiver& rx) {
  // Drains the receiver without blocking: try_receive returning nothing ends the loop, and an
  // event that is not StateChanged fails the test and is dropped.
  std::vector<SyncStatus> out;
  for (;;) {
    auto got = rx.try_receive();
    if (!got) return out;
    const auto* changed = std::get_if<DaemonEvent::StateChanged>(&got->value);
    EXPECT_NE(changed, nullptr) << "only status events are expected";
    if (changed != nullptr) out.push_back(changed->status);
  }
}

TEST(SetStatus, SendsOneEventPerRealChange) {
  auto channels = make_daemon_channels();
  auto rx = channels.events.subscribe();
  StatusCell& cell = *channels.daemon.status;
  const EventSender& events = channels.daemon.events;

  // Of the ten statuses, each one equal to the status stored just before it sends nothing, which
  // leaves seven events.
  const std::vector<SyncStatus> sequence = {
      SyncStatus::syncing("drive"), SyncStatus::syncing("drive"),   // one event
      SyncStatus::syncing(std::nullopt), SyncStatus::syncing("drive"),  // two
      SyncStatus::error("a"), SyncStatus::error("b"), SyncStatus::error("b"),  // two
      SyncStatus::offline(), SyncStatus::offline(),  // one
      SyncStatus::idle(),
  };
  for (const auto& s : sequence) set_status(cell, events, s);

  const std::vector<SyncStatus> expected = {
      SyncStatus::syncing("drive"), SyncStatus::syncing(std::nullopt), SyncStatus::syncing("drive"),
      SyncStatus::error("a"),       SyncStatus::error("b"),            SyncStatus::offline(),
      SyncStatus::idle(),
  };
  EXPECT_EQ(state_events(rx), expected);
  // The cell holds the last status set.
  EXPECT_EQ(read_status(*channels.status), SyncStatus::idle());
}

TEST(SetStatus, StartsIdleAndStoresWithNobodyListening) {
  auto channels = make_daemon_channels();
  EXPECT_EQ(read_status(*channels.status), SyncStatus::idle());
  // The cell already holds idle, so setting idle again changes nothing.
  set_status(*channels.daemon.status, channels.daemon.events, SyncStatus::idle());

  // The status is stored although no receiver exists yet.
  set_status(*channels.daemon.status, channels.daemon.events, SyncStatus::paused());
  EXPECT_EQ(read_status(*channels.status), SyncStatus::paused());

  // A receiver that subscribes after an event was sent never sees it.
  auto late = channels.events.subscribe();
  EXPECT_TRUE(state_events(late).empty());
  set_status(*channels.daemon.status, channels.daemon.events, SyncStatus::idle());
  EXPECT_EQ(state_events(late), std::vector<SyncStatus>{SyncStatus::idle()});
}

TEST(DaemonConfig, ZeroPollIntervalIsTakenAsOneSecond) {
  DaemonConfig config;
  // The default is 60 seconds, zero becomes one second, and 5 ms is kept as it is.
  EXPECT_EQ(effective_poll_interval(config), std::chrono::seconds(60));
  config.poll_interval = std::chrono::nanoseconds::zero();
  EXPECT_EQ(effective_poll_interval(config), std::chrono::seconds(1));
  config.poll_interval = std::chrono::milliseconds(5);
  EXPECT_EQ(effective_poll_interval(config), std::chrono::milliseconds(5));
}

TEST(SyncSummary, AddsCounterByCounter) {
  // The six counters are listed in declaration order; += adds each one to its own counterpart.
  SyncSummary total{1, 2, 3, 4, 5, 6};
  total += SyncSummary{10, 20, 30, 40, 50, 60};
  EXPECT_EQ(total, (SyncSummary{11, 22, 33, 44, 55, 66}));
}

}  // namespace
}  // namespace darsk::sync
