/*
 * Gives the page read-only access to files inside a set of root folders. FsScope::check turns a
 * given path into a canonical one and refuses it unless it lies within one of roots_; a relative
 * path is taken against the first root. The read, list, exists and stat functions each resolve
 * through it before touching the disk. read_bytes opens without following links and caps the size
 * at kMaxReadBytes; read_file encodes the bytes as base64, while read_text_file returns them raw.
 * app_folders builds per-application data, config and cache folders from the XDG variables or
 * their HOME fallbacks.
 */
#include "darsk/app/facilities/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "facilities/path_within.hpp"
#include "updater/base64.hpp"

namespace darsk::app::facilities {
namespace {

namespace fs = std::filesystem;

std::string refused(std::string_view path) {
  return fmt::format("forbidden path: {} is outside the application's folders", path);
}

std::string os_failure(std::string_view what, std::string_view path, int error) {
  // Formats errno with its text, such as "failed to open a.txt: No such file or directory (os
  // error 2)".
  return fmt::format("failed to {} {}: {} (os error {})", what, path, std::strerror(error), error);
}

// Opens a canonical path for reading; O_NOFOLLOW so that a link put in its place since it was
// resolved is not followed out of the scope.
std::expected<std::string, std::string> read_bytes(const FsScope& scope, std::string_view path) {
  auto resolved = scope.resolve_existing(path);
  if (!resolved) return std::unexpected(resolved.error());
  const int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(os_failure("open", path, errno));
  struct ::stat st {};
  // fstat works on the descriptor rather than the path, so the type and size checks apply to the
  // file that was actually opened.
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_failure("read", path, error));
  }
  // Directories, devices and anything else that is not a regular file are refused.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(fmt::format("failed to read {}: not a file", path));
  }
  // This early refusal uses st_size. The loop checks again because the file may grow while it is
  // being read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) {
    ::close(fd);
    return std::unexpected(
        fmt::format("failed to read {}: the file exceeds {} bytes", path, kMaxReadBytes));
  }
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_failure("read", path, error));
    }
    if (n == 0) break;
    // With kMaxReadBytes at N, a read that would take the total past N fails even when st_size was
    // smaller at open time.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxReadBytes) {
      ::close(fd);
      return std::unexpected(
          fmt::format("failed to read {}: the file exceeds {} bytes", path, kMaxReadBytes));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The variable is used only when it holds an absolute path. Otherwise HOME is joined with the
// fallback, and nothing is returned when HOME is unset or empty.
std::optional<fs::path> xdg_folder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return fs::path(value);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return fs::path(home) / fallback;
}

}  // namespace

// must_exist chooses canonical, where every element must exist, or weakly_canonical, where a
// missing tail is allowed. Links in the existing part are resolved in both cases.
std::expected<fs::path, std::string> FsScope::check(std::string_view given, bool must_exist) const {
  if (given.empty()) return std::unexpected(std::string("invalid path: the path is empty"));
  if (given.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("invalid path: the path holds a NUL character"));
  }
  // With no roots, every path is refused.
  if (roots_.empty()) return std::unexpected(refused(given));
  fs::path path(given);
  // With a first root of /home/u/.local/share/app, the path "a/b.json" becomes
  // /home/u/.local/share/app/a/b.json.
  if (path.is_relative()) path = roots_.front() / path;
  // Roots are canonicalised on each check, so a root reached through a link still matches. If that
  // fails, the root is compared in its lexical form.
  const auto inside = [this](const fs::path& candidate) {
    return std::ranges::any_of(roots_, [&](const fs::path& root) {
      std::error_code root_ec;
      const fs::path canonical_root = fs::weakly_canonical(root, root_ec);
      return detail::path_within(candidate, root_ec ? root.lexically_normal() : canonical_root);
    });
  };
  std::error_code ec;
  const fs::path canonical = must_exist ? fs::canonical(path, ec) : fs::weakly_canonical(path, ec);
  if (ec) {
    // A path that leads outside is refused whatever stopped its resolution, so that the answer
    // tells nothing about what lies out there.
    if (!inside(path.lexically_normal())) return std::unexpected(refused(given));
    return std::unexpected(os_failure("open", given, ec.value()));
  }
  // Checked after links are resolved, so a link inside a root that points outside is refused here.
  if (!inside(canonical)) return std::unexpected(refused(given));
  return canonical;
}

