// Node operations that change the remote tree without content: create, rename, move, delete.

#include <nlohmann/json.hpp>

#include "darsk/api/api_client.hpp"
#include "request.hpp"

namespace darsk::api {
namespace {

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

ApiTask<NodeDto> ApiClient::create_folder(std::optional<std::string> parent_id, std::string name) {
  detail::RequestSpec spec;
  spec.method = detail::Method::Post;
  spec.path = "/api/drive/nodes";
  nlohmann::json body = {{"name", std::move(name)}, {"parentId", optional_text(parent_id)}};
  detail::set_json_body(spec, body);
  auto reply = co_await core_->send(std::move(spec));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return detail::decode_reply(*reply, "create_folder", &read_node_envelope);
}

ApiTask<NodeDto> ApiClient::rename_node(std::string node_id, std::string new_name) {
  detail::RequestSpec spec;
  spec.method = detail::Method::Patch;
  spec.path = "/api/drive/nodes/{}";
  spec.path_args.push_back(std::move(node_id));
  nlohmann::json body = {{"name", std::move(new_name)}};
  detail::set_json_body(spec, body);
  auto reply = co_await core_->send(std::move(spec));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return detail::decode_reply(*reply, "rename_node", &read_node_envelope);
}

ApiTask<NodeDto> ApiClient::move_node(std::string node_id,
                                      std::optional<std::string> new_parent_id) {
  detail::RequestSpec spec;
  spec.method = detail::Method::Patch;
  spec.path = "/api/drive/nodes/{}";
  spec.path_args.push_back(std::move(node_id));
  nlohmann::json body = nlohmann::json::object();
  body["parentId"] = optional_text(new_parent_id);
  detail::set_json_body(spec, body);
  auto reply = co_await core_->send(std::move(spec));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return detail::decode_reply(*reply, "move_node", &read_node_envelope);
}

ApiTask<void> ApiClient::delete_node(std::string node_id) {
  detail::RequestSpec spec;
  spec.method = detail::Method::Delete;
  spec.path = "/api/drive/nodes/{}";
  spec.path_args.push_back(std::move(node_id));
  auto reply = co_await core_->send(std::move(spec));
  // Whatever body a success carries is dropped, also one that could not be read to its end.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return ApiResult<void>{};
}

}  // namespace darsk::api
