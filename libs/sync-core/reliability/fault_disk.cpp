#include "fault_disk.hpp"

#include <cerrno>
#include <iterator>
#include <utility>

namespace darsk::sync::fault_test {
namespace {

struct Kind {
  FsOp op;
  int error;
};

constexpr Kind kKinds[] = {
    {FsOp::Write, ENOSPC},         {FsOp::Write, EIO},      {FsOp::SyncFile, ENOSPC},
    {FsOp::SyncFile, EIO},         {FsOp::OpenRead, EACCES}, {FsOp::RenameNoReplace, EIO},
    {FsOp::RenameReplace, EIO},
};

// Per disk call: the chance that a fault starts, and that an upload's read meets a save.
constexpr double kStartRate = 0.03;
constexpr double kSaveRate = 0.05;

}  // namespace

DiskFaults::DiskFaults(FileSystem& inner, std::filesystem::path root)
    : ForwardingFileSystem(inner), root_(std::move(root)) {}

void DiskFaults::start(std::uint64_t seed, SaveDuringRead save) {
  std::lock_guard lock(mutex_);
  // Apart from the service's faults, which draw from the seed itself.
  rng_.seed(seed ^ 0xd15cfa17ULL);
  drawing_ = true;
  save_ = std::move(save);
}

void DiskFaults::stop() {
  std::lock_guard lock(mutex_);
  drawing_ = false;
  active_.reset();
  save_ = nullptr;
}

std::size_t DiskFaults::hits() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

std::size_t DiskFaults::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

std::error_code DiskFaults::intercept(FsOp op, const std::filesystem::path&,
                                      const std::filesystem::path&) {
  std::lock_guard lock(mutex_);
  if (!drawing_) return {};
  if (!active_ && std::bernoulli_distribution(kStartRate)(rng_)) {
    const Kind kind =
        kKinds[std::uniform_int_distribution<std::size_t>(0, std::size(kKinds) - 1)(rng_)];
    active_ = Active{kind.op, kind.error, std::uniform_int_distribution<int>(5, 40)(rng_)};
  }
  if (!active_) return {};
  const Active now = *active_;
  if (--active_->calls_left <= 0) active_.reset();
  if (now.op != op) return {};
  ++hits_;
  return {now.error, std::generic_category()};
}

void DiskFaults::maybe_save_during_read(const File& file) {
  std::lock_guard lock(mutex_);
  if (drawing_ && save_ && std::bernoulli_distribution(kSaveRate)(rng_)) {
    const std::string rel = file.path().lexically_relative(root_).generic_string();
    if (!rel.empty() && !rel.starts_with("..")) {
      save_(rel);
      ++saves_;
    }
  }
}

std::expected<std::size_t, std::error_code> DiskFaults::read(File& file,
                                                             std::span<std::byte> buffer) {
  maybe_save_during_read(file);
  return ForwardingFileSystem::read(file, buffer);
}

std::expected<std::size_t, std::error_code> DiskFaults::read_at(File& file,
                                                                std::span<std::byte> buffer,
                                                                std::uint64_t offset) {
  maybe_save_during_read(file);
  return ForwardingFileSystem::read_at(file, buffer, offset);
}

}  // namespace darsk::sync::fault_test
