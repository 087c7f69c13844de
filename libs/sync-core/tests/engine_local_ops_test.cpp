// The local handlers of the apply step: folder creation, download, move, deletion checks and
// conflict copies, on real folders with the real client against the fake drive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "apply/local_fs.hpp"
#include "engine_local_fixture.hpp"

namespace darsk::sync::local_test {
namespace {

using OpKind = PlanOp::Kind;

// Forwards to the real file system and notes where each download was renamed from.
class RecordingFileSystem final : public FileSystem {
 public:
  // Every call forwards to `inner_`; the only addition is the record of rename sources in
  // `placed_from`, which the download test reads to learn the temporary names.
  explicit RecordingFileSystem(std::shared_ptr<FileSystem> inner) : inner_(std::move(inner)) {}
  // Full source paths, in call order. The test that swaps this in expects exactly one entry per
  // download, so every rename a download uses to place its file has to pass through the three
  // rename overrides below.
  std::vector<fs::path> placed_from;

  // Only sources whose relative path contains ".darsk-tmp" are recorded here, so a no-replace
  // rename of some other file is not counted as a placed download.
  std::error_code rename_no_replace(const RootedPath& from, const RootedPath& to) override {
    if (from.rel.find(".darsk-tmp") != std::string::npos) placed_from.push_back(from.full());
    return inner_->rename_no_replace(from, to);
  }
  // Unlike `rename_no_replace`, this and `rename_exchange` record every source without checking
  // where it lies.
  std::error_code rename_replace(const RootedPath& from, const RootedPath& to) override {
    placed_from.push_back(from.full());
    return inner_->rename_replace(from, to);
  }
  std::error_code rename_exchange(const RootedPath& from, const RootedPath& to) override {
    placed_from.push_back(from.full());
    return inner_->rename_exchange(from, to);
  }
  // The remaining overrides forward unchanged and record nothing.
  std::error_code set_mode(const RootedPath& path, std::uint32_t mode) override {
    return inner_->set_mode(path, mode);
  }
  std::error_code sync_file(File& file) override { return inner_->sync_file(file); }
  std::error_code sync_folder(const RootedPath& folder) override { return inner_->sync_folder(folder); }
  std::error_code trash(const RootedPath& path) override { return inner_->trash(path); }
  std::expected<FileStat, std::error_code> stat(const fs::path& path) override { return inner_->stat(path); }
  std::expected<FileStat, std::error_code> lstat(const RootedPath& path) override { return inner_->lstat(path); }
  std::expected<File, std::error_code> open_read(const RootedPath& path) override { return inner_->open_read(path); }
  std::expected<File, std::error_code> open_write(const RootedPath& path, OpenMode mode) override {
    return inner_->open_write(path, mode);
  }
  std::error_code create_folders(const RootedPath& path) override { return inner_->create_folders(path); }
  std::expected<std::size_t, std::error_code> read(File& file, std::span<std::byte> buffer) override {
    return inner_->read(file, buffer);
  }
  std::expected<std::size_t, std::error_code> read_at(File& file, std::span<std::byte> buffer,
                                                      std::uint64_t offset) override {
    return inner_->read_at(file, buffer, offset);
  }
  std::error_code write(File& file, std::span<const std::byte> bytes) override {
    return inner_->write(file, bytes);
  }
  std::expected<FileStat, std::error_code> stat_file(File& file) override { return inner_->stat_file(file); }
  std::error_code remove(const RootedPath& path) override { return inner_->remove(path); }
  std::expected<std::vector<std::string>, std::error_code> list_folder(const RootedPath& folder) override {
    return inner_->list_folder(folder);
  }

 private:
  // Shared ownership keeps the wrapped file system alive for as long as the engine holds this
  // wrapper.
  std::shared_ptr<FileSystem> inner_;
};

// Adds helpers that lay out the drive, the trees, the rows and the disk the way a pass would find
// them, on top of the fixture's store, client and fake drive.
class LocalOpsTest : public LocalOpsFixture {
 public:
  // A file on the drive, known to the remote tree and its tags, as the listing would leave it.
  testing::FakeNode remote_file(const std::string& name, const std::string& content,
                                std::optional<std::string> parent = std::nullopt) {
    // The fake drive assigns the id, content hash and etag; the remote tree gets the same hash and
    // the content's byte size.
    auto node = fake.add_file(parent, name, content);
    insert_tree_node(remote, file_node(node.id, name, parent, node.content_hash, content.size()));
    return node;
  }

