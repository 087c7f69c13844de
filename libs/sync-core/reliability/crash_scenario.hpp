// One crash scenario: a 200-file tree synced between a real folder and the fake drive (held by
// this process, so it outlives every child), changes on both sides, a daemon child killed at the
// chosen points, restarted until it converges, and the checks: both sides hold the same tree,
// every file version that existed is in it (at a path or as a conflict copy) or, for a file
// deleted on the other side, in the trash, and no file holds bytes that were never a version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "darsk/testing/fake_drive.hpp"
#include "darsk/testing/temp_dir.hpp"

namespace darsk::sync::crash {

// Where a child is stopped: at the n-th request of a kind the fake drive sees (held there, before
// the drive handles it or after it has and before the answer goes back), or at the n-th call of
// the child that changes the disk (before or after that call does its work).
enum class Family {
  AnyRequest,
  Upload,        // POST /api/drive/upload: a new file in one request
  Overwrite,     // PUT  /api/drive/nodes/{id}/content
  Part,          // PUT  /api/drive/uploads/{id}/parts/{n}
  Complete,      // POST /api/drive/uploads/{id}/complete
  Download,      // GET  /api/drive/nodes/{id}/content
  FolderCreate,  // POST /api/drive/nodes
  Delete,        // DELETE /api/drive/nodes/{id}
  LocalOp,       // the child's own renames, trash moves and files opened for writing
};
inline constexpr Family kFamilies[] = {Family::AnyRequest, Family::Upload,   Family::Overwrite,
                                       Family::Part,       Family::Complete, Family::Download,
                                       Family::FolderCreate, Family::Delete, Family::LocalOp};

struct KillPoint {
  Family family = Family::AnyRequest;
  std::size_t n = 1;   // counted from 1 within the run that is killed
  bool after = false;  // after the drive handled the request / the call did its work
};
std::string describe(const KillPoint& point);
std::string family_name(Family family);

// How far one scenario got; `problems` empty means nothing was found wrong.
struct CrashOutcome {
  std::vector<bool> reached;  // per kill point: the child stopped there and was killed
  bool converged = false;
  std::vector<std::string> problems;
};

class CrashScenario {
 public:
  // Seeds both sides with the same tree and lets a first child sync them.
  explicit CrashScenario(std::uint64_t seed = 1);
  CrashScenario(const CrashScenario&) = delete;
  CrashScenario& operator=(const CrashScenario&) = delete;

  // Changes made by "the user" locally and by "another user" on the service: edits, new files, a
  // large file that goes up in parts, deletions, renames, moves, a folder moved on each side, and
  // both sides editing, or one deleting what the other edits.
  void change_both_sides();

  // Kills one child per point (each run starting where the last one died), then restarts until a
  // child converges, then checks. With `change_while_down`, the user edits every file that was to
  // go up again, and deletes the large one, after the first kill.
  CrashOutcome run(const std::vector<KillPoint>& points, bool change_while_down = false);

  // For choosing kill points: how many of each were met by one undisturbed run from the changed
  // state. The scenario is spent afterwards.
  std::map<Family, std::size_t> count_points();

 private:
  struct ChildResult {
    int exit_code = 0;
    bool reached = false;
    std::string output;
  };
  ChildResult run_child(const std::optional<KillPoint>& kill, int cycles, std::size_t number);
  void change_while_down();
  std::vector<std::string> check_sides() const;
  testing::DrivePicture local_picture() const;
  std::vector<std::string> trash_contents() const;
  std::string new_version(const std::string& tag, std::size_t min_size, std::size_t max_size);
  void write_local(const std::string& rel, const std::string& content);

  std::uint64_t state_;  // the content generator's
  testing::TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path store_;
  std::filesystem::path trash_home_;
  testing::FakeDrive fake_;
  std::size_t children_ = 0;
  std::map<std::string, std::string> folder_ids_;  // path -> remote id
  std::map<std::string, std::string> file_ids_;    // baseline path -> remote id
  // Every version ever written by hash, with a description; the ones that must survive.
  std::map<std::string, std::string> versions_;
  std::map<std::string, std::string> required_;
  std::set<std::string> trash_allowed_;    // required versions that may end in the trash alone
  std::vector<std::string> uploads_here_;  // paths edited or created here by change_both_sides
};

}  // namespace darsk::sync::crash
