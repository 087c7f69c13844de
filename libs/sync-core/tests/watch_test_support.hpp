// Helpers shared by the watcher tests: waiting on conditions, writing files with known times,
// counting kicks.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "darsk/sync/watch/echo.hpp"
#include "darsk/sync/disk/file_time.hpp"
#include "darsk/sync/watch/watch.hpp"

namespace darsk::sync::testing {

using namespace std::chrono_literals;

// Generous: a loaded CI machine may be slow, a passing run is not.
inline constexpr auto kPatience = std::chrono::seconds(30);

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Sets the last-write time, as the engine does for a file it places.
inline void set_mtime(const std::filesystem::path& path, std::int64_t sec, long nsec) {
  const timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The state a file has now, as the engine would record it.
inline ExpectedLocalState state_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ExpectedLocalState::absent();
  return ExpectedLocalState::present(static_cast<std::uint64_t>(st.st_size), file_time_ns(st));
}

// Takes every kick waiting in the queue; returns how many there were.
inline int take_kicks(KickChannel& kicks) {
  int n = 0;
  while (kicks.try_receive([&](boost::system::error_code) { ++n; })) {
  }
  return n;
}

}  // namespace darsk::sync::testing
