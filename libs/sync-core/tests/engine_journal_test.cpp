// The journalled upload of the apply step and the journal replay, against the fake drive over
// real HTTP through the real client, with a real store file and a real sync folder. A crash is
// simulated by seeding the store (and the drive) with what a killed run would have left.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "apply/apply.hpp"
#include "apply_context_rows.hpp"
#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/sync/disk/content_hash.hpp"
#include "darsk/sync/disk/file_system.hpp"
#include "darsk/sync/store/store.hpp"
#include "darsk/testing/fake_drive.hpp"
#include "darsk/testing/temp_dir.hpp"
#include "pass/local_stat.hpp"
#include "upload/journal_records.hpp"
#include "upload/upload.hpp"
#include "upload/upload_journal.hpp"

namespace darsk::sync {
namespace {

using testing::FaultAction;
using testing::FaultRule;

// Workspace id used for every store call and every row in these tests.
constexpr const char* kDrive = "drive";

// The record of the answer the service gave (or would give) for the upload of `node`.
UploadOpResult result_of(std::string rel_path, const testing::FakeNode& node) {
  // Copies the fields the service reports for a node, so a seeded entry can hold the answer that
  // finished it.
  return UploadOpResult{.rel_path = std::move(rel_path),
                        .remote_id = node.id,
                        .name = node.name,
                        .parent_id = node.parent_id,
                        .content_hash = node.content_hash,
                        .etag = node.etag};
}

// Builds an upload op with no expected hash and size 0. Callers pass a provisional id with
// create_only true for a new file, and the node's id with create_only false for an overwrite.
PlanOp upload_op(std::string id, std::string rel_path, bool create_only) {
  return PlanOp{PlanOp::UploadFile{.create_only = create_only,
                                   .content_hash = std::nullopt,
                                   .size = 0,
                                   .id = ItemId(std::move(id)),
                                   .rel_path = std::move(rel_path)}};
}

// A real store, a real sync folder and the real client against the fake drive. context() builds
// an ApplyContext from the node rows as a pass does at its start.
class JournalTest : public ::testing::Test {
 protected:
  // The sync folder must exist before write() puts files in it. A store that fails to open stops
  // the test before the engine is wired to it.
  void SetUp() override {
    std::filesystem::create_directory(root);
    auto opened = run(open_store(runtime, dir.path() / "state.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    engine.runtime = &runtime;
    engine.api = client;
    engine.store = *opened;
    engine.fs = std::make_shared<PosixFileSystem>();
  }

  // Blocks the calling thread until the awaitable has finished on the runtime.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt::block_on(runtime, std::move(task));
  }
  // Unwraps a store result. A failure is recorded as a non-fatal expectation with the store's
  // message, and a default T is returned so the test can go on.
  template <class T>
  T ok(boost::asio::awaitable<StoreResult<T>> task) {
    auto result = run(std::move(task));
    EXPECT_TRUE(result) << result.error().message();
    if constexpr (!std::is_void_v<T>) return result ? std::move(*result) : T{};
  }

  // Creates any missing parent folders, then replaces the whole file with `content`.
  void write(const std::string& rel_path, const std::string& content) {
    auto path = root / rel_path;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  PosixFileSystem posix;
  // Reads size and times through the real file system, for a path under root.
  LocalStat stat(const std::string& rel_path) { return read_path_stat(posix, RootedPath{root, rel_path}); }

  // The row of a file the last sync left in step with the drive node `node`.
  NodeRow synced_row(const testing::FakeNode& node, const std::string& rel_path) {
    // Writes the node's content first, so that the size and times recorded below match the file on
    // disk, as a finished sync would leave them.
    write(rel_path, node.content);
    auto now = stat(rel_path);
    return NodeRow{.workspace_id = kDrive,
                   .remote_id = node.id,
                   .kind = NodeKind::file,
                   .parent_remote_id = node.parent_id,
                   .name = node.name,
                   .rel_path = rel_path,
                   .content_hash = node.content_hash,
                   .etag = node.etag,
                   .file_id = std::nullopt,
                   .local_size = static_cast<std::int64_t>(*now.size),
                   .local_mtime_ns = now.mtime_ns,
                   .local_ctime_ns = now.ctime_ns};
  }

  // Rebuilt from the store's current rows on each call, so rows upserted earlier in a test are
  // seen. The three trees stay empty.
  ApplyContext context() {
    return apply_context_from_rows(engine, root, baseline, local, remote,
                                   ok(engine.store.list_nodes(kDrive)));
  }

  SyncResult<void> apply(ApplyContext& cx, const PlanOp& op) { return run(apply_alone(cx, op)); }
  SyncResult<std::vector<SkippedItem>> replay() { return run(replay_journal(engine, root)); }

  // The drive's open journal entries. In-flight entries are listed as well, as the failed-transfer
  // test shows.
  std::vector<OpRow> journal() { return ok(engine.store.journal_pending_ops(kDrive)); }
  std::optional<NodeRow> row(const std::string& id) {
    return ok(engine.store.get_node(kDrive, id));
  }
  // Seeds an open upload entry as an earlier run left it.
  std::string seed_entry(const std::string& item_key, const UploadOpPayload& payload,
                         std::optional<UploadOpResult> result = std::nullopt) {
    // Begins an "upload" entry with the serialized payload. Given a result, it also records that
    // answer, as a run killed after the service replied would leave it.
    auto id = ok(engine.store.journal_op_begin(kDrive, "upload", item_key,
                                               serialize_upload_payload(payload)));
    if (result) {
      ok(engine.store.journal_op_record_result(kDrive, id, serialize_upload_result(*result)));
    }
    return id;
  }
  // Counts file nodes only, so folders the tests add do not change the count.
  std::size_t drive_files() {
    std::size_t n = 0;
    for (const auto& node : fake.nodes()) n += node.kind == testing::FakeNodeKind::File ? 1 : 0;
    return n;
  }

  // Members are built top to bottom: root needs dir and client needs fake, so this order must be
  // kept.
  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2}};
  testing::TempDir dir;
  const std::filesystem::path root = dir.path() / "root";
  testing::FakeDrive fake;
  std::shared_ptr<api::ApiClient> client = std::make_shared<api::ApiClient>(
      fake.base_url(), std::make_shared<api::InMemoryTokenSource>(std::string("test-token")));
  SyncEngine engine;
  ItemTree baseline, local, remote;
};

// The parent comes only from folder_id_by_path. A success leaves a full row, no pending record,
// the provisional id mapped to the node, and no journal entry.
TEST_F(JournalTest, NewFileGoesIntoAFolderFoundByPathAndIsFinishedInTheStore) {
  // The folder was created on the service earlier in this pass: it has no row yet, only its
  // entry in folder_id_by_path.
  auto docs = fake.add_folder(std::nullopt, "docs");
  write("docs/a.txt", "hello");
  // Links the path to the provisional id "prov-1" that the op carries.
  ok(engine.store.upsert_local_pending(kDrive, "docs/a.txt", "prov-1"));
  auto cx = context();
  cx.folder_id_by_path["docs"] = ItemId(docs.id);

  auto applied = apply(cx, upload_op("prov-1", "docs/a.txt", true));
  ASSERT_TRUE(applied) << applied.error().message();

  auto node = fake.node_by_path("docs/a.txt");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->content, "hello");
  EXPECT_EQ(node->parent_id, docs.id);
  // Exactly one upload request is sent.
  EXPECT_EQ(fake.count_requests("POST", "/api/drive/upload"), 1u);
  auto now = stat("docs/a.txt");
  // local_size is 5, the length of "hello". Size and times come from the file as it was after the
  // upload.
  EXPECT_EQ(row(node->id), (NodeRow{.workspace_id = kDrive,
                                    .remote_id = node->id,
                                    .kind = NodeKind::file,
                                    .parent_remote_id = docs.id,
                                    .name = "a.txt",
                                    .rel_path = "docs/a.txt",
                                    .content_hash = sha256_hex("hello"),
                                    .etag = node->etag,
                                    .file_id = std::nullopt,
                                    .local_size = 5,
                                    .local_mtime_ns = now.mtime_ns,
                                    .local_ctime_ns = now.ctime_ns}));
  EXPECT_EQ(ok(engine.store.get_local_pending(kDrive, "docs/a.txt")), std::nullopt);
  // The provisional id now maps to the service's node id, so later ops can name the real node.
  EXPECT_EQ(remap_item_id(cx, ItemId("prov-1")), ItemId(node->id));
  EXPECT_EQ(cx.summary.uploaded, 1u);
  EXPECT_FALSE(cx.another_pass);
  EXPECT_TRUE(journal().empty());
}

// With no folder id for "refused" nothing is sent and no journal entry is begun. The item is
// counted as skipped and another pass is asked for.
TEST_F(JournalTest, UploadWhoseFolderIsUnknownSendsNothingAndWaitsForAnotherPass) {
  // Creating "refused" failed earlier in the pass; sent without a parent the file would land at
  // the top of the drive.
  write("refused/a.txt", "x");
  auto cx = context();
  auto applied = apply(cx, upload_op("prov-1", "refused/a.txt", true));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(fake.requests().size(), 0u);
  EXPECT_EQ(drive_files(), 0u);
  EXPECT_EQ(cx.summary.skipped, 1u);
  EXPECT_EQ(cx.summary.uploaded, 0u);
  EXPECT_TRUE(cx.another_pass);
  EXPECT_TRUE(journal().empty());
}

// Each refusal must leave the journal empty, the drive as it was and the row unchanged, while
// still asking for another pass.
TEST_F(JournalTest, RefusedUploadLeavesNoEntryAndNoRow) {
  struct Case {
    const char* what;
    bool create_only;
    std::function<void(const testing::FakeNode&)> before;  // the service's side meanwhile
  };
  const Case cases[] = {
      // Another user created the same name: the create-only request is refused.
      {"name taken", true, [](const testing::FakeNode&) {}},
      // Another user edited the file: the stored tag no longer matches.
      {"edited there", false,
       [&](const testing::FakeNode& n) { fake.modify_file(n.id, "their edit"); }},
      // Another user deleted it: the overwrite is answered not-found.
      {"deleted there", false, [&](const testing::FakeNode& n) { fake.remove(n.id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case uses its own file name, because all of them share one fixture, store and drive.
    auto node = fake.add_file(std::nullopt, std::string(c.what) + ".txt", "base");
    const std::string rel_path = node.name;
    auto synced = synced_row(node, rel_path);
    // Only the overwrite cases have a synced row. In the create-only case the store does not know
    // the file, while the drive already holds that name.
    if (!c.create_only) ok(engine.store.upsert_node(synced));
    c.before(node);
    // The picture is taken after the service-side change but before the attempt, so comparing it
    // later shows the refused request changed nothing.
    auto drive_before = fake.picture();
    write(rel_path, "my edit");

    auto cx = context();
    // A create-only op carries a provisional id; an overwrite carries the node's id.
    auto applied =
        apply(cx, upload_op(c.create_only ? "prov-" + rel_path : node.id, rel_path, c.create_only));
    ASSERT_TRUE(applied) << applied.error().message();
    // A node the listing showed and the service has not: the item is named, the drive listed
    // again, and nothing counts as a clash.
    const bool gone = !c.create_only && !fake.node(node.id);
    EXPECT_EQ(cx.summary.conflicts, gone ? 0u : 1u);
    EXPECT_EQ(cx.summary.skipped, gone ? 1u : 0u);
    EXPECT_EQ(cx.summary.uploaded, 0u);
    EXPECT_TRUE(cx.another_pass);
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(fake.picture(), drive_before);
    // The create-only case still has no row. The others keep exactly their synced row.
    EXPECT_EQ(row(node.id), c.create_only ? std::nullopt : std::optional(synced));
  }
}
// Saved again while the upload was on its way, with new size or time, or keeping both: the row
// must not vouch for the new save with the uploaded content's hash.
TEST_F(JournalTest, FileSavedDuringTheUploadGetsNoSizeOrTimeSoTheNextPassHashesIt) {
  // a.txt changes size and time. b.txt writes "v3", the same 2 bytes as "v2", and its mtime is set
  // back, so only the ctime differs.
  struct SaveCase {
    const char* name;
    const char* saved;
    bool keep_time;
  };
  const SaveCase cases[] = {{"a.txt", "v3, saved while v2 was on its way", false},
                            {"b.txt", "v3", true}};
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = fake.add_file(std::nullopt, c.name, "v1");
    ok(engine.store.upsert_node(synced_row(node, c.name)));
    write(c.name, "v2");
    // The request is held after its body arrived; the user saves meanwhile.
    auto hold = fake.add_fault(FaultRule{
        .method = "PUT", .path = "/api/drive/nodes/*/content", .action = FaultAction::Hold});
    auto cx = context();
    // apply runs on another thread, because it blocks on the held request while this thread
    // changes the file.
    auto applying = std::async(std::launch::async,
                               [&] { return apply(cx, upload_op(node.id, c.name, false)); });
    // Once the fault is hit, v2 has been sent, so the saves below cannot change what the service
    // receives.
    ASSERT_TRUE(fake.wait_for_fault_hits(hold, 1));
    const LocalStat sent = stat(c.name);
    write(c.name, c.saved);
    if (c.keep_time) {
      // Splits the sent mtime into seconds and nanoseconds for timespec, e.g. 1'500'000'000 ns
      // becomes {1, 500'000'000}. Both the access and modification times are set to it.
      const auto ns = static_cast<std::int64_t>(*sent.mtime_ns);
      const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                                 {ns / 1'000'000'000, ns % 1'000'000'000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (root / c.name).c_str(), times, 0), 0);
      ASSERT_EQ(stat(c.name).size, sent.size);
    }
    // Releases the held request so apply can finish. Clearing the faults keeps any later request
    // from being held.
    fake.release(hold);
    fake.clear_faults();
    auto applied = applying.get();
    ASSERT_TRUE(applied) << applied.error().message();

    // The service holds v2 and the row holds v2's hash and the new etag. Size and times are null,
    // so the next pass cannot match the file by stat alone and must hash it.
    EXPECT_EQ(fake.node(node.id)->content, "v2");
    auto stored = row(node.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->content_hash, sha256_hex("v2"));
    EXPECT_EQ(stored->etag, fake.node(node.id)->etag);
    EXPECT_EQ(stored->local_size, std::nullopt);
    EXPECT_EQ(stored->local_mtime_ns, std::nullopt);
    EXPECT_EQ(stored->local_ctime_ns, std::nullopt);
    EXPECT_EQ(cx.summary.uploaded, 1u);
  }
}

// The old id is sent create-only. The service gives the file a new id, the old row goes, exactly
// one row is left, and the old id maps to the new one.
TEST_F(JournalTest, FileRecreatedUnderANewIdDropsTheRowOfTheOldOne) {
  // Deleted on the service, edited here: the planner re-creates it under its old id.
  auto old_node = fake.add_file(std::nullopt, "a.txt", "base");
  ok(engine.store.upsert_node(synced_row(old_node, "a.txt")));
  fake.remove(old_node.id);
  write("a.txt", "my edit");

  auto cx = context();
  auto applied = apply(cx, upload_op(old_node.id, "a.txt", true));
  ASSERT_TRUE(applied) << applied.error().message();
  auto created = fake.node_by_path("a.txt");
  ASSERT_TRUE(created);
  ASSERT_NE(created->id, old_node.id);
  EXPECT_EQ(created->content, "my edit");
  EXPECT_EQ(row(old_node.id), std::nullopt);
  EXPECT_TRUE(row(created->id));
  EXPECT_EQ(ok(engine.store.list_nodes(kDrive)).size(), 1u);
  EXPECT_EQ(remap_item_id(cx, ItemId(old_node.id)), ItemId(created->id));
}

// The op names the planned path, but path_by_id sends it to the other path. Only "a (conflict)
// 2.txt" reaches the drive, and its pending record is cleared.
TEST_F(JournalTest, ConflictCopyIsUploadedFromThePathItsHandlerChose) {
  // The planned copy name was taken, so the copy went to a free name recorded in path_by_id.
  write("a (conflict).txt", "someone else's");
  write("a (conflict) 2.txt", "my version");
  ok(engine.store.upsert_local_pending(kDrive, "a (conflict) 2.txt", "copy-1"));
  auto cx = context();
  cx.path_by_id[ItemId("copy-1")] = "a (conflict) 2.txt";
  auto applied = apply(cx, upload_op("copy-1", "a (conflict).txt", true));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(
      fake.picture(),
      (testing::DrivePicture{{"a (conflict) 2.txt", testing::PictureEntry::file("my version")}}));
  EXPECT_EQ(ok(engine.store.get_local_pending(kDrive, "a (conflict) 2.txt")), std::nullopt);
}

// The 503 fault answers the first three upload requests: apply's single attempt, then the first
// two replays. The third replay succeeds, which gives 4 POSTs in all.
TEST_F(JournalTest, FailedTransferLeavesTheEntryForTheReplayWhichRepeatsIt) {
  auto docs = fake.add_folder(std::nullopt, "docs");
  write("docs/a.txt", "hello");
  ok(engine.store.upsert_local_pending(kDrive, "docs/a.txt", "prov-1"));
  auto cx = context();
  cx.folder_id_by_path["docs"] = ItemId(docs.id);
  fake.add_fault(
      FaultRule{.method = "POST", .path = "/api/drive/upload", .status = 503, .times = 3});

  auto applied = apply(cx, upload_op("prov-1", "docs/a.txt", true));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), SyncErrorKind::Api);
  EXPECT_EQ(cx.summary.uploaded, 0u);
  auto entries = journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "upload");
  EXPECT_EQ(entries[0].item_key, "prov-1");
  // The payload holds the parent id resolved at the time the entry began, so the replay does not
  // need folder_id_by_path.
  EXPECT_EQ(entries[0].payload, R"({"rel_path":"docs/a.txt","name":"a.txt","parent_id":")" +
                                    docs.id + R"(","node_id":null,"if_match_etag":null})");
  // After apply's failed request the entry is still pending with no attempts counted.
  EXPECT_EQ(entries[0].state, OpState::pending);
  EXPECT_EQ(entries[0].attempts, 0);

  // Each replay while the service is away marks it in flight once more and stops the cycle.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Each replay marks the entry in flight and counts an attempt. The 503 comes back as a
    // transient error that stops the replay, and no result is recorded.
    auto replayed = replay();
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error().message().rfind("transient error: ", 0), 0u)
        << replayed.error().message();
    entries = journal();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].state, OpState::in_flight);
    EXPECT_EQ(entries[0].attempts, attempt);
    EXPECT_EQ(entries[0].result, std::nullopt);
  }

  // The fault is used up, so this replay uploads, finishes the row from the file (5 bytes) and
  // clears both the entry and the pending record.
  auto replayed = replay();
  ASSERT_TRUE(replayed) << replayed.error().message();
  EXPECT_TRUE(journal().empty());
  auto node = fake.node_by_path("docs/a.txt");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->content, "hello");
  auto stored = row(node->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->parent_remote_id, docs.id);
  EXPECT_EQ(stored->local_size, 5);
  EXPECT_EQ(ok(engine.store.get_local_pending(kDrive, "docs/a.txt")), std::nullopt);
  EXPECT_EQ(fake.count_requests("POST", "/api/drive/upload"), 4u);
}

