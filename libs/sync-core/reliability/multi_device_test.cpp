// Several computers signed in to one drive, each an engine with its own folder and store, all on
// one fake drive service over HTTP, and another user changing the drive on the web. People edit
// (in place and by atomic save), rename, move and delete on each while they sync; then every
// engine syncs until all are quiet, and then every folder must equal the service, every version a
// person wrote and did not knowingly replace or delete must be in the tree (at its path, renamed,
// or as a conflict copy: a trash does not count), no bytes never written may appear and no
// temporary file may stay.
//
// "While A syncs, X happens" is made exact with the fake's Hold rule: A's request is held at the
// service until X is done. The named cases are the schedules that lost work; the random ones are
// seeded, a few in CI, more by hand with DARSK_MULTI_DEVICE_SEEDS=1-300 (or a list: 7,42).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../tests/trash_home.hpp"
#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/sync/disk/trash.hpp"
#include "darsk/testing/fake_drive.hpp"
#include "darsk/testing/temp_dir.hpp"
#include "engine/cycle.hpp"

namespace darsk::sync::multi_device_test {
namespace {

namespace fs = std::filesystem;
using testing::DrivePicture;
using testing::FakeNodeKind;

const TrashHome g_trash_home("/tmp/darsk-multi-device-trash-XXXXXX");

constexpr std::uint64_t kCiSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
constexpr int kRounds = 10;
// Rounds of one cycle per device allowed to end quiet. A cycle runs up to three passes.
constexpr int kQuietRounds = 6;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string tag_of(const std::string& content) { return content.substr(0, content.find('\n')); }

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

bool is_at_or_below(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder + "/");
}

std::vector<std::uint64_t> seeds() {
  const char* text = std::getenv("DARSK_MULTI_DEVICE_SEEDS");
  if (text == nullptr || *text == '\0') return {std::begin(kCiSeeds), std::end(kCiSeeds)};
  std::vector<std::uint64_t> out;
  const std::string list(text);
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, comma - at);
    if (const auto dash = item.find('-'); dash != std::string::npos) {
      const std::uint64_t last = std::stoull(item.substr(dash + 1));
      for (std::uint64_t s = std::stoull(item.substr(0, dash)); s <= last; ++s) out.push_back(s);
    } else if (!item.empty()) {
      out.push_back(std::stoull(item));
    }
    at = comma + 1;
  }
  return out;
}

// One computer: its own runtime, folder, store and client, as a separate install would have.
struct Device {
  std::string name;
  fs::path root;
  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2}};
  SyncEngine engine;
  StatusCell status;
  EventSender events = rt::make_broadcast<DaemonEvent>(kEventSlots);

  // The folder in the drive's picture form, without the engine's own folders.
  DrivePicture picture() const {
    DrivePicture out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string rel = fs::relative(it->path(), root).generic_string();
      if (rel == ".darsk" || rel == ".darsk-tmp") {
        it.disable_recursion_pending();
        continue;
      }
      out[rel] = it->is_directory() ? testing::PictureEntry::folder()
                                    : testing::PictureEntry::file(read_file(it->path()));
    }
    return out;
  }
};

// What one cycle ended with.
struct Cycled {
  bool quiet = false;  // synced, nothing done, nothing failed
  std::vector<std::string> errors;
  std::string summary;  // the counters that were not zero
};

// Every version any person wrote; it stays owed until a person replaces or deletes the version
// they had in front of them.
class Ledger {
 public:
  explicit Ledger(std::uint64_t seed) : seed_(seed), rng_(seed) {}

  std::string write(const std::string& where) {
    std::string tag = "m" + std::to_string(seed_) + "v" + std::to_string(versions_.size() + 1);
    std::string content = tag + "\n" + where + "\n";
    const std::size_t size =
        content.size() + std::uniform_int_distribution<std::size_t>(0, 400)(rng_);
    while (content.size() < size) {
      content += static_cast<char>('a' + std::uniform_int_distribution<int>(0, 25)(rng_));
    }
    versions_[tag] = {content, where, true};
    return content;
  }

