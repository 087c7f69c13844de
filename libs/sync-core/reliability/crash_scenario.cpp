/*
 * Sets up a scenario in a temporary directory: a local tree and a fake drive seeded with the same
 * folders and files. Their contents come from a seeded generator that records every version's hash
 * in versions_. The constructor lets a first child pair the two sides. change_both_sides then
 * edits both sides and fills required_, the hashes that must survive, and trash_allowed_, those
 * that may survive only in the trash. run kills one child per kill point, restarts until a child
 * converges, runs one quiet cycle and gathers problems from check_sides and the child's temporary
 * folder. count_points instead runs one undisturbed child and counts the requests and local writes
 * it makes.
 */
#include "crash_scenario.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crash_child.hpp"
#include "crash_process.hpp"
#include "darsk/sync/disk/content_hash.hpp"

namespace darsk::sync::crash {
namespace {

namespace fs = std::filesystem;
using testing::DrivePicture;
using testing::FakeNodeKind;
using testing::FaultAction;
using testing::FaultRule;

constexpr std::size_t kFiles = 200;
// Parents before their children. The files of "archive" and "music" change only with their
// folder: "archive" is moved locally, "music" on the service.
const std::vector<std::string> kFolders = {
    "docs",   "docs/reports", "docs/reports/2025", "photos",  "photos/trip", "music",
    "music/live", "code",     "code/src",          "archive", "archive/old", "misc"};
// Above the single-request limit, so that it goes up in a session of several parts.
constexpr std::size_t kLargeFile = 9u << 20;
// The fake drive's part size: split at 2 MiB, the 9 MiB file makes five parts, four of 2 MiB and
// one of 1 MiB.
constexpr std::uint64_t kPartSize = 2u << 20;

struct RequestKind {
  std::string method;
  std::string path;
};

// The method and path glob a fault rule or count_points matches requests against; an empty method
// matches any method.
RequestKind request_kind(Family family) {
  switch (family) {
    case Family::AnyRequest: return {"", "*"};
    case Family::Upload: return {"POST", "/api/drive/upload"};
    case Family::Overwrite: return {"PUT", "/api/drive/nodes/*/content"};
    case Family::Part: return {"PUT", "/api/drive/uploads/*/parts/*"};
    case Family::Complete: return {"POST", "/api/drive/uploads/*/complete"};
    case Family::Download: return {"GET", "/api/drive/nodes/*/content"};
    case Family::FolderCreate: return {"POST", "/api/drive/nodes"};
    case Family::Delete: return {"DELETE", "/api/drive/nodes/*"};
    // LocalOp has no request: its kill point goes on the child's command line instead, and
    // count_points counts it from the child's output.
    case Family::LocalOp: return {};
  }
  return {};
}

// In one read: the large file is read several times per scenario, also under the sanitizers.
std::string read_file(const fs::path& path) {
  // Opened at the end so that tellg gives the size. A failed open gives -1, which is clamped to 0,
  // and the string is then cut to the bytes actually read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string content(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return content;
}

// Deals indices in turn over the 12 folders plus the root (the empty string). With 13 slots, index
// 12 lands in the root and 13 in "docs" again.
std::string folder_of(std::size_t i) {
  const std::size_t slot = i % (kFolders.size() + 1);
  return slot == kFolders.size() ? std::string() : kFolders[slot];
}

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Only the prefixes with a slash match, so the paths "archive" and "music" themselves do not,
// while their files and subfolders do.
bool in_moved_folder(const std::string& path) {
  return path.starts_with("archive/") || path.starts_with("music/");
}

// The first line, at most 60 characters; when there is no newline, min turns npos into 60.
std::string excerpt(const std::string& content) {
  return content.substr(0, std::min<std::size_t>(content.find('\n'), 60));
}

// Counts over the fake's whole request log, so a caller compares two counts taken around a run.
std::size_t mutating_requests(const testing::FakeDrive& fake) {
  return fake.count_requests("POST") + fake.count_requests("PUT") +
         fake.count_requests("PATCH") + fake.count_requests("DELETE");
}

}  // namespace

std::string family_name(Family family) {
  switch (family) {
    case Family::AnyRequest: return "request";
    case Family::Upload: return "upload";
    case Family::Overwrite: return "overwrite";
    case Family::Part: return "part";
    case Family::Complete: return "complete";
    case Family::Download: return "download";
    case Family::FolderCreate: return "folder-create";
    case Family::Delete: return "delete";
    case Family::LocalOp: return "local-op";
  }
  return "?";
}

// For example, {Part, 2, true} gives "part #2 after".
std::string describe(const KillPoint& point) {
  return fmt::format("{} #{} {}", family_name(point.family), point.n,
                     point.after ? "after" : "before");
}

// The multiplier is odd, so distinct seeds give distinct starting states, and the contents of
// every version follow from the seed alone.
CrashScenario::CrashScenario(std::uint64_t seed)
    : state_(seed * 0x9E3779B97F4A7C15ull + 1),
      root_(dir_.path() / "Drive"),
      store_(dir_.path() / "state" / "sync.db"),
      trash_home_(dir_.path() / "data-home") {
  fs::create_directories(root_);
  fs::create_directories(store_.parent_path());
  fs::create_directories(trash_home_);
  // Set before any child runs, so that the large file's upload session uses parts of this size.
  fake_.set_part_size(kPartSize);

  // kFolders lists parents first, so folder_ids_.at(parent) finds an id already made.
  for (const std::string& folder : kFolders) {
    const std::string parent = parent_of(folder);
    std::optional<std::string> parent_id;
    if (!parent.empty()) parent_id = folder_ids_.at(parent);
    // For example, "docs/reports/2025" with parent "docs/reports" gives the name "2025".
    const std::string name = folder.substr(parent.empty() ? 0 : parent.size() + 1);
    folder_ids_[folder] = fake_.add_folder(parent_id, name).id;
    fs::create_directories(root_ / folder);
  }
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string folder = folder_of(i);
    const std::string name = fmt::format("f{:03}.txt", i);
    const std::string content = new_version(fmt::format("file {} first version", i), 30, 3000);
    std::optional<std::string> parent_id;
    if (!folder.empty()) parent_id = folder_ids_.at(folder);
    file_ids_[join(folder, name)] = fake_.add_file(parent_id, name, content).id;
    // The same bytes go on both sides, so the first sync finds equal trees and only has to pair
    // them.
    write_local(join(folder, name), content);
  }