// A recorded answer is finished with no request. local_size is 7, the length of "content", when
// the file is still there, and null once it is gone.
TEST_F(JournalTest, RecordedAnswerIsFinishedWithoutAnyRequest) {
  struct Case {
    const char* what;
    bool file_still_there;
  };
  for (auto c : {Case{"file kept", true}, Case{"file deleted since", false}}) {
    SCOPED_TRACE(c.what);
    auto node = fake.add_file(std::nullopt, std::string(c.what) + ".txt", "content");
    const std::string rel_path = node.name;
    if (c.file_still_there) write(rel_path, "content");
    ok(engine.store.upsert_local_pending(kDrive, rel_path, "prov-" + rel_path));
    seed_entry("prov-" + rel_path, {.rel_path = rel_path, .name = node.name},
               result_of(rel_path, node));
    // Only the replay's own requests are counted from here.
    fake.clear_requests();

    auto replayed = replay();
    ASSERT_TRUE(replayed) << replayed.error().message();
    EXPECT_EQ(fake.requests().size(), 0u);
    EXPECT_TRUE(journal().empty());
    auto stored = row(node.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->etag, node.etag);
    EXPECT_EQ(stored->content_hash, node.content_hash);
    EXPECT_EQ(stored->local_size,
              c.file_still_there ? std::optional<std::int64_t>(7) : std::nullopt);
    EXPECT_EQ(ok(engine.store.get_local_pending(kDrive, rel_path)), std::nullopt);
  }
}