  void retire(const std::string& content, const std::string& why) {
    if (auto it = versions_.find(tag_of(content)); it != versions_.end()) {
      it->second.owed = false;
      it->second.history += "; " + why;
    }
  }

  void retire_below(const DrivePicture& picture, const std::string& folder,
                    const std::string& why) {
    for (const auto& [path, entry] : picture) {
      if (entry.kind == FakeNodeKind::File && is_at_or_below(path, folder)) {
        retire(entry.content, why);
      }
    }
  }

  // Owed versions the tree lacks, and files that hold bytes of no version or a version altered.
  std::vector<std::string> check(const DrivePicture& tree) const {
    std::vector<std::string> problems;
    std::unordered_set<std::string> held;
    for (const auto& [path, entry] : tree) {
      if (entry.kind != FakeNodeKind::File) continue;
      const std::string tag = tag_of(entry.content);
      auto it = versions_.find(tag);
      if (it == versions_.end()) {
        problems.push_back(path + " holds bytes never written (\"" + entry.content.substr(0, 24) +
                           "\")");
      } else if (it->second.content != entry.content) {
        problems.push_back(path + " holds version " + tag + " altered");
      } else {
        held.insert(tag);
      }
    }
    for (const auto& [tag, version] : versions_) {
      if (version.owed && !held.contains(tag)) {
        problems.push_back("version " + tag + " is not in the tree (" + version.history + ")");
      }
    }
    return problems;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  struct Version {
    std::string content;
    std::string history;
    bool owed = true;
  };
  std::uint64_t seed_;
  std::mt19937_64 rng_;
  std::map<std::string, Version> versions_;
};

class MultiDevice : public ::testing::Test {
 protected:
  Device& add_device(const std::string& name) {
    auto device = std::make_unique<Device>();
    device->name = name;
    device->root = dir.path() / name / "Drive";
    fs::create_directories(device->root);
    auto opened =
        rt::block_on(device->runtime, open_store(device->runtime, dir.path() / name / "state.db"));
    EXPECT_TRUE(opened.has_value());
    device->engine.runtime = &device->runtime;
    device->engine.api = std::make_shared<api::ApiClient>(
        fake.base_url(), std::make_shared<api::InMemoryTokenSource>(std::string("test-token")));
    device->engine.store = *opened;
    device->engine.fs = make_desktop_file_system();
    devices.push_back(std::move(device));
    return *devices.back();
  }

  Cycled cycle(Device& d) {
    EventReceiver receiver = d.events.subscribe();
    rt::block_on(d.runtime,
                 run_sync_cycle(d.engine, d.root, d.name, WatchState{}, d.status, d.events));
    Cycled out;
    std::optional<SyncSummary> summary;
    while (auto event = receiver.try_receive()) {
      if (auto* synced = std::get_if<DaemonEvent::WorkspaceSynced>(&event->value)) {
        summary = synced->summary;
      } else if (auto* error = std::get_if<DaemonEvent::Error>(&event->value)) {
        out.errors.push_back(error->message);
        // The people here delete knowingly (the ledger retires what they delete): asked whether
        // to carry out more deletions than the engine takes on one side's word, they say yes.
        if (error->cause == ErrorCause::DeletionsHeld) {
          d.engine.held_deletion_choice = HeldDeletionChoice::Delete;
        }
      }
    }
    out.quiet = summary && *summary == SyncSummary{} && out.errors.empty();
    if (summary) {
      const std::pair<const char*, std::uint64_t> counters[] = {
          {"uploaded", summary->uploaded}, {"downloaded", summary->downloaded},
          {"moved", summary->moved},       {"deleted", summary->deleted},
          {"conflicts", summary->conflicts}, {"skipped", summary->skipped}};
      for (const auto& [name, count] : counters) {
        if (count != 0) out.summary += std::string(name) + "=" + std::to_string(count) + " ";
      }
    } else {
      out.summary = "failed";
    }
    return out;
  }

