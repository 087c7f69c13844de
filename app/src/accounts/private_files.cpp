/*
 * Implements the private-folder and whole-file replacement helpers with POSIX calls, returning
 * failures as std::error_code values in the system category.
 */
#include "accounts/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace darsk::app::detail {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool is_existing_directory(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Parents are created first, from the top down. An empty path or an existing directory counts as
// success. A path that exists as something other than a directory ends with EEXIST.
std::error_code create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty() || is_existing_directory(dir)) return {};
  std::filesystem::path parent = dir.parent_path();
  // For "/" the parent is the path itself, so this check stops the recursion there.
  if (!parent.empty() && parent != dir) {
    if (auto ec = create_private_directories(parent)) return ec;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  // Another process may have created it in the meantime.
  if (err == EEXIST && is_existing_directory(dir)) return {};
  return {err, std::system_category()};
}

std::error_code replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // mkostemp overwrites the XXXXXX in temp with a unique suffix, which is why its buffer must be
  // writable.
  std::string temp = (dir / (target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return last_error();

  std::error_code ec;
  // Short writes continue from where they stopped, and EINTR retries. Empty bytes skip the loop
  // and produce an empty file.
  for (std::size_t done = 0; done < bytes.size() && !ec;) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno != EINTR) ec = last_error();
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  // close runs even after an earlier error so the descriptor is released. Its own error is kept
  // only when no earlier one was recorded.
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(temp.c_str());
    return ec;
  }

  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    // The content is already in place; a folder that cannot be flushed only weakens durability.
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace darsk::app::detail
