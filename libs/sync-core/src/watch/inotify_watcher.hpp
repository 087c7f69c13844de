// A recursive inotify watch with its own reader thread. Folders are watched as they appear (their
// content found at that moment is reported too, since it may predate the watch); a folder moved
// inside the tree keeps its watches under its new path; a rename inside the tree is reported as
// one event carrying the old and the new path, paired by the inotify cookie. A path moved out of
// the tree is reported as its old path alone, one moved in as its new path alone. The engine's
// own folders (.darsk-tmp, .darsk) are left out: neither they nor anything in them is reported.
//
// The tree is walked through a FileSystem, from the root's descriptor down as the engine reads
// it: no link is followed on the way or at a folder, and no other mount is entered. Only the
// watches themselves are added by path (inotify has no call relative to a descriptor); a folder
// the walk cannot reach as the root's own is not watched.
//
// The reader ends after a fatal error, reported to the sink with `fatal` set: a failed poll or
// read of the inotify queue, or the root itself deleted, moved or unmounted (RootGone).
//
// Thread safety: the sink is called on the reader thread only. Destroying the watcher stops and
// joins that thread.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "darsk/sync/disk/file_system.hpp"
#include "darsk/sync/watch/watch_error.hpp"

namespace darsk::sync {

class WatchSink {
 public:
  virtual ~WatchSink() = default;
  // The full paths (the root as given, joined with the names below it) one change concerns.
  virtual void on_event(std::vector<std::string> paths) = 0;
  virtual void on_error(WatcherError error) = 0;
};

class InotifyWatcher {
 public:
  // How the reader waits for events: ::poll, or in tests one that fails on demand.
  using PollFn = int (*)(pollfd* fds, nfds_t count, int timeout_ms);

  // Watches `root` and every folder below it (walking the tree once through `fs`, blocking),
  // then starts the reader thread. Fails when the root itself cannot be watched; a folder below it
  // that cannot be watched or listed is reported to the sink as an error.
  static std::expected<std::unique_ptr<InotifyWatcher>, WatcherError> start(
      std::string root, WatchSink& sink, std::shared_ptr<FileSystem> fs, PollFn poll = ::poll);
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

 private:
  // A move out of a folder, waiting for the move into a folder with the same cookie.
  struct PendingMove {
    std::uint32_t cookie;
    std::string path;
    bool is_dir;
    std::chrono::steady_clock::time_point seen;
    // The watches of the moved folder and below, taken when it left: a folder made at the old
    // path meanwhile is another one.
    std::vector<int> watches;
  };

  InotifyWatcher(std::string root, WatchSink& sink, std::shared_ptr<FileSystem> fs, PollFn poll,
                 int inotify_fd, int wake_fd, int root_wd);
  void run();
  void handle_event(std::uint32_t mask, int wd, std::uint32_t cookie, std::string name);
  void add_tree(const std::string& dir, bool report);
  void add_children(const std::string& dir, bool report);
  // Reports the entries of `dir` (with `report`) and watches its folders; a listing that failed
  // is reported unless no folder is there any more.
  void add_entries(const std::string& dir,
                   std::expected<std::vector<FolderEntry>, std::error_code> entries, bool report);
  // Lists `dir` through the FileSystem; the error that stopped it otherwise.
  std::expected<std::vector<FolderEntry>, std::error_code> list(const std::string& dir);
  void rename_dirs(const std::string& from, const std::string& to);
  void remove_dirs(const std::string& under, const std::vector<int>& watches);
  std::vector<int> watches_under(const std::string& dir) const;
  // The moves whose grace has passed, or all of them.
  void expire_moves(bool all);
  // Reports `error` as fatal; the reader returns after it.
  void fail(WatcherError error);
  int poll_timeout_ms() const;

  const std::string root_;
  WatchSink& sink_;
  const std::shared_ptr<FileSystem> fs_;
  const PollFn poll_;
  const int inotify_fd_;
  const int wake_fd_;
  const int root_wd_;
  // Reader-thread state.
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> folder path
  std::vector<PendingMove> pending_moves_;
  bool root_gone_ = false;
  std::thread thread_;
};

}  // namespace darsk::sync