  // Runs a cycle of `d` and, once it sends a request `hold` matches, holds that request at the
  // service while `meanwhile` runs; then lets it go on. A cycle that sends no such request just
  // runs. Returns whether `meanwhile` ran.
  bool cycle_while(Device& d, testing::FaultRule hold, const std::function<void()>& meanwhile) {
    hold.action = testing::FaultAction::Hold;
    hold.times = 1;
    const testing::FaultId id = fake.add_fault(std::move(hold));
    std::atomic<bool> done = false;
    std::thread runner([&] {
      cycle(d);
      done = true;
    });
    bool ran = false;
    while (!done) {
      if (fake.wait_for_fault_hits(id, 1, std::chrono::milliseconds(20))) {
        meanwhile();
        ran = true;
        fake.release(id);
        break;
      }
    }
    runner.join();
    fake.clear_faults();
    return ran;
  }

  // Every device in turn until a whole round is quiet; false when none was, with what the last
  // round's cycles did in `unsettled`.
  bool settle() {
    for (int round = 0; round < kQuietRounds; ++round) {
      bool quiet = true;
      const std::size_t before = mutating_requests();
      unsettled.clear();
      for (auto& d : devices) {
        const Cycled c = cycle(*d);
        quiet = c.quiet && quiet;
        unsettled += d->name + ": " + c.summary;
        for (const std::string& e : c.errors) unsettled += "(" + e + ") ";
        unsettled += "\n";
      }
      if (quiet && mutating_requests() == before) return true;
    }
    return false;
  }

  std::size_t mutating_requests() const {
    return fake.count_requests("POST") + fake.count_requests("PUT") +
           fake.count_requests("PATCH") + fake.count_requests("DELETE");
  }

  // Every folder equals the service, every owed version is in the tree, nothing else is, and no
  // temporary file stays.
  void expect_converged(const Ledger& ledger) {
    const DrivePicture tree = fake.picture();
    for (auto& d : devices) {
      EXPECT_EQ(outline(d->picture()), outline(tree)) << d->name << "'s folder";
      EXPECT_TRUE(d->picture() == tree) << d->name << "'s folder: the same tree with other bytes";
      std::error_code ec;
      const bool litter = fs::exists(d->root / ".darsk-tmp", ec) &&
                          !fs::is_empty(d->root / ".darsk-tmp", ec);
      EXPECT_FALSE(litter) << d->name << ": litter in .darsk-tmp";
    }
    for (const std::string& problem : ledger.check(tree)) ADD_FAILURE() << problem;
  }

  // A picture in short: each path with "folder" or its version's tag line.
  static std::map<std::string, std::string> outline(const DrivePicture& picture) {
    std::map<std::string, std::string> out;
    for (const auto& [path, entry] : picture) {
      out[path] = entry.kind == FakeNodeKind::Folder ? std::string("folder") : tag_of(entry.content);
    }
    return out;
  }

  // Every request that changed or tried to change the drive, with its answer, then the drive's
  // change feed, for replaying a seed by hand (DARSK_MULTI_DEVICE_TRACE=1).
  void print_trace() const {
    for (const testing::RecordedRequest& r : fake.requests()) {
      if (r.method == "GET") continue;
      std::fprintf(stderr, "request %s %s If-Match=%s -> %d %s\n", r.method.c_str(),
                   r.target.c_str(), r.header("If-Match").value_or("-").c_str(), r.status,
                   r.method == "PUT" || r.method == "POST" ? "" : r.body.substr(0, 80).c_str());
    }
    for (const testing::FakeChange& c : fake.change_feed()) {
      std::fprintf(stderr, "feed %llu %s %s %s etag=%s%s%s\n",
                   static_cast<unsigned long long>(c.seq), c.deleted ? "delete" : "update",
                   c.node.id.c_str(), c.path.c_str(), c.node.etag.c_str(),
                   c.old_path ? " from " : "", c.old_path.value_or("").c_str());
    }
  }

  std::optional<std::string> id_of(const std::string& path) const {
    if (path.empty()) return std::nullopt;
    return fake.node_by_path(path)->id;
  }

