// Disk faults for the fault suite, drawn from the seed beside the service's: now and then one kind
// of disk call starts failing with one error (ENOSPC or EIO on a write or an fsync, EACCES on an
// open for reading, EIO on a rename), goes on failing for a while, then clears; and now and then a
// file being read (for its hash or its upload) is saved again by its user in the middle of the
// read.
//
// The pass hashes several files at once on the blocking pool, so the calls the hashing makes
// (lstat, open, stat, read, listing) come in no fixed order. For a seed to replay exactly they draw
// nothing from the shared sequence: they only meet the fault in progress, which starts and ends
// on the other calls, made one at a time; and whether a read meets a save is drawn from the file's
// own path and the count of its reads so far. A download taking a file's place (the exchange)
// meets a save of that file the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "darsk/sync/disk/file_system.hpp"

namespace darsk::sync::fault_test {

class DiskFaults final : public ForwardingFileSystem {
 public:
  // Called with the root-relative path of a file the engine is reading, to save it anew, and a
  // number drawn for that save alone (for its content, whatever order the saves come in).
  using SaveDuringRead = std::function<void(const std::string& rel, std::uint64_t draw)>;

  // `inner` must outlive this object.
  DiskFaults(FileSystem& inner, std::filesystem::path root);

  // Faults are drawn from `seed` only between start and stop; stop also ends the one in progress.
  void start(std::uint64_t seed, SaveDuringRead save);
  void stop();
  // Calls failed and files saved during a read so far.
  std::size_t hits() const;
  std::size_t saves() const;

  std::expected<std::size_t, std::error_code> read(File& file,
                                                   std::span<std::byte> buffer) override;
  std::expected<std::size_t, std::error_code> read_at(File& file, std::span<std::byte> buffer,
                                                      std::uint64_t offset) override;
  std::error_code rename_exchange(const RootedPath& from, const RootedPath& to) override;

 private:
  struct Active {
    FsOp op;
    int error;
    int calls_left;  // calls of any kind before it clears
  };

  std::error_code intercept(FsOp op, const std::filesystem::path& a,
                            const std::filesystem::path& b) override;
  // Now and then saves the file being read anew, before the read.
  void maybe_save_during_read(const File& file);
  // Now and then saves the file at `path` anew, drawn from its path, the step and their count.
  void maybe_save(const std::filesystem::path& path, std::string_view step);

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  std::map<std::string, std::uint64_t> reads_;  // by step and root-relative path, since start
  bool drawing_ = false;
  std::optional<Active> active_;
  SaveDuringRead save_;
  std::size_t hits_ = 0;
  std::size_t saves_ = 0;
};

}  // namespace darsk::sync::fault_test
