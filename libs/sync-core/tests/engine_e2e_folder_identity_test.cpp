// The sync folder the engine recognises, whole cycles against the fake drive: a folder emptied,
// made again, replaced or another account's syncs nothing, and a pass never deletes more than
// half of the synced items on one side's word until the user says what to do.
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "darsk/sync/daemon/folder_marker.hpp"
#include "engine_e2e_fixture.hpp"

namespace darsk::sync::e2e_test {
namespace {

class FolderIdentityTest : public EngineE2eTest {
 protected:
  // A synced drive of `files` files at the top and a folder "docs" holding one more.
  void seed(int files) {
    for (int i = 0; i < files; ++i) {
      fake.add_file(std::nullopt, "f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    }
    const auto docs = fake.add_folder(std::nullopt, "docs");
    fake.add_file(docs.id, "inside.txt", "inside");
    ASSERT_EQ(synced_cycle().downloaded, static_cast<std::uint64_t>(files) + 2);
    synced_picture = fake.picture();
  }

  // Nothing changed on the service, and one error of `cause` per cycle.
  void expect_withheld(const CycleResult& r, ErrorCause cause) {
    EXPECT_EQ(r.summary, std::nullopt);
    ASSERT_EQ(r.causes.size(), 1u) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(r.causes[0], cause) << r.errors[0];
    EXPECT_EQ(fake.picture(), synced_picture) << r.errors[0];
    EXPECT_EQ(fake.count_requests("DELETE"), 0u);
  }

  DrivePicture synced_picture;
};

// Removed and made again empty, or replaced by an empty folder at start (a disk not mounted, a
// new engine on the store), then one new file saved there: the service keeps every item and
// the new file does not go up.
class EmptyFolderInPlaceTest : public FolderIdentityTest,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(EmptyFolderInPlaceTest, SyncsNothingUntilTheFolderIsBack) {
  seed(6);
  const fs::path away = dir.path() / "away";
  fs::rename(root, away);
  fs::create_directory(root);
  if (GetParam()) open_engine(faulty);
  write("new.txt", "saved into the empty folder");
  const std::size_t posts = fake.count_requests("POST");
  for (int i = 0; i < 2; ++i) {
    const CycleResult r = cycle();
    expect_withheld(r, ErrorCause::FolderEmpty);
    EXPECT_NE(r.errors[0].find("est vide"), std::string::npos) << r.errors[0];
  }
  EXPECT_EQ(fake.count_requests("POST"), posts) << "the new file is not uploaded";

  // The folder back in its place: syncing goes on, and the new file is lost nowhere.
  const std::string saved = read(root / "new.txt");
  fs::remove_all(root);
  fs::rename(away, root);
  write("new.txt", saved);
  EXPECT_EQ(synced_cycle().uploaded, 1u);
  EXPECT_EQ(fake.node_by_path("new.txt")->content, "saved into the empty folder");
}

INSTANTIATE_TEST_SUITE_P(Engines, EmptyFolderInPlaceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AtStart" : "WhileRunning"; });

// The folder gone, or replaced by one with other content (no marker): nothing happens on either
// side, each with its own text, until the synced folder is back.
TEST_F(FolderIdentityTest, AMissingOrReplacedFolderSyncsNothing) {
  seed(3);
  const fs::path away = dir.path() / "away";
  fs::rename(root, away);
  expect_withheld(cycle(), ErrorCause::FolderMissing);
  EXPECT_FALSE(fs::exists(root)) << "the folder is not made again";

  fs::create_directory(root);
  write("f0.txt", "another folder's file of that name");
  const CycleResult replaced = cycle();
  expect_withheld(replaced, ErrorCause::FolderUnknown);
  EXPECT_NE(replaced.errors[0].find("remplacé"), std::string::npos) << replaced.errors[0];
  EXPECT_EQ(fake.node_by_path("f0.txt")->content, "content 0");

  fs::remove_all(root);
  fs::rename(away, root);
  EXPECT_EQ(synced_cycle(), SyncSummary{});
}

// A folder whose marker names another account, or another store of this one: nothing is sent,
// nothing taken. Signing into another organization of the same service on that folder is the
// first case.
TEST_F(FolderIdentityTest, AnotherAccountsFolderIsRefused) {
  engine.service_address = "https://drive.example";
  engine.organization_id = "org-a";
  seed(2);
  write("mine.txt", "org a's file");
  EXPECT_EQ(synced_cycle().uploaded, 1u);

  struct Case {
    const char* name;
    FolderMarker marker;
    ErrorCause cause;
  };
  const auto folder_id = read_folder_marker(root).value()->folder_id;
  for (const Case& c : {Case{"other organization", {"https://drive.example", "org-b", "x"},
                             ErrorCause::OtherAccount},
                        Case{"other service", {"https://other.example", "org-a", "x"},
                             ErrorCause::OtherAccount},
                        Case{"other store", {"https://drive.example", "org-a", "another-id"},
                             ErrorCause::OtherEngine}}) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(write_folder_marker(root, c.marker));
    write("later.txt", "written while the folder is another's");
    const std::size_t before = mutating_requests();
    const CycleResult r = cycle();
    ASSERT_EQ(r.causes, std::vector<ErrorCause>{c.cause}) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(mutating_requests(), before);
    fs::remove(root / "later.txt");
  }

  // A new store of another organization on the folder: refused, its first sync takes nothing.
  ASSERT_FALSE(write_folder_marker(root, {"https://drive.example", "org-a", folder_id}));
  SyncEngine other{&runtime, client, {}, faulty, {}, engine.service_address, "org-b"};
  auto store = rt::block_on(runtime, open_store(runtime, dir.path() / "other.db"));
  ASSERT_TRUE(store);
  other.store = *store;
  EventReceiver receiver = events.subscribe();
  rt::block_on(runtime, run_sync_cycle(other, root, "Velka Desktop", WatchState{}, status, events));
  std::vector<ErrorCause> causes;
  while (auto event = receiver.try_receive()) {
    if (auto* error = std::get_if<DaemonEvent::Error>(&event->value)) causes.push_back(error->cause);
  }
  EXPECT_EQ(causes, std::vector<ErrorCause>{ErrorCause::OtherAccount});
  EXPECT_EQ(fake.picture(), [&] {
    DrivePicture p = synced_picture;
    p.emplace("mine.txt", PictureEntry::file("org a's file"));
    return p;
  }());
}

// Two engines on one folder, each with its own store: the second is refused while the first
// holds the folder.
TEST_F(FolderIdentityTest, ASecondEngineOnTheFolderIsRefused) {
  seed(1);
  SyncEngine second{&runtime, client, {}, faulty};
  auto store = rt::block_on(runtime, open_store(runtime, dir.path() / "second.db"));
  ASSERT_TRUE(store);
  second.store = *store;
  EventReceiver receiver = events.subscribe();
  rt::block_on(runtime,
               run_sync_cycle(second, root, "Velka Desktop", WatchState{}, status, events));
  std::vector<ErrorCause> causes;
  while (auto event = receiver.try_receive()) {
    if (auto* error = std::get_if<DaemonEvent::Error>(&event->value)) causes.push_back(error->cause);
  }
  EXPECT_EQ(causes, std::vector<ErrorCause>{ErrorCause::OtherEngine});
  EXPECT_EQ(fake.picture(), synced_picture);
  EXPECT_EQ(synced_cycle(), SyncSummary{}) << "the first engine goes on";
}

// A store from before the markers: a folder that still holds its synced items gets one; an
// emptied one does not, and syncs nothing.
TEST_F(FolderIdentityTest, AStoreFromBeforeTheMarkersWritesOneOnlyForItsOwnFolder) {
  seed(5);
  fs::remove(root / kFolderMarkerPath);
  ASSERT_TRUE(rt::block_on(runtime, engine.store.set_folder_id(kWorkspaceId, std::nullopt)));
  EXPECT_EQ(synced_cycle(), SyncSummary{});
  ASSERT_TRUE(read_folder_marker(root).value().has_value());

  fs::remove(root / kFolderMarkerPath);
  ASSERT_TRUE(rt::block_on(runtime, engine.store.set_folder_id(kWorkspaceId, std::nullopt)));
  for (const auto& entry : fs::directory_iterator(root)) {
    if (!entry.path().filename().string().starts_with(".darsk")) fs::remove_all(entry.path());
  }
  write("new.txt", "new");
  expect_withheld(cycle(), ErrorCause::FolderEmpty);
  EXPECT_FALSE(read_folder_marker(root).value().has_value());
}

// More than half of the synced items gone on one side: held, and the user chooses. A few gone
// are deleted without a question.
struct HeldCase {
  const char* name;
  bool gone_here;  // else gone on the service
  HeldDeletionChoice choice;
};

class HeldDeletionTest : public FolderIdentityTest,
                         public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldDeletionTest, TheUsersChoiceIsCarriedOut) {
  const HeldCase c = GetParam();
  seed(8);  // ten items
  std::vector<std::string> gone;
  for (int i = 0; i < 6; ++i) gone.push_back("f" + std::to_string(i) + ".txt");
  for (const std::string& name : gone) {
    if (c.gone_here) {
      fs::remove(root / name);
    } else {
      fake.remove(fake.node_by_path(name)->id);
    }
  }
  const DrivePicture service_before = fake.picture();
  const DrivePicture local_before = local_picture();
  write("new.txt", "saved meanwhile");
  for (int i = 0; i < 2; ++i) {
    const CycleResult held = cycle();
    ASSERT_EQ(held.causes, std::vector<ErrorCause>{ErrorCause::DeletionsHeld});
    EXPECT_NE(held.errors[0].find("6 des 10 éléments"), std::string::npos) << held.errors[0];
    EXPECT_EQ(fake.picture(), service_before) << "nothing is sent, the new file included";
  }
  DrivePicture local_now = local_before;
  local_now.emplace("new.txt", PictureEntry::file("saved meanwhile"));
  EXPECT_EQ(local_picture(), local_now) << "nothing is trashed here";

  engine.held_deletion_choice = c.choice;
  cycle();
  EXPECT_FALSE(engine.held_deletion_choice) << "the answer is for one cycle";
  EXPECT_EQ(synced_cycle().deleted, 0u);
  DrivePicture expected = synced_picture;
  if (c.choice == HeldDeletionChoice::Delete) {
    for (const std::string& name : gone) expected.erase(name);
  }
  expected.emplace("new.txt", PictureEntry::file("saved meanwhile"));
  EXPECT_EQ(fake.picture(), expected);
  EXPECT_EQ(local_picture(), expected);
  expect_quiet_cycle();

  // A few deleted afterwards go without a question.
  fs::remove(root / "new.txt");
  EXPECT_EQ(synced_cycle().deleted, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sides, HeldDeletionTest,
    ::testing::Values(HeldCase{"GoneHereKept", true, HeldDeletionChoice::Keep},
                      HeldCase{"GoneHereDeleted", true, HeldDeletionChoice::Delete},
                      HeldCase{"GoneThereKept", false, HeldDeletionChoice::Keep},
                      HeldCase{"GoneThereDeleted", false, HeldDeletionChoice::Delete}),
    [](const auto& info) { return std::string(info.param.name); });

// A large drive emptied here, the engine's folder left in place (its marker too), then one new
// file: the 20,000 deletions are held, one line on stderr says so, the service keeps every item.
TEST_F(FolderIdentityTest, TwentyThousandSyncedItemsAndTheFolderEmptied) {
  constexpr int kItems = 20000;
  seed(0);
  std::vector<NodeRow> rows;
  rows.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    const std::string name = "n" + std::to_string(i) + ".txt";
    const auto node = fake.add_file(std::nullopt, name, "x");
    rows.push_back(NodeRow{std::string(kWorkspaceId), node.id, NodeKind::file, std::nullopt, name,
                           name, node.content_hash, node.etag, std::nullopt, 1, 0, 0});
  }
  ASSERT_TRUE(rt::block_on(runtime, engine.store.upsert_nodes(std::move(rows))));
  const std::string cursor = std::to_string(fake.latest_cursor());
  ASSERT_TRUE(rt::block_on(runtime, engine.store.set_cursor(kWorkspaceId, std::string_view(cursor))));
  fs::remove_all(root / "docs");
  write("new.txt", "new");

  ::testing::internal::CaptureStderr();
  const CycleResult r = cycle();
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.causes, std::vector<ErrorCause>{ErrorCause::DeletionsHeld});
  EXPECT_NE(r.errors[0].find("20002 des 20002"), std::string::npos) << r.errors[0];
  EXPECT_EQ(fake.count_requests("DELETE"), 0u);
  EXPECT_EQ(fake.count_requests("POST"), 0u);
  EXPECT_EQ(fake.picture().size(), static_cast<std::size_t>(kItems) + 2);
  EXPECT_LE(std::ranges::count(diagnostics, '\n'), 3) << diagnostics.substr(0, 2000);
}

}  // namespace
}  // namespace darsk::sync::e2e_test
