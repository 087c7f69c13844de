// Content transfer: download, upload, overwrite and the multi-part upload session.
// Placeholder until the transfer operations land.

#include "darsk/api/api_client.hpp"
#include "request.hpp"

namespace darsk::api {
namespace {

ApiError not_implemented() { return ApiError::terminal("not implemented"); }

}  // namespace

ApiTask<DownloadedContent> ApiClient::download(std::string, std::optional<ByteRange>) {
  co_return std::unexpected(not_implemented());
}

ApiTask<NodeDto> ApiClient::upload(std::optional<std::string>, std::string, Bytes, std::string) {
  co_return std::unexpected(not_implemented());
}

ApiTask<NodeDto> ApiClient::overwrite(std::string, Bytes, std::string, std::string) {
  co_return std::unexpected(not_implemented());
}

ApiTask<UploadSession> ApiClient::create_upload_session(std::optional<std::string>, std::string,
                                                        std::uint64_t, std::optional<std::string>,
                                                        bool) {
  co_return std::unexpected(not_implemented());
}

ApiTask<PartsReceived> ApiClient::upload_part(std::string, std::uint32_t, Bytes) {
  co_return std::unexpected(not_implemented());
}

ApiTask<NodeDto> ApiClient::complete_upload(std::string, std::string) {
  co_return std::unexpected(not_implemented());
}

ApiTask<void> ApiClient::abort_upload(std::string) { co_return std::unexpected(not_implemented()); }

}  // namespace darsk::api
