#include "pass/local_stat.hpp"

#include <sys/stat.h>

#include <utility>

#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/sync/disk/file_time.hpp"

namespace darsk::sync {

std::optional<FileStatPair> read_file_stat(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The same conversion as the scan's, so a stored time compares exactly with a scanned one.
  return FileStatPair{static_cast<std::uint64_t>(st.st_size),
                  static_cast<__int128>(file_time_ns(st))};
}

LocalStat read_path_stat(const std::filesystem::path& path) {
  auto stat = read_file_stat(path);
  if (!stat) return {};
  return LocalStat{.size = stat->size, .file_id = std::nullopt, .mtime_ns = stat->mtime_ns};
}

boost::asio::awaitable<std::optional<FileStatPair>> stat_local_file(rt::Runtime& runtime,
                                                                std::filesystem::path path) {
  auto body = [path = std::move(path)] { return read_file_stat(path); };
  auto result = co_await rt::spawn_blocking(runtime, std::move(body));
  if (!result) co_return std::nullopt;
  co_return *result;
}

boost::asio::awaitable<LocalStat> stat_local_path(rt::Runtime& runtime,
                                                  std::filesystem::path path) {
  auto body = [path = std::move(path)] { return read_path_stat(path); };
  auto result = co_await rt::spawn_blocking(runtime, std::move(body));
  if (!result) co_return LocalStat{};
  co_return *result;
}

}  // namespace darsk::sync