  // The drive every schedule starts from, synced on every device: docs/a.txt, docs/b.md,
  // photos/p1.jpg, music/m.txt, music/x0.txt.
  void start_synced(Ledger& ledger, int count = 2) {
    for (int i = 0; i < count; ++i) add_device(std::string(1, static_cast<char>('A' + i)));
    const auto docs = fake.add_folder(std::nullopt, "docs");
    const auto photos = fake.add_folder(std::nullopt, "photos");
    const auto music = fake.add_folder(std::nullopt, "music");
    fake.add_file(docs.id, "a.txt", ledger.write("first docs/a.txt"));
    fake.add_file(docs.id, "b.md", ledger.write("first docs/b.md"));
    fake.add_file(photos.id, "p1.jpg", ledger.write("first photos/p1.jpg"));
    fake.add_file(music.id, "m.txt", ledger.write("first music/m.txt"));
    fake.add_file(music.id, "x0.txt", ledger.write("first music/x0.txt"));
    ASSERT_TRUE(settle()) << unsettled;
  }

  // A person's edit of the file at `rel` on `d`: the version they had goes, theirs comes.
  void edit(Ledger& ledger, Device& d, const std::string& rel, bool atomic = false) {
    const fs::path path = d.root / rel;
    ledger.retire(read_file(path), "edited on " + d.name + " at " + rel);
    const std::string content = ledger.write("edit on " + d.name + " at " + rel);
    if (!atomic) {
      write_file(path, content);
      return;
    }
    // Written beside the file and renamed over it, as editors save.
    const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".swp~");
    write_file(temp, content);
    fs::rename(temp, path);
  }

  void web_edit(Ledger& ledger, const std::string& rel) {
    const auto node = fake.node_by_path(rel);
    ASSERT_TRUE(node.has_value()) << rel;
    ledger.retire(node->content, "edited on the web at " + rel);
    fake.modify_file(node->id, ledger.write("web edit at " + rel));
  }

  testing::TempDir dir;
  testing::FakeDrive fake;
  std::vector<std::unique_ptr<Device>> devices;
  std::string unsettled;
};

testing::FaultRule request(std::string method, std::string path = "/api/drive/nodes/*") {
  testing::FaultRule rule;
  rule.method = std::move(method);
  rule.path = std::move(path);
  return rule;
}

// ---- The schedules that lost work, each made exact. ----

// A edits docs/a.txt while B deletes it: B's deletion reaches the service after A's edit.
TEST_F(MultiDevice, AnEditElsewhereOutlivesADeletionSentOnAnOlderView) {
  Ledger ledger(101);
  start_synced(ledger);
  Device& a = *devices[0];
  Device& b = *devices[1];
  edit(ledger, a, "docs/a.txt");
  ledger.retire(read_file(b.root / "docs/a.txt"), "deleted on B");
  fs::remove(b.root / "docs/a.txt");
  EXPECT_TRUE(cycle_while(b, request("DELETE"), [&] { cycle(a); }));
  ASSERT_TRUE(settle()) << unsettled;
  expect_converged(ledger);
  EXPECT_TRUE(fake.node_by_path("docs/a.txt").has_value());
}

// A creates docs/new.txt while B deletes the folder docs.
TEST_F(MultiDevice, AFileCreatedElsewhereKeepsTheFolderADeletionWouldTake) {
  Ledger ledger(102);
  start_synced(ledger);
  Device& a = *devices[0];
  Device& b = *devices[1];
  write_file(a.root / "docs/new.txt", ledger.write("new on A at docs/new.txt"));
  ledger.retire_below(b.picture(), "docs", "folder deleted on B");
  fs::remove_all(b.root / "docs");
  EXPECT_TRUE(cycle_while(b, request("DELETE"), [&] { cycle(a); }));
  ASSERT_TRUE(settle()) << unsettled;
  expect_converged(ledger);
  EXPECT_TRUE(fake.node_by_path("docs/new.txt").has_value());
}

// A edits docs/a.txt while B renames it docs/renamed.txt. However B sends the rename (a rename of
// the node, or the old name's deletion beside the new one's upload), A's edit stays in the tree.
TEST_F(MultiDevice, AnEditElsewhereOutlivesARenameSentOnAnOlderView) {
  Ledger ledger(103);
  start_synced(ledger);
  Device& a = *devices[0];
  Device& b = *devices[1];
  edit(ledger, a, "docs/a.txt");
  fs::rename(b.root / "docs/a.txt", b.root / "docs/renamed.txt");
  EXPECT_TRUE(cycle_while(b, request(""), [&] { cycle(a); }));
  ASSERT_TRUE(settle()) << unsettled;
  expect_converged(ledger);
  EXPECT_TRUE(fake.node_by_path("docs/renamed.txt").has_value());
}

