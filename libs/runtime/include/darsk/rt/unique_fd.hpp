// An owned POSIX file descriptor, closed when dropped, for the code that works on raw descriptors
// (folder scans, hashing, the updater's file replacement).
//
// Ownership: one holder per descriptor; not copyable. A close error is lost on drop: a caller that
// must see it takes the descriptor with release() and closes it itself.
#pragma once

#include <unistd.h>

#include <utility>

namespace darsk::rt {

class UniqueFd {
 public:
  // Takes `fd`; a negative value (a failed open) holds nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace darsk::rt
