#include "upload/upload.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/sync/disk/content_hash.hpp"

namespace darsk::sync {

UploadError UploadError::from_api(api::ApiError error) {
  UploadError e;
  e.kind = UploadErrorKind::Api;
  e.api = std::move(error);
  return e;
}

UploadError UploadError::from_os(int errno_value) {
  UploadError e;
  e.io_kind = UploadIoKind::Os;
  e.os_error = std::error_code(errno_value, std::system_category());
  return e;
}

UploadError UploadError::unexpected_eof() {
  UploadError e;
  e.io_kind = UploadIoKind::UnexpectedEof;
  return e;
}

UploadError UploadError::not_regular() {
  UploadError e;
  e.io_kind = UploadIoKind::NotRegular;
  return e;
}

UploadError UploadError::changed() {
  UploadError e;
  e.io_kind = UploadIoKind::Changed;
  return e;
}

UploadError UploadError::other(std::string text) {
  UploadError e;
  e.io_kind = UploadIoKind::Other;
  e.io_detail = std::move(text);
  return e;
}

std::string UploadError::io_text() const {
  if (kind != UploadErrorKind::Io) return {};
  switch (io_kind) {
    case UploadIoKind::Os:
      return fmt::format("{} (os error {})", os_error.message(), os_error.value());
    case UploadIoKind::UnexpectedEof:
      return "unexpected end of file";
    case UploadIoKind::NotRegular:
      return "not a regular file";
    case UploadIoKind::Changed:
      return "the file changed while it was being uploaded";
    case UploadIoKind::Other:
      return io_detail;
  }
  return {};
}

std::string UploadError::message() const {
  if (kind == UploadErrorKind::Api) return api.message();
  return "io error: " + io_text();
}

namespace {

using api::Bytes;
using api::NodeDto;

// Read calls are capped so a count always fits ssize_t (Linux moves at most ~2 GiB per call).
constexpr std::size_t kMaxReadCall = std::size_t{1} << 30;

UploadError os_error(const std::error_code& ec) { return UploadError::from_os(ec.value()); }

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

UploadError join_failure(const rt::JoinError& error) { return UploadError::other(error.message); }

UploadError not_regular() { return UploadError::not_regular(); }

// The size to upload, which decides between one request and a session. Only a regular file
// inside the root has content to send: a link is never followed (its target may be anywhere), a
// FIFO would block the read for ever and a device never ends.
UploadResult<std::uint64_t> read_upload_size(FileSystem& fs, const RootedPath& path) {
  auto st = fs.lstat(path);
  if (!st) return std::unexpected(os_error(st.error()));
  if (st->type != FileStat::Type::Regular) return std::unexpected(not_regular());
  return st->size;
}

// Opens for reading through the file system seam (no link followed on the way or at the end,
// and a FIFO's open does not wait for a writer); the path may have changed since its metadata was
// read, so what was opened is checked again.
UploadResult<File> open_regular(FileSystem& fs, const RootedPath& path, FileStat& st) {
  auto file = fs.open_read(path);
  if (!file) return std::unexpected(os_error(file.error()));
  auto opened = fs.stat_file(*file);
  if (!opened) return std::unexpected(os_error(opened.error()));
  if (opened->type != FileStat::Type::Regular) return std::unexpected(not_regular());
  st = *opened;
  return std::move(*file);
}

// Whether the open file still is the version `before` described: an in-place save changes its
// size or its modification time, and always its change time, which a save that keeps the other
// two (times set back, a coarse clock) cannot set back.
UploadResult<void> check_unchanged(FileSystem& fs, File& file, const FileStat& before) {
  auto now = fs.stat_file(file);
  if (!now) return std::unexpected(os_error(now.error()));
  if (now->size != before.size || now->mtime_ns != before.mtime_ns ||
      now->ctime_ns != before.ctime_ns) {
    return std::unexpected(UploadError::changed());
  }
  return {};
}

// One read; 0 at end of file.
UploadResult<std::size_t> read_some(FileSystem& fs, File& file, std::uint8_t* into,
                                    std::size_t count) {
  auto n = fs.read(file, std::as_writable_bytes(std::span(into, std::min(count, kMaxReadCall))));
  if (!n) return std::unexpected(os_error(n.error()));
  return *n;
}

struct WholeFile {
  Bytes bytes;
  std::string hash;
};

// The file as it is now, to its end, whatever its size was a moment ago, and the hash of exactly
// these bytes.
UploadResult<WholeFile> read_whole_file(FileSystem& fs, const RootedPath& path) {
  FileStat st;
  auto fd = open_regular(fs, path, st);
  if (!fd) return std::unexpected(fd.error());
  WholeFile file;
  try {
    if (st.size > file.bytes.max_size()) throw std::bad_alloc();
    file.bytes.reserve(static_cast<std::size_t>(st.size));
    // Once the reserved room is full, a small probe finds the end without doubling the buffer.
    std::array<std::uint8_t, 64 * 1024> probe{};
    for (;;) {
      const std::size_t old = file.bytes.size();
      if (old < file.bytes.capacity()) {
        file.bytes.resize(file.bytes.capacity());
        auto n = read_some(fs, *fd, file.bytes.data() + old, file.bytes.size() - old);
        if (!n) return std::unexpected(n.error());
        file.bytes.resize(old + *n);
        if (*n == 0) break;
      } else {
        auto n = read_some(fs, *fd, probe.data(), probe.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        file.bytes.insert(file.bytes.end(), probe.begin(), probe.begin() + *n);
      }
    }
  } catch (const std::exception&) {
    return std::unexpected(UploadError::other(
        fmt::format("could not allocate memory for a file of {} bytes", st.size)));
  }
  // Bytes read while the file was being saved may mix two versions: such a read is not sent.
  if (auto same = check_unchanged(fs, *fd, st); !same) return std::unexpected(same.error());
  file.hash = sha256_hex(std::as_bytes(std::span(file.bytes)));
  return file;
}

// The open file of a session transfer and the running digest of the parts read from it. Shared
// with each blocking read, so the descriptor stays open until the last read has ended even when
// the transfer is abandoned meanwhile. Parts are read one after the other, never at once.
struct PartSource {
  PartSource(std::shared_ptr<FileSystem> from, File file, const FileStat& opened)
      : fs(std::move(from)), fd(std::move(file)), at_open(opened) {}
  std::shared_ptr<FileSystem> fs;
  File fd;
  FileStat at_open;  // the version the parts are read from
  Digest digest{EVP_MD_CTX_new()};
};

UploadResult<std::shared_ptr<PartSource>> open_part_source(std::shared_ptr<FileSystem> fs,
                                                           const RootedPath& path) {
  FileStat st;
  auto fd = open_regular(*fs, path, st);
  if (!fd) return std::unexpected(fd.error());
  auto source = std::make_shared<PartSource>(std::move(fs), std::move(*fd), st);
  if (!source->digest || EVP_DigestInit_ex(source->digest.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(UploadError::other("could not start the content hash"));
  }
  return source;
}

// Exactly `length` bytes, from where the previous part ended; the file ending first is an
// unexpected end of file. The service chooses the part size, so the buffer may not be allocatable.
UploadResult<Bytes> read_part(PartSource& source, std::uint64_t length) {
  Bytes part;
  try {
    if (length > part.max_size()) throw std::bad_alloc();
    part.resize(static_cast<std::size_t>(length));
  } catch (const std::exception&) {
    return std::unexpected(
        UploadError::other(fmt::format("could not allocate a part buffer of {} bytes", length)));
  }
  std::size_t filled = 0;
  while (filled < part.size()) {
    auto n = read_some(*source.fs, source.fd, part.data() + filled, part.size() - filled);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(UploadError::unexpected_eof());
    filled += *n;
  }
  if (EVP_DigestUpdate(source.digest.get(), part.data(), part.size()) != 1) {
    return std::unexpected(UploadError::other("could not update the content hash"));
  }
  return part;
}

UploadResult<std::string> finish_digest(PartSource& source) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(source.digest.get(), digest.data(), &length) != 1) {
    return std::unexpected(UploadError::other("could not finish the content hash"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

boost::asio::awaitable<UploadResult<NodeDto>> upload_in_one_request(
    rt::Runtime& runtime, api::DriveApi& api, std::shared_ptr<FileSystem> fs, RootedPath path,
    std::string name, std::optional<std::string> parent_id, std::optional<std::string> node_id,
    std::optional<std::string> if_match_etag) {
  auto body = [fs = std::move(fs), path = std::move(path)] { return read_whole_file(*fs, path); };
  auto read = co_await rt::spawn_blocking(runtime, std::move(body));
  if (!read) co_return std::unexpected(join_failure(read.error()));
  if (!*read) co_return std::unexpected(read->error());
  WholeFile file = std::move(**read);

  api::ApiResult<NodeDto> sent;
  if (node_id) {
    sent = co_await api.overwrite(std::move(*node_id), std::move(file.bytes), std::move(file.hash),
                                  std::move(if_match_etag).value_or(""));
  } else {
    sent = co_await api.upload(std::move(parent_id), std::move(name), std::move(file.bytes),
                               std::move(file.hash));
  }
  if (!sent) co_return std::unexpected(UploadError::from_api(std::move(sent.error())));
  co_return std::move(*sent);
}

// The steps of a session after it exists; any failure here is followed by an abort.
boost::asio::awaitable<UploadResult<NodeDto>> send_parts(rt::Runtime& runtime, api::DriveApi& api,
                                                         std::shared_ptr<FileSystem> fs,
                                                         RootedPath path,
                                                         const std::string& upload_id,
                                                         std::uint64_t part_size,
                                                         std::uint64_t size,
                                                         const UploadOptions& options) {
  auto open_body = [fs = std::move(fs), path = std::move(path)] {
    return open_part_source(fs, path);
  };
  auto opened = co_await rt::spawn_blocking(runtime, std::move(open_body));
  if (!opened) co_return std::unexpected(join_failure(opened.error()));
  if (!*opened) co_return std::unexpected(opened->error());
  std::shared_ptr<PartSource> source = std::move(**opened);

  std::uint32_t part_number = 1;
  std::uint64_t remaining = size;
  while (remaining > 0) {
    const std::uint64_t length = std::min(part_size, remaining);
    auto read_body = [source, length] { return read_part(*source, length); };
    auto part = co_await rt::spawn_blocking(runtime, std::move(read_body));
    if (!part) co_return std::unexpected(join_failure(part.error()));
    if (!*part) co_return std::unexpected(part->error());
    auto received = co_await api.upload_part(upload_id, part_number, std::move(**part));
    if (!received) co_return std::unexpected(UploadError::from_api(std::move(received.error())));
    remaining -= length;
    ++part_number;
    if (options.on_part_sent) options.on_part_sent(size - remaining, size);
  }

  // Parts read across a save would complete as bytes that never were one version of the file.
  auto check_body = [source] {
    return check_unchanged(*source->fs, source->fd, source->at_open);
  };
  auto same = co_await rt::spawn_blocking(runtime, std::move(check_body));
  if (!same) co_return std::unexpected(join_failure(same.error()));
  if (!*same) co_return std::unexpected(same->error());

  auto hash = finish_digest(*source);
  if (!hash) co_return std::unexpected(hash.error());
  auto completed = co_await api.complete_upload(upload_id, std::move(*hash));
  if (!completed) co_return std::unexpected(UploadError::from_api(std::move(completed.error())));
  co_return std::move(*completed);
}

boost::asio::awaitable<UploadResult<NodeDto>> upload_in_session(
    rt::Runtime& runtime, api::DriveApi& api, std::shared_ptr<FileSystem> fs, RootedPath path,
    std::string name, std::optional<std::string> parent_id, bool overwrite, std::uint64_t size,
    const UploadOptions& options) {
  auto session = co_await api.create_upload_session(std::move(parent_id), std::move(name), size,
                                                    std::nullopt, overwrite);
  if (!session) co_return std::unexpected(UploadError::from_api(std::move(session.error())));
  const std::string upload_id = std::move(session->upload_id);
  const std::uint64_t part_size = std::max<std::uint64_t>(session->part_size, 1);

  auto result = co_await send_parts(runtime, api, std::move(fs), std::move(path), upload_id,
                                    part_size, size, options);
  if (!result) {
    // The session would otherwise hold the parts sent so far; if the abort fails too, the
    // service expires it, and the failure worth reporting is the one that ended the transfer.
    (void)co_await api.abort_upload(upload_id);
  }
  co_return result;
}

}  // namespace

boost::asio::awaitable<UploadResult<NodeDto>> upload_file(
    rt::Runtime& runtime, api::DriveApi& api, std::shared_ptr<FileSystem> fs, RootedPath path,
    std::string name, std::optional<std::string> parent_id, std::optional<std::string> node_id,
    std::optional<std::string> if_match_etag, UploadOptions options) {
  auto stat_body = [fs, path] { return read_upload_size(*fs, path); };
  auto size = co_await rt::spawn_blocking(runtime, std::move(stat_body));
  if (!size) co_return std::unexpected(join_failure(size.error()));
  if (!*size) co_return std::unexpected(size->error());

  if (**size <= options.single_request_limit) {
    co_return co_await upload_in_one_request(runtime, api, std::move(fs), std::move(path),
                                             std::move(name),
                                             std::move(parent_id), std::move(node_id),
                                             std::move(if_match_etag));
  }
  const bool overwrite = node_id.has_value();
  co_return co_await upload_in_session(runtime, api, std::move(fs), std::move(path),
                                       std::move(name),
                                       std::move(parent_id), overwrite, **size, options);
}

}  // namespace darsk::sync
