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
    {FsOp::RenameReplace, EIO},    {FsOp::RenameExchange, EIO},
};

// Per disk call: the chance that a fault starts, and that a read meets a save.
constexpr double kStartRate = 0.03;
constexpr double kSaveRate = 0.05;

// The calls the hashing makes, from several threads at once.
bool made_by_hashing(FsOp op) {
  return op == FsOp::Lstat || op == FsOp::OpenRead || op == FsOp::StatFile || op == FsOp::Read ||
         op == FsOp::ListFolder;
}

// FNV-1a, then a splitmix64 finaliser: the same number for the same text and count on every run
// and every platform, which std::hash does not promise.
std::uint64_t draw_for(std::uint64_t seed, const std::string& text, std::uint64_t count) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (const unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  h ^= count + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}

}  // namespace

DiskFaults::DiskFaults(FileSystem& inner, std::filesystem::path root)
    : ForwardingFileSystem(inner), root_(std::move(root)) {}

void DiskFaults::start(std::uint64_t seed, SaveDuringRead save) {
  std::lock_guard lock(mutex_);
  // Apart from the service's faults, which draw from the seed itself.
  seed_ = seed;
  rng_.seed(seed ^ 0xd15cfa17ULL);
  reads_.clear();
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
  if (made_by_hashing(op)) {
    // Meets the fault in progress, if any, and leaves the sequence alone.
    if (!active_ || active_->op != op) return {};
    ++hits_;
    return {active_->error, std::generic_category()};
  }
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

void DiskFaults::maybe_save_during_read(const File& file) { maybe_save(file.path(), "read"); }

void DiskFaults::maybe_save(const std::filesystem::path& path, std::string_view step) {
  std::lock_guard lock(mutex_);
  if (!drawing_ || !save_) return;
  const std::string rel = path.lexically_relative(root_).generic_string();
  // The engine's own files (a download's temporary file) are no user's to save; their names
  // also change from run to run.
  if (rel.empty() || rel.starts_with("..") || rel.starts_with(".darsk")) return;
  const std::string key = std::string(step) + ":" + rel;
  const std::uint64_t draw = draw_for(seed_, key, ++reads_[key]);
  // The top 53 bits as a fraction in [0, 1).
  if (static_cast<double>(draw >> 11) * 0x1.0p-53 < kSaveRate) {
    save_(rel, draw);
    ++saves_;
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

std::error_code DiskFaults::rename_exchange(const RootedPath& from, const RootedPath& to) {
  // The download takes the file's place: a save landing at this very instant must come out.
  maybe_save(to.full(), "place");
  return ForwardingFileSystem::rename_exchange(from, to);
}

}  // namespace darsk::sync::fault_test
