// The inotify reader's invariants:
//   1. Every folder of the tree is watched before its content is reported, so no change made
//      after start() returns is missed; a folder created later is watched and its content found
//      at that moment reported, since it may predate the watch.
//   2. A queue overflow is reported as an error and the whole tree is walked again, so the
//      watches of folders made during the lost events are not missed for good.
//   3. The sink is called on the reader thread only, never after the destructor returns.
//   4. The reader ends only through the destructor or after reporting a fatal error (a failed
//      poll or read, the root deleted or moved away); it never ends silently.
//   5. The engine's own folders (.darsk-tmp, .darsk) are never watched and no event names them:
//      nothing in them is synced, and each download would otherwise cost a full hash.
//   6. A watch descriptor seen again inside the tree (a folder moved out and back within the
//      move grace keeps its descriptor) is struck from every pending move, so the move's expiry
//      does not remove it.
#include "watch/inotify_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace darsk::sync {
namespace {

constexpr std::uint32_t kChangeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                      IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF;
// Folders below the root: never through a link, and only folders.
constexpr std::uint32_t kFolderMask = kChangeMask | IN_DONT_FOLLOW | IN_ONLYDIR;

// The kernel queues both halves of a rename within one system call; a half still alone after
// this long belongs to a move across the edge of the tree.
constexpr auto kMoveGrace = std::chrono::milliseconds(50);

// The engine's folders inside the sync root, by their exact names, at any depth as the scan has it.
bool is_engine_folder_name(std::string_view name) { return name == ".darsk-tmp" || name == ".darsk"; }

std::string join_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Takes the move out of a folder with `cookie` from `moves`, the other half of a rename.
template <class Move>
std::optional<Move> take_pending_move(std::vector<Move>& moves, std::uint32_t cookie) {
  auto found = std::find_if(moves.begin(), moves.end(),
                            [cookie](const Move& m) { return m.cookie == cookie; });
  if (found == moves.end()) return std::nullopt;
  Move move = std::move(*found);
  moves.erase(found);
  return move;
}

bool lies_at_or_below(const std::string& path, const std::string& dir) {
  if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == '/' || dir.ends_with('/');
}

// The walk's failures that mean no folder of the sync's is there: gone, or turned into something
// else (a file, a link) since its parent was listed, or on another mount.
bool means_no_folder(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
         error == std::errc::too_many_symbolic_link_levels ||
         error == std::errc::cross_device_link;
}

WatcherError io_error(int err, std::string path) {
  return WatcherError{WatcherError::Kind::Io, err, std::move(path)};
}

}  // namespace

std::expected<std::unique_ptr<InotifyWatcher>, WatcherError> InotifyWatcher::start(
    std::string root, WatchSink& sink, std::shared_ptr<FileSystem> fs, PollFn poll) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno, root));
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_error(err, root));
  }
  // The root may be a link to the folder: it is followed.
  const int wd = ::inotify_add_watch(fd, root.c_str(), kChangeMask);
  if (wd < 0) {
    const int err = errno;
    ::close(wake);
    ::close(fd);
    return std::unexpected(io_error(err, root));
  }
  std::unique_ptr<InotifyWatcher> watcher(
      new InotifyWatcher(std::move(root), sink, std::move(fs), poll, fd, wake, wd));
  // The folders below the root (a file root has none), before the first event is read, so that
  // once this returns the whole tree is watched.
  watcher->add_children(watcher->root_, /*report=*/false);
  watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
  return watcher;
}

InotifyWatcher::InotifyWatcher(std::string root, WatchSink& sink, std::shared_ptr<FileSystem> fs,
                               PollFn poll, int inotify_fd, int wake_fd, int root_wd)
    : root_(std::move(root)),
      sink_(sink),
      fs_(std::move(fs)),
      poll_(poll),
      inotify_fd_(inotify_fd),
      wake_fd_(wake_fd),
      root_wd_(root_wd) {
  dirs_.emplace(root_wd_, root_);
}

InotifyWatcher::~InotifyWatcher() {
  const std::uint64_t one = 1;
  // The counter cannot overflow with one write; a failed write would leave the thread running,
  // so retry on a signal.
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(wake_fd_);
  ::close(inotify_fd_);
}

