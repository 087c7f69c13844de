#include "apply/local_fs.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "darsk/api/body_chain.hpp"
#include "darsk/rt/notify.hpp"
#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/rt/text.hpp"
#include "darsk/rt/uuid.hpp"
#include "darsk/sync/model/nfc.hpp"
#include "disk/folder_traits.hpp"
#include "pass/pass_steps.hpp"

namespace darsk::sync::detail {
namespace {

namespace fs = std::filesystem;

// Shared by every engine of the process.
std::atomic<std::uint64_t> g_temp_counter{0};

constexpr unsigned kMaxNameAttempts = 10000;

bool means_absent(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// The writer's half of a download: the body's chain is drained into the temporary file through
// the FileSystem, one block per job on the blocking pool, hashing what is written. The HTTP
// client's thread only fills the chain, so a slow disk holds back this transfer alone; and no
// pool thread waits for the link, so the pool can always stop. Touched by one job or by the
// writing coroutine at a time, each handing over to the next through the pool's completions.
struct TempWriter {
  File file;
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  std::error_code write_error;
  std::optional<MirrorError> join_error;  // a write job that did not run
  std::optional<std::uint64_t> limit;
  std::uint64_t written = 0;
  bool overlong = false;
  bool complete = false;  // the whole body was written

  TempWriter() {
    if (digest != nullptr) EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
  }
  ~TempWriter() { EVP_MD_CTX_free(digest); }
  TempWriter(const TempWriter&) = delete;
  TempWriter& operator=(const TempWriter&) = delete;

  // Blocking: one block to the disk.
  std::error_code write(FileSystem& fsys, const std::vector<std::uint8_t>& block) {
    if (auto ec = fsys.write(file, std::as_bytes(std::span<const std::uint8_t>(block)))) return ec;
    written += block.size();
    EVP_DigestUpdate(digest, block.data(), block.size());
    return {};
  }

  std::string hex_digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest, out, &length);
    return rt::hex_lower(std::span<const std::uint8_t>(out, length));
  }
};

// Stops the chain when its holder ends, also when its frame is destroyed unfinished (the runtime
// shutting down): neither the transfer nor the writer then waits for the other.
struct StopChainOnExit {
  std::shared_ptr<api::BodyChain> chain;
  ~StopChainOnExit() { chain->stop(); }
};

// The two halves run side by side, each to its own end: a cancellation reaches the transfer
// (which then stops the chain) and never throws out of either, so the temporary file is always
// dealt with by the caller.
boost::asio::awaitable<api::ApiResult<api::DownloadedHead>> receive_body(
    std::shared_ptr<api::DriveApi> api, std::string node_id,
    std::shared_ptr<api::BodyChain> chain) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto head = co_await api->download_to(std::move(node_id), chain);
  // Only on a failure: an ended body is still being written out.
  if (!head) chain->stop();
  co_return head;
}

boost::asio::awaitable<bool> write_body(SyncEngine& engine, std::shared_ptr<TempWriter> writer,
                                        std::shared_ptr<api::BodyChain> chain,
                                        std::shared_ptr<rt::Notify> ready) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  StopChainOnExit stop{chain};
  for (;;) {
    auto block = chain->try_take();
    if (!block) {
      if (chain->done()) break;
      co_await ready->wait();
      continue;
    }
    // An answer longer than the listing said is not the file: it could fill the disk.
    if (writer->limit && block->size() > *writer->limit - writer->written) {
      writer->overlong = true;
      break;
    }
    auto body = [fsys = engine.fs, writer, block = std::move(*block)] {
      return writer->write(*fsys, block);
    };
    auto wrote = co_await blocking(engine, std::move(body));
    if (!wrote) {
      writer->join_error = std::move(wrote.error());
      break;
    }
    if (*wrote) {
      writer->write_error = *wrote;
      break;
    }
  }
  writer->complete = chain->complete();
  co_return true;
}

}  // namespace

std::uint64_t next_temp_number() { return g_temp_counter.fetch_add(1); }

