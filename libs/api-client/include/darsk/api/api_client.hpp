// The service client: the drive operations over HTTP for one signed-in account.
//
// The client keeps no state between requests besides its HTTP client's connection pool: it reads
// the token afresh for every request, sets no request time-out (a transfer that moves no byte for
// `stall_timeout` fails as Transient), never retries and logs nothing.
//
// Thread safety: an ApiClient is immutable after construction; any number of operations may run
// at once from any threads. Ownership: operations borrow the client, which must outlive them.
// Destroying the client fails the requests still in flight with Transient; their completions are
// posted to the awaiting coroutines' executors, so destroy the client before the runtime that
// runs those coroutines.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "darsk/api/drive_api.hpp"
#include "darsk/api/token_source.hpp"

namespace darsk::api {

namespace detail {
class ClientCore;
}

struct ApiClientOptions {
  // A transfer that moves fewer than `stall_floor` bytes a second for this long fails with
  // Transient; once the service has answered, its detail opens with kStalledText.
  std::chrono::seconds stall_timeout{60};
  long stall_floor = 1024;  // bytes a second
};

class ApiClient final : public DriveApi {
 public:
  // Every trailing "/" of `base_url` is removed; nothing else is checked.
  ApiClient(std::string base_url, std::shared_ptr<const TokenSource> tokens,
            ApiClientOptions options = {});
  ~ApiClient() override;
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  const std::string& base_url() const;

  ApiTask<SnapshotPage> snapshot(std::optional<std::string> page_token) override;
  ApiTask<ChangesPage> changes(std::uint64_t cursor, std::uint32_t limit) override;
  ApiTask<DownloadedContent> download(std::string node_id, std::optional<ByteRange> range) override;
  // The body goes into `body` as curl receives it, on the HTTP client's own thread; while the
  // chain is full this transfer is paused, the client's other requests go on.
  ApiTask<DownloadedHead> download_to(std::string node_id,
                                      std::shared_ptr<BodyChain> body) override;
  ApiTask<NodeDto> upload(std::optional<std::string> parent_id, std::string name, Bytes content,
                          std::string content_hash) override;
  ApiTask<NodeDto> overwrite(std::string node_id, Bytes content, std::string content_hash,
                             std::string etag) override;
  ApiTask<NodeDto> create_folder(std::optional<std::string> parent_id, std::string name) override;
  ApiTask<NodeDto> rename_node(std::string node_id, std::string new_name) override;
  ApiTask<NodeDto> move_node(std::string node_id,
                             std::optional<std::string> new_parent_id) override;
  ApiTask<void> delete_node(std::string node_id) override;
  ApiTask<UploadSession> create_upload_session(std::optional<std::string> parent_id,
                                               std::string name, std::uint64_t size_bytes,
                                               std::optional<std::string> mime_type,
                                               bool overwrite) override;
  ApiTask<PartsReceived> upload_part(std::string upload_id, std::uint32_t part_number,
                                     Bytes content) override;
  ApiTask<NodeDto> complete_upload(std::string upload_id, std::string content_hash) override;
  ApiTask<void> abort_upload(std::string upload_id) override;

 private:
  std::unique_ptr<detail::ClientCore> core_;
};

}  // namespace darsk::api
