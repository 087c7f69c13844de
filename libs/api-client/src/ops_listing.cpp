// The remote listing: the paged snapshot and the change feed.

#include <fmt/format.h>

#include "darsk/api/api_client.hpp"
#include "request.hpp"

namespace darsk::api {

ApiTask<SnapshotPage> ApiClient::snapshot(std::optional<std::string> page_token) {
  detail::RequestSpec spec;
  spec.method = detail::Method::Get;
  spec.path = "/api/drive/sync/snapshot";
  if (page_token) spec.query.emplace_back("pageToken", std::move(*page_token));
  auto reply = co_await core_->send(std::move(spec));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return detail::decode_reply(*reply, "snapshot", &read_snapshot_page);
}

ApiTask<ChangesPage> ApiClient::changes(std::uint64_t cursor, std::uint32_t limit) {
  detail::RequestSpec spec;
  spec.method = detail::Method::Get;
  spec.path = "/api/drive/sync/changes";
  spec.query.emplace_back("cursor", fmt::format("{}", cursor));
  spec.query.emplace_back("limit", fmt::format("{}", limit));
  auto reply = co_await core_->send(std::move(spec));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return detail::decode_reply(*reply, "changes", &read_changes_page);
}

}  // namespace darsk::api
