// The sync cycle over a real store and a real folder, with scripted journal replay and passes in
// place of the engine's own, so that every way a cycle can end is reached on purpose.
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/sync/disk/file_system.hpp"
#include "engine/cycle.hpp"
#include "store_test_fixture.hpp"

namespace darsk::sync {
namespace {

namespace asio = boost::asio;

using Event = DaemonEvent;

// What the scripted steps do, one entry per call; a pass with no script left fails the test.
struct Script {
  // Returned by every replay call; the constructor sets it to a success with no skipped items.
  SyncResult<std::vector<SkippedItem>> replay;
  // Taken from the front, one entry per pass call, so the order here is the order the passes
  // return.
  std::deque<SyncResult<PassOutcome>> passes;
  int replays = 0;
  int passes_run = 0;
  // The path each replay was handed, so a test can check that the cycle passed the root on
  // unchanged.
  std::vector<std::filesystem::path> roots_seen;
  // Checked before the queue, so a throwing pass consumes no scripted outcome.
  std::optional<std::string> throw_in_pass;  // a fault of the pass, as an exception
};

// Counts the call and records the root, then returns a copy of the scripted result; the shared
// pointer keeps the script alive for the coroutine frame.
ReplayTask scripted_replay(std::shared_ptr<Script> script,
                                                  const std::filesystem::path& root) {
  ++script->replays;
  script->roots_seen.push_back(root);
  co_return script->replay;
}

asio::awaitable<SyncResult<PassOutcome>> scripted_pass(std::shared_ptr<Script> script) {
  // Counted before the throw and the empty check, so passes_run counts every call, including
  // failed ones.
  ++script->passes_run;
  if (script->throw_in_pass) throw std::runtime_error(*script->throw_in_pass);
  // An unscripted pass is reported as a test failure but still returns an empty outcome, so the
  // cycle finishes and the test can go on.
  if (script->passes.empty()) {
    ADD_FAILURE() << "a pass ran that the script does not hold";
    co_return PassOutcome{};
  }
  // Moved out and popped, so each scripted outcome is used once; entries left over stay queued for
  // the next cycle.
  SyncResult<PassOutcome> next = std::move(script->passes.front());
  script->passes.pop_front();
  co_return next;
}

// another_pass true asks the cycle for a further pass.
PassOutcome outcome(SyncSummary summary, bool another_pass) { return {summary, another_pass}; }

Event state(SyncStatus status) { return Event::StateChanged{std::move(status)}; }
Event error_event(std::string message) { return Event::Error{"drive", std::move(message)}; }
const Event kSyncing = state(SyncStatus::syncing("drive"));
const Event kIdle = state(SyncStatus::idle());

class CycleTest : public StoreTest {
 protected:
  CycleTest() {
    script_->replay = {};
    // Both lambdas capture the script by shared pointer and ignore the engine, so the scripted
    // steps never touch the engine's members.
    steps_.replay = [s = script_](SyncEngine&, const std::filesystem::path& root) {
      return scripted_replay(s, root);
    };
    steps_.pass = [s = script_](SyncEngine&, const std::filesystem::path&, const std::string&,
                                const WatchState&) { return scripted_pass(s); };
  }

  // Runs one cycle on `root` and returns the events it sent.
  std::vector<Event> cycle(const std::filesystem::path& root) {
    // The API client is null: none of the scripted steps use the engine at all.
    SyncEngine engine{&runtime_, nullptr, store_, std::make_shared<PosixFileSystem>()};
    // A fresh echo map and dirty set per cycle, so nothing carries over between cycles through
    // them.
    WatchState watch{std::make_shared<EchoMap>(), std::make_shared<DirtySet>()};
    // steps_ stands in for the engine's own replay and pass.
    run(run_sync_cycle(engine, root, "laptop", watch, status_, events_, steps_));
    std::vector<Event> seen;
    while (auto event = receiver_.try_receive()) seen.push_back(std::move(*event));
    return seen;
  }

  std::vector<Event> cycle() { return cycle(root_); }

  SyncStatus status() { return read_status(status_); }