void InotifyWatcher::run() {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    const int ready = poll_(fds, 2, poll_timeout_ms());
    if (ready < 0 && errno != EINTR) {
      fail(io_error(errno, root_));
      return;
    }
    if (fds[0].revents != 0) return;
    if (ready > 0 && (fds[1].revents & (POLLERR | POLLNVAL)) != 0) {
      fail(io_error(EIO, root_));
      return;
    }
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
      if (n < 0 && errno != EINTR && errno != EAGAIN) {
        fail(io_error(errno, root_));
        return;
      }
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
        std::string name = ev->len > 0 ? std::string(ev->name, ::strnlen(ev->name, ev->len)) : "";
        handle_event(ev->mask, ev->wd, ev->cookie, std::move(name));
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      if (root_gone_) {
        // Whatever the moves still waiting concern is reported before the end.
        expire_moves(/*all=*/true);
        fail(WatcherError{WatcherError::Kind::RootGone, 0, root_, true});
        return;
      }
    }
    expire_moves(/*all=*/false);
  }
}

void InotifyWatcher::fail(WatcherError error) {
  error.fatal = true;
  sink_.on_error(std::move(error));
}

int InotifyWatcher::poll_timeout_ms() const {
  if (pending_moves_.empty()) return -1;
  const auto due = pending_moves_.front().seen + kMoveGrace;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

void InotifyWatcher::handle_event(std::uint32_t mask, int wd, std::uint32_t cookie,
                                  std::string name) {
  if ((mask & IN_Q_OVERFLOW) != 0) {
    // The lost events may have created or moved folders: watch the tree again, so that later
    // changes in them are not missed for good. A folder already watched keeps its descriptor
    // and gets its current path. The overflow is reported once that is done, so that every
    // change made after the report is reported as well.
    add_children(root_, /*report=*/false);
    sink_.on_error(WatcherError{WatcherError::Kind::QueueOverflow, 0, {}});
    return;
  }
  const auto dir = dirs_.find(wd);
  if (dir == dirs_.end()) return;  // a watch already given up
  if (wd == root_wd_ && (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
    // Deleted, moved away (the paths below it are wrong from now on) or unmounted: the watch of
    // the tree is over. The rest of this read is still handled.
    sink_.on_event({root_});
    root_gone_ = true;
    return;
  }
  if ((mask & IN_IGNORED) != 0) {
    dirs_.erase(dir);
    return;
  }
  if (name.empty()) {
    // Events of a watched folder about itself; below the root its parent reports them too.
    if (wd == root_wd_) sink_.on_event({root_});
    return;
  }

  std::string path = join_path(dir->second, name);
  const bool is_dir = (mask & IN_ISDIR) != 0;
  if (is_engine_folder_name(name)) {
    // Never watched, so nothing below it is reported; the entry itself is no change either.
    // Renamed to such a name, an item leaves what is synced: its old path is reported as a move
    // out of the tree would be.
    if ((mask & IN_MOVED_TO) != 0) {
      if (auto move = take_pending_move(pending_moves_, cookie)) {
        if (move->is_dir) remove_dirs(move->path, move->watches);
        sink_.on_event({std::move(move->path)});
      }
    }
    return;
  }
  if ((mask & IN_MOVED_FROM) != 0) {
    std::vector<int> watches = is_dir ? watches_under(path) : std::vector<int>{};
    pending_moves_.push_back(
        {cookie, std::move(path), is_dir, std::chrono::steady_clock::now(), std::move(watches)});
    return;
  }
  if ((mask & IN_MOVED_TO) != 0) {
    if (auto move = take_pending_move(pending_moves_, cookie)) {
      if (move->is_dir) rename_dirs(move->path, path);
      sink_.on_event({std::move(move->path), std::move(path)});
      return;
    }
    // Moved in from outside the tree.
    sink_.on_event({path});
    if (is_dir) add_tree(path, /*report=*/true);
    return;
  }
  sink_.on_event({path});
  if ((mask & IN_CREATE) != 0 && is_dir) add_tree(path, /*report=*/true);
}

// Watches `dir` and every folder below it. With `report`, every item found is reported as a
// change: it may have appeared before its folder was watched.
void InotifyWatcher::add_tree(const std::string& dir, bool report) {
  // Watched before it is listed, so that nothing made in it meanwhile is missed.
  const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kFolderMask);
  if (wd < 0) {
    // A folder that vanished or turned into something else before it was watched is no loss.
    if (errno != ENOENT && errno != ENOTDIR) sink_.on_error(io_error(errno, dir));
    return;
  }
  auto entries = list(dir);
  if (!entries && (entries.error() == std::errc::too_many_symbolic_link_levels ||
                   entries.error() == std::errc::cross_device_link)) {
    // Reached through a link swapped in on the way since, or on another mount: not the sync's.
    // The watch goes again unless it is one the tree has under another path (a link to a
    // watched folder leads to the same descriptor).
    if (!dirs_.contains(wd)) ::inotify_rm_watch(inotify_fd_, wd);
    return;
  }
  dirs_.insert_or_assign(wd, dir);
  // Back inside the tree: a pending move out must not take this watch when it expires.
  for (auto& move : pending_moves_) std::erase(move.watches, wd);
  add_entries(dir, std::move(entries), report);
}

void InotifyWatcher::add_children(const std::string& dir, bool report) {
  add_entries(dir, list(dir), report);
}

void InotifyWatcher::add_entries(const std::string& dir,
                                 std::expected<std::vector<FolderEntry>, std::error_code> entries,
                                 bool report) {
  if (!entries) {
    if (!means_no_folder(entries.error())) sink_.on_error(io_error(entries.error().value(), dir));
    return;
  }
  std::vector<std::string> folders;
  for (const FolderEntry& entry : *entries) {
    if (is_engine_folder_name(entry.name)) continue;
    std::string child = join_path(dir, entry.name);
    if (report) sink_.on_event({child});
    if (entry.type == FileStat::Type::Folder) folders.push_back(std::move(child));
  }
  for (const auto& folder : folders) add_tree(folder, report);
}

std::expected<std::vector<FolderEntry>, std::error_code> InotifyWatcher::list(
    const std::string& dir) {
  // Every folder of the walk is the root as given joined with names found below it.
  std::string rel;
  if (dir.size() > root_.size()) {
    rel = dir.substr(root_.size());
    if (rel.starts_with('/')) rel.erase(0, 1);
  }
  return fs_->list_folder_entries(RootedPath{root_, std::move(rel)});
}

// A folder moved inside the tree: its watches stay, under the new path.
void InotifyWatcher::rename_dirs(const std::string& from, const std::string& to) {
  for (auto& [wd, path] : dirs_) {
    if (wd != root_wd_ && lies_at_or_below(path, from)) path = to + path.substr(from.size());
  }
}

std::vector<int> InotifyWatcher::watches_under(const std::string& dir) const {
  std::vector<int> out;
  for (const auto& [wd, path] : dirs_) {
    if (wd != root_wd_ && lies_at_or_below(path, dir)) out.push_back(wd);
  }
  return out;
}

// A folder moved out of the tree: nothing below it concerns us any more. Only the watches it
// had when it left, and only those still under its old path: one seen again inside the tree
// since (moved back in, say) has its new path by now.
void InotifyWatcher::remove_dirs(const std::string& under, const std::vector<int>& watches) {
  for (const int wd : watches) {
    const auto it = dirs_.find(wd);
    if (it == dirs_.end() || !lies_at_or_below(it->second, under)) continue;
    ::inotify_rm_watch(inotify_fd_, wd);
    dirs_.erase(it);
  }
}

void InotifyWatcher::expire_moves(bool all) {
  const auto now = std::chrono::steady_clock::now();
  while (!pending_moves_.empty() && (all || pending_moves_.front().seen + kMoveGrace <= now)) {
    PendingMove move = std::move(pending_moves_.front());
    pending_moves_.erase(pending_moves_.begin());
    if (move.is_dir) remove_dirs(move.path, move.watches);
    sink_.on_event({std::move(move.path)});
  }
}

}  // namespace darsk::sync
