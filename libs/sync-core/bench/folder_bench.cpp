// Whole cycles that carry out one change to a folder of 10,000 files (top-3: 100 folders of 100
// small files) in a synced drive of 100,000 files in 1,000 folders, each beside a no-change cycle
// of the same drive run first in the same iteration, so that both see the same cache and load:
//
// BM_ServiceDeletesFolder: the service deletes top-3 (its change feed lists every item).
// BM_ServiceMovesFolder:   the service moves top-3 into the empty folder "archive", and back.
// BM_UserDeletesFolder:    top-3 leaves the sync folder.
// BM_UserMovesFolder:      top-3 is moved into "archive" on disk, and back.
//
// Only top-3 and "archive" are on the fake service; every other item is on record only (see
// BenchDrive::make_synced). A deleted folder is put back, on disk and on the service, outside the
// timing. Counters: cycle_ms (the change's cycle), nochange_ms, and of_nochange, the first as a
// multiple of the second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bench_fixture.hpp"
#include "darsk/sync/daemon/daemon_channels.hpp"
#include "engine/cycle.hpp"

namespace darsk::sync::bench {
namespace {

constexpr TreeShape kShape{};
constexpr std::string_view kFolder = "top-3";
constexpr std::string_view kArchive = "archive";
// The folder's last file.
const std::string kProbe = "Folder " + std::to_string(kShape.sub - 1) + "/file-" +
                           std::to_string(kShape.files - 1) + ".txt";

struct FolderDrive {
  BenchDrive drive;
  std::vector<PlannedItem> folder_items;  // top-3 and everything below it
  std::string folder_id;
  std::string archive_id;
};

std::unique_ptr<FolderDrive> g_drive;

// The service's node of top-3, wherever it is; empty when there is none.
std::string folder_id_on_service(testing::FakeDrive& fake) {
  for (const char* path : {"top-3", "archive/top-3"}) {
    if (auto node = fake.node_by_path(path)) return node->id;
  }
  return {};
}

FolderDrive& folder_drive() {
  if (!g_drive) {
    g_drive = std::make_unique<FolderDrive>();
    std::vector<PlannedItem> items = plan_tree(kShape, small_content);
    for (const PlannedItem& item : items) {
      if (BenchDrive::is_at_or_below(item.rel_path, kFolder)) g_drive->folder_items.push_back(item);
    }
    BenchDrive& drive = g_drive->drive;
    drive.make_synced(items, kFolder);
    fs::create_directory(drive.root() / kArchive);
    drive.seed_on_service({{std::string(kArchive), std::nullopt, std::string(kArchive), true, {}}});
    g_drive->folder_id = folder_id_on_service(drive.fake());
    g_drive->archive_id = drive.fake().node_by_path(kArchive)->id;
    (void)scan_tree(drive.root());
  }
  return *g_drive;
}

// One cycle as the daemon runs it; the failure's message, or none. `summary` gets its summary.
std::optional<std::string> run_cycle(BenchDrive& drive, SyncSummary& summary, double& seconds) {
  StatusCell status;
  EventSender events = rt::make_broadcast<DaemonEvent>(kEventSlots);
  EventReceiver receiver = events.subscribe();
  const auto start = Clock::now();
  rt::block_on(drive.runtime(), run_sync_cycle(drive.engine(), drive.root(), "Bench Desktop",
                                               WatchState{}, status, events));
  seconds = seconds_since(start);
  bool synced = false;
  std::string error;
  while (auto event = receiver.try_receive()) {
    if (auto* done = std::get_if<DaemonEvent::WorkspaceSynced>(&event->value)) {
      summary = done->summary;
      synced = true;
    } else if (auto* failed = std::get_if<DaemonEvent::Error>(&event->value)) {
      error = failed->message;
    }
  }
  if (!error.empty()) return error;
  if (!synced) return "no WorkspaceSynced event";
  return std::nullopt;
}

std::string describe(const SyncSummary& s) {
  return "uploaded " + std::to_string(s.uploaded) + ", downloaded " + std::to_string(s.downloaded) +
         ", moved " + std::to_string(s.moved) + ", deleted " + std::to_string(s.deleted) +
         ", conflicts " + std::to_string(s.conflicts) + ", skipped " + std::to_string(s.skipped);
}

// Whether the folder's last file is at `folder` on disk, and nothing is left at `gone`.
bool on_disk_at(const BenchDrive& drive, std::string_view folder, std::string_view gone) {
  std::error_code ec;
  return fs::exists(drive.root() / folder / kProbe, ec) && !fs::exists(drive.root() / gone, ec);
}

bool on_service_at(testing::FakeDrive& fake, std::string_view folder, std::string_view gone) {
  return fake.node_by_path(std::string(folder) + "/" + kProbe).has_value() &&
         !fake.node_by_path(gone).has_value();
}

// Puts the folder back where it was, on disk, on record and on the service.
void restore_folder(FolderDrive& d) {
  std::error_code ec;
  fs::remove_all(d.drive.root() / ".darsk" / "trash", ec);
  fs::remove_all(d.drive.root() / kFolder, ec);
  write_tree(d.drive.root(), d.folder_items);
  d.drive.seed_on_service(d.folder_items);
  d.folder_id = folder_id_on_service(d.drive.fake());
}

enum class Change { service_delete, service_move, user_delete, user_move };

// Makes the change of iteration `round` (moves go into the archive and back by turns); returns
// the check that the cycle carried it out.
std::function<bool()> make_change(FolderDrive& d, Change change, std::int64_t round) {
  BenchDrive& drive = d.drive;
  const bool into_archive = round % 2 == 0;
  const std::string here = into_archive ? std::string(kFolder) : "archive/top-3";
  const std::string there = into_archive ? "archive/top-3" : std::string(kFolder);
  switch (change) {
    case Change::service_delete:
      drive.fake().remove(d.folder_id);
      return [&drive] { return !fs::exists(drive.root() / kFolder); };
    case Change::service_move:
      drive.fake().move(d.folder_id, into_archive ? std::optional(d.archive_id) : std::nullopt);
      return [&drive, here, there] { return on_disk_at(drive, there, here); };
    case Change::user_delete:
      fs::rename(drive.root() / kFolder, drive.root().parent_path() / "deleted-top-3");
      return [&drive] { return !drive.fake().node_by_path(kFolder).has_value(); };
    case Change::user_move:
      fs::rename(drive.root() / here, drive.root() / there);
      return [&drive, here, there] { return on_service_at(drive.fake(), there, here); };
  }
  return [] { return false; };
}

void run_change(benchmark::State& state, Change change) {
  FolderDrive& d = folder_drive();
  BenchDrive& drive = d.drive;
  double nochange_total = 0;
  double cycle_total = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    SyncSummary summary;
    double nochange_seconds = 0;
    if (auto failed = run_cycle(drive, summary, nochange_seconds)) {
      state.SkipWithError(("the no-change cycle failed: " + *failed).c_str());
      return;
    }
    if (!(summary == SyncSummary{})) {
      state.SkipWithError(("the no-change cycle found something to do: " + describe(summary)).c_str());
      return;
    }
    const std::function<bool()> carried_out = make_change(d, change, round++);
    double seconds = 0;
    if (auto failed = run_cycle(drive, summary, seconds)) {
      state.SkipWithError(("the cycle failed: " + *failed).c_str());
      return;
    }
    if (!carried_out()) {
      state.SkipWithError("the cycle did not carry out the change");
      return;
    }
    state.SetIterationTime(seconds);
    nochange_total += nochange_seconds;
    cycle_total += seconds;

    if (change == Change::service_delete || change == Change::user_delete) {
      std::error_code ec;
      fs::remove_all(drive.root().parent_path() / "deleted-top-3", ec);
      restore_folder(d);
    } else {
      d.folder_id = folder_id_on_service(drive.fake());
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["nochange_ms"] = nochange_total / n * 1e3;
  state.counters["cycle_ms"] = cycle_total / n * 1e3;
  state.counters["of_nochange"] = cycle_total / nochange_total;
}

void BM_ServiceDeletesFolder(benchmark::State& state) { run_change(state, Change::service_delete); }
void BM_ServiceMovesFolder(benchmark::State& state) { run_change(state, Change::service_move); }
void BM_UserDeletesFolder(benchmark::State& state) { run_change(state, Change::user_delete); }
void BM_UserMovesFolder(benchmark::State& state) { run_change(state, Change::user_move); }

// An even count: the moves end where they began.
BENCHMARK(BM_ServiceDeletesFolder)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_ServiceMovesFolder)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_UserDeletesFolder)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_UserMovesFolder)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace
}  // namespace darsk::sync::bench

int main(int argc, char** argv) {
  return darsk::sync::bench::run_benchmarks(argc, argv,
                                            [] { darsk::sync::bench::g_drive.reset(); });
}