  Store store_ = open();
  std::filesystem::path root_ = dir_.path() / "Drive";
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  CycleSteps steps_;
  StatusCell status_;
  EventSender events_ = rt::make_broadcast<DaemonEvent>(kEventSlots);
  // Subscribed once at construction, so it sees the events of every cycle and of any set_status
  // call.
  EventReceiver receiver_ = events_.subscribe();
};

TEST_F(CycleTest, SuccessReportsThePassCountersThenGoesIdle) {
  script_->passes.push_back(outcome({.downloaded = 2}, false));

  std::vector<Event> events = cycle();

  EXPECT_EQ(events, (std::vector<Event>{
                        kSyncing,
                        Event::WorkspaceSynced{"drive", {.downloaded = 2}},
                        kIdle,
                    }));
  EXPECT_EQ(status(), SyncStatus::idle());
  EXPECT_EQ(script_->replays, 1);
  EXPECT_TRUE(std::filesystem::is_directory(root_)) << "the cycle creates the sync root";
}

TEST_F(CycleTest, AtMostThreePassesRunAndTheirCountersAreSummed) {
  // The fourth outcome stays queued: the cap of three stops this cycle, and the next cycle's first
  // pass uses it.
  script_->passes = {outcome({1, 2, 3, 4, 5, 6}, true), outcome({10, 20, 30, 40, 50, 60}, true),
                     outcome({100, 200, 300, 400, 500, 600}, true),
                     outcome({1000, 0, 0, 0, 0, 0}, false)};

  std::vector<Event> events = cycle();

  EXPECT_EQ(script_->passes_run, 3) << "the third pass's request for another is dropped";
  // Field by field, 1 + 10 + 100 = 111, 2 + 20 + 200 = 222, and so on; the fourth outcome's 1000
  // is not in it.
  const SyncSummary sum{111, 222, 333, 444, 555, 666};
  // Syncing, WorkspaceSynced and Idle; one summary for all three passes.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], (Event::WorkspaceSynced{"drive", sum}));

  // The next cycle starts over with pass 1.
  EXPECT_EQ(cycle()[1], (Event::WorkspaceSynced{"drive", {1000, 0, 0, 0, 0, 0}}));
}

// Each skipped item is named once per cycle, however many passes skip it, before the counters;
// past a bound the rest are counted in one Activity, so that they cannot crowd the status
// changes out of a listener's slots.
TEST_F(CycleTest, SkippedItemsAreNamedOncePerCycleUpToABound) {
  // a.txt is skipped by both passes yet named once, while the skipped counters still add up to 2 +
  // 1 = 3.
  PassOutcome first = outcome({.skipped = 2}, true);
  first.skipped_items = {{"a.txt", "why a"}, {"b.txt", "why b"}};
  PassOutcome second = outcome({.skipped = 1}, false);
  second.skipped_items = {{"a.txt", "why a"}};
  script_->passes = {first, second};

  // Syncing, two Activities, WorkspaceSynced, Idle: five events.
  std::vector<Event> events = cycle();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1], (Event::Activity{"drive", ActivityKind::Synced, "a.txt", "skipped: why a"}));
  EXPECT_EQ(events[2], (Event::Activity{"drive", ActivityKind::Synced, "b.txt", "skipped: why b"}));
  EXPECT_EQ(events[3], (Event::WorkspaceSynced{"drive", {.skipped = 3}}));

  PassOutcome many = outcome({.skipped = 40}, false);
  for (int i = 0; i < 40; ++i) many.skipped_items.push_back({std::to_string(i), "why"});
  script_->passes = {many};
  events = cycle();
  // Syncing, 32 named items, one Activity for the other 40 - 32 = 8, then WorkspaceSynced and
  // Idle.
  ASSERT_EQ(events.size(), 1u + 32u + 1u + 2u);
  // Index 0 is Syncing, so index 32 holds the 32nd item, named "31".
  EXPECT_EQ(events[32], (Event::Activity{"drive", ActivityKind::Synced, "31", "skipped: why"}));
  EXPECT_EQ(events[33],
            (Event::Activity{"drive", ActivityKind::Synced, std::nullopt, "skipped: 8 more items"}));
  EXPECT_EQ(status(), SyncStatus::idle());
}