// A moves the folder photos to pics while B edits photos/p1.jpg (saved by an editor), in either
// order at the service.
class FolderMovedWhileEdited : public MultiDevice, public ::testing::WithParamInterface<bool> {};

TEST_P(FolderMovedWhileEdited, TheEditEndsInTheFolderItsNewPlace) {
  const bool move_first = GetParam();
  Ledger ledger(104);
  start_synced(ledger);
  Device& a = *devices[0];
  Device& b = *devices[1];
  fs::rename(a.root / "photos", a.root / "pics");
  edit(ledger, b, "photos/p1.jpg", /*atomic=*/true);
  const std::string edited = read_file(b.root / "photos/p1.jpg");
  if (move_first) {
    EXPECT_TRUE(cycle_while(b, request("PUT", "/api/drive/nodes/*/content"), [&] { cycle(a); }));
  } else {
    EXPECT_TRUE(cycle_while(a, request("PATCH"), [&] { cycle(b); }));
  }
  ASSERT_TRUE(settle()) << unsettled;
  expect_converged(ledger);
  ASSERT_TRUE(fake.node_by_path("pics/p1.jpg").has_value());
  EXPECT_EQ(fake.node_by_path("pics/p1.jpg")->content, edited);
}

INSTANTIATE_TEST_SUITE_P(Orders, FolderMovedWhileEdited, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "MoveFirst" : "EditFirst";
                         });

// When the web's change comes during a cycle: while the cycle's deletion or move is on its way to
// the service (its condition refuses it), or before the cycle reads the feed again just ahead of
// its deletions (the deletion is not even sent).
enum class During { TheRequest, TheSecondLook };

class DuringTheCycle : public MultiDevice, public ::testing::WithParamInterface<During> {
 protected:
  testing::FaultRule hold(std::string method) const {
    if (GetParam() == During::TheRequest) return request(std::move(method));
    testing::FaultRule rule = request("GET", "/api/drive/sync/changes");
    rule.skip = 1;  // the listing's read of the feed; the read again is next
    return rule;
  }
};

// A deletes docs/a.txt; the web edits it during A's cycle, after A's listing.
TEST_P(DuringTheCycle, AWebEditOutlivesTheDeletion) {
  Ledger ledger(105);
  start_synced(ledger);
  Device& a = *devices[0];
  ledger.retire(read_file(a.root / "docs/a.txt"), "deleted on A");
  fs::remove(a.root / "docs/a.txt");
  const std::size_t deletions = fake.count_requests("DELETE");
  EXPECT_TRUE(cycle_while(a, hold("DELETE"), [&] { web_edit(ledger, "docs/a.txt"); }));
  if (GetParam() == During::TheSecondLook) EXPECT_EQ(fake.count_requests("DELETE"), deletions);
  ASSERT_TRUE(settle()) << unsettled;
  expect_converged(ledger);
  EXPECT_TRUE(fake.node_by_path("docs/a.txt").has_value());
}

// A makes music/x.txt and deletes the folder docs; the web creates docs/new.txt during A's cycle.
TEST_P(DuringTheCycle, AFileTheWebCreatesKeepsItsFolder) {
  Ledger ledger(106);
  start_synced(ledger);
  Device& a = *devices[0];
  write_file(a.root / "music/x.txt", ledger.write("new on A at music/x.txt"));
  ledger.retire_below(a.picture(), "docs", "folder deleted on A");
  fs::remove_all(a.root / "docs");
  const std::string docs = *id_of("docs");
  EXPECT_TRUE(cycle_while(a, hold("DELETE"), [&] {
    fake.add_file(docs, "new.txt", ledger.write("web create at docs/new.txt"));
  }));
  // The files the person deleted in it may go; the folder is not asked for.
  if (GetParam() == During::TheSecondLook) {
    EXPECT_EQ(fake.count_requests("DELETE", "/api/drive/nodes/" + docs), 0u);
  }
  ASSERT_TRUE(settle()) << unsettled;
  expect_converged(ledger);
  EXPECT_TRUE(fake.node_by_path("docs/new.txt").has_value());
  EXPECT_TRUE(fake.node_by_path("music/x.txt").has_value());
}