  // The first sync pairs the equal trees.
  ChildResult first = run_child(std::nullopt, 12, children_++);
  EXPECT_EQ(first.exit_code, 0) << "the first sync did not converge:\n" << first.output;
  EXPECT_EQ(local_picture(), fake_.picture()) << "the first sync left the sides apart";
}

std::string CrashScenario::new_version(const std::string& tag, std::size_t min_size,
                                       std::size_t max_size) {
  auto next = [this] {
    // splitmix64: fast and the same on every machine.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  // size lies in [min_size, max_size]; when the two are equal, as for the large file, the modulus
  // is 1 and size is exactly min_size.
  const std::size_t size = min_size + next() % (max_size - min_size + 1);
  std::string content = tag + "\n";
  // Random letters up to 4 KiB; a larger version repeats them after its own unique first line.
  std::string block;
  while (block.size() < std::min<std::size_t>(size, 4096)) {
    std::uint64_t bits = next();
    // Each 64-bit draw gives eight letters, one per byte taken mod 26, so the block grows in steps
    // of eight up to at least min(size, 4096).
    for (int k = 0; k < 8; ++k, bits >>= 8) {
      block.push_back(static_cast<char>('a' + (bits & 0xff) % 26));
    }
  }
  content.reserve(size + content.size());
  while (content.size() < size) {
    // The tag line counts toward size, and the loop only appends, so a tag line longer than size
    // is kept whole and the content is longer than size.
    content.append(block, 0, std::min(block.size(), size - content.size()));
  }
  // Every version is recorded by its hash before it is written anywhere; check_sides reports any
  // file whose hash is missing here as corrupted.
  versions_[sha256_hex(content)] = excerpt(content);
  return content;
}

void CrashScenario::write_local(const std::string& rel, const std::string& content) {
  fs::create_directories((root_ / rel).parent_path());
  // Truncates and rewrites in place; create_directories first makes new folders such as big/ or
  // new-here/sub/.
  std::ofstream(root_ / rel, std::ios::binary | std::ios::trunc) << content;
}

void CrashScenario::change_both_sides() {
  // The files outside the two moved folders, dealt out in turn to the kinds of change.
  std::vector<std::string> free;
  // file_ids_ is an ordered map, so free is in path order and a given seed deals the same files to
  // each group.
  for (const auto& [path, id] : file_ids_) {
    if (!in_moved_folder(path)) free.push_back(path);
  }
  std::size_t next = 0;
  // Takes the next `count` paths in order. The groups below use 12+12+8+8+5+3+3+3+3+2+2 = 61 of
  // them.
  auto take = [&](std::size_t count) {
    std::vector<std::string> out(free.begin() + static_cast<std::ptrdiff_t>(next),
                                 free.begin() + static_cast<std::ptrdiff_t>(next + count));
    next += count;
    return out;
  };
  auto id_of = [&](const std::string& path) { return file_ids_.at(path); };
  auto name_of = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  // First versions that an edit on either side, or the user's deletion here, replaces: nothing
  // needs to keep them. (A first version deleted on the service must reach the trash here.)
  std::set<std::string> superseded;
  auto supersede = [&](const std::string& path) {
    // Reads the service's content, which the first sync left equal to the local one.
    superseded.insert(sha256_hex(fake_.node(id_of(path))->content));
  };

  for (const std::string& path : take(12)) {
    supersede(path);
    write_local(path, new_version("edited here: " + path, 30, 3000));
    uploads_here_.push_back(path);
  }
  for (const std::string& path : take(12)) {
    supersede(path);
    fake_.modify_file(id_of(path), new_version("edited there: " + path, 30, 3000));
  }
  for (const std::string& path : take(8)) {
    supersede(path);
    fs::remove(root_ / path);
  }
  std::set<std::string> deleted_there;
  // Deleted only on the service: these versions are not superseded, yet they may survive only in
  // the local trash, through trash_allowed_.
  for (const std::string& path : take(8)) {
    deleted_there.insert(sha256_hex(fake_.node(id_of(path))->content));
    fake_.remove(id_of(path));
  }
  for (const std::string& path : take(5)) {
    supersede(path);
    write_local(path, new_version("both sides, here: " + path, 30, 3000));
    fake_.modify_file(id_of(path), new_version("both sides, there: " + path, 30, 3000));
  }
  // Deleted here while edited there: the old version is superseded, and the new remote edit is
  // required.
  for (const std::string& path : take(3)) {
    supersede(path);
    fs::remove(root_ / path);
    fake_.modify_file(id_of(path), new_version("edited there, deleted here: " + path, 30, 3000));
  }
  for (const std::string& path : take(3)) {
    supersede(path);
    write_local(path, new_version("edited here, deleted there: " + path, 30, 3000));
    fake_.remove(id_of(path));
  }
  // Renames and moves leave contents alone, so nothing is superseded and the same hashes stay
  // required.
  for (const std::string& path : take(3)) {
    fs::rename(root_ / path, root_ / join(parent_of(path), "renamed-" + name_of(path)));
  }
  for (const std::string& path : take(3)) fake_.rename(id_of(path), "there-" + name_of(path));
  for (const std::string& path : take(2)) {
    fs::rename(root_ / path, root_ / join("code", "moved-" + name_of(path)));
  }
  for (const std::string& path : take(2)) fake_.move(id_of(path), folder_ids_.at("photos"));

  for (std::size_t k = 0; k < 12; ++k) {
    // k*5 for k = 0..11 spreads new files over the folders. For example, k = 1 gives index 5,
    // "music", and is skipped because that folder moves.
    const std::string path = join(folder_of(k * 5), fmt::format("new-here-{}.txt", k));
    if (in_moved_folder(path)) continue;
    write_local(path, new_version("new here: " + path, 30, 3000));
    uploads_here_.push_back(path);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    const std::string path = fmt::format("new-here/sub/n{}.txt", k);
    write_local(path, new_version("new here: " + path, 30, 3000));
    uploads_here_.push_back(path);
  }
  // The large file is not in uploads_here_; change_while_down deals with it separately.
  write_local("big/video.bin", new_version("new here, large", kLargeFile, kLargeFile));

  for (std::size_t k = 0; k < 12; ++k) {
    const std::string folder = folder_of(k * 7 + 3);
    // Without a slash, so "music" and "music/live" are skipped as well. For example, k = 0 gives
    // index 3, "photos".
    if (folder.starts_with("archive") || folder.starts_with("music")) continue;
    std::optional<std::string> parent_id;
    if (!folder.empty()) parent_id = folder_ids_.at(folder);
    const std::string name = fmt::format("new-there-{}.txt", k);
    fake_.add_file(parent_id, name, new_version("new there: " + join(folder, name), 30, 3000));
  }
  const auto from_there = fake_.add_folder(std::nullopt, "from-there");
  const auto deeper = fake_.add_folder(from_there.id, "deeper");
  for (std::size_t k = 0; k < 4; ++k) {
    fake_.add_file(k % 2 == 0 ? from_there.id : deeper.id, fmt::format("t{}.txt", k),
                   new_version(fmt::format("new there: from-there t{}", k), 30, 3000));
  }

  // The two folder moves come last, on folders whose files no group above touched: "archive" is
  // renamed here, and "music" is moved under "misc" on the service.
  fs::rename(root_ / "archive", root_ / "archive-2025");
  fake_.move(folder_ids_.at("music"), folder_ids_.at("misc"));

  // What must survive: every version either side now holds, but the superseded ones; all of them
  // in the synced tree, except the files deleted on the service, which may go to the trash here.
  required_.clear();
  trash_allowed_ = std::move(deleted_there);
  // Every file on either side was made by new_version, so versions_.at finds its description.
  for (const DrivePicture& side : {local_picture(), fake_.picture()}) {
    for (const auto& [path, entry] : side) {
      if (entry.kind != FakeNodeKind::File) continue;
      const std::string hash = sha256_hex(entry.content);
      if (!superseded.contains(hash)) required_[hash] = path + " (" + versions_.at(hash) + ")";
    }
  }
}

CrashScenario::ChildResult CrashScenario::run_child(const std::optional<KillPoint>& kill,
                                                    int cycles, std::size_t number) {
  std::vector<std::string> args = {kChildFlag,       "--url",   fake_.base_url(),
                                   "--token",        "test-token", "--root",
                                   root_.string(),   "--store", store_.string(),
                                   "--cycles",       std::to_string(cycles)};
  std::optional<testing::FaultId> rule;
  // A local kill point is passed to the child, which prints kill-point and waits there; a request
  // kill point becomes a Hold fault on the fake.
  if (kill && kill->family == Family::LocalOp) {
    args.insert(args.end(), {"--kill-local-op", std::to_string(kill->n)});
    if (kill->after) args.emplace_back("--kill-after");
  } else if (kill) {
    // Held without end: a request held before the drive is never handled, one held after it
    // has made its change and never answers. Either way the child dies waiting.
    const RequestKind kind = request_kind(kill->family);
    // skip = n - 1 lets n - 1 matching requests through and holds the n-th, once. For example, n =
    // 3 holds the third.
    rule = fake_.add_fault(FaultRule{.method = kind.method,
                                     .path = kind.path,
                                     .action = FaultAction::Hold,
                                     .after_drive = kill->after,
                                     .skip = kill->n - 1,
                                     .times = 1});
  }
  const auto started = std::chrono::steady_clock::now();
  // XDG_DATA_HOME points the child's trash at trash_home_, where trash_contents looks for
  // Trash/files.
  ChildProcess child(std::move(args), {"XDG_DATA_HOME=" + trash_home_.string()},
                     dir_.path() / fmt::format("child-{}.log", number));
  ChildResult result;
  if (kill) {
    // Returns true when the child prints kill-point or when the fault rule has held a request. If
    // the output ends first, reached stays false and the exit code is collected normally.
    result.reached = child.wait_for([](const std::string& line) { return line == "kill-point"; },
                                    [&] { return rule && fake_.fault_hits(*rule) > 0; });
  }
  if (result.reached) {
    child.kill();
    // -9 is what wait_exit reports for a child ended by SIGKILL.
    result.exit_code = -9;
  } else {
    result.exit_code = child.wait_exit();
  }
  // The log is read after the child is gone, so its standard error is complete.
  result.output = child.output() + read_file(dir_.path() / fmt::format("child-{}.log", number));
  if (std::getenv("DARSK_CRASH_TRACE") != nullptr) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::fprintf(stderr, "--- child %zu (%.3f s):\n%s", number, took.count(),
                 result.output.c_str());
  }
  return result;
}

