// A real temporary folder for tests, removed with everything in it when the object is destroyed.
#pragma once

#include <filesystem>

namespace darsk::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace darsk::testing