INSTANTIATE_TEST_SUITE_P(Moments, DuringTheCycle,
                         ::testing::Values(During::TheRequest, During::TheSecondLook),
                         [](const ::testing::TestParamInfo<During>& info) {
                           return info.param == During::TheRequest ? "AtTheRequest"
                                                                   : "BeforeTheSecondLook";
                         });

// A moves docs/b.md to music/b.md; the web edits docs/b.md during A's cycle, while A's move (or
// the old place's deletion) is on its way.
TEST_F(MultiDevice, AWebEditDuringTheCycleOutlivesTheMove) {
  Ledger ledger(107);
  start_synced(ledger);
  Device& a = *devices[0];
  fs::rename(a.root / "docs/b.md", a.root / "music/b.md");
  EXPECT_TRUE(cycle_while(a, request(""), [&] { web_edit(ledger, "docs/b.md"); }));
  ASSERT_TRUE(settle()) << unsettled;
  expect_converged(ledger);
  EXPECT_TRUE(fake.node_by_path("music/b.md").has_value());
}

// Two changes of one item in one listing: moved (or its folder moved) and then deleted or edited.
// Each computer's next pass ends where the web left the drive, without a copy or a comeback.
TEST_F(MultiDevice, AMoveAndAChangeInOneListingEndWhereTheWebLeftThem) {
  Ledger ledger(108);
  start_synced(ledger, 3);
  fake.rename(*id_of("music"), "misc1");
  ledger.retire(fake.node_by_path("misc1/m.txt")->content, "deleted on the web");
  fake.remove(*id_of("misc1/m.txt"));
  fake.rename(*id_of("docs/a.txt"), "z.txt");
  web_edit(ledger, "docs/z.txt");
  const DrivePicture left = fake.picture();
  for (auto& d : devices) {
    const Cycled c = cycle(*d);
    EXPECT_TRUE(c.errors.empty()) << d->name << ": " << c.errors.front();
    EXPECT_EQ(outline(d->picture()), outline(left)) << d->name << " after one cycle";
  }
  ASSERT_TRUE(settle()) << unsettled;
  expect_converged(ledger);
  // Nothing came back, and no copy of a version the web replaced was made.
  EXPECT_EQ(outline(fake.picture()), outline(left));
}

// The web deletes docs/a.txt (or moves its folder and deletes it there) while the person edits it
// here during the cycle: their edit is uploaded again as a new item, never only trashed.
class DeletedThereEditedHere : public MultiDevice, public ::testing::WithParamInterface<bool> {};

TEST_P(DeletedThereEditedHere, TheEditIsUploadedAgain) {
  const bool folder_moved = GetParam();
  Ledger ledger(109);
  start_synced(ledger, 1);
  Device& a = *devices[0];
  const std::string at = folder_moved ? "papers/a.txt" : "docs/a.txt";
  if (folder_moved) fake.rename(*id_of("docs"), "papers");
  ledger.retire(fake.node_by_path(at)->content, "deleted on the web");
  fake.remove(*id_of(at));
  std::string edited;
  // Held at the listing's read of the feed: the scan beside it has seen the file by then.
  EXPECT_TRUE(cycle_while(a, request("GET", "/api/drive/sync/changes"), [&] {
    edit(ledger, a, "docs/a.txt");
    edited = read_file(a.root / "docs/a.txt");
  }));
  ASSERT_TRUE(settle()) << unsettled;
  expect_converged(ledger);
  ASSERT_TRUE(fake.node_by_path(at).has_value());
  EXPECT_EQ(fake.node_by_path(at)->content, edited);
}

INSTANTIATE_TEST_SUITE_P(Places, DeletedThereEditedHere, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "InAFolderMovedThere" : "WhereItWas";
                         });

// ---- Random schedules. ----

