/*
 * Reads a file's size, modification time and change time through FileSystem::lstat. It does this
 * either directly or, for coroutines, as a job on the blocking pool. read_file_stat is the base,
 * and read_path_stat reshapes its result into a LocalStat with no file id. The awaitable wrappers
 * move the FileSystem pointer and the path into the job, so both outlive the caller's frame. A
 * failed lstat and a failed job give the same empty result.
 */
#include "pass/local_stat.hpp"

#include <utility>

#include "darsk/rt/spawn_blocking.hpp"

namespace darsk::sync {

std::optional<FileStatPair> read_file_stat(FileSystem& fs, const RootedPath& path) {
  auto st = fs.lstat(path);
  if (!st) return std::nullopt;
  // The same conversion as the scan's (file_time_ns), so a stored time compares exactly with a
  // scanned one.
  return FileStatPair{st->size, static_cast<__int128>(st->mtime_ns),
                      static_cast<__int128>(st->ctime_ns)};
}

LocalStat read_path_stat(FileSystem& fs, const RootedPath& path) {
  auto stat = read_file_stat(fs, path);
  // A failed lstat yields a value-initialised LocalStat.
  if (!stat) return {};
  return LocalStat{.size = stat->size,
                   .file_id = std::nullopt,
                   .mtime_ns = stat->mtime_ns,
                   .ctime_ns = stat->ctime_ns};
}

boost::asio::awaitable<std::optional<FileStatPair>> stat_local_file(
    rt::Runtime& runtime, std::shared_ptr<FileSystem> fs, RootedPath path) {
  auto body = [fs = std::move(fs), path = std::move(path)] { return read_file_stat(*fs, path); };
  auto result = co_await rt::spawn_blocking(runtime, std::move(body));
  // A job that ended without a value is reported just like an unreadable file.
  if (!result) co_return std::nullopt;
  co_return *result;
}

boost::asio::awaitable<LocalStat> stat_local_path(rt::Runtime& runtime,
                                                  std::shared_ptr<FileSystem> fs,
                                                  RootedPath path) {
  auto body = [fs = std::move(fs), path = std::move(path)] { return read_path_stat(*fs, path); };
  auto result = co_await rt::spawn_blocking(runtime, std::move(body));
  if (!result) co_return LocalStat{};
  co_return *result;
}

}  // namespace darsk::sync