// A cycle that changes nothing still sends WorkspaceSynced, the second time as the first.
TEST_F(CycleTest, TwoCyclesThatChangeNothingBothReport) {
  script_->passes = {outcome({}, false), outcome({}, false)};
  const Event synced = Event::WorkspaceSynced{"drive", {}};
  EXPECT_EQ(cycle()[1], synced);
  std::vector<Event> second = cycle();
  EXPECT_EQ(second, (std::vector<Event>{kSyncing, synced, kIdle}));
}

// The final status and events by the kind of error, met in a pass after an earlier pass counted
// something: nothing of that earlier pass is reported.
TEST_F(CycleTest, FailureSetsTheStatusByErrorKind) {
  struct Case {
    const char* name;
    SyncError error;
    std::vector<Event> tail;  // after Syncing
    SyncStatus final_status;
  };
  // Transient and authentication errors leave the status set by the error, with the state change
  // sent before the Error event; every other kind sends the Error and goes back to Idle.
  const std::vector<Case> cases = {
      {"transient", api::ApiError::transient("503 Service Unavailable"),
       {state(SyncStatus::offline("503 Service Unavailable")),
        error_event("503 Service Unavailable")},
       SyncStatus::offline("503 Service Unavailable")},
      {"authentication", api::ApiError::authentication(std::string(api::kNoTokenText)),
       {state(SyncStatus::auth_required()), error_event("no token available")},
       SyncStatus::auth_required()},
      {"conflict", api::ApiError::conflict("409 Conflict"),
       {error_event("conflict: 409 Conflict"), kIdle}, SyncStatus::idle()},
      {"cursor expired", api::ApiError::cursor_expired(),
       {error_event("cursor expired"), kIdle}, SyncStatus::idle()},
      {"store", StoreError::sqlite(5, "database is locked"),
       {error_event(SyncError(StoreError::sqlite(5, "database is locked")).message()), kIdle},
       SyncStatus::idle()},
      {"io", IoError::from_os(5),
       {error_event(SyncError(IoError::from_os(5)).message()), kIdle}, SyncStatus::idle()},
      {"join", SyncError::join("task 7 was cancelled"),
       {error_event("background task join error: task 7 was cancelled"), kIdle},
       SyncStatus::idle()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A status from an earlier failure is replaced by Syncing first.
    set_status(status_, events_, SyncStatus::offline());
    while (receiver_.try_receive()) {
    }
    // The first pass counts an upload and asks for another, so the error comes after counters that
    // must not be reported.
    script_->passes = {outcome({.uploaded = 4}, true), std::unexpected(c.error)};

    std::vector<Event> expected = {kSyncing};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(cycle(), expected);
    EXPECT_EQ(status(), c.final_status);
  }
}

TEST_F(CycleTest, AReplayFailureEndsTheCycleBeforeAnyPass) {
  // A transient error in replay is handled like one in a pass: the status goes offline with the
  // message.
  script_->replay = std::unexpected(SyncError(api::ApiError::transient("connection refused")));

  EXPECT_EQ(cycle(), (std::vector<Event>{kSyncing, state(SyncStatus::offline("connection refused")),
                                         error_event("connection refused")}));
  EXPECT_EQ(script_->passes_run, 0);
}

TEST_F(CycleTest, ASyncRootThatCannotBeCreatedIsAnIoError) {
  // A plain file where the root's parent folder should be makes creating the root fail with
  // ENOTDIR.
  std::ofstream(dir_.path() / "occupied") << "a file where a folder should be";

  std::vector<Event> events = cycle(dir_.path() / "occupied" / "Drive");

  ASSERT_EQ(events.size(), 3u);
  const auto* error = std::get_if<Event::Error>(&events[1].value);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, SyncError(IoError::from_os(ENOTDIR)).message());
  EXPECT_EQ(events[2], kIdle);
  // Creating the root comes before replay, so replay never runs when it fails.
  EXPECT_EQ(script_->replays, 0);
}

