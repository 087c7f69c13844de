// Whether a path lies at or below a folder, compared element by element (no file-system access);
// both are expected in the same normal form, canonical or lexically normal.
#pragma once

#include <filesystem>

namespace darsk::app::detail {

inline bool path_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last element of a root written with a trailing "/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace darsk::app::detail