// Every entry is dropped without a request: k1 has a kind other than upload, k2's payload is not
// JSON, k3 has a null name, k4's file is missing, k5's path is now a folder, and big.bin is an
// overwrite over the single-request limit.
TEST_F(JournalTest, ReplayDropsWhatItCannotOrMustNotSendWithoutAnyRequest) {
  // Writing a file inside "folder now" makes that path a folder.
  write("folder now/x", "");
  const UploadOpPayload gone{.rel_path = "gone.txt", .name = "gone.txt"};
  ok(engine.store.journal_op_begin(kDrive, "rename", "k1", serialize_upload_payload(gone)));
  ok(engine.store.journal_op_begin(kDrive, "upload", "k2", "not json"));
  ok(engine.store.journal_op_begin(kDrive, "upload", "k3", R"({"rel_path":"a","name":null})"));
  seed_entry("k4", gone);  // the file is no longer there
  seed_entry("k5", {.rel_path = "folder now", .name = "folder now"});
  // An overwrite too large for one request: a session carries no precondition, so repeating it
  // now could replace what another user saved meanwhile.
  auto big = fake.add_file(std::nullopt, "big.bin", "old");
  auto big_row = synced_row(big, "big.bin");
  ok(engine.store.upsert_node(big_row));
  // One byte over the limit.
  write("big.bin", std::string(kSingleRequestLimit + 1, 'x'));
  seed_entry(
      big.id,
      {.rel_path = "big.bin", .name = "big.bin", .node_id = big.id, .if_match_etag = big.etag});
  fake.clear_requests();

  auto replayed = replay();
  ASSERT_TRUE(replayed) << replayed.error().message();
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(fake.requests().size(), 0u);
  EXPECT_EQ(row(big.id), big_row);
  EXPECT_EQ(fake.node(big.id)->content, "old");
}

