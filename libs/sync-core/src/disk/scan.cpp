// The local scan. Each folder is opened once, relative to its open parent by its name as stored
// (the root by its path), so it is the folder whose names, in NFC, make its root-relative path;
// its names are read and sorted, and each entry's own metadata is read relative to the open
// folder (one fstatat per entry, no full-path lookups). Names and per-entry records live
// in two buffers shared by the whole recursion and used as stacks, so the scan allocates little
// beyond the entries it returns.
//
// Links are never followed: an entry that is a symbolic link is passed over, and every folder
// below the root is opened with openat and O_NOFOLLOW from its parent's descriptor. A full path
// with O_NOFOLLOW would guard its last component only: a folder above swapped for a link while
// the scan is below it would lead the scan out of the root. Through the descriptors each folder
// opened is the real one inside the root, whatever is renamed meanwhile. Hence an entry that is
// not a link lies inside the root, and its canonical path is the canonical root joined with its
// path; the scan need not ask the operating system for it.
//
// A link, and an item on another mount than the root's (a mount point inside the root), is no
// content of the sync's: it is recorded in `foreign` as well as passed over, so that the engine
// neither writes through it nor takes its absence for a deletion. Mounts are told apart by mount
// id where the kernel reports one (a bind mount of the same file system is another mount too),
// else by device.
//
// Every open folder's descriptor stays open while the scan is below it: one per level.
#include "darsk/sync/disk/scan.hpp"

#include "darsk/sync/disk/exclusion.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "darsk/rt/text.hpp"
#include "darsk/rt/unique_fd.hpp"
#include "darsk/rt/utf8.hpp"
#include "darsk/sync/model/nfc.hpp"
#include "disk/scan_observer.hpp"

namespace darsk::sync {
namespace {

using namespace std::string_view_literals;

// The engine's own folders: excluded like other names, but no user content to list as skipped.
constexpr std::array kEngineFolders = {".darsk-tmp"sv, ".darsk"sv};

enum class ChildKind : unsigned char { PassOver, Unreadable, Folder, File, Foreign };

// One listed entry of a folder being scanned; its name lives in ScanContext::names.
struct Child {
  std::size_t name_offset;
  std::size_t name_length;
  ChildKind kind;
  std::uint64_t size;
  FileTimeNs mtime_ns;
  FileTimeNs ctime_ns;
};

// The kernel's listing records of one folder are read this much at a time.
constexpr std::size_t kListingBufferSize = 32 * 1024;

struct ScanContext {
  std::string root;            // as the engine holds it
  std::string canonical_root;  // links resolved
  ScanResult& result;
  std::string names;  // the names of every folder being listed, each followed by a NUL
  std::vector<Child> children;
  // Called once a folder's entries have been read and before anything below it is opened.
  const ScanObserver* observer;
  // The root's mount; set once the root is open.
  bool root_has_mount_id = false;
  std::uint64_t root_mount_id = 0;
  dev_t root_device = 0;
  // Shared by every folder: each is listed completely before anything below it.
  std::unique_ptr<char[]> listing = std::make_unique_for_overwrite<char[]>(kListingBufferSize);
};

constexpr unsigned kStatxMask =
    STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_MNT_ID;

bool on_root_mount(const ScanContext& ctx, const struct statx& sx) {
  if (ctx.root_has_mount_id && (sx.stx_mask & STATX_MNT_ID) != 0) {
    return sx.stx_mnt_id == ctx.root_mount_id;
  }
  return makedev(sx.stx_dev_major, sx.stx_dev_minor) == ctx.root_device;
}

// The path shown for an entry left out: NFC, invalid UTF-8 replaced.
std::string skipped_path(const std::string& rel, std::string_view name) {
  std::string out = rel;
  if (!out.empty()) out += '/';
  out += to_nfc(rt::utf8_lossy(name));
  return out;
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return c < 0x80; });
}

// Appends `name` in NFC to `rel` as one more path component.
void push_component(std::string& rel, std::string_view name) {
  if (!rel.empty()) rel += '/';
  if (is_ascii(name)) {
    rel += name;
  } else {
    rel += to_nfc(name);
  }
}

// The engine reaches every item through its full path. An item whose full or canonical path the
// kernel would refuse for its length cannot be read or canonicalised through it.
bool is_too_long(const ScanContext& ctx, std::size_t rel_length, std::size_t name_length) {
  const std::size_t base = std::max(ctx.root.size(), ctx.canonical_root.size());
  const std::size_t folder = rel_length == 0 ? base : base + 1 + rel_length;
  return folder + 1 + name_length >= PATH_MAX;
}

