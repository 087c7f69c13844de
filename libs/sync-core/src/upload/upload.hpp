// The upload transfer: sends the current content of one local file to the service, as a new file
// node or as new content of an existing one, and returns the service's node afterwards. It is the
// engine's only way of sending file content; journal entries and node rows are the callers'.
//
// A file of at most kSingleRequestLimit bytes goes in one request (`upload` creates, never
// replaces; `overwrite` replaces). A larger one goes through an upload session: parts of the
// session's `partSize` (0 counts as 1), read exactly, each sent only after the service answered
// the previous one, then `complete_upload` with the SHA-256 of every byte sent. Once the session
// exists, any failure is followed by one `abort_upload`, whose outcome is ignored. The hash is
// always that of the bytes read for this transfer, never one computed earlier. Nothing retries.
//
// Memory: one request holds the whole file once; a session holds one part at a time. A part
// buffer that cannot be allocated (a service that asks for huge parts) fails the transfer with Io.
//
// Every file access (metadata, open, reads) and the hashing run on the runtime's blocking pool;
// the requests run on the awaiting coroutine's executor. The file is held open only while a
// session transfer runs, without any lock: other programs may change it meanwhile. Ownership: the
// Runtime and the DriveApi must outlive the operation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "darsk/api/drive_api.hpp"
#include "darsk/sync/disk/file_system.hpp"

namespace darsk::rt {
class Runtime;
}

namespace darsk::sync {

// Files up to this size, inclusive, go in one request (8 MiB).
inline constexpr std::uint64_t kSingleRequestLimit = 8'388'608;

enum class UploadErrorKind : std::uint8_t { Api, Io };

// What kind of I/O failure an Io error is.
enum class UploadIoKind : std::uint8_t {
  Os,             // the operating system refused; `os_error` holds its code
  UnexpectedEof,  // the file ended before a part was full
  NotRegular,     // the path holds no regular file of the root's (a link, folder, FIFO, device)
  Changed,        // the file was written to while it was read; nothing was completed
  Other,          // anything else (a blocking task that did not complete, no memory for a part);
                  // `io_detail` holds the text
};

struct UploadError {
  UploadErrorKind kind = UploadErrorKind::Io;
  api::ApiError api;  // Api: the service's error, unchanged
  UploadIoKind io_kind = UploadIoKind::Other;
  std::error_code os_error;  // Io of kind Os
  std::string io_detail;     // Io of kind Other

  static UploadError from_api(api::ApiError error);
  static UploadError from_os(int errno_value);
  static UploadError unexpected_eof();
  static UploadError not_regular();
  static UploadError changed();
  static UploadError other(std::string text);

  // The I/O error's own text: for an operating-system code its message, a blank and
  // "(os error N)"; "unexpected end of file"; "not a regular file"; or the detail text alone.
  // Empty for Api.
  std::string io_text() const;
  // The Api error's display text, or "io error: " and io_text().
  std::string message() const;

  bool operator==(const UploadError&) const = default;
};

template <class T>
using UploadResult = std::expected<T, UploadError>;

// Test seam; the engine passes only the progress callback.
struct UploadOptions {
  std::uint64_t single_request_limit = kSingleRequestLimit;
  // After each part of a session upload: the bytes sent so far and the file's size.
  std::function<void(std::uint64_t sent, std::uint64_t size)> on_part_sent = {};
};

// `fs`: the file system the file is read through; `path`: the file below the sync root, opened
// without following a link on the way or at its end (ELOOP), nor crossing into another mount
// (EXDEV). `parent_id`: the folder holding it (none: the drive's root),
// sent on creation and with every session. `node_id`: the node whose content is replaced (none:
// a new node). `if_match_etag`: the tag the node is expected to carry, used only by a
// single-request overwrite (none: the empty tag).
boost::asio::awaitable<UploadResult<api::NodeDto>> upload_file(
    rt::Runtime& runtime, api::DriveApi& api, std::shared_ptr<FileSystem> fs, RootedPath path,
    std::string name, std::optional<std::string> parent_id, std::optional<std::string> node_id,
    std::optional<std::string> if_match_etag, UploadOptions options = {});

}  // namespace darsk::sync