// A file of exactly kSingleRequestLimit bytes still counts as fitting in one request, so its
// overwrite is sent again with its etag precondition.
TEST_F(JournalTest, ReplayRepeatsAnOverwriteThatFitsInOneRequest) {
  auto node = fake.add_file(std::nullopt, "a.bin", "old");
  ok(engine.store.upsert_node(synced_row(node, "a.bin")));
  const std::string content(kSingleRequestLimit, 'y');
  write("a.bin", content);
  seed_entry(
      node.id,
      {.rel_path = "a.bin", .name = "a.bin", .node_id = node.id, .if_match_etag = node.etag});
  auto replayed = replay();
  ASSERT_TRUE(replayed) << replayed.error().message();
  EXPECT_TRUE(fake.node(node.id)->content == content);
  EXPECT_EQ(row(node.id)->etag, fake.node(node.id)->etag);
  EXPECT_EQ(row(node.id)->local_size, static_cast<std::int64_t>(content.size()));
  EXPECT_TRUE(journal().empty());
}

// The drive already reflects the lost request and the entry has no result. The replay must not add
// a second file or give the node another id, and it must leave the local file as it is.
TEST_F(JournalTest, CrashBetweenTheUploadAndItsRecordConvergesOnOneNode) {
  // The service took the content, then the process died before the answer was recorded.
  struct Case {
    const char* what;
    bool overwrite;
  };
  for (auto c : {Case{"new file", false}, Case{"edited file", true}}) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string(c.what) + ".txt";
    UploadOpPayload payload{.rel_path = name, .name = name};
    std::string node_id;
    if (c.overwrite) {
      auto node = fake.add_file(std::nullopt, name, "base");
      ok(engine.store.upsert_node(synced_row(node, name)));
      // The payload carries the etag from before the lost request changed the content.
      payload.node_id = node_id = node.id;
      payload.if_match_etag = node.etag;
      fake.modify_file(node.id, "mine");  // what the lost request did
    } else {
      node_id = fake.add_file(std::nullopt, name, "mine").id;  // what the lost request did
    }
    write(name, "mine");
    // The entry is keyed by the node id for an overwrite and by a provisional id for a new file.
    seed_entry(c.overwrite ? node_id : "prov-" + name, payload);
    const auto files_before = drive_files();

    auto replayed = replay();
    ASSERT_TRUE(replayed) << replayed.error().message();
    EXPECT_TRUE(journal().empty());
    // An unchanged file count shows no duplicate was created.
    EXPECT_EQ(drive_files(), files_before);
    EXPECT_EQ(fake.node_by_path(name)->id, node_id);
    EXPECT_EQ(fake.node_by_path(name)->content, "mine");
    std::ifstream in(root / name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
  }
}

