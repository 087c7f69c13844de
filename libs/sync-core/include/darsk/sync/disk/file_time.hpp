// File time: a file's last-write time as nanoseconds since 1970-01-01 UTC, 0 for any earlier
// time. The scan, the watcher and the engine's file stats all convert through file_time_ns so the
// values compare exactly.
#pragma once

#include <sys/stat.h>

#include <ctime>

namespace darsk::sync {

using FileTimeNs = unsigned __int128;

inline FileTimeNs file_time_ns(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<FileTimeNs>(t.tv_sec) * 1'000'000'000u + static_cast<FileTimeNs>(t.tv_nsec);
}

// The last-write time of a stat result.
inline FileTimeNs file_time_ns(const struct stat& st) { return file_time_ns(st.st_mtim); }

}  // namespace darsk::sync
