// The drive operations the sync engine is written against. ApiClient is the one implementation;
// tests of the engine may provide their own.
//
// Every operation is a lazy coroutine: nothing happens until it is first awaited, and destroying
// or cancelling it (Asio cancellation) before it completes abandons its request. Arguments are
// taken by value, so the operation owns what it sends; a content buffer is released when the
// request has ended or was abandoned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "darsk/api/body_chain.hpp"
#include "darsk/api/error.hpp"
#include "darsk/api/wire.hpp"

namespace darsk::api {

using Bytes = std::vector<std::uint8_t>;

template <class T>
using ApiTask = boost::asio::awaitable<ApiResult<T>>;

// First and last byte position of a download, both inclusive.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// The result of a download.
struct DownloadedContent {
  Bytes bytes;                              // the whole body of the answer
  std::string etag;                         // ETag with one pair of surrounding quotes removed
  std::optional<std::string> content_hash;  // X-Darsk-Content-Hash, when present and visible text

  bool operator==(const DownloadedContent&) const = default;
};

// What a streamed download reports besides its body.
struct DownloadedHead {
  std::string etag;                         // ETag with one pair of surrounding quotes removed
  std::optional<std::string> content_hash;  // X-Darsk-Content-Hash, when present and visible text

  bool operator==(const DownloadedHead&) const = default;
};

class DriveApi {
 public:
  virtual ~DriveApi() = default;

  virtual ApiTask<SnapshotPage> snapshot(std::optional<std::string> page_token) = 0;
  virtual ApiTask<ChangesPage> changes(std::uint64_t cursor, std::uint32_t limit) = 0;
  virtual ApiTask<DownloadedContent> download(std::string node_id,
                                              std::optional<ByteRange> range) = 0;
  // The whole content of `node_id`, appended to `body` as it arrives instead of held in memory;
  // the transfer waits while the chain is full, so a slow writer holds back this download alone.
  // When the operation completes, `body` has been ended (the body arrived whole) or stopped (any
  // failure); a chain its writer stopped fails the download with Transient "error decoding
  // response body". This default fetches the content whole (through download) and feeds it to
  // the chain as room appears; ApiClient streams it.
  virtual ApiTask<DownloadedHead> download_to(std::string node_id,
                                              std::shared_ptr<BodyChain> body);
  virtual ApiTask<NodeDto> upload(std::optional<std::string> parent_id, std::string name,
                                  Bytes content, std::string content_hash) = 0;
  virtual ApiTask<NodeDto> overwrite(std::string node_id, Bytes content, std::string content_hash,
                                     std::string etag) = 0;
  virtual ApiTask<NodeDto> create_folder(std::optional<std::string> parent_id,
                                         std::string name) = 0;
  // Renames, moves and deletions carry the entity tag the caller last saw (If-Match), when one is
  // known: the service then refuses the change (Conflict) if the item changed since. A folder's
  // deletion may also carry the change-feed position its view was read at (X-Darsk-Seen-Cursor):
  // the service refuses it when anything now below the folder was created, changed or moved in
  // after that position. Without them the change is sent unconditionally.
  virtual ApiTask<NodeDto> rename_node(std::string node_id, std::string new_name,
                                       std::optional<std::string> etag = std::nullopt) = 0;
  virtual ApiTask<NodeDto> move_node(std::string node_id,
                                     std::optional<std::string> new_parent_id,
                                     std::optional<std::string> etag = std::nullopt) = 0;
  virtual ApiTask<void> delete_node(std::string node_id,
                                    std::optional<std::string> etag = std::nullopt,
                                    std::optional<std::uint64_t> seen_cursor = std::nullopt) = 0;
  virtual ApiTask<UploadSession> create_upload_session(std::optional<std::string> parent_id,
                                                       std::string name, std::uint64_t size_bytes,
                                                       std::optional<std::string> mime_type,
                                                       bool overwrite) = 0;
  virtual ApiTask<PartsReceived> upload_part(std::string upload_id, std::uint32_t part_number,
                                             Bytes content) = 0;
  virtual ApiTask<NodeDto> complete_upload(std::string upload_id, std::string content_hash) = 0;
  virtual ApiTask<void> abort_upload(std::string upload_id) = 0;
};

}  // namespace darsk::api
