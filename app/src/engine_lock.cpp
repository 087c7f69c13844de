/*
 * Holds an exclusive, non-blocking flock on a lock file in the app's data folder, so that a second
 * instance using the same data folder is refused. The descriptor stays open while the lock is
 * held, and the destructor closes it, which releases the lock. acquire runs under a mutex and
 * returns success at once when the lock is already held.
 */
#include "darsk/app/engine_lock.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "accounts/private_files.hpp"
#include "darsk/rt/unique_fd.hpp"

namespace darsk::app {

EngineLock::~EngineLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> EngineLock::acquire(const std::filesystem::path& data_folder) {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) return {};
  if (auto ec = detail::create_private_directories(data_folder)) {
    return std::unexpected(fmt::format("Impossible de créer le dossier {} : {}",
                                       data_folder.string(), detail::os_error_text(ec)));
  }
  const auto path = data_folder / kEngineLockFile;
  // O_NOFOLLOW refuses a symlink at the lock path, O_CLOEXEC keeps the descriptor out of child
  // processes, and 0600 limits a new file to its owner.
  rt::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    return std::unexpected(
        fmt::format("Impossible d'ouvrir {} : {}", path.string(), std::strerror(errno)));
  }
  // A signal interruption retries; EWOULDBLOCK means another process holds the lock.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return std::unexpected(fmt::format(
          "Velka synchronise déjà ce compte dans une autre instance (données : {}). Quittez-la "
          "avant de démarrer la synchronisation ici.",
          data_folder.string()));
    }
    return std::unexpected(
        fmt::format("Impossible de verrouiller {} : {}", path.string(), std::strerror(errno)));
  }
  // Ownership leaves the UniqueFd, so the descriptor is not closed on return and the lock is kept.
  fd_ = fd.release();
  return {};
}

}  // namespace darsk::app