// Of entries of one folder whose names have one NFC form, only one can stand at their path:
// the one whose name is that NFC form, else the first by bytes. The others are passed over, and
// the path is listed as clashing. Only a folder with a name beyond ASCII can hold such names.
void pass_over_clashes(ScanContext& ctx, const std::string& rel,
                       std::vector<Child>::iterator begin, std::vector<Child>::iterator end) {
  const auto name_of = [&ctx](const Child& child) {
    return std::string_view(ctx.names).substr(child.name_offset, child.name_length);
  };
  if (std::all_of(begin, end, [&](const Child& c) { return is_ascii(name_of(c)); })) return;
  std::unordered_map<std::string, Child*> by_nfc;
  for (auto it = begin; it != end; ++it) {
    Child& child = *it;
    // A link or another mount is not ours, and must never stand in for a real entry.
    if (child.kind == ChildKind::PassOver || child.kind == ChildKind::Foreign) continue;
    const std::string_view name = name_of(child);
    std::string nfc = is_ascii(name) ? std::string(name) : to_nfc(name);
    auto [held, inserted] = by_nfc.try_emplace(nfc, &child);
    if (inserted) continue;
    std::string path = rel;
    push_component(path, name);
    if (std::ranges::find(ctx.result.clashing, path) == ctx.result.clashing.end()) {
      ctx.result.clashing.push_back(path);
    }
    if (name == nfc) {
      held->second->kind = ChildKind::PassOver;
      held->second = &child;
    } else {
      child.kind = ChildKind::PassOver;
    }
  }
}

// Appends the names in the open folder `fd` to ctx.names and ctx.children, read straight from the
// kernel into the context's buffer: no stream of its own to open, allocate and close per folder,
// and `fd` stays usable for the entries' metadata. False when the listing failed part-way.
bool list_names(ScanContext& ctx, int fd) {
  for (;;) {
    const ssize_t n = ::getdents64(fd, ctx.listing.get(), kListingBufferSize);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(ctx.listing.get() + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      ctx.children.push_back({ctx.names.size(), name.size(), ChildKind::PassOver, 0, 0, 0});
      ctx.names += name;
      ctx.names += '\0';
    }
  }
}

