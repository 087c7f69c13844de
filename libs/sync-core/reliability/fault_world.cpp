/*
 * Drives random user changes on both sides of a synced drive and keeps a ledger of every file
 * version written, keyed by the tag on its first line. The local side changes through
 * std::filesystem and the remote side through FakeDrive calls. Each change takes a fresh picture
 * of its side, splits it into files and folders, draws a kind from rng_, and retires any version a
 * user overwrites or deletes. check then matches every file found on either side, and every kept
 * content, against the ledger. A seed reproduces a run only if rng_ is drawn in the same order
 * each time, which is why remote_change draws its deletion target before consulting may_remove_
 * and save_in_place uses a generator of its own.
 */
#include "fault_world.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace darsk::sync::fault_test {
namespace {

namespace fs = std::filesystem;
using testing::DrivePicture;
using testing::FakeNodeKind;
using testing::PictureEntry;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates any existing file but creates no parent folders, so callers make the folder first.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The first line, e.g. "s7v3\nabc" gives "s7v3"; content with no newline is returned whole.
std::string tag_of(const std::string& content) { return content.substr(0, content.find('\n')); }

// "a/b/c.txt" gives "a/b"; a name at the top gives "", the top itself.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "" and "x" give "x"; "a" and "x" give "a/x".
std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// The appended "/" keeps "docs2" from counting as below "docs".
bool is_at_or_below(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder + "/");
}

// Because folders always begins with the top, pick(folders) can choose the top, and a size below 2
// means no real folder exists.
struct Sides {
  std::vector<std::string> files;
  std::vector<std::string> folders;  // "" (the top) first
};

Sides sides_of(const DrivePicture& picture) {
  Sides out;
  out.folders.emplace_back();
  for (const auto& [path, entry] : picture) {
    (entry.kind == FakeNodeKind::File ? out.files : out.folders).push_back(path);
  }
  return out;
}

}  // namespace

// Paths are relative with '/' separators; the engine's two folders and everything inside them are
// skipped by stopping recursion into them.
DrivePicture local_picture(const fs::path& root) {
  DrivePicture out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (rel == ".darsk" || rel == ".darsk-tmp") {
      it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_directory() ? PictureEntry::folder() : PictureEntry::file(read_file(it->path()));
  }
  return out;
}

// The error_code overload makes a missing folder return an empty list instead of throwing; folders
// and other non-regular entries are left out.
std::vector<std::string> contents_below(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out.push_back(read_file(entry.path()));
  }
  return out;
}

// rng_ starts from the seed, so the same seed and the same sequence of calls rebuild the same
// world.
FaultWorld::FaultWorld(std::uint64_t seed, fs::path root, testing::FakeDrive& fake)
    : seed_(seed), root_(std::move(root)), fake_(fake), rng_(seed) {}

// One counter serves every stem, so names never repeat within a world: "lf1.txt", then "rd2", then
// "lf3.txt".
std::string FaultWorld::new_name(const char* stem, const char* ext) {
  return stem + std::to_string(++names_) + ext;
}

// The number is the ledger size plus one. Saved versions also count toward the size, so numbers
// may skip, but they stay unique because the ledger only grows.
std::string FaultWorld::new_version(const std::string& where, std::size_t avoid_size) {
  return make_version("s" + std::to_string(seed_) + "v" + std::to_string(versions_.size() + 1),
                      where, avoid_size, rng_);
}

// The content is the tag, a newline and random letters. For tag "s7v3" the header is 5 bytes, and
// a draw of 12 makes 17 bytes. The size is at least the header, so the default avoid_size of 0 can
// never match. Reusing a tag replaces that entry and makes it owed again.
std::string FaultWorld::make_version(std::string tag, const std::string& where,
                                     std::size_t avoid_size, std::mt19937_64& rng) {
  std::string content = tag + "\n";
  // Sizes differ from the version replaced: with the watcher off, a same-size edit within one
  // tick of the file clock would look unchanged to the scan, which no sync can see.
  std::size_t size = 0;
  do {
    size = content.size() + std::uniform_int_distribution<std::size_t>(0, 3000)(rng);
  } while (size == avoid_size);
  // Only a to z are added, so the body has no newline and tag_of always recovers the tag.
  while (content.size() < size) {
    content += static_cast<char>('a' + std::uniform_int_distribution<int>(0, 25)(rng));
  }
  versions_[std::move(tag)] = Version{content, where};
  return content;
}