void CrashScenario::change_while_down() {
  for (const std::string& path : uploads_here_) {
    const fs::path file = root_ / path;
    if (!fs::exists(file)) continue;
    // The user overwrites the version that was to go up, so only the new one must survive.
    required_.erase(sha256_hex(read_file(file)));
    const std::string content = new_version("edited again while down: " + path, 30, 3000);
    write_local(path, content);
    required_[sha256_hex(content)] = path + " (" + excerpt(content) + ")";
  }
  // The large file's current version stops being required once the user deletes it.
  if (fs::exists(root_ / "big/video.bin")) {
    required_.erase(sha256_hex(read_file(root_ / "big/video.bin")));
    fs::remove(root_ / "big/video.bin");
  }
}

CrashOutcome CrashScenario::run(const std::vector<KillPoint>& points, bool change_while_down) {
  CrashOutcome outcome;
  std::string history;
  for (const KillPoint& point : points) {
    ChildResult killed = run_child(point, 12, children_++);
    outcome.reached.push_back(killed.reached);
    history += "--- killed at " + describe(point) + (killed.reached ? "" : " (not reached)") +
               ":\n" + killed.output;
    // reached.size() is 1 only in the first round, so the change happens after the first kill,
    // whether or not that point was reached.
    if (change_while_down && outcome.reached.size() == 1) this->change_while_down();
  }
  // A child that does not converge is restarted: each start replays the journal first.
  for (int start = 0; start < 3 && !outcome.converged; ++start) {
    // At most three restarts; a child exiting with 0 converged.
    ChildResult restart = run_child(std::nullopt, 12, children_++);
    outcome.converged = restart.exit_code == 0;
    history += "--- restart:\n" + restart.output;
  }
  if (!outcome.converged) {
    outcome.problems = check_sides();
    outcome.problems.push_back("no restarted child converged:\n" + history);
    return outcome;
  }
  // Converged means a quiet cycle: the next child's one cycle does nothing either.
  const std::size_t before = mutating_requests(fake_);
  ChildResult quiet = run_child(std::nullopt, 1, children_++);
  if (quiet.exit_code != 0) {
    outcome.problems.push_back("the cycle after convergence was not quiet:\n" + quiet.output);
  }
  if (mutating_requests(fake_) != before) {
    outcome.problems.push_back(fmt::format("the quiet cycle sent {} changing requests",
                                           mutating_requests(fake_) - before));
  }
  for (std::string& problem : check_sides()) outcome.problems.push_back(std::move(problem));
  // A download a kill cut short is litter the next start removes; none may be left by now.
  std::error_code ec;
  // ec swallows a missing .darsk-tmp, and the loop then sees no entries.
  for (const auto& entry : fs::directory_iterator(root_ / ".darsk-tmp", ec)) {
    outcome.problems.push_back("left in .darsk-tmp: " + entry.path().filename().string());
  }
  if (!outcome.problems.empty()) outcome.problems.push_back("history:\n" + history);
  return outcome;
}