// The 400 refuses bad.txt for good, so its entry is dropped. Unlike the 503, it does not stop the
// replay, which goes on to upload good.txt.
TEST_F(JournalTest, ReplayDropsAnEntryRefusedForGoodAndGoesOn) {
  write("bad.txt", "refused");
  write("good.txt", "fine");
  seed_entry("prov-bad", {.rel_path = "bad.txt", .name = "bad.txt"});
  seed_entry("prov-good", {.rel_path = "good.txt", .name = "good.txt"});
  fake.add_fault(FaultRule{.method = "POST", .path = "/api/drive/upload", .status = 400});

  auto replayed = replay();
  ASSERT_TRUE(replayed) << replayed.error().message();
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(fake.picture(),
            (testing::DrivePicture{{"good.txt", testing::PictureEntry::file("fine")}}));
  EXPECT_TRUE(row(fake.node_by_path("good.txt")->id));
}

// A recorded answer under the old id, naming a newly created node: finishing it drops the old row
// and keeps the new one.
TEST_F(JournalTest, ReplayFinishingARecreatedFileDropsTheRowOfItsOldId) {
  auto old_node = fake.add_file(std::nullopt, "a.txt", "base");
  ok(engine.store.upsert_node(synced_row(old_node, "a.txt")));
  fake.remove(old_node.id);
  auto created = fake.add_file(std::nullopt, "a.txt", "my edit");
  write("a.txt", "my edit");
  seed_entry(old_node.id, {.rel_path = "a.txt", .name = "a.txt"}, result_of("a.txt", created));
  auto replayed = replay();
  ASSERT_TRUE(replayed) << replayed.error().message();
  EXPECT_EQ(row(old_node.id), std::nullopt);
  EXPECT_TRUE(row(created.id));
}

}  // namespace
}  // namespace darsk::sync