// Content whose tag names no version, such as bytes nobody wrote, is ignored. Otherwise the
// version stops being owed, and the reason is appended to its history for the failure message.
void FaultWorld::retire(const std::string& content, const std::string& why) {
  if (auto it = versions_.find(tag_of(content)); it != versions_.end()) {
    it->second.owed = false;
    it->second.history += "; " + why;
  }
}

// The caller passes the picture taken before the removal, because afterwards the files are gone.
void FaultWorld::retire_below(const DrivePicture& picture, const std::string& path,
                              const std::string& why) {
  for (const auto& [p, entry] : picture) {
    if (entry.kind == FakeNodeKind::File && is_at_or_below(p, path)) retire(entry.content, why);
  }
}

// On each side this makes 2 folders, then 5 files, each placed in the top or in a folder made
// earlier. Each folder is paired with its remote id, which is nullopt for the top and for every
// local folder. The ld/rd and lf/rf stems keep the two sides from sharing any path.
void FaultWorld::seed_both_sides() {
  for (const char* side : {"local", "remote"}) {
    const bool local = std::string_view(side) == "local";
    std::vector<std::pair<std::string, std::optional<std::string>>> folders{{"", std::nullopt}};
    for (int i = 0; i < 2; ++i) {
      const auto [parent, parent_id] = pick(folders);  // a copy: folders grows below
      const std::string name = new_name(local ? "ld" : "rd");
      const std::string path = join(parent, name);
      if (local) {
        fs::create_directories(root_ / path);
        folders.emplace_back(path, std::nullopt);
      } else {
        // The id returned is kept so later add_file calls can target this folder.
        folders.emplace_back(path, fake_.add_folder(parent_id, name).id);
      }
    }
    for (int i = 0; i < 5; ++i) {
      const auto [parent, parent_id] = pick(folders);  // a copy: folders grows below
      const std::string name = new_name(local ? "lf" : "rf", ".txt");
      const std::string path = join(parent, name);
      const std::string content = new_version(std::string(side) + " seed " + path);
      if (local) {
        write_file(root_ / path, content);
      } else {
        fake_.add_file(parent_id, name, content);
      }
    }
  }
}

// Out of 11 draws: 2 create a file, 3 edit, 1 deletes, 2 rename or move a file, 1 makes a folder,
// 1 moves a folder and 1 deletes one. With no files, kinds 2 to 7 fall back to 0; with no folder
// but the top, kinds 9 and 10 fall back to 8.
void FaultWorld::local_change() {
  const DrivePicture picture = local_picture(root_);
  const Sides sides = sides_of(picture);
  int kind = std::uniform_int_distribution<int>(0, 10)(rng_);
  if (sides.files.empty() && kind >= 2 && kind <= 7) kind = 0;
  if (sides.folders.size() < 2 && kind >= 9) kind = 8;

  switch (kind) {
    case 0:
    case 1: {  // a new file
      const std::string path = join(pick(sides.folders), new_name("lf", ".txt"));
      write_file(root_ / path, new_version("local create " + path));
      break;
    }
    case 2:
    case 3:
    case 4: {  // an edit
      const std::string& path = pick(sides.files);
      // The old size is passed on so the new version differs in size.
      const std::string& old = picture.at(path).content;
      retire(old, "edited locally at " + path);
      write_file(root_ / path, new_version("local edit " + path, old.size()));
      break;
    }
    case 5: {  // a deletion, outright as a user may do it
      const std::string& path = pick(sides.files);
      retire(picture.at(path).content, "deleted locally at " + path);
      fs::remove(root_ / path);
      break;
    }
    case 6:
    // Content is untouched, so the version stays owed at its new path. Kind 7 may draw the file's
    // own folder, which makes it a plain rename.
    case 7: {  // a rename in place, or a move to another folder
      const std::string& path = pick(sides.files);
      const std::string folder = kind == 6 ? parent_of(path) : pick(sides.folders);
      const std::string to = join(folder, new_name("lf", ".txt"));
      fs::rename(root_ / path, root_ / to);
      break;
    }
    case 8: {  // a new folder with a file in it
      const std::string folder = join(pick(sides.folders), new_name("ld"));
      fs::create_directories(root_ / folder);
      const std::string path = join(folder, new_name("lf", ".txt"));
      write_file(root_ / path, new_version("local create " + path));
      break;
    }
    // Indexing from 1 skips the top at index 0, so the top is never moved. targets leaves out the
    // folder and its subtree, and the top is always among them, so pick never sees an empty list.
    case 9: {  // a folder renamed or moved, never below itself
      const std::string folder = sides.folders[1 + std::uniform_int_distribution<std::size_t>(
                                                       0, sides.folders.size() - 2)(rng_)];
      std::vector<std::string> targets;
      for (const std::string& f : sides.folders) {
        if (!is_at_or_below(f, folder)) targets.push_back(f);
      }
      const std::string to = join(chance(0.5) ? parent_of(folder) : pick(targets), new_name("ld"));
      fs::rename(root_ / folder, root_ / to);
      break;
    }
    default: {  // a folder deleted with everything in it
      const std::string folder = sides.folders[1 + std::uniform_int_distribution<std::size_t>(
                                                       0, sides.folders.size() - 2)(rng_)];
      // Versions are retired before removal, from the picture read earlier.
      retire_below(picture, folder, "folder deleted locally at " + folder);
      fs::remove_all(root_ / folder);
      break;
    }
  }
}

