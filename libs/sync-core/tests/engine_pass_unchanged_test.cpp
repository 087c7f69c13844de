// A pass over a drive where nothing changed decides nothing; any change on either side, however
// small, must still reach the decisions, even one that a failed pass saw first.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine_pass_fixture.hpp"

namespace darsk::sync {
namespace {

using Ops = std::vector<std::string>;

// One row of the parameterised table: `what` becomes the test name, `change` alters the drive
// through the fixture, `ops` lists the expected plan operations in order as `describe` renders
// them, and `rewrites_rows` says whether the plan must carry row writes.
struct ChangeCase {
  const char* what;
  // The elaborated `class` specifier declares the fixture ahead of its definition below, so the
  // table's function pointers can name it.
  void (*change)(class UnchangedPassTest&);
  Ops ops;  // "{b}" stands for the id of b.txt
  // Compared only with whether `row_writes` is non-empty, never with its count.
  bool rewrites_rows;
};

// Each test starts from a synced drive: folder docs holding a.txt, b.txt at the top, a row for
// each and the cursor at the fake's latest. The table's capture-less lambdas are not members, so
// they reach the fixture through the public names below.
class UnchangedPassTest : public PassTest, public ::testing::WithParamInterface<ChangeCase> {
 public:
  // What the cases change through.
  using PassTest::fake;
  using PassTest::root;
  using PassTest::synced_folder;
  using PassTest::watch;
  using PassTest::write;

  void SetUp() override {
    PassTest::SetUp();
    docs = fake.add_folder(std::nullopt, "docs").id;
    a = fake.add_file(docs, "a.txt", "abc").id;
    b = fake.add_file(std::nullopt, "b.txt", "abc").id;
    synced_folder(docs, "docs");
    synced_file(a, "docs/a.txt", "abc", docs);
    // b's row also records the fake's etag and is kept in `b_row`, so later steps can reuse its
    // recorded times and fields.
    b_row = synced_file(b, "b.txt", "abc", std::nullopt, fake.node(b)->etag);
    // The cursor is set after every addition to the fake, so prepare finds no remote change
    // pending.
    set_cursor(fake.latest_cursor());
  }

  // An edit that leaves size and modification time as the row has them.
  void edit_keeping_stat() {
    // Three bytes replace three bytes, so the size stays; only the modification time moves, and
    // the next lines put it back.
    write("b.txt", "xyz");
    const auto ns = static_cast<std::int64_t>(*b_row.local_mtime_ns);
    // Access and modification time both take the row's value split into seconds and nanoseconds:
    // 1'700'000'000'250'000'000 ns gives {1'700'000'000, 250'000'000}.
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                               {ns / 1'000'000'000, ns % 1'000'000'000}};
    // Setting the times still updates the change time, which the EditKeepingSizeAndTime case
    // relies on after waiting.
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "b.txt").c_str(), times, 0), 0);
  }

  // Waits, should the clock be coarse, until b.txt's change time differs from its row's.
  void await_new_change_time() {
    for (;;) {
      struct stat st {};
      ASSERT_EQ(::stat((root / "b.txt").c_str(), &st), 0);
      // The file's time is widened to 128 bits before it is compared with the row's value.
      if (static_cast<__int128>(file_time_ns(st.st_ctim)) != *b_row.local_ctime_ns) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // A chmod to the bits the file already has (permission, set-id and sticky bits, without the
      // type bits) changes nothing but the change time, so each round stamps a fresh one until the
      // clock has moved.
      ASSERT_EQ(::chmod((root / "b.txt").c_str(), st.st_mode & 07777), 0);
    }
  }

  // Edits a copy and writes it straight to the store, leaving disk and `b_row` as they were, so
  // only the row disagrees with the drive.
  void rewrite_b_row(void (*edit)(NodeRow&)) {
    NodeRow row = b_row;
    edit(row);
    ASSERT_TRUE(run(engine.store.upsert_node(row)));
  }

  std::string docs, a, b;
  NodeRow b_row;
};

// Right after SetUp the pass must report itself unchanged, with neither operations nor row writes.
TEST_F(UnchangedPassTest, NothingChangedOnEitherSideDecidesNothing) {
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->unchanged);
  EXPECT_TRUE(plan->ops.empty());
  EXPECT_TRUE(plan->row_writes.empty());
}

// After the case's change the pass must not report itself unchanged, and its operations and row
// writes must match the table.
TEST_P(UnchangedPassTest, ReachesTheDecisions) {
  GetParam().change(*this);
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_FALSE(plan->unchanged);
  Ops expected;
  for (std::string op : GetParam().ops) {
    // Only the first "{b}" is replaced; each table entry holds at most one.
    if (auto at = op.find("{b}"); at != std::string::npos) op.replace(at, 3, b);
    expected.push_back(std::move(op));
  }
  EXPECT_EQ(describe(plan->ops), expected);
  EXPECT_EQ(!plan->row_writes.empty(), GetParam().rewrites_rows);
}

