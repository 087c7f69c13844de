// A file system that folds case and refuses both the no-replace rename and hard links, as a USB
// drive formatted for another system does: exFAT through FUSE, on a loop device over an image
// file. The tests that need one skip, saying why, where it cannot be made (no tools, no loop
// device, no FUSE, not root).
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace darsk::sync::test_mounts {

class FoldingMount {
 public:
  // Mounts a fresh file system on `at`, its image kept in `image`.
  FoldingMount(const std::filesystem::path& image, const std::filesystem::path& at) : at_(at) {
    const std::string img = quoted(image.string());
    if (!run("truncate -s 32M " + img + " && mkfs.exfat " + img)) {
      failure_ = "cannot make an exFAT image (exfatprogs)";
      return;
    }
    device_ = output_of("losetup -f --show " + img);
    if (device_.empty()) {
      failure_ = "cannot attach a loop device";
      return;
    }
    if (!run("mount.exfat-fuse " + quoted(device_) + " " + quoted(at.string()))) {
      failure_ = "cannot mount exFAT through FUSE (exfat-fuse)";
      return;
    }
    mounted_ = true;
  }
  ~FoldingMount() {
    if (mounted_ && ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
    if (!device_.empty()) run("losetup -d " + quoted(device_));
  }
  FoldingMount(const FoldingMount&) = delete;
  FoldingMount& operator=(const FoldingMount&) = delete;

  // Why the file system could not be made; empty once it is mounted.
  const std::string& failure() const { return failure_; }

 private:
  static std::string quoted(const std::string& text) { return "'" + text + "'"; }
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  static std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      if (::pclose(pipe) != 0) out.clear();
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  std::filesystem::path at_;
  std::string device_;
  std::string failure_;
  bool mounted_ = false;
};

}  // namespace darsk::sync::test_mounts