std::map<Family, std::size_t> CrashScenario::count_points() {
  // Requests already in the log, from the first sync and any earlier runs, are skipped by starting
  // at this index.
  const std::size_t first = fake_.requests().size();
  ChildResult run = run_child(std::nullopt, 12, children_++);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::map<Family, std::size_t> counts;
  const std::vector<testing::RecordedRequest> requests = fake_.requests();
  auto matches = [](const RequestKind& kind, const testing::RecordedRequest& r) {
    if (!kind.method.empty() && r.method != kind.method) return false;
    // The kinds' globs hold "*" only for one path segment, except AnyRequest's.
    if (kind.path == "*") return true;
    std::vector<std::string> want, got;
    auto split = [](const std::string& s, std::vector<std::string>& out) {
      std::size_t start = 0;
      for (std::size_t slash; (slash = s.find('/', start)) != std::string::npos;
           start = slash + 1) {
        out.push_back(s.substr(start, slash - start));
      }
      out.push_back(s.substr(start));
    };
    split(kind.path, want);
    split(r.path, got);
    if (want.size() != got.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (want[i] != "*" && want[i] != got[i]) return false;
    }
    return true;
  };
  for (std::size_t i = first; i < requests.size(); ++i) {
    // A request counts for AnyRequest and for every family it matches; Overwrite and Download
    // share a path and differ only in method.
    for (Family family : kFamilies) {
      if (family != Family::LocalOp && matches(request_kind(family), requests[i])) {
        ++counts[family];
      }
    }
  }
  counts[Family::LocalOp] = 0;
  // The leading newline means only a whole "local-ops <n>" line matches; 11 is the length of that
  // prefix, and stoul stops at the number's end.
  if (auto at = run.output.find("\nlocal-ops "); at != std::string::npos) {
    counts[Family::LocalOp] = std::stoul(run.output.substr(at + 11));
  }
  return counts;
}

