// Node operations that change the remote tree without content: create, rename, move, delete.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "darsk/api/api_client.hpp"
#include "request.hpp"

namespace darsk::api {
namespace {

using detail::Method;
using detail::RequestSpec;

nlohmann::json optional_text(std::optional<std::string>& text) {
  return text ? nlohmann::json(std::move(*text)) : nlohmann::json(nullptr);
}

// An empty tag is none on record (a row from before tags were kept): sent, it would match no
// node and refuse every change, so the change goes unconditionally as it did then.
void add_if_match(RequestSpec& s, std::optional<std::string>& etag) {
  if (etag && !etag->empty()) s.headers.emplace_back("If-Match", "\"" + std::move(*etag) + "\"");
}

}  // namespace

ApiTask<NodeDto> ApiClient::create_folder(std::optional<std::string> parent_id, std::string name) {
  auto spec = detail::build_spec([&](RequestSpec& s) {
    s.method = Method::Post;
    s.path = "/api/drive/nodes";
    nlohmann::json body = {{"name", std::move(name)}, {"parentId", optional_text(parent_id)}};
    detail::set_json_body(s, body);
  });
  co_return co_await core_->call(std::move(spec), "create_folder", &read_node_envelope);
}

ApiTask<NodeDto> ApiClient::rename_node(std::string node_id, std::string new_name,
                                        std::optional<std::string> etag) {
  auto spec = detail::build_spec([&](RequestSpec& s) {
    s.method = Method::Patch;
    s.path = "/api/drive/nodes/{}";
    s.path_args.push_back(std::move(node_id));
    add_if_match(s, etag);
    nlohmann::json body = {{"name", std::move(new_name)}};
    detail::set_json_body(s, body);
  });
  co_return co_await core_->call(std::move(spec), "rename_node", &read_node_envelope);
}

ApiTask<NodeDto> ApiClient::move_node(std::string node_id,
                                      std::optional<std::string> new_parent_id,
                                      std::optional<std::string> etag) {
  auto spec = detail::build_spec([&](RequestSpec& s) {
    s.method = Method::Patch;
    s.path = "/api/drive/nodes/{}";
    s.path_args.push_back(std::move(node_id));
    add_if_match(s, etag);
    nlohmann::json body = nlohmann::json::object();
    body["parentId"] = optional_text(new_parent_id);
    detail::set_json_body(s, body);
  });
  co_return co_await core_->call(std::move(spec), "move_node", &read_node_envelope);
}

ApiTask<void> ApiClient::delete_node(std::string node_id, std::optional<std::string> etag,
                                     std::optional<std::uint64_t> seen_cursor) {
  auto spec = detail::build_spec([&](RequestSpec& s) {
    s.method = Method::Delete;
    s.path = "/api/drive/nodes/{}";
    s.path_args.push_back(std::move(node_id));
    add_if_match(s, etag);
    if (seen_cursor) s.headers.emplace_back("X-Darsk-Seen-Cursor", std::to_string(*seen_cursor));
  });
  auto reply = co_await core_->call(std::move(spec));
  // Whatever body a success carries is dropped, also one that could not be read to its end.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return ApiResult<void>{};
}

}  // namespace darsk::api
