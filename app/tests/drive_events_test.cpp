/*
 * Covers how daemon events become shell output: the exact JSON bytes daemon_event_json gives for
 * each event kind, the short tray texts, serialize_drive_state adding to an existing object, and
 * forward_daemon_events. Each ForwarderTest fills a broadcast, drops the sender so the broadcast
 * closes, and then runs the forwarder under run() until it ends, so all effects are visible when
 * it returns. The TrayGate generation passed in decides whether the forwarder may retitle the
 * tray, while events reach the shell either way.
 */
#include "darsk/app/drive_events.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "darsk/rt/block_on.hpp"
#include "darsk/sync/daemon/daemon_channels.hpp"
#include "drive_app_fixture.hpp"

namespace darsk::app {
namespace {

using sync::DaemonEvent;
using sync::SyncStatus;

TEST(DriveEvents, PayloadBytes) {
  // 2^53 + 1 = 9007199254740993 is the first integer a double cannot hold, so seeing it exact
  // proves counts are written as integers; UINT64_MAX checks the top of the range.
  const std::uint64_t big = (std::uint64_t{1} << 53) + 1;
  struct Case {
    DaemonEvent event;
    std::string_view bytes;
  };
  // Members keep a fixed order with "type" first. Absent optional ids and paths are written as
  // null, an offline status without reason omits reason and retryAt, and retryAt is milliseconds
  // since the epoch.
  const Case cases[] = {
      {DaemonEvent::StateChanged{SyncStatus::idle()}, R"({"type":"stateChanged","state":{"state":"idle"}})"},
      {DaemonEvent::StateChanged{SyncStatus::syncing(std::nullopt)},
       R"({"type":"stateChanged","state":{"state":"syncing","activeWs":null}})"},
      {DaemonEvent::StateChanged{SyncStatus::syncing("drive")},
       R"({"type":"stateChanged","state":{"state":"syncing","activeWs":"drive"}})"},
      {DaemonEvent::StateChanged{SyncStatus::paused()}, R"({"type":"stateChanged","state":{"state":"paused"}})"},
      {DaemonEvent::StateChanged{SyncStatus::offline()}, R"({"type":"stateChanged","state":{"state":"offline"}})"},
      {DaemonEvent::StateChanged{SyncStatus::offline(
           "Couldn't connect to server",
           std::chrono::system_clock::time_point(std::chrono::milliseconds(1'797'500'000'000)))},
       R"({"type":"stateChanged","state":{"state":"offline","reason":"Couldn't connect to server",)"
       R"("retryAt":1797500000000}})"},
      {DaemonEvent::Progress{"drive", {.done = 2, .total = 20000, .uploaded = 2}},
       R"({"type":"progress","wsId":"drive","done":2,"total":20000,"uploaded":2,"downloaded":0,)"
       R"("relPath":null,"fileBytesDone":0,"fileBytes":0})"},
      {DaemonEvent::Progress{"drive", {.done = 0, .total = 1, .rel_path = "big.bin",
                                       .file_bytes_done = 1 << 26, .file_bytes = 400 << 20}},
       R"({"type":"progress","wsId":"drive","done":0,"total":1,"uploaded":0,"downloaded":0,)"
       R"("relPath":"big.bin","fileBytesDone":67108864,"fileBytes":419430400})"},
      {DaemonEvent::StateChanged{SyncStatus::auth_required()},
       R"({"type":"stateChanged","state":{"state":"authRequired"}})"},
      {DaemonEvent::StateChanged{SyncStatus::error("disk \"full\"")},
       R"({"type":"stateChanged","state":{"state":"error","message":"disk \"full\""}})"},
      {DaemonEvent::WorkspaceSynced{"drive", {big, 2, 3, 4, 5, UINT64_MAX}},
       R"({"type":"workspaceSynced","wsId":"drive","summary":{"uploaded":9007199254740993,)"
       R"("downloaded":2,"moved":3,"deleted":4,"conflicts":5,"skipped":18446744073709551615}})"},
      {DaemonEvent::Activity{"drive", sync::ActivityKind::Synced, std::nullopt, "done"},
       R"({"type":"activity","wsId":"drive","kind":"synced","relPath":null,"detail":"done"})"},
      {DaemonEvent::Activity{std::nullopt, sync::ActivityKind::Unlinked, "a/b.txt", ""},
       R"({"type":"activity","wsId":null,"kind":"unlinked","relPath":"a/b.txt","detail":""})"},
      {DaemonEvent::Activity{"w", sync::ActivityKind::Selected, std::nullopt, "x"},
       R"({"type":"activity","wsId":"w","kind":"selected","relPath":null,"detail":"x"})"},
      {DaemonEvent::Activity{"w", sync::ActivityKind::Deselected, std::nullopt, "x"},
       R"({"type":"activity","wsId":"w","kind":"deselected","relPath":null,"detail":"x"})"},
      {DaemonEvent::Error{std::nullopt, "store open failed"},
       R"({"type":"error","wsId":null,"message":"store open failed"})"},
      {DaemonEvent::Error{"drive", "\xE9t\xE9"},  // not UTF-8: replaced, not dropped
       "{\"type\":\"error\",\"wsId\":\"drive\",\"message\":\"\xEF\xBF\xBDt\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_json(daemon_event_json(c.event)), c.bytes);
}

TEST(DriveEvents, TrayStatusTexts) {
  EXPECT_EQ(tray_status_text(SyncStatus::idle()), "idle");
  EXPECT_EQ(tray_status_text(SyncStatus::syncing(std::nullopt)), "syncing");
  EXPECT_EQ(tray_status_text(SyncStatus::syncing("drive")), "syncing drive");
  EXPECT_EQ(tray_status_text(SyncStatus::paused()), "paused");
  EXPECT_EQ(tray_status_text(SyncStatus::offline()), "offline \xE2\x80\x94 retrying");
  EXPECT_EQ(tray_status_text(SyncStatus::auth_required()), "sign-in required");
  EXPECT_EQ(tray_status_text(SyncStatus::error("boom")), "error: boom");
}

// ordered_json keeps insertion order, so "state" lands after the earlier "first".
TEST(DriveEvents, SerializeDriveStateAppendsAfterEarlierMembers) {
  nlohmann::ordered_json object = {{"first", 1}};
  serialize_drive_state(object, SyncStatus::error("x"));
  EXPECT_EQ(compact_json(object), R"({"first":1,"state":{"state":"error","message":"x"}})");
}

class ForwarderTest : public DriveAppFixture {
 protected:
  // A broadcast with kEventSlots slots, standing in for a daemon's event channel.
  sync::EventSender sender = rt::make_broadcast<DaemonEvent>(sync::kEventSlots);
};

TEST_F(ForwarderTest, RetitlesTheTrayBeforeEmittingAndEndsWhenTheBroadcastCloses) {
  // Subscribing before sending makes the receiver hold all three events.
  auto receiver = sender.subscribe();
  sender.send(DaemonEvent::StateChanged{SyncStatus::paused()});
  sender.send(DaemonEvent::Activity{"drive", sync::ActivityKind::Synced, std::nullopt, "d"});
  sender.send(DaemonEvent::StateChanged{SyncStatus::error("boom")});
  sender = {};  // closed after the events still held
  auto gate = std::make_shared<TrayGate>();
  run(forward_daemon_events(shell, std::move(receiver), gate, gate->current()));

  auto events = shell->events();
  // All three events are emitted, including the activity one; only state changes retitle the tray,
  // and the last, error: boom, is what the tooltip and status show.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.name, "drive://event");
  EXPECT_EQ(events[0].payload, R"({"type":"stateChanged","state":{"state":"paused"}})");
  EXPECT_EQ(events[2].payload, R"({"type":"stateChanged","state":{"state":"error","message":"boom"}})");
  EXPECT_EQ(shell->tooltip(kTrayIconId), "Velka Drive \xE2\x80\x94 error: boom");
  EXPECT_EQ(status_text(), "Velka Drive \xE2\x80\x94 error: boom");
  // A non-paused state leaves the item as an enabled "Pause syncing".
  EXPECT_EQ(pause_item(), (testing::ItemState{"Pause syncing", true}));
}

TEST_F(ForwarderTest, PausedOffersResume) {
  // The item starts disabled, as after a sign-out; a status change enables it.
  shell->tray_menu_items()->pause_resume->set_enabled(false);
  auto receiver = sender.subscribe();
  sender.send(DaemonEvent::StateChanged{SyncStatus::paused()});
  sender = {};
  auto gate = std::make_shared<TrayGate>();
  run(forward_daemon_events(shell, std::move(receiver), gate, gate->current()));
  // Paused turns the item into "Resume syncing" and enables it.
  EXPECT_EQ(pause_item(), (testing::ItemState{"Resume syncing", true}));
  EXPECT_EQ(status_text(), "Velka Drive \xE2\x80\x94 paused");
}

TEST_F(ForwarderTest, ALaggingReceiverGoesOnWithTheEventsStillHeld) {
  auto receiver = sender.subscribe();
  // With N = kEventSlots, events 0..N+43 are sent; the receiver holds only the last N, so the
  // forwarder skips the lag and emits 44 through sent - 1.
  const std::size_t sent = sync::kEventSlots + 44;
  for (std::size_t i = 0; i < sent; ++i) {
    sender.send(DaemonEvent::Error{std::nullopt, std::to_string(i)});
  }
  sender = {};
  auto gate = std::make_shared<TrayGate>();
  run(forward_daemon_events(shell, std::move(receiver), gate, gate->current()));
  auto events = shell->events();
  ASSERT_EQ(events.size(), sync::kEventSlots);
  EXPECT_EQ(events.front().payload, R"({"type":"error","wsId":null,"message":"44"})");
  // Doubled braces are literal braces in fmt.
  EXPECT_EQ(events.back().payload,
            fmt::format(R"({{"type":"error","wsId":null,"message":"{}"}})", sent - 1));
}

TEST_F(ForwarderTest, AnOutdatedGenerationEmitsButLeavesTheTrayAlone) {
  auto receiver = sender.subscribe();
  sender.send(DaemonEvent::StateChanged{SyncStatus::paused()});
  sender = {};
  auto gate = std::make_shared<TrayGate>();
  const auto mine = gate->current();
  // mine is now older than the gate's current generation.
  gate->advance();  // a newer start or a sign-out
  run(forward_daemon_events(shell, std::move(receiver), gate, mine));
  // The event is still emitted, while the tray keeps its start state: the not-signed-in status,
  // the start tooltip and the enabled pause item.
  EXPECT_EQ(shell->events().size(), 1u);
  EXPECT_EQ(status_text(), kTrayNotSignedInText);
  EXPECT_EQ(shell->tooltip(kTrayIconId), "Velka Drive");
  EXPECT_EQ(pause_item(), (testing::ItemState{"Pause syncing", true}));
}

TEST_F(ForwarderTest, AMissingTrayIsNoFailure) {
  testing::FakeShell bare;  // no tray icon, no managed items
  // The no-op deleter keeps the shared_ptr from deleting a stack object.
  auto bare_ptr = std::shared_ptr<ShellPort>(&bare, [](ShellPort*) {});
  auto receiver = sender.subscribe();
  sender.send(DaemonEvent::StateChanged{SyncStatus::offline()});
  sender = {};
  auto gate = std::make_shared<TrayGate>();
  run(forward_daemon_events(bare_ptr, std::move(receiver), gate, gate->current()));
  // The forwarder emits even with no tray to update.
  EXPECT_EQ(bare.events().size(), 1u);
}

TEST_F(DriveAppFixture, DriveStatusWithoutEngine) {
  EXPECT_EQ(compact_json(run(drive_status(app->drive))),
            R"({"state":{"state":"idle"},"running":false,"root":null,"closeQuits":false})");
}

}  // namespace
}  // namespace darsk::app