// The edit is found only through its mark: a pass that fails must leave the mark for the next.
TEST_F(UnchangedPassTest, AFailedPassLeavesTheWatcherMarksForTheNext) {
  edit_keeping_stat();
  watch.dirty->insert("b.txt");
  fake.add_fault({.method = "PUT", .path = "/api/drive/nodes/*/content", .status = 503,
                  .body = "Service Unavailable", .times = 0});
  // The first pass fails at the upload, which the fault answers with 503.
  ASSERT_FALSE(pass());
  EXPECT_TRUE(watch.dirty->contains("b.txt"));

  fake.clear_faults();
  // With the fault gone, the second pass uploads b.txt once and the service then holds the hash of
  // "xyz".
  auto outcome = pass();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->summary.uploaded, 1u);
  EXPECT_EQ(fake.node(b)->content_hash, sha256_hex(std::string("xyz")));
}

// The name generator uses `what` as each test's name, so every label must be unique and made only
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Changes, UnchangedPassTest,
    ::testing::Values(
        ChangeCase{"EditOfTheSameSize", [](UnchangedPassTest& t) { t.write("b.txt", "xyz"); },
                   {"Upload b.txt"}, false},
        ChangeCase{"EditKeepingSizeAndTime",
                   [](UnchangedPassTest& t) {
                     t.edit_keeping_stat();
                     t.await_new_change_time();
                   },
                   {"Upload b.txt"}, false},
        ChangeCase{"ChangeOfMode",
                   [](UnchangedPassTest& t) {
                     // A mode change alters no content: no operation is expected, only row writes.
                     ASSERT_EQ(::chmod((t.root / "b.txt").c_str(), 0600), 0);
                     t.await_new_change_time();
                   },
                   {}, true},
        ChangeCase{"EditKeepingSizeAndTimeMarkedByTheWatcher",
                   [](UnchangedPassTest& t) {
                     t.edit_keeping_stat();
                     // Size and modification time are as recorded, so here the watcher's mark
                     // alone points at b.txt.
                     t.watch.dirty->insert("b.txt");
                   },
                   {"Upload b.txt"}, false},
        ChangeCase{"EditKeepingSizeAndTimeAfterAWatcherOverflow",
                   [](UnchangedPassTest& t) {
                     t.edit_keeping_stat();
                     // Instead of marking one path, the overflow case calls mark_all; the edit
                     // must still be found.
                     t.watch.dirty->mark_all();
                   },
                   {"Upload b.txt"}, false},
        ChangeCase{"Touch", [](UnchangedPassTest& t) { t.write("b.txt", "abc"); }, {}, true},
        ChangeCase{"Rename",
                   [](UnchangedPassTest& t) {
                     std::filesystem::rename(t.root / "b.txt", t.root / "c.txt");
                   },
                   {"MoveRemote {b} c.txt"}, true},
        ChangeCase{"MoveIntoAFolder",
                   [](UnchangedPassTest& t) {
                     std::filesystem::rename(t.root / "b.txt", t.root / "docs/b.txt");
                   },
                   {"MoveRemote {b} -"}, true},
        ChangeCase{"NewFile", [](UnchangedPassTest& t) { t.write("n.txt", "new"); },
                   {"UploadNew n.txt"}, false},
        ChangeCase{"Deletion",
                   [](UnchangedPassTest& t) { std::filesystem::remove(t.root / "b.txt"); },
                   {"DeleteRemote {b}"}, false},
        ChangeCase{"RowWithAFileIdPending",
                   [](UnchangedPassTest& t) {
                     // Only the row changes: a pending file id needs a row write but no operation.
                     t.rewrite_b_row([](NodeRow& row) { row.file_id = "pending"; });
                   },
                   {}, true},
        ChangeCase{"RowNamingAnotherParent",
                   [](UnchangedPassTest& t) {
                     // E is recorded as a synced folder at "else" and b's row is pointed at it
                     // while b.txt stays at the top, so the plan moves b on the service.
                     t.synced_folder("E", "else");
                     t.rewrite_b_row([](NodeRow& row) { row.parent_remote_id = "E"; });
                   },
                   {"MoveRemote {b} -"}, false},
        ChangeCase{"ChangeOnTheService",
                   [](UnchangedPassTest& t) { t.fake.modify_file(t.a, "changed"); },
                   {"DownloadFile docs/a.txt"}, false}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace darsk::sync