std::expected<fs::path, std::string> FsScope::resolve_existing(std::string_view path) const {
  return check(path, true);
}

std::expected<fs::path, std::string> FsScope::resolve(std::string_view path) const {
  return check(path, false);
}

// Order is data, config, cache. A folder whose base cannot be found is left out, so the list may
// be shorter, down to empty.
std::vector<fs::path> app_folders(std::string_view app_id) {
  std::vector<fs::path> folders;
  for (const auto& [variable, fallback] :
       {std::pair{"XDG_DATA_HOME", ".local/share"}, std::pair{"XDG_CONFIG_HOME", ".config"},
        std::pair{"XDG_CACHE_HOME", ".cache"}}) {
    if (auto base = xdg_folder(variable, fallback)) folders.push_back(*base / app_id);
  }
  return folders;
}

std::expected<std::string, std::string> read_file(const FsScope& scope, std::string_view path) {
  auto bytes = read_bytes(scope, path);
  if (!bytes) return std::unexpected(bytes.error());
  // Bytes are returned base64-encoded so that binary content survives the JSON answer.
  return detail::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

std::expected<std::string, std::string> read_text_file(const FsScope& scope,
                                                       std::string_view path) {
  return read_bytes(scope, path);
}

std::expected<nlohmann::ordered_json, std::string> read_dir(const FsScope& scope,
                                                            std::string_view path) {
  auto resolved = scope.resolve_existing(path);
  if (!resolved) return std::unexpected(resolved.error());
  std::error_code ec;
  fs::directory_iterator it(*resolved, ec);
  if (ec) return std::unexpected(os_failure("read the folder", path, ec.value()));
  struct Entry {
    std::string name;
    fs::file_type type;
    bool is_link;
  };
  std::vector<Entry> entries;
  // An iteration error ends the loop and fails the whole listing. A link whose target cannot be
  // read is still listed, as neither file nor directory.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::file_status link_status = it->symlink_status(ec);
    if (ec) break;
    const bool is_link = fs::is_symlink(link_status);
    std::error_code target_ec;
    // For a link, isDirectory and isFile describe its target, while isSymlink stays true.
    const fs::file_status target = is_link ? it->status(target_ec) : link_status;
    entries.push_back({it->path().filename().string(), target.type(), is_link});
  }
  if (ec) return std::unexpected(os_failure("read the folder", path, ec.value()));
  // Entries are sorted by name, so the order does not depend on the directory's own order.
  std::ranges::sort(entries, {}, &Entry::name);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["name"] = e.name;
    item["isDirectory"] = e.type == fs::file_type::directory;
    item["isFile"] = e.type == fs::file_type::regular;
    item["isSymlink"] = e.is_link;
    list.push_back(std::move(item));
  }
  return list;
}

// resolve tolerates a missing final element, so a missing entry answers false rather than an
// error. Any other status failure is reported as an error.
std::expected<bool, std::string> exists(const FsScope& scope, std::string_view path) {
  auto resolved = scope.resolve(path);
  if (!resolved) return std::unexpected(resolved.error());
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(*resolved, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(os_failure("examine", path, ec.value()));
  }
  // A dangling link is no entry one could read.
  return !ec && status.type() != fs::file_type::not_found && !fs::is_symlink(status);
}

std::expected<nlohmann::ordered_json, std::string> stat(const FsScope& scope,
                                                        std::string_view path) {
  // The path is canonical, so lstat here describes the final target rather than any link that led
  // to it.
  auto resolved = scope.resolve_existing(path);
  if (!resolved) return std::unexpected(resolved.error());
  struct ::stat st {};
  if (::lstat(resolved->c_str(), &st) != 0) {
    return std::unexpected(os_failure("examine", path, errno));
  }
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["isFile"] = S_ISREG(st.st_mode);
  info["isDirectory"] = S_ISDIR(st.st_mode);
  info["isSymlink"] = false;  // the path was resolved to the entry it leads to
  info["size"] = static_cast<std::uint64_t>(st.st_size);
  // tv_sec 1700 and tv_nsec 250000000, for example, give 1700250 milliseconds.
  const std::int64_t mtime_ms =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  info["mtime"] = mtime_ms;
  // Only the owner's write bit is consulted.
  info["readonly"] = (st.st_mode & S_IWUSR) == 0;
  return info;
}

}  // namespace darsk::app::facilities