// The same weights and fallbacks as local_change. id_of maps the top to nullopt and otherwise
// dereferences node_by_path, which presumes the path exists on the fake.
void FaultWorld::remote_change() {
  const DrivePicture picture = fake_.picture();
  const Sides sides = sides_of(picture);
  auto id_of = [&](const std::string& path) -> std::optional<std::string> {
    if (path.empty()) return std::nullopt;
    return fake_.node_by_path(path)->id;
  };
  int kind = std::uniform_int_distribution<int>(0, 10)(rng_);
  if (sides.files.empty() && kind >= 2 && kind <= 7) kind = 0;
  if (sides.folders.size() < 2 && kind >= 9) kind = 8;
  // The file or folder a deletion would remove, drawn now so that the draws stay in step.
  std::string doomed;
  if (kind == 5) {
    doomed = pick(sides.files);
  } else if (kind >= 10) {
    doomed = sides.folders[1 + std::uniform_int_distribution<std::size_t>(
                                   0, sides.folders.size() - 2)(rng_)];
  }
  // The ids cover the doomed item and everything below it. A refusal turns the change into a file
  // creation, after the target draw has already used rng_.
  if (!doomed.empty() && may_remove_) {
    std::vector<std::string> ids;
    for (const auto& [path, entry] : picture) {
      if (is_at_or_below(path, doomed)) ids.push_back(*id_of(path));
    }
    if (!may_remove_(ids)) kind = 0;
  }

  switch (kind) {
    case 0:
    case 1: {
      const std::string folder = pick(sides.folders);
      const std::string name = new_name("rf", ".txt");
      fake_.add_file(id_of(folder), name, new_version("remote create " + join(folder, name)));
      break;
    }
    case 2:
    case 3:
    case 4: {
      const std::string& path = pick(sides.files);
      const std::string& old = picture.at(path).content;
      retire(old, "edited remotely at " + path);
      // The version is retired before it is replaced, and the old size is avoided as on the local
      // side.
      fake_.modify_file(*id_of(path), new_version("remote edit " + path, old.size()));
      break;
    }
    case 5: {
      retire(picture.at(doomed).content, "deleted remotely at " + doomed);
      fake_.remove(*id_of(doomed));
      break;
    }
    case 6:
      // This renames within the same folder, so the version stays owed.
      fake_.rename(*id_of(pick(sides.files)), new_name("rf", ".txt"));
      break;
    case 7: {
      const std::string& path = pick(sides.files);
      const std::string folder = pick(sides.folders);
      // When the drawn folder is the file's own or already holds that name, nothing happens this
      // turn.
      if (folder != parent_of(path) && !picture.contains(join(folder, name_of(path)))) {
        fake_.move(*id_of(path), id_of(folder));
      }
      break;
    }
    case 8: {
      const std::string parent = pick(sides.folders);
      const std::string name = new_name("rd");
      const auto folder = fake_.add_folder(id_of(parent), name);
      const std::string file = new_name("rf", ".txt");
      fake_.add_file(folder.id, file,
                     new_version("remote create " + join(join(parent, name), file)));
      break;
    }
    case 9: {
      const std::string folder = sides.folders[1 + std::uniform_int_distribution<std::size_t>(
                                                       0, sides.folders.size() - 2)(rng_)];
      std::vector<std::string> targets;
      for (const std::string& f : sides.folders) {
        // A name the engine made (a conflict copy, a folder made again) may be there already.
        if (!is_at_or_below(f, folder) && f != parent_of(folder) &&
            !picture.contains(join(f, name_of(folder)))) {
          targets.push_back(f);
        }
      }
      // targets can be empty because parents and name clashes are also excluded; the folder is
      // then renamed instead.
      if (chance(0.5) || targets.empty()) {
        fake_.rename(*id_of(folder), new_name("rd"));
      } else {
        fake_.move(*id_of(folder), id_of(pick(targets)));
      }
      break;
    }
    default: {
      // As in case 5, the version is retired before removal, using the pre-change picture.
      retire_below(picture, doomed, "folder deleted remotely at " + doomed);
      fake_.remove(*id_of(doomed));
      break;
    }
  }
}

