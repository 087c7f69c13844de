// The sync folder's marker and the engine's file locks.
#include "darsk/sync/daemon/folder_marker.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>

namespace darsk::sync {
namespace {

namespace fs = std::filesystem;

// Read and write must agree on this exact first line: read_folder_marker rejects any file that
// starts otherwise.
constexpr std::string_view kFirstLine = "darsk-folder 1";

// A value is one line: a newline in it would make another key.
bool one_line(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

// Strips every trailing slash. Example: "svc//" gives "svc", and "/" gives an empty string.
std::string marker_service_text(std::string_view service) {
  while (service.ends_with('/')) service.remove_suffix(1);
  return std::string(service);
}

// Only the other side's service is normalised. The stored value is compared as read, which matches
// markers written here because write_folder_marker normalises too.
bool FolderMarker::same_account(std::string_view other_service,
                                std::string_view other_organization) const {
  return service == marker_service_text(other_service) && organization == other_organization;
}

// Returns an empty optional when there is no marker file; error text for a link, an unreadable
// file or malformed content; otherwise the parsed marker.
std::expected<std::optional<FolderMarker>, std::string> read_folder_marker(const fs::path& root) {
  const fs::path path = root / kFolderMarkerPath;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  // symlink_status does not follow a link, so a link at the marker path is seen as one and refused
  // below.
  if (ec || st.type() == fs::file_type::not_found) {
    // A missing file, or a path part that is not a folder, means no marker rather than an error.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
        st.type() == fs::file_type::not_found) {
      return std::optional<FolderMarker>();
    }
    return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
  }
  // A link could point the engine at another folder's marker.
  if (st.type() != fs::file_type::regular) {
    return std::unexpected(path.string() + " is not a regular file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path.string() + " cannot be read");
  std::string line;
  if (!std::getline(in, line) || line != kFirstLine) {
    return std::unexpected(path.string() + " is not a folder marker");
  }
  FolderMarker marker;
  bool service = false, organization = false, folder = false;
  // Each later line is "key value", split at its first space. Lines without a space and unknown
  // keys are skipped, and a repeated key keeps its last value.
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string_view key(line.data(), space);
    std::string value = line.substr(space + 1);
    if (key == "service") {
      marker.service = std::move(value);
      service = true;
    } else if (key == "organization") {
      marker.organization = std::move(value);
      organization = true;
    } else if (key == "folder") {
      marker.folder_id = std::move(value);
      folder = true;
    }
  }
  if (in.bad()) return std::unexpected(path.string() + " cannot be read");
  // All three keys must appear and the folder id must be non-empty. Empty service or organization
  // values are accepted.
  if (!service || !organization || !folder || marker.folder_id.empty()) {
    return std::unexpected(path.string() + " is not a complete folder marker");
  }
  return marker;
}

std::error_code write_folder_marker(const fs::path& root, const FolderMarker& marker) {
  // Any value with a line break is refused with invalid_argument before anything is written.
  if (!one_line(marker.service) || !one_line(marker.organization) || !one_line(marker.folder_id)) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  const fs::path path = root / kFolderMarkerPath;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return ec;
  const std::string text = fmt::format("{}\nservice {}\norganization {}\nfolder {}\n", kFirstLine,
                                       marker_service_text(marker.service), marker.organization,
                                       marker.folder_id);
  // Written beside it and renamed over it: a marker cut short would read as none.
  const fs::path temp = path.parent_path() / ("folder." + std::to_string(::getpid()) + ".tmp");
  // O_NOFOLLOW refuses a link at the temporary name. Because the name carries the process id, two
  // processes never share one temporary file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return {errno, std::generic_category()};
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried, and a short write loops for the rest of the
    // text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return {error, std::generic_category()};
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync before the rename, so the name never points at a file whose text is not yet on disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return {error, std::generic_category()};
  }
  // rename replaces any existing marker in one step, so a reader sees either the old marker or the
  // new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return {error, std::generic_category()};
  }
  return {};
}

// Returns text only for a readable marker of another account. A missing or unreadable marker, or
// one of the same account, gives nothing.
std::optional<std::string> other_account_folder_text(const fs::path& root, std::string_view service,
                                                     std::string_view organization) {
  auto marker = read_folder_marker(root);
  if (!marker || !*marker || (*marker)->same_account(service, organization)) return std::nullopt;
  return fmt::format(
      "Le dossier {} est déjà synchronisé avec un autre compte ({}). Choisissez un autre dossier "
      "pour ce compte.",
      root.string(), (*marker)->service);
}

std::expected<EngineFileLock, std::error_code> EngineFileLock::take(const fs::path& path) {
  // Creates the lock file if missing, readable by its owner only, and refuses to open it through a
  // link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // A non-blocking exclusive flock fails at once when another open holds it. EWOULDBLOCK is
  // reported as EAGAIN so that callers test a single code.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno == EWOULDBLOCK ? EAGAIN : errno;
    ::close(fd);
    return std::unexpected(std::error_code(error, std::generic_category()));
  }
  return EngineFileLock(fd);
}

// True only when the held descriptor and the file now at path share device and inode. It is false
// if the file was removed or replaced, or if either stat fails.
bool EngineFileLock::still_at(const fs::path& path) const {
  struct stat held {};
  struct stat there {};
  if (::fstat(fd_, &held) != 0 || ::lstat(path.c_str(), &there) != 0) return false;
  return held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

// The moved-from lock is left at -1, so its destructor closes nothing.
EngineFileLock::EngineFileLock(EngineFileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

// Closing the old descriptor releases its flock before the other's is taken over.
EngineFileLock& EngineFileLock::operator=(EngineFileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

EngineFileLock::~EngineFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace darsk::sync