DrivePicture CrashScenario::local_picture() const {
  DrivePicture out;
  for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root_).generic_string();
    // The child's own folders are skipped together with everything under them.
    if (rel == ".darsk" || rel == ".darsk-tmp") {
      it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_directory() ? testing::PictureEntry::folder()
                                  : testing::PictureEntry::file(read_file(it->path()));
  }
  return out;
}

std::vector<std::string> CrashScenario::trash_contents() const {
  std::vector<std::string> out;
  // Gathers the contents of the desktop trash under trash_home_ and of .darsk/trash in the root,
  // without their names.
  for (const fs::path& trash : {trash_home_ / "Trash" / "files", root_ / ".darsk" / "trash"}) {
    if (!fs::exists(trash)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(trash)) {
      if (entry.is_regular_file()) out.push_back(read_file(entry.path()));
    }
  }
  return out;
}

std::vector<std::string> CrashScenario::check_sides() const {
  std::vector<std::string> problems;
  const DrivePicture local = local_picture();
  const DrivePicture remote = fake_.picture();
  // A path on only one side, or with different entries on the two sides, is a problem, and so is
  // any service path missing here.
  for (const auto& [path, entry] : local) {
    auto there = remote.find(path);
    if (there == remote.end()) {
      problems.push_back("only here: " + path);
    } else if (!(there->second == entry)) {
      problems.push_back("different on the two sides: " + path);
    }
  }
  for (const auto& [path, entry] : remote) {
    if (!local.contains(path)) problems.push_back("only on the service: " + path);
  }

  std::set<std::string> live;
  for (const DrivePicture* side : {&local, &remote}) {
    for (const auto& [path, entry] : *side) {
      if (entry.kind != FakeNodeKind::File) continue;
      const std::string hash = sha256_hex(entry.content);
      if (!versions_.contains(hash)) {
        problems.push_back("corrupted: " + path + " holds bytes that were never a version (" +
                           excerpt(entry.content) + ")");
      }
      live.insert(hash);
    }
  }
  std::set<std::string> trashed;
  for (const std::string& content : trash_contents()) trashed.insert(sha256_hex(content));
  // A required hash found in neither tree is lost unless it is in the trash, and the trash is
  // acceptable only for trash_allowed_, the versions deleted on the service.
  for (const auto& [hash, what] : required_) {
    if (live.contains(hash)) continue;
    if (!trashed.contains(hash)) {
      problems.push_back("lost: " + what);
    } else if (!trash_allowed_.contains(hash)) {
      problems.push_back("in the trash, though nobody deleted it: " + what);
    }
  }
  return problems;
}

}  // namespace darsk::sync::crash
