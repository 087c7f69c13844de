// A throw-away XDG_DATA_HOME for the desktop trash. A test program holds one as a global, so that
// it is set while the program starts, before anything can call GLib (which reads it once).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace darsk::sync {

struct TrashHome {
  // `pattern` is a mkdtemp(3) template: a path ending in "XXXXXX".
  explicit TrashHome(std::string pattern) {
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    ::setenv("XDG_DATA_HOME", pattern.c_str(), 1);
  }
  ~TrashHome() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TrashHome(const TrashHome&) = delete;
  TrashHome& operator=(const TrashHome&) = delete;

  std::filesystem::path path;
};

}  // namespace darsk::sync