class MultiDeviceRandom : public MultiDevice, public ::testing::WithParamInterface<std::uint64_t> {
 protected:
  struct Sides {
    std::vector<std::string> files;
    std::vector<std::string> folders;  // "" (the top) first
  };
  static Sides sides_of(const DrivePicture& picture) {
    Sides out;
    out.folders.emplace_back();
    for (const auto& [path, entry] : picture) {
      (entry.kind == FakeNodeKind::File ? out.files : out.folders).push_back(path);
    }
    return out;
  }

  template <class T>
  const T& pick(Ledger& ledger, const std::vector<T>& items) {
    return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(ledger.rng())];
  }

  // Whether `picture` keeps at least two items the service has too once `doomed` goes: a folder
  // left with no synced item reads as an unmounted disk, and the engine rightly waits for it.
  bool leaves_synced_items(const DrivePicture& picture, const std::string& doomed) const {
    const DrivePicture service = fake.picture();
    int kept = 0;
    for (const auto& [path, entry] : picture) {
      if (!is_at_or_below(path, doomed) && service.contains(path)) ++kept;
    }
    return kept >= 2;
  }

  std::string fresh(const char* stem, const char* ext = "") {
    return stem + std::to_string(++names_) + ext;
  }

  // One person's change on `d`.
  void local_change(Ledger& ledger, Device& d) {
    const DrivePicture picture = d.picture();
    const Sides sides = sides_of(picture);
    int kind = std::uniform_int_distribution<int>(0, 9)(ledger.rng());
    if (sides.files.empty() && kind >= 1 && kind <= 6) kind = 0;
    if (sides.folders.size() < 2 && kind >= 8) kind = 7;
    switch (kind) {
      case 0:
        write_file(d.root / join(pick(ledger, sides.folders), fresh("f", ".txt")),
                   ledger.write("new on " + d.name));
        break;
      case 1:
      case 2:
        edit(ledger, d, pick(ledger, sides.files), /*atomic=*/kind == 2);
        break;
      case 3: {
        const std::string& path = pick(ledger, sides.files);
        if (!leaves_synced_items(picture, path)) break;
        ledger.retire(picture.at(path).content, "deleted on " + d.name + " at " + path);
        fs::remove(d.root / path);
        break;
      }
      case 4:
      case 5: {
        const std::string& path = pick(ledger, sides.files);
        const std::string folder = kind == 4 ? parent_of(path) : pick(ledger, sides.folders);
        fs::rename(d.root / path, d.root / join(folder, fresh("f", ".txt")));
        break;
      }
      case 6: {  // an edit and a rename together
        const std::string& path = pick(ledger, sides.files);
        edit(ledger, d, path);
        fs::rename(d.root / path, d.root / join(parent_of(path), fresh("f", ".txt")));
        break;
      }
      case 7: {
        const std::string folder = join(pick(ledger, sides.folders), fresh("d"));
        write_file(d.root / join(folder, fresh("f", ".txt")), ledger.write("new on " + d.name));
        break;
      }
      case 8: {  // a folder renamed or moved, never below itself
        const std::string& folder = sides.folders[1 + std::uniform_int_distribution<std::size_t>(
                                                          0, sides.folders.size() - 2)(ledger.rng())];
        std::vector<std::string> targets;
        for (const std::string& f : sides.folders) {
          if (!is_at_or_below(f, folder)) targets.push_back(f);
        }
        fs::rename(d.root / folder, d.root / join(pick(ledger, targets), fresh("d")));
        break;
      }
      default: {
        const std::string& folder = sides.folders[1 + std::uniform_int_distribution<std::size_t>(
                                                          0, sides.folders.size() - 2)(ledger.rng())];
        if (!leaves_synced_items(picture, folder)) break;
        ledger.retire_below(picture, folder, "folder deleted on " + d.name + " at " + folder);
        fs::remove_all(d.root / folder);
        break;
      }
    }
  }

  // One change by the user on the web.
  void web_change(Ledger& ledger) {
    const DrivePicture picture = fake.picture();
    const Sides sides = sides_of(picture);
    int kind = std::uniform_int_distribution<int>(0, 7)(ledger.rng());
    if (sides.files.empty() && kind >= 1 && kind <= 4) kind = 0;
    if (sides.folders.size() < 2 && kind >= 6) kind = 5;
    switch (kind) {
      case 0: {
        const std::string& folder = pick(ledger, sides.folders);
        fake.add_file(id_of(folder), fresh("w", ".txt"), ledger.write("web create"));
        break;
      }
      case 1:
      case 2:
        web_edit(ledger, pick(ledger, sides.files));
        break;
      case 3: {
        const std::string& path = pick(ledger, sides.files);
        if (!leaves_synced_items(picture, path)) break;
        ledger.retire(picture.at(path).content, "deleted on the web at " + path);
        fake.remove(*id_of(path));
        break;
      }
      case 4: {
        const std::string& path = pick(ledger, sides.files);
        const std::string& folder = pick(ledger, sides.folders);
        if (folder == parent_of(path)) {
          fake.rename(*id_of(path), fresh("w", ".txt"));
        } else {
          const auto moved = fake.node_by_path(path);
          if (!picture.contains(join(folder, moved->name))) fake.move(moved->id, id_of(folder));
        }
        break;
      }
      case 5: {
        const auto folder = fake.add_folder(id_of(pick(ledger, sides.folders)), fresh("wd"));
        fake.add_file(folder.id, fresh("w", ".txt"), ledger.write("web create"));
        break;
      }
      case 6: {
        const std::string& folder = sides.folders[1 + std::uniform_int_distribution<std::size_t>(
                                                          0, sides.folders.size() - 2)(ledger.rng())];
        fake.rename(*id_of(folder), fresh("wd"));
        break;
      }
      default: {
        const std::string& folder = sides.folders[1 + std::uniform_int_distribution<std::size_t>(
                                                          0, sides.folders.size() - 2)(ledger.rng())];
        if (!leaves_synced_items(picture, folder)) break;
        ledger.retire_below(picture, folder, "folder deleted on the web at " + folder);
        fake.remove(*id_of(folder));
        break;
      }
    }
  }

  int names_ = 0;
};

