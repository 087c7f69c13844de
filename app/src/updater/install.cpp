#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "darsk/app/update_install.hpp"
#include "darsk/rt/unique_fd.hpp"

namespace darsk::app {
namespace {

std::unexpected<std::string> failure(std::string_view step, int error_number) {
  return std::unexpected(std::string(step) + ": " + std::strerror(error_number));
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<void, std::string> install_update(const VerifiedUpdate& update,
                                                const std::filesystem::path& executable) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(executable, ec);
  if (ec) return std::unexpected("resolve the executable: " + ec.message());
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return failure("examine the executable", errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("the executable is not a file"));
  // Checked with the effective identity, as the rename will be.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return failure("the executable is not writable", errno);
  }

  const std::filesystem::path folder = target.parent_path();
  const rt::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return failure("open the executable's folder", errno);

  std::string temp = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  // mkostemp creates the file with mode 0600: nothing is executable before the last step.
  rt::UniqueFd file(::mkostemp(temp.data(), O_CLOEXEC));
  if (file.get() < 0) return failure("create a file in the executable's folder", errno);

  auto fail = [&](std::string_view step) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return failure(step, saved);
  };
  const auto& bytes = update.bytes();
  if (!write_all(file.get(), bytes.data(), bytes.size())) return fail("write the update");
  if (::fchmod(file.get(), st.st_mode & 0777) != 0) return fail("set the update's permissions");
  if (::fsync(file.get()) != 0) return fail("flush the update");
  if (::close(file.release()) != 0) return fail("close the update");
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("replace the executable");
  // The rename is durable only once the folder is flushed; a failure here leaves the new
  // version in place, which is no reason to report the install as failed.
  (void)::fsync(dir.get());
  return {};
}

}  // namespace darsk::app