TEST_F(CycleTest, RecordsTheWorkspaceRowAndKeepsItsCursorAndSelection) {
  script_->passes = {outcome({}, false), outcome({}, false)};
  // The first cycle records the workspace row; cursor, selection and a node are then set on it
  // directly.
  cycle();
  ok(run(store_.set_cursor("drive", "42")));
  ok(run(store_.upsert_workspace_selection("drive", false)));
  ok(run(store_.upsert_node(full_node("drive", "n1"))));

  cycle();

  auto row = ok(run(store_.get_workspace("drive")));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "Velka Drive");
  EXPECT_EQ(row->local_root, root_.string());
  EXPECT_EQ(row->cursor, "42");
  EXPECT_FALSE(row->selected);
  EXPECT_EQ(ok(run(store_.list_nodes("drive"))).size(), 1u) << "same root: nothing is forgotten";
}

TEST_F(CycleTest, ARootThatIsNotValidUtf8IsRecordedWithReplacementCharacters) {
  script_->passes = {outcome({}, false)};
  // The final byte is not valid UTF-8.
  const std::filesystem::path root = dir_.path() / std::string("caf\xE9");

  cycle(root);

  auto row = ok(run(store_.get_workspace("drive")));
  ASSERT_TRUE(row);
  // The stored root holds the three-byte replacement sequence where the invalid byte was.
  EXPECT_EQ(row->local_root, (dir_.path() / "caf\xEF\xBF\xBD").string());
  ASSERT_EQ(script_->roots_seen.size(), 1u);
  EXPECT_EQ(script_->roots_seen[0], root) << "syncing uses the path unchanged";
}

// The application restarted with another folder: what the store says about the old one must not
// be diffed against the new one.
TEST_F(CycleTest, AnotherRootForgetsTheOldFoldersState) {
  // State recorded under another root: a cursor, a selection, a node of this workspace and of
  // another, a pending upload and a journal entry.
  ok(run(store_.upsert_workspace("drive", "Velka Drive", (dir_.path() / "Old").string())));
  ok(run(store_.set_cursor("drive", "42")));
  ok(run(store_.upsert_workspace_selection("drive", false)));
  ok(run(store_.upsert_node(full_node("drive", "n1"))));
  ok(run(store_.upsert_node(full_node("other", "n2"))));
  ok(run(store_.upsert_local_pending("drive", "a.txt", "p1")));
  ok(run(store_.journal_op_begin("drive", "upload", "a.txt", "{}")));
  script_->passes = {outcome({}, false)};

  cycle();

  RawDb raw(db_path_);
  // Only the other workspace's node survives the change of root.
  EXPECT_EQ(raw.query("SELECT remote_id FROM nodes"), (RawRows{{"n2"}}));
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM local_pending"), "0");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM ops"), "0");
  auto row = ok(run(store_.get_workspace("drive")));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->cursor, std::nullopt);
  EXPECT_EQ(row->local_root, root_.string());
  EXPECT_FALSE(row->selected) << "the selection is the user's, not the folder's";
}

TEST_F(CycleTest, AFaultInAStepSetsErrorBeforeItEndsTheDaemonTask) {
  // The pass throws instead of returning an error.
  script_->throw_in_pass = "could not retrieve random bytes for uuid: no entropy";

  // The exception leaves run_sync_cycle and comes back out of run.
  EXPECT_THROW(cycle(), std::runtime_error);

  // The status and events below were set before the exception left the cycle.
  EXPECT_EQ(status(), SyncStatus::error("could not retrieve random bytes for uuid: no entropy"));
  std::vector<Event> events;
  while (auto event = receiver_.try_receive()) events.push_back(std::move(*event));
  EXPECT_EQ(events,
            (std::vector<Event>{
                kSyncing,
                state(SyncStatus::error("could not retrieve random bytes for uuid: no entropy")),
                error_event("could not retrieve random bytes for uuid: no entropy")}));
}

}  // namespace
}  // namespace darsk::sync