  // The synced state of a file: baseline, local tree and row agree, and the scan saw it.
  void synced_file(const testing::FakeNode& node, const std::string& rel_path,
                   const std::string& content) {
    // Disk, baseline and local tree all get the same hash. The row's etag "old" is a marker: a
    // test that still sees "old" knows the row was not rewritten.
    write_text(root / rel_path, content);
    const std::string hash = sha256_hex(content);
    insert_tree_node(baseline, file_node(node.id, node.name, std::nullopt, hash, content.size()));
    insert_tree_node(local, file_node(node.id, node.name, std::nullopt, hash, content.size()));
    put_row(NodeRow{.remote_id = node.id, .name = node.name, .rel_path = rel_path,
                    .content_hash = hash, .etag = "old"});
  }

  // Writes `content`, of the file's size, and sets its times back, as `cp -p` over it would;
  // waits, should the clock be coarse, until its change time has moved.
  void rewrite_keeping_size_and_time(const std::string& rel_path, const std::string& content) {
    const fs::path path = root / rel_path;
    // Captured before writing, so both the size check and the restored times refer to the file as
    // it was.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Same-size content is required, otherwise the size alone would reveal the change.
    ASSERT_EQ(static_cast<std::size_t>(before.st_size), content.size());
    write_text(path, content);
    // Index 0 is the access time and index 1 the modification time, the order `utimensat` expects.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // The change time cannot be set back. If the clock is coarse, the write and `utimensat` can
    // land in the same tick as the original write, leaving ctime unchanged; the loop retries until
    // ctime differs, so only ctime and content show the edit.
    for (;;) {
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      struct stat now {};
      ASSERT_EQ(::stat(path.c_str(), &now), 0);
      if (file_time_ns(now.st_ctim) != file_time_ns(before.st_ctim)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Returns nothing when the temporary folder was never created, so tests can assert that nothing
  // is left over either way.
  std::vector<fs::path> temp_files() {
    std::vector<fs::path> out;
    if (fs::exists(root / ".darsk-tmp")) {
      for (const auto& entry : fs::directory_iterator(root / ".darsk-tmp")) out.push_back(entry.path());
    }
    return out;
  }
};

TEST_F(LocalOpsTest, CreateLocalFolderStoresItsRowAlsoWhenTheFolderExistsAndFallsBackToTheTop) {
  auto& c = begin_pass();
  // The folder already exists on disk, so the create has to succeed without making it and still
  // store its row.
  fs::create_directories(root / "docs");
  // Only f1 has a listed tag; its row must take "tag-1".
  c.remote_etags.emplace(ItemId("f1"), "tag-1");
  ASSERT_TRUE(apply(PlanOp::CreateLocalFolder{std::nullopt, ItemId("f1"), "docs"}));
  // A parent the maps do not know: the folder goes to the top, the row keeps the planned parent.
  ASSERT_TRUE(apply(PlanOp::CreateLocalFolder{ItemId("ghost"), ItemId("f2"), "loose"}));
  // The parent f1 resolves through `folder_id_by_path`, which the first create filled, so "inner"
  // lands under "docs".
  ASSERT_TRUE(apply(PlanOp::CreateLocalFolder{ItemId("f1"), ItemId("f3"), "inner"}));

  EXPECT_TRUE(fs::is_directory(root / "loose"));
  EXPECT_TRUE(fs::is_directory(root / "docs/inner"));
  auto docs = row("f1");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->kind, NodeKind::folder);
  EXPECT_EQ(docs->etag, "tag-1");
  EXPECT_EQ(docs->rel_path, "docs");
  EXPECT_EQ(row("f2")->parent_remote_id, "ghost");
  EXPECT_EQ(row("f3")->rel_path, "docs/inner");
  EXPECT_EQ(c.folder_id_by_path.at("docs/inner"), ItemId("f3"));
  // Folder creations are counted in `downloaded`: three creates, three counts.
  EXPECT_EQ(c.summary.downloaded, 3u);
  EXPECT_EQ(echo->size(), 0u);  // a folder creation records nothing
}

TEST_F(LocalOpsTest, DownloadsGoThroughNumberedTemporaryFilesAndAreRecorded) {
  auto recording = std::make_shared<RecordingFileSystem>(desktop);
  // Set before `begin_pass`, so the context the pass builds sees the recording file system.
  engine.fs = recording;
  auto a = remote_file("a.txt", "alpha");
  auto b = remote_file("b.txt", "bravo!");
  auto& c = begin_pass();
  // Only `a` has a listed tag. `b` has none, so its row falls back to the etag the download itself
  // returned (checked at 421).
  c.remote_etags.emplace(ItemId(a.id), "listed-tag");

  // The planned sizes are the content lengths: "alpha" is 5 bytes, "bravo!" is 6.
  ASSERT_TRUE(apply(PlanOp::DownloadFile{a.content_hash, 5, ItemId(a.id), "a.txt"}));
  ASSERT_TRUE(apply(PlanOp::DownloadFile{b.content_hash, 6, ItemId(b.id), "sub/b.txt"}));

  ASSERT_EQ(recording->placed_from.size(), 2u);
  const std::string first = recording->placed_from[0].filename().string();
  // Temporary names look like "<pid>-<n>.tmp". The counter's start is unknown, so `n` is parsed
  // from the first name: for pid 4242 and "4242-7.tmp", `stoull` stops at the '.' and gives 7, and
  // the second name must then be "4242-8.tmp".
  const std::string pid = fmt::format("{}-", ::getpid());
  ASSERT_TRUE(first.starts_with(pid)) << first;
  const auto n = std::stoull(first.substr(pid.size()));
  EXPECT_EQ(first, fmt::format("{}-{}.tmp", ::getpid(), n));
  EXPECT_EQ(recording->placed_from[1].filename().string(), fmt::format("{}-{}.tmp", ::getpid(), n + 1));
  // The temporary file sits in the root's ".darsk-tmp" folder, not beside its target.
  EXPECT_EQ(recording->placed_from[0].parent_path(), root / ".darsk-tmp");
  // Both temporaries were renamed away, so the folder is empty.
  EXPECT_TRUE(temp_files().empty());

  EXPECT_EQ(read_text(root / "a.txt"), "alpha");
  EXPECT_EQ(read_text(root / "sub/b.txt"), "bravo!");
  auto ra = row(a.id);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->etag, "listed-tag");
  EXPECT_EQ(row(b.id)->etag, b.etag);  // not listed: the download's own tag
  EXPECT_EQ(ra->content_hash, a.content_hash);
  auto stat = read_file_stat(posix, RootedPath{root, "a.txt"});
  EXPECT_EQ(ra->local_size, 5);
  EXPECT_EQ(ra->local_mtime_ns, stat->mtime_ns);
  // The echo map holds the state the download left at a.txt: present, 5 bytes, and the file's
  // actual modification time.
  EXPECT_EQ(echo->take("a.txt"), ExpectedLocalState::present(5, static_cast<FileTimeNs>(stat->mtime_ns)));
  EXPECT_EQ(c.summary.downloaded, 2u);
}

TEST_F(LocalOpsTest, DigestMismatchLeavesTheFileAndTheRowAndCountsSkipped) {
  auto a = remote_file("a.txt", "new content");
  synced_file(a, "a.txt", "old content");
  auto& c = begin_pass();
  scan("a.txt");
  // 64 zeros have the length of a hex SHA-256 digest but do not match "new content".
  const std::string wrong(64, '0');
  ASSERT_TRUE(apply(PlanOp::DownloadFile{wrong, 11, ItemId(a.id), "a.txt"}));
  EXPECT_EQ(read_text(root / "a.txt"), "old content");
  // The etag is still the marker "old", so the row was not rewritten.
  EXPECT_EQ(row(a.id)->etag, "old");
  EXPECT_EQ(c.summary.skipped, 1u);
  EXPECT_EQ(c.summary.downloaded, 0u);
  // A mismatch is skipped without asking for another pass.
  EXPECT_FALSE(c.another_pass);
  EXPECT_TRUE(temp_files().empty());

  // Without a planned hash nothing is checked; the row takes the digest of what was written.
  ASSERT_TRUE(apply(PlanOp::DownloadFile{std::nullopt, 0, ItemId(a.id), "a.txt"}));
  EXPECT_EQ(read_text(root / "a.txt"), "new content");
  EXPECT_EQ(row(a.id)->content_hash, sha256_hex(std::string_view("new content")));
}

TEST_F(LocalOpsTest, DownloadReplacesOnlyTheUnchangedSyncedFile) {
  auto a = remote_file("a.txt", "from the service");
  synced_file(a, "a.txt", "as last synced");
  auto& c = begin_pass();
  scan("a.txt");
  // The disk still matches the baseline hash and the scanned stat, so the file is replaced in
  // place. 16 is the length of "from the service".
  ASSERT_TRUE(apply(PlanOp::DownloadFile{a.content_hash, 16, ItemId(a.id), "a.txt"}));
  EXPECT_EQ(read_text(root / "a.txt"), "from the service");
  EXPECT_EQ(c.summary.conflicts, 0u);
  EXPECT_FALSE(c.another_pass);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++entries;
  EXPECT_EQ(entries, 2u);  // a.txt and .darsk-tmp: no copy was made
}

// Each case would lose the user's file if the download simply replaced what is at the path.
TEST_F(LocalOpsTest, DownloadMovesAnyOtherFileAsideAsAConflictCopy) {
  // `arrange` runs after `begin_pass`, because `scan` writes into the context that `begin_pass`
  // replaces.
  struct Case {
    const char* label;
    std::function<void(LocalOpsTest&, const testing::FakeNode&)> arrange;
  };
  const std::vector<Case> cases = {
      {"a file the user created where the download goes",
       [](LocalOpsTest& t, const testing::FakeNode&) {
         // Not in the baseline, the trees or the store: the file is the user's alone.
         write_text(t.root / "a.txt", "user's own");
         t.scan("a.txt");
       }},
      {"the synced file edited since the last sync",
       [](LocalOpsTest& t, const testing::FakeNode& a) {
         t.synced_file(a, "a.txt", "as last synced");
         // The local tree now disagrees with the baseline, as if the scan had seen the edit.
         t.local[ItemId(a.id)].content->content_hash = sha256_hex(std::string("user's own"));
         write_text(t.root / "a.txt", "user's own");
         t.scan("a.txt");
       }},
      {"the synced file edited during the download (after the scan)",
       [](LocalOpsTest& t, const testing::FakeNode& a) {
         t.synced_file(a, "a.txt", "as last synced");
         t.scan("a.txt");
         // A different length after the scan, so the size no longer matches the scanned stat.
         write_text(t.root / "a.txt", "user's own, longer");
       }},
      {"the synced file rewritten after the scan keeping its size and time",
       [](LocalOpsTest& t, const testing::FakeNode& a) {
         t.synced_file(a, "a.txt", "as last synced");
         t.scan("a.txt");
         // "as last synced" and "AS LAST SYNCED" are both 14 bytes, and the times are restored, so
         // only ctime and content differ.
         t.rewrite_keeping_size_and_time("a.txt", "AS LAST SYNCED");
       }},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.label);
    // Disk and trees are reset per case. Store rows and the fake drive persist, so each case adds
    // a new remote id in a new folder.
    fs::remove_all(root);
    fs::create_directories(root);
    baseline.clear();
    local.clear();
    remote.clear();
    // Each case's service file lives in a folder of its own, so the names do not clash there.
    auto folder = fake.add_folder(std::nullopt, one.label);
    // The service file sits in its own folder, but the local target is "a.txt" at the top in every
    // case.
    auto a = remote_file("a.txt", "from the service", folder.id);
    begin_pass();
    one.arrange(*this, a);
    // Whatever the user had before the download; the conflict copy must hold exactly this.
    const std::string mine = read_text(root / "a.txt");

    ASSERT_TRUE(apply(PlanOp::DownloadFile{a.content_hash, 16, ItemId(a.id), "a.txt"}));
    EXPECT_EQ(read_text(root / "a.txt"), "from the service");
    std::optional<std::string> copy;
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      // The copy name keeps the stem and extension around a variable middle, so only its two ends
      // are matched.
      if (name.starts_with("a (copie en conflit ") && name.ends_with(").txt")) copy = name;
    }
    ASSERT_TRUE(copy);
    EXPECT_EQ(read_text(root / *copy), mine);
    // The copy's pending row names a new id, and the context maps that id to the copy's path.
    auto id = pending(*copy);
    ASSERT_TRUE(id);
    EXPECT_EQ(cx->path_by_id.at(ItemId(*id)), *copy);
    EXPECT_EQ(cx->summary.conflicts, 1u);
    EXPECT_TRUE(cx->another_pass);
    EXPECT_EQ(cx->summary.downloaded, 1u);
  }
}

TEST_F(LocalOpsTest, MovingAFolderRewritesTheRowsBelowItButNotASiblingWithTheSamePrefix) {
  write_text(root / "a/b/x", "x");
  write_text(root / "a/b/y/z", "z");
  // "a/bc" starts with the string "a/b" but is not below the folder; a prefix match without a
  // separator would rewrite it as well.
  write_text(root / "a/bc", "bc");
  // Only B is in the local tree; the rows carry the rest of the hierarchy.
  insert_tree_node(local, folder_node("B", "b", std::string("A")));
  put_row({.remote_id = "A", .kind = NodeKind::folder, .name = "a", .rel_path = "a"});
  put_row({.remote_id = "B", .kind = NodeKind::folder, .parent_remote_id = "A", .name = "b", .rel_path = "a/b"});
  put_row({.remote_id = "X", .parent_remote_id = "B", .name = "x", .rel_path = "a/b/x"});
  put_row({.remote_id = "Y", .kind = NodeKind::folder, .parent_remote_id = "B", .name = "y", .rel_path = "a/b/y"});
  put_row({.remote_id = "Z", .parent_remote_id = "Y", .name = "z", .rel_path = "a/b/y/z"});
  put_row({.remote_id = "BC", .parent_remote_id = "A", .name = "bc", .rel_path = "a/bc"});
  auto& c = begin_pass();
  // Seeded so the move has folder entries to rename from "a/b…" to "c…".
  c.folder_id_by_path = {{"a", ItemId("A")}, {"a/b", ItemId("B")}, {"a/b/y", ItemId("Y")}};

  // B moves to the top under the new name "c", so every row path starting "a/b/" becomes "c/…".
  ASSERT_TRUE(apply(PlanOp::MoveLocal{ParentChange::to_root(), "c", ItemId("B"), "a/b"}));

  EXPECT_EQ(read_text(root / "c/y/z"), "z");
  EXPECT_EQ(row("B")->rel_path, "c");
  EXPECT_EQ(row("B")->name, "c");
  EXPECT_EQ(row("B")->parent_remote_id, std::nullopt);
  EXPECT_EQ(row("X")->rel_path, "c/x");
  EXPECT_EQ(row("Y")->rel_path, "c/y");
  EXPECT_EQ(row("Z")->rel_path, "c/y/z");
  // Only B's parent changes; rows deeper down keep theirs.
  EXPECT_EQ(row("Z")->parent_remote_id, "Y");
  EXPECT_EQ(row("BC")->rel_path, "a/bc");
  EXPECT_EQ(c.path_by_id.at(ItemId("Z")), "c/y/z");
  // BC was never touched, so it never entered `path_by_id`.
  EXPECT_FALSE(c.path_by_id.contains(ItemId("BC")));
  EXPECT_EQ(c.folder_id_by_path.at("c"), ItemId("B"));
  EXPECT_EQ(c.folder_id_by_path.at("c/y"), ItemId("Y"));
  EXPECT_FALSE(c.folder_id_by_path.contains("a/b"));
  EXPECT_FALSE(c.folder_id_by_path.contains("a/b/y"));
  // The old path is expected absent and the new one present, so both ends of the move are in the
  // echo map.
  EXPECT_EQ(echo->take("a/b"), ExpectedLocalState::absent());
  EXPECT_TRUE(echo->contains("c"));
  EXPECT_EQ(c.summary.moved, 1u);
}

TEST_F(LocalOpsTest, AMoveWhoseSourceVanishedStillUpdatesTheRowAndTheMaps) {
  fs::create_directories(root / "dst");
  put_row({.remote_id = "F", .name = "f.txt", .rel_path = "f.txt"});
  auto& c = begin_pass();
  // D's location comes from `path_by_id` alone; "dst" exists on disk but has no row.
  c.path_by_id.emplace(ItemId("D"), "dst");
  // The row's parent takes the remapped service id, not the id the plan used.
  c.id_remap.emplace(ItemId("D"), ItemId("D-service"));
  // A null new name keeps "f.txt".
  ASSERT_TRUE(apply(PlanOp::MoveLocal{ParentChange::under(ItemId("D")), std::nullopt, ItemId("F"), "f.txt"}));
  EXPECT_EQ(row("F")->rel_path, "dst/f.txt");
  EXPECT_EQ(row("F")->name, "f.txt");
  EXPECT_EQ(row("F")->parent_remote_id, "D-service");
  EXPECT_EQ(c.path_by_id.at(ItemId("F")), "dst/f.txt");
  EXPECT_EQ(c.summary.moved, 1u);
  // The source was never on disk, so only the row and the maps change.
  EXPECT_FALSE(fs::exists(root / "dst/f.txt"));
}

// The move waits, named, and the pass goes on with the others.
TEST_F(LocalOpsTest, AMoveOntoAnOccupiedPathIsSkippedAndReplacesNothing) {
  write_text(root / "a.txt", "moving");
  write_text(root / "b.txt", "the user's b");
  put_row({.remote_id = "A", .name = "a.txt", .rel_path = "a.txt"});
  auto& c = begin_pass();
  // Same parent, new name "b.txt", which already exists. The item is named by its target path.
  ASSERT_TRUE(apply(PlanOp::MoveLocal{ParentChange::unchanged(), "b.txt", ItemId("A"), "a.txt"}));
  EXPECT_EQ(c.summary.skipped, 1u);
  ASSERT_EQ(c.skipped_items.size(), 1u);
  EXPECT_EQ(c.skipped_items[0].rel_path, "b.txt");
  EXPECT_EQ(read_text(root / "a.txt"), "moving");
  EXPECT_EQ(read_text(root / "b.txt"), "the user's b");
  EXPECT_EQ(row("A")->rel_path, "a.txt");
  EXPECT_EQ(c.summary.moved, 0u);
}

TEST_F(LocalOpsTest, AConflictCopyAtTheTopTakesTheCopyNameAlone) {
  write_text(root / "a.txt", "mine");
  auto& c = begin_pass();
  // At the top, the copy's relative path is just the given name.
  ASSERT_TRUE(apply(PlanOp::ConflictCopy{ItemId("A"), ItemId("copy-1"), "a.txt", "a (copy).txt"}));
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_EQ(read_text(root / "a (copy).txt"), "mine");
  EXPECT_EQ(pending("a (copy).txt"), "copy-1");
  EXPECT_EQ(c.path_by_id.at(ItemId("copy-1")), "a (copy).txt");
  EXPECT_EQ(c.summary.conflicts, 1u);
  // Unlike a copy made during a download, this one does not ask for another pass.
  EXPECT_FALSE(c.another_pass);
  EXPECT_EQ(echo->take("a.txt"), ExpectedLocalState::absent());
  EXPECT_TRUE(echo->contains("a (copy).txt"));

  // A vanished source is that item's failure: named, the pass goes on.
  auto gone = apply(PlanOp::ConflictCopy{ItemId("A"), ItemId("copy-2"), "a.txt", "a (copy).txt"});
  ASSERT_TRUE(gone) << gone.error().message();
  ASSERT_EQ(c.skipped_items.size(), 1u);
  EXPECT_EQ(c.skipped_items[0].rel_path, "a.txt");
  EXPECT_TRUE(c.skipped_items[0].reason.starts_with("the local item is gone")) << c.skipped_items[0].reason;
}

// A second conflict of the same day gives the same copy name; renaming onto it would destroy the
// first copy.
TEST_F(LocalOpsTest, ConflictCopyNamesTakenOnDiskOrInATreeGetANumber) {
  write_text(root / "docs/r.txt", "second edit");
  write_text(root / "docs/r (c).txt", "first copy");
  insert_tree_node(remote, folder_node("D", "docs", std::nullopt));
  // The name "r (c) 2.txt" is taken in the remote tree though not on disk, and "r (c).txt" is
  // taken on disk, so the first free name is "r (c) 3.txt".
  insert_tree_node(remote, file_node("R3", "r (c) 2.txt", std::string("D"), std::nullopt));  // to be downloaded
  auto& c = begin_pass();
  ASSERT_TRUE(apply(PlanOp::ConflictCopy{ItemId("R"), ItemId("copy-1"), "docs/r.txt", "r (c).txt"}));
  EXPECT_EQ(read_text(root / "docs/r (c).txt"), "first copy");
  EXPECT_EQ(read_text(root / "docs/r (c) 3.txt"), "second edit");
  EXPECT_EQ(pending("docs/r (c) 3.txt"), "copy-1");
  EXPECT_EQ(c.path_by_id.at(ItemId("copy-1")), "docs/r (c) 3.txt");

  // The number goes before the last extension. A name with no dot, or whose only dot leads, gets
  // it at the end.
  EXPECT_EQ(detail::numbered_name("noext", 2), "noext 2");
  EXPECT_EQ(detail::numbered_name(".hidden", 3), ".hidden 3");
  EXPECT_EQ(detail::numbered_name("a.tar.gz", 2), "a.tar 2.gz");
}

TEST_F(LocalOpsTest, ADeletionOfAPathThatIsGoneRemovesTheRow) {
  put_row({.remote_id = "A", .name = "a.txt", .rel_path = "a.txt"});
  // If the trash were called, this fault would fire; zero fired faults at the end proves it was
  // not.
  faulty->add_fault({.op = FsOp::Trash, .error = EIO, .nth = 0});
  auto& c = begin_pass();
  c.path_by_id.emplace(ItemId("A"), "a.txt");
  ASSERT_TRUE(apply(PlanOp::DeleteLocal{ItemId("A"), "a.txt"}));
  EXPECT_FALSE(row("A"));
  EXPECT_FALSE(c.path_by_id.contains(ItemId("A")));
  EXPECT_EQ(c.summary.deleted, 1u);
  EXPECT_EQ(faulty->faults_fired(), 0u);  // the trash was not asked
}

// The service deleted a.txt and renamed b.txt to a.txt: the move ran first, so a.txt now holds
// b. Or the user changed a.txt after the scan. Either way trashing it would take the wrong file.
TEST_F(LocalOpsTest, ADeletionSkipsAPathThatNoLongerHoldsTheScannedItem) {
  write_text(root / "a.txt", "old a");
  write_text(root / "b.txt", "b");
  // The local tree holds each file's content hash as the scan saw it.
  insert_tree_node(local, file_node("A", "a.txt", std::nullopt, sha256_hex(std::string("old a"))));
  insert_tree_node(local, file_node("B", "b.txt", std::nullopt, sha256_hex(std::string("b"))));
  put_row({.remote_id = "A", .name = "a.txt", .rel_path = "a.txt"});
  put_row({.remote_id = "B", .name = "b.txt", .rel_path = "b.txt"});
  auto& c = begin_pass();
  scan("a.txt");
  scan("b.txt");
  // The move must land on a free name, so a.txt is removed first.
  fs::remove(root / "a.txt");  // as the service's rename of b lands on a's name
  ASSERT_TRUE(apply(PlanOp::MoveLocal{ParentChange::unchanged(), "a.txt", ItemId("B"), "b.txt"}));
  // a.txt now holds "b", whose hash differs from A's scanned one, so the deletion skips it, keeps
  // the row, and asks for another pass.
  ASSERT_TRUE(apply(PlanOp::DeleteLocal{ItemId("A"), "a.txt"}));
  EXPECT_EQ(read_text(root / "a.txt"), "b");
  EXPECT_TRUE(row("A"));
  EXPECT_EQ(c.summary.skipped, 1u);
  EXPECT_EQ(c.summary.deleted, 0u);
  EXPECT_TRUE(c.another_pass);

  // Edited since the scan, with or without keeping size and time.
  write_text(root / "e.txt", "scanned");
  // E has no hash in the local tree, so only the stat can reveal the edit.
  insert_tree_node(local, file_node("E", "e.txt", std::nullopt, std::nullopt));
  put_row({.remote_id = "E", .name = "e.txt", .rel_path = "e.txt"});
  scan("e.txt");
  // A longer content, so the size differs from the scanned stat.
  write_text(root / "e.txt", "edited after the scan");
  ASSERT_TRUE(apply(PlanOp::DeleteLocal{ItemId("E"), "e.txt"}));
  EXPECT_EQ(read_text(root / "e.txt"), "edited after the scan");
  EXPECT_TRUE(row("E"));
  EXPECT_EQ(c.summary.skipped, 2u);
  // A fresh scan, then a same-length rewrite with the times restored: only the change time
  // differs.
  scan("e.txt");
  rewrite_keeping_size_and_time("e.txt", "EDITED AFTER THE SCAN");
  ASSERT_TRUE(apply(PlanOp::DeleteLocal{ItemId("E"), "e.txt"}));
  EXPECT_EQ(read_text(root / "e.txt"), "EDITED AFTER THE SCAN");
  EXPECT_EQ(c.summary.skipped, 3u);
}

// An unreadable path must not count as gone: the deletion would report success and drop the row
// while the file stays. It is that item's failure, named.
TEST_F(LocalOpsTest, AnExistenceTestThatFailsIsTheItemsFailure) {
  write_text(root / "a.txt", "a");
  put_row({.remote_id = "A", .name = "a.txt", .rel_path = "a.txt"});
  // A permission error on any lstat of a path containing "a.txt".
  faulty->add_fault({.op = FsOp::Lstat, .error = EACCES, .path_contains = "a.txt", .nth = 0});
  begin_pass();
  // The failure surfaces as an error, not as "absent".
  auto exists = rt::block_on(runtime, detail::path_exists(engine, {root, "a.txt"}));
  ASSERT_FALSE(exists);
  auto deleted = apply(PlanOp::DeleteLocal{ItemId("A"), "a.txt"});
  // The operation succeeds; the failure is recorded against the item with the OS error's text.
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(cx->skipped_items,
            (std::vector<SkippedItem>{{"a.txt", "the local folder may not be written to: " +
                                                    IoError::from_os(EACCES).text()}}));
  // Row and file both stay, so nothing is reported deleted while still on disk.
  EXPECT_TRUE(row("A"));
  EXPECT_TRUE(fs::exists(root / "a.txt"));

  // A missing parent folder is simply absent, not an error.
  auto absent = rt::block_on(runtime, detail::path_exists(engine, {root, "none/x"}));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  write_text(root / "file", "f");
  auto below_file = rt::block_on(runtime, detail::path_exists(engine, {root, "file/x"}));
  ASSERT_TRUE(below_file);  // ENOTDIR: absent
  EXPECT_FALSE(*below_file);
}

// The service has no such item while the listing showed it: the item is named, and the listing
// is read again from the start.
TEST_F(LocalOpsTest, AServiceFailureOfTheDownloadIsTheItemsAndLeavesNoTemporaryFile) {
  auto& c = begin_pass();
  // The fake drive has no such id. No planned hash, size 0.
  auto got = apply(PlanOp::DownloadFile{std::nullopt, 0, ItemId("missing"), "m.txt"});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(c.skipped_items.size(), 1u);
  EXPECT_TRUE(c.skipped_items[0].reason.starts_with("the service no longer has it")) << c.skipped_items[0].reason;
  // Another pass is asked, so the listing is read again.
  EXPECT_TRUE(c.another_pass);
  EXPECT_TRUE(temp_files().empty());
  EXPECT_FALSE(fs::exists(root / "m.txt"));
}

}  // namespace
}  // namespace darsk::sync::local_test
