// Content transfer: download, single-request upload and overwrite, and the multi-part upload
// session (create, parts, complete, abort).
//
// Content moves whole through memory, except for download_to, which streams a download's body
// into a bounded BodyChain. An allocation that fails while a request or an answer is
// being put together is reported as the operation's error, never thrown: building the request
// gives Transient (the request cannot be built), holding a download's body gives Transient (the
// body cannot be read), decoding a record gives the operation's Terminal decode error.

#include <new>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "darsk/api/api_client.hpp"
#include "request.hpp"
#include "transfer_headers.hpp"

namespace darsk::api {
namespace detail {

bool is_visible_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string strip_etag_quotes(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  return std::string(text);
}

}  // namespace detail

namespace {

using detail::Header;
using detail::Method;
using detail::RequestSpec;

constexpr std::string_view kMissingEtagText = "download response missing ETag header";
constexpr std::string_view kOctetStream = "application/octet-stream";

// The entity tag a download answer carries, when it is present and visible text.
std::optional<std::string_view> usable_etag(const std::vector<Header>& headers) {
  auto etag = detail::find_header(headers, "ETag");
  if (!etag || !detail::is_visible_text(*etag)) return std::nullopt;
  return etag;
}

// The headers of a download's answer; a body the reply holds stays there.
ApiResult<DownloadedHead> downloaded_head(detail::Reply& reply) {
  try {
    std::optional<std::string> content_hash;
    auto hash = reply.header("X-Darsk-Content-Hash");
    if (hash && detail::is_visible_text(*hash)) content_hash = std::string(*hash);
    auto etag = usable_etag(reply.headers);
    if (!etag) return std::unexpected(ApiError::terminal(std::string(kMissingEtagText)));
    if (reply.body_error) return std::unexpected(ApiError::transient(std::string(kDecodeBodyText)));
    return DownloadedHead{detail::strip_etag_quotes(*etag), std::move(content_hash)};
  } catch (const std::bad_alloc&) {
    return std::unexpected(ApiError::transient(std::string(kDecodeBodyText)));
  }
}

ApiResult<DownloadedContent> downloaded_content(detail::Reply& reply) {
  auto head = downloaded_head(reply);
  if (!head) return std::unexpected(std::move(head.error()));
  return DownloadedContent{std::move(reply.body), std::move(head->etag),
                           std::move(head->content_hash)};
}

}  // namespace

ApiTask<DownloadedHead> ApiClient::download_to(std::string node_id,
                                               std::shared_ptr<BodyChain> body) {
  auto spec = detail::build_spec([&](RequestSpec& s) {
    s.method = Method::Get;
    s.path = "/api/drive/nodes/{}/content";
    s.path_args.push_back(std::move(node_id));
    // Without a usable ETag the download fails anyway: nothing reaches the chain.
    s.accept_headers = [](int, const std::vector<Header>& headers) {
      return usable_etag(headers).has_value();
    };
    s.body_chain = body;
  });
  auto reply = co_await core_->call(std::move(spec));
  ApiResult<DownloadedHead> head = reply ? downloaded_head(*reply)
                                         : std::unexpected(std::move(reply.error()));
  // Also for a request that was never sent (no token, a bad id): the writer must not wait.
  if (!head && body) body->stop();
  co_return head;
}

ApiTask<DownloadedContent> ApiClient::download(std::string node_id,
                                               std::optional<ByteRange> range) {
  auto spec = detail::build_spec([&](RequestSpec& s) {
    s.method = Method::Get;
    s.path = "/api/drive/nodes/{}/content";
    s.path_args.push_back(std::move(node_id));
    if (range) s.headers.emplace_back("Range", fmt::format("bytes={}-{}", range->first, range->last));
    // Without a usable ETag the download fails anyway: leave its body unread.
    s.accept_headers = [](int, const std::vector<Header>& headers) {
      return usable_etag(headers).has_value();
    };
  });
  auto reply = co_await core_->call(std::move(spec));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return downloaded_content(*reply);
}

ApiTask<NodeDto> ApiClient::upload(std::optional<std::string> parent_id, std::string name,
                                   Bytes content, std::string content_hash) {
  auto spec = detail::build_spec([&](RequestSpec& s) {
    s.method = Method::Post;
    s.path = "/api/drive/upload";
    s.query.emplace_back("name", std::move(name));
    s.query.emplace_back("parentId", parent_id ? std::move(*parent_id) : std::string("root"));
    s.headers.emplace_back("X-Darsk-Content-Hash", std::move(content_hash));
    s.headers.emplace_back("Content-Type", kOctetStream);
    // Create only: an existing file of that name is never replaced by an upload.
    s.headers.emplace_back("If-None-Match", "*");
    s.body = std::move(content);
  });
  auto envelope = co_await core_->call(std::move(spec), "upload", &read_upload_envelope);
  // Whether it was overwritten is not passed on.
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  co_return std::move(envelope->node);
}

ApiTask<NodeDto> ApiClient::overwrite(std::string node_id, Bytes content,
                                      std::string content_hash, std::string etag) {
  auto spec = detail::build_spec([&](RequestSpec& s) {
    s.method = Method::Put;
    s.path = "/api/drive/nodes/{}/content";
    s.path_args.push_back(std::move(node_id));
    s.headers.emplace_back("X-Darsk-Content-Hash", std::move(content_hash));
    // Also for an empty tag, which then reads "" and matches no node: never replace blindly.
    s.headers.emplace_back("If-Match", "\"" + etag + "\"");
    s.headers.emplace_back("Content-Type", kOctetStream);
    s.body = std::move(content);
  });
  co_return co_await core_->call(std::move(spec), "overwrite", &read_node_envelope);
}

ApiTask<UploadSession> ApiClient::create_upload_session(std::optional<std::string> parent_id,
                                                        std::string name, std::uint64_t size_bytes,
                                                        std::optional<std::string> mime_type,
                                                        bool overwrite) {
  auto spec = detail::build_spec([&](RequestSpec& s) {
    auto optional_text = [](std::optional<std::string>& text) {
      return text ? nlohmann::json(std::move(*text)) : nlohmann::json(nullptr);
    };
    // nlohmann::json keeps its members sorted by key, which is the order the body needs.
    nlohmann::json body = {{"mimeType", optional_text(mime_type)},
                           {"name", std::move(name)},
                           {"overwrite", overwrite},
                           {"parentId", optional_text(parent_id)},
                           {"sizeBytes", size_bytes}};
    s.method = Method::Post;
    s.path = "/api/drive/uploads";
    detail::set_json_body(s, body);
  });
  co_return co_await core_->call(std::move(spec), "create_upload_session", &read_upload_session);
}

ApiTask<PartsReceived> ApiClient::upload_part(std::string upload_id, std::uint32_t part_number,
                                              Bytes content) {
  auto spec = detail::build_spec([&](RequestSpec& s) {
    s.method = Method::Put;
    s.path = "/api/drive/uploads/{}/parts/{}";
    s.path_args.push_back(std::move(upload_id));
    s.path_args.push_back(fmt::format("{}", part_number));
    s.headers.emplace_back("Content-Type", kOctetStream);
    s.body = std::move(content);
  });
  co_return co_await core_->call(std::move(spec), "upload_part", &read_parts_received);
}

ApiTask<NodeDto> ApiClient::complete_upload(std::string upload_id, std::string content_hash) {
  auto spec = detail::build_spec([&](RequestSpec& s) {
    s.method = Method::Post;
    s.path = "/api/drive/uploads/{}/complete";
    s.path_args.push_back(std::move(upload_id));
    s.headers.emplace_back("X-Darsk-Content-Hash", std::move(content_hash));
  });
  auto envelope = co_await core_->call(std::move(spec), "complete_upload", &read_upload_envelope);
  // Whether it was overwritten is not passed on.
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  co_return std::move(envelope->node);
}

ApiTask<void> ApiClient::abort_upload(std::string upload_id) {
  auto spec = detail::build_spec([&](RequestSpec& s) {
    s.method = Method::Delete;
    s.path = "/api/drive/uploads/{}";
    s.path_args.push_back(std::move(upload_id));
  });
  auto reply = co_await core_->call(std::move(spec));
  // Any 2xx ends it; the body is not read, so one that breaks off changes nothing.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return ApiResult<void>{};
}

}  // namespace darsk::api