// Both sides create the same name "bf<n>" at one path with two different versions, both owed, so
// the engine has to keep both.
void FaultWorld::both_create() {
  // A folder both sides hold under the same path, else the top.
  const Sides local = sides_of(local_picture(root_));
  const DrivePicture remote = fake_.picture();
  std::vector<std::string> shared{""};
  for (const std::string& f : local.folders) {
    // The top is skipped here because shared already starts with it.
    if (auto it = remote.find(f); !f.empty() && it != remote.end() &&
                                  it->second.kind == FakeNodeKind::Folder) {
      shared.push_back(f);
    }
  }
  const std::string folder = pick(shared);
  const std::string name = new_name("bf", ".txt");
  const std::string path = join(folder, name);
  write_file(root_ / path, new_version("local create (both sides) " + path));
  const std::optional<std::string> parent =
      folder.empty() ? std::nullopt : std::optional(fake_.node_by_path(folder)->id);
  fake_.add_file(parent, name, new_version("remote create (both sides) " + path));
}

// The file's current bytes are retired, then replaced by a version of another size. The tag
// includes draw as 16 hex digits, e.g. 255 gives "...00000000000000ff". Because the local
// generator is seeded by draw alone, rng_ stays untouched, and the same draw twice rewrites one
// ledger entry.
void FaultWorld::save_in_place(const std::string& rel, std::uint64_t draw) {
  const std::string old = read_file(root_ / rel);
  retire(old, "saved again locally at " + rel + " while it was read");
  // Tagged by the draw rather than numbered in turn: the tags of other versions, and the world's
  // sequence, stay as they are whatever order the saves came in.
  std::mt19937_64 rng(draw);
  write_file(root_ / rel, make_version(fmt::format("s{}v-saved-{:016x}", seed_, draw),
                                       "local save during a read " + rel, old.size(), rng));
}

// hold sorts each file three ways: an unknown tag is bytes of no version, a known tag with other
// bytes is corruption, and anything else marks the tag held. A version held in several places
// counts once. Retired versions that turn up are not reported.
std::vector<std::string> FaultWorld::check(const std::vector<std::string>& kept) const {
  std::vector<std::string> problems;
  std::unordered_set<std::string> held;
  auto hold = [&](const std::string& content, const std::string& where) {
    const std::string tag = tag_of(content);
    auto it = versions_.find(tag);
    if (it == versions_.end()) {
      problems.push_back(where + " holds bytes of no version (" + std::to_string(content.size()) +
                         " bytes, starting \"" + content.substr(0, 24) + "\")");
    } else if (it->second.content != content) {
      problems.push_back(where + " holds version " + tag + " corrupted (" +
                         std::to_string(content.size()) + " bytes instead of " +
                         std::to_string(it->second.content.size()) + ")");
    } else {
      held.insert(tag);
    }
  };
  for (const auto& [path, entry] : local_picture(root_)) {
    if (entry.kind == FakeNodeKind::File) hold(entry.content, "the local file " + path);
  }
  for (const auto& [path, entry] : fake_.picture()) {
    if (entry.kind == FakeNodeKind::File) hold(entry.content, "the service's file " + path);
  }
  // Kept contents are judged the same way, so stray bytes in the trash are reported too.
  for (const std::string& content : kept) hold(content, "the trash");
  for (const auto& [tag, version] : versions_) {
    if (version.owed && !held.contains(tag)) {
      problems.push_back("version " + tag + " is lost (" + version.history + ")");
    }
  }
  return problems;
}

}  // namespace darsk::sync::fault_test