std::optional<std::string> stored_rel_path(FileSystem& fsys, const fs::path& root,
                                           std::string_view rel) {
  // The names as found, byte for byte (join_rel would compose them).
  const auto join = [](const std::string& folder, std::string_view name) {
    return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
  };
  std::string current;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::string candidate = join(current, part);
    if (fsys.lstat(RootedPath{root, candidate})) {
      current = std::move(candidate);
    } else {
      auto names = fsys.list_folder(RootedPath{root, current});
      if (!names) return std::nullopt;
      auto match = std::ranges::find_if(
          *names, [&](const std::string& name) { return to_nfc(name) == part; });
      if (match == names->end()) return std::nullopt;
      current = join(current, *match);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return current;
}

boost::asio::awaitable<void> drop_temp(SyncEngine& engine, RootedPath temp) {
  // A failure is ignored: the file never held a user's data; it is only litter then, which the
  // next start removes.
  auto body = [fsys = engine.fs, temp = std::move(temp)] { (void)fsys->remove(temp); };
  (void)co_await rt::spawn_blocking(*engine.runtime, std::move(body));
}

ApplyTask<bool> path_exists(SyncEngine& engine, RootedPath path) {
  auto body = [fsys = engine.fs, path = std::move(path)] { return fsys->lstat(path); };
  auto stat = co_await blocking(engine, std::move(body));
  if (!stat) co_return std::unexpected(std::move(stat.error()));
  if (*stat) co_return true;
  if (means_absent(stat->error())) co_return false;
  co_return std::unexpected(IoError::from(stat->error()));
}

ApplyTask<TempDownload> write_via_temp_file(SyncEngine& engine, const fs::path& sync_root,
                                            std::string node_id,
                                            std::optional<std::uint64_t> announced_size) {
  const RootedPath folder{sync_root, std::string(kTempFolderName)};
  auto make_folder = [fsys = engine.fs, folder] { return create_engine_folder(*fsys, folder); };
  auto made = co_await blocking(engine, std::move(make_folder));
  if (!made) co_return std::unexpected(std::move(made.error()));
  if (*made) co_return std::unexpected(IoError::from(*made));

  const RootedPath temp{sync_root,
                        fmt::format("{}/{}-{}.tmp", kTempFolderName,
                                    static_cast<std::uint32_t>(::getpid()), next_temp_number())};
  auto writer = std::make_shared<TempWriter>();
  if (writer->digest == nullptr) co_return std::unexpected(IoError::other("out of memory"));
  auto open = [fsys = engine.fs, temp] { return fsys->open_write(temp, OpenMode::Truncate); };
  auto opened = co_await blocking(engine, std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (!*opened) co_return std::unexpected(IoError::from(opened->error()));
  writer->file = std::move(**opened);
  writer->limit = announced_size;

  // The body reaches the disk through a bounded chain as it arrives, so a file of any size
  // downloads in bounded memory and the disk's pace never stalls the client's other requests.
  auto chain = std::make_shared<api::BodyChain>();
  auto ready = std::make_shared<rt::Notify>();
  chain->set_ready_callback([ready] { ready->poke(); });
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  using namespace boost::asio::experimental::awaitable_operators;
  auto [head, drained] = co_await (receive_body(engine.api, std::move(node_id), chain) &&
                                   write_body(engine, writer, chain, ready));
  (void)drained;
  std::optional<MirrorError> error;
  if (writer->overlong) {
    // Reported as such below, not as an error.
  } else if (writer->write_error) {
    error = MirrorError(IoError::from(writer->write_error));
  } else if (writer->join_error) {
    error = std::move(*writer->join_error);
  } else if (!head) {
    error = MirrorError(std::move(head.error()));
  } else if (!writer->complete) {
    error = MirrorError(api::ApiError::transient(std::string(api::kDecodeBodyText)));
  }
  if (writer->overlong || error) {
    writer->file.close();
    co_await drop_temp(engine, temp);
    co_await boost::asio::this_coro::throw_if_cancelled(throws);
    if (error) co_return std::unexpected(std::move(*error));
    TempDownload stopped;
    stopped.overlong = true;
    co_return stopped;
  }

  // A cancellation that came too late to stop the transfer takes effect from here, as it would
  // have without the download.
  co_await boost::asio::this_coro::throw_if_cancelled(throws);
  auto finish = [fsys = engine.fs, writer] {
    if (auto ec = fsys->sync_file(writer->file)) return ec;
    return writer->file.close();
  };
  auto finished = co_await blocking(engine, std::move(finish));
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  if (*finished) {
    writer->file.close();
    co_await drop_temp(engine, temp);
    co_return std::unexpected(IoError::from(*finished));
  }
  co_return TempDownload{temp, writer->hex_digest(), std::move(*head), writer->written, false};
}

ApplyTask<> relocate_to_internal_trash(SyncEngine& engine, const fs::path& sync_root,
                                       const std::string& item) {
  const RootedPath folder{sync_root,
                          fmt::format("{}/{}", kInternalFolderName, kInternalTrashName)};
  const auto slash = item.rfind('/');
  const std::string last = slash == std::string::npos ? item : item.substr(slash + 1);
  auto unique = rt::new_uuid_v4();
  if (!unique) co_return std::unexpected(IoError::other(std::move(unique.error())));
  const RootedPath destination{
      sync_root, folder.rel + "/" + *unique + "-" + (last.empty() ? std::string("unnamed") : last)};
  auto body = [fsys = engine.fs, folder, source = RootedPath{sync_root, item}, destination] {
    if (auto ec = create_engine_folder(*fsys, folder)) return ec;
    return fsys->rename_no_replace(source, destination);
  };
  auto moved = co_await blocking(engine, std::move(body));
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  if (*moved) {
    std::fputs(fmt::format("darsk-sync-core: internal trash fallback ALSO failed for {}: {} — "
                           "leaving the file in place, never hard-deleting\n",
                           (sync_root / item).string(), IoError::from(*moved).text())
                   .c_str(),
               stderr);
    co_return std::unexpected(MirrorError::trash_failed((sync_root / item).string()));
  }
  co_return MirrorResult<void>{};
}

ApplyTask<> trash_local_item(SyncEngine& engine, const fs::path& sync_root,
                             const std::string& item) {
  auto exists = co_await path_exists(engine, RootedPath{sync_root, item});
  if (!exists) co_return std::unexpected(std::move(exists.error()));
  if (!*exists) co_return MirrorResult<void>{};
  auto body = [fsys = engine.fs, path = RootedPath{sync_root, item}] { return fsys->trash(path); };
  auto trashed = co_await blocking(engine, std::move(body));
  if (!trashed) co_return std::unexpected(std::move(trashed.error()));
  if (!*trashed) co_return MirrorResult<void>{};
  std::fputs(fmt::format("darsk-sync-core: trash::delete failed for {}, falling back to the "
                         "internal durable trash dir\n",
                         (sync_root / item).string())
                 .c_str(),
             stderr);
  co_return co_await relocate_to_internal_trash(engine, sync_root, item);
}

ApplyTask<std::size_t> remove_rows_below(ApplyContext& cx, const std::string& rel_path) {
  auto removed = co_await cx.sync_engine.store.remove_nodes_below(kWorkspaceId, rel_path);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  for (const PathRow& row : *removed) {
    cx.path_by_id.erase(ItemId(row.remote_id));
    cx.folder_id_by_path.erase(row.rel_path);
  }
  co_return removed->size();
}

std::string numbered_name(std::string_view name, unsigned n) {
  if (n <= 1) return std::string(name);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fit_name(name, fmt::format(" {}", n));
  return fit_name(name.substr(0, dot), fmt::format(" {}{}", n, name.substr(dot)));
}

ApplyTask<std::string> rename_to_free_name(
    ApplyContext& cx, const std::string& source, std::string_view folder_rel, std::string_view name,
    const std::function<void(const std::string&)>& before_rename) {
  // Paths the pass knows of: a free name must not be taken by an item that is merely not on the
  // disk yet (a download to come) or placed earlier in this pass.
  std::unordered_set<std::string> known;
  for (const ItemTree* tree : {&cx.local_tree, &cx.remote_tree}) {
    for (const auto& [id, node] : *tree) {
      if (auto path = resolve_path(*tree, id)) known.insert(std::move(*path));
    }
  }
  for (const auto& [id, path] : cx.path_by_id) known.insert(path);

  for (unsigned n = 1; n <= kMaxNameAttempts; ++n) {
    std::string rel = join_rel(folder_rel, numbered_name(name, n));
    if (known.contains(rel)) continue;
    auto exists = co_await path_exists(cx.sync_engine, RootedPath{cx.sync_root, rel});
    if (!exists) co_return std::unexpected(std::move(exists.error()));
    if (*exists) continue;
    before_rename(rel);
    auto body = [fsys = cx.sync_engine.fs, from = RootedPath{cx.sync_root, source},
                 to = RootedPath{cx.sync_root, rel}] { return fsys->rename_no_replace(from, to); };
    auto renamed = co_await blocking(cx.sync_engine, std::move(body));
    if (!renamed) co_return std::unexpected(std::move(renamed.error()));
    if (!*renamed) co_return rel;
    // Taken in the meantime: try the next name; any other failure is the operation's.
    if (*renamed != std::errc::file_exists) co_return std::unexpected(IoError::from(*renamed));
  }
  co_return std::unexpected(IoError::from_os(EEXIST));
}

}  // namespace darsk::sync::detail
