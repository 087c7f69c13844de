#include "disk/folder_traits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <string>

#include <fmt/format.h>

namespace darsk::sync {
namespace {

constexpr std::string_view kProbeFolder = ".darsk-tmp";
constexpr FileTimeNs kSecond = 1'000'000'000u;

std::string other_case(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(std::islower(u) ? std::toupper(u) : std::tolower(u));
  }
  return out;
}

}  // namespace

bool modes_unsupported(const std::error_code& ec) {
  return ec == std::errc::operation_not_permitted || ec == std::errc::not_supported ||
         ec == std::errc::function_not_supported;
}

std::error_code create_engine_folder(FileSystem& fs, const RootedPath& folder) {
  if (auto ec = fs.create_folders(folder)) return ec;
  std::string rel;
  for (std::size_t start = 0; start <= folder.rel.size();) {
    std::size_t slash = folder.rel.find('/', start);
    if (slash == std::string::npos) slash = folder.rel.size();
    rel = folder.rel.substr(0, slash);
    start = slash + 1;
    if (auto ec = fs.set_mode(RootedPath{folder.root, rel}, 0700); ec && !modes_unsupported(ec)) {
      return ec;
    }
  }
  return {};
}

std::expected<FolderTraits, std::error_code> probe_folder_traits(
    FileSystem& fs, const std::filesystem::path& root) {
  const RootedPath folder{root, std::string(kProbeFolder)};
  if (auto ec = create_engine_folder(fs, folder)) return std::unexpected(ec);
  const std::string name = fmt::format("Probe-{}.tmp", static_cast<unsigned>(::getpid()));
  const RootedPath probe{root, folder.rel + "/" + name};
  (void)fs.remove(probe);  // one left by a process that ended here
  auto file = fs.open_write(probe, OpenMode::CreateNew);
  if (!file) return std::unexpected(file.error());

  FolderTraits traits;
  traits.root = root;
  // An hour back: a change time of its own stays at now, one taken from the last-write time
  // follows it.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec times[2] = {now, {now.tv_sec - 3600, 0}};
  std::error_code failed;
  if (::futimens(file->fd(), times) != 0) failed = {errno, std::generic_category()};
  auto stat = fs.stat_file(*file);
  file->close();
  if (!failed && stat) {
    traits.own_change_time = stat->ctime_ns / kSecond != stat->mtime_ns / kSecond;
    auto folded = fs.lstat(RootedPath{root, folder.rel + "/" + other_case(name)});
    // Some file systems give each name looked up an inode of its own: the name found at all,
    // with the probe's time, is the probe.
    traits.folds_case = folded && folded->mtime_ns == stat->mtime_ns;
    if (!folded && folded.error() != std::errc::no_such_file_or_directory) failed = folded.error();
  } else if (!failed) {
    failed = stat.error();
  }
  (void)fs.remove(probe);
  if (failed) return std::unexpected(failed);
  return traits;
}

}  // namespace darsk::sync