TEST_P(MultiDeviceRandom, EveryFolderEndsAsTheServiceWithEveryVersionKept) {
  const std::uint64_t seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (DARSK_MULTI_DEVICE_SEEDS=" +
               std::to_string(seed) + " replays it)");
  Ledger ledger(seed);
  start_synced(ledger, 2 + static_cast<int>(seed % 2));
  std::mt19937_64& rng = ledger.rng();
  auto draw = [&](int last) { return std::uniform_int_distribution<int>(0, last)(rng); };
  for (int round = 0; round < kRounds; ++round) {
    for (auto& d : devices) {
      for (int n = draw(2); n > 0; --n) local_change(ledger, *d);
    }
    for (int n = draw(2); n > 0; --n) web_change(ledger);
    // Each device syncs once, in a drawn order; some while another one's request is held, or
    // while the web changes something, at a drawn request of theirs.
    std::vector<Device*> order;
    for (auto& d : devices) order.push_back(d.get());
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i = 0; i < order.size(); ++i) {
      const int how = draw(3);
      if (how == 0 || how == 1) {
        static const char* const kMethods[] = {"DELETE", "PATCH", "PUT", "POST"};
        const testing::FaultRule hold = request(kMethods[draw(3)], "*");
        Device& held = *order[i];
        // The web's change, or the next device's whole cycle.
        Device* other = how == 1 && i + 1 < order.size() ? order[++i] : nullptr;
        cycle_while(held, hold, [&] {
          if (other != nullptr) {
            cycle(*other);
          } else {
            web_change(ledger);
          }
        });
      } else {
        cycle(*order[i]);
      }
    }
  }
  // The checks still run without a quiet round: a loss says more than a loop.
  EXPECT_TRUE(settle()) << "no quiet round; the last one did:\n" << unsettled;
  if (HasFailure() && std::getenv("DARSK_MULTI_DEVICE_TRACE") != nullptr) print_trace();
  expect_converged(ledger);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MultiDeviceRandom, ::testing::ValuesIn(seeds()),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                           return "seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace darsk::sync::multi_device_test