// Lists the folder at `rel` (in NFC, extended and restored by the recursion) into ctx.result.
// `parent_fd` is the open parent folder and `disk_name` the folder's name in it as stored, which
// may differ from the NFC form in `rel`; below 0 for the root, which is opened by its path and
// may itself be reached through a link.
void scan_dir(ScanContext& ctx, std::string& rel, int parent_fd, const std::string& disk_name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int opened = -1;
  if (parent_fd < 0) {
    opened = ::open(ctx.root.c_str(), kFlags);
  } else {
    opened = ::openat(parent_fd, disk_name.c_str(), kFlags | O_NOFOLLOW);
  }
  const rt::UniqueFd folder(opened);
  if (folder.get() < 0) {
    ctx.result.unreadable.push_back(rel);
    return;
  }
  if (parent_fd < 0) {
    struct statx sx {};
    if (::statx(folder.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0) {
      ctx.result.unreadable.push_back(rel);
      return;
    }
    ctx.root_has_mount_id = (sx.stx_mask & STATX_MNT_ID) != 0;
    ctx.root_mount_id = sx.stx_mnt_id;
    ctx.root_device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  }
  const std::size_t names_base = ctx.names.size();
  const std::size_t first = ctx.children.size();
  // A listing cut short would make everything after the failure look deleted.
  const bool listing_complete = list_names(ctx, folder.get());
  const auto name_of = [&ctx](const Child& child) {
    return std::string_view(ctx.names).substr(child.name_offset, child.name_length);
  };
  const auto begin = ctx.children.begin() + static_cast<std::ptrdiff_t>(first);
  // string_view compares bytes as unsigned values, a prefix first.
  std::sort(begin, ctx.children.end(),
            [&name_of](const Child& a, const Child& b) { return name_of(a) < name_of(b); });

  // Every entry's metadata is read before anything below is listed, so at most one folder is
  // open at any depth.
  for (auto it = begin; it != ctx.children.end(); ++it) {
    Child& child = *it;
    const std::string_view name = name_of(child);
    // A name the service's names cannot carry: not UTF-8, or holding a backslash (a separator to
    // the service). Named to the user, where passing over would leave the file out unseen.
    if (name.find('\\') != std::string_view::npos || (!is_ascii(name) && !rt::is_valid_utf8(name))) {
      ctx.result.misnamed.push_back(skipped_path(rel, name));
      ctx.result.skipped.push_back(ctx.result.misnamed.back());
      continue;
    }
    if (rel.empty() && is_top_trash_name(name)) continue;  // the desktop's, no user content
    if (is_excluded_name(name)) {
      // The engine's own folders are no user content to show.
      if (std::ranges::find(kEngineFolders, name) == kEngineFolders.end()) {
        ctx.result.skipped.push_back(skipped_path(rel, name));
      }
      continue;
    }
    if (is_too_long(ctx, rel.size(), name.size())) {
      child.kind = ChildKind::Unreadable;
      continue;
    }
    struct statx sx {};
    if (::statx(folder.get(), name.data(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMask,
                &sx) != 0) {
      child.kind = ChildKind::Unreadable;
      continue;
    }
    // Links are never followed, nor is another mount entered; FIFOs, sockets and devices are no
    // content to sync.
    const mode_t mode = sx.stx_mode;
    if (S_ISLNK(mode) || ((S_ISDIR(mode) || S_ISREG(mode)) && !on_root_mount(ctx, sx))) {
      child.kind = ChildKind::Foreign;
      ctx.result.skipped.push_back(skipped_path(rel, name));
      continue;
    }
    if (S_ISDIR(mode)) {
      child.kind = ChildKind::Folder;
    } else if (S_ISREG(mode)) {
      child.kind = ChildKind::File;
      child.size = sx.stx_size;
    } else {
      ctx.result.skipped.push_back(skipped_path(rel, name));
      continue;
    }
    child.mtime_ns = file_time_ns(timespec{.tv_sec = sx.stx_mtime.tv_sec,
                                           .tv_nsec = static_cast<long>(sx.stx_mtime.tv_nsec)});
    child.ctime_ns = file_time_ns(timespec{.tv_sec = sx.stx_ctime.tv_sec,
                                           .tv_nsec = static_cast<long>(sx.stx_ctime.tv_nsec)});
  }
  pass_over_clashes(ctx, rel, begin, ctx.children.end());
  if (!listing_complete) ctx.result.unreadable.push_back(rel);
  if (ctx.observer != nullptr && *ctx.observer) (*ctx.observer)(rel);

  const std::size_t rel_length = rel.size();
  // By index: the recursion grows ctx.children and ctx.names.
  for (std::size_t i = first; i < ctx.children.size(); ++i) {
    const Child child = ctx.children[i];
    if (child.kind == ChildKind::PassOver) continue;
    push_component(rel, name_of(child));
    switch (child.kind) {
      case ChildKind::Unreadable:
        ctx.result.unreadable.push_back(rel);
        break;
      case ChildKind::Folder:
        ctx.result.entries.push_back({rel, true, 0, child.mtime_ns, std::nullopt, child.ctime_ns});
        scan_dir(ctx, rel, folder.get(), std::string(name_of(child)));
        break;
      case ChildKind::File:
        ctx.result.entries.push_back({rel, false, child.size, child.mtime_ns, std::nullopt,
                                       child.ctime_ns});
        break;
      case ChildKind::Foreign:
        ctx.result.foreign.push_back(rel);
        break;
      case ChildKind::PassOver:
        break;
    }
    rel.resize(rel_length);
  }
  ctx.children.resize(first);
  ctx.names.resize(names_base);
}

}  // namespace

ScanResult scan_tree_observed(const std::filesystem::path& sync_root,
                              const ScanObserver& after_listing) {
  ScanResult result;
  char* canonical = ::realpath(sync_root.c_str(), nullptr);
  if (canonical == nullptr) {
    result.unreadable.emplace_back();
    return result;
  }
  ScanContext ctx{sync_root.string(), canonical, result, {}, {}, &after_listing};
  std::free(canonical);
  std::string rel;
  scan_dir(ctx, rel, -1, std::string());
  return result;
}

ScanResult scan_tree(const std::filesystem::path& sync_root) {
  return scan_tree_observed(sync_root, ScanObserver());
}

}  // namespace darsk::sync
