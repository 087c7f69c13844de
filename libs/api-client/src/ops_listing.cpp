// The remote listing: the paged snapshot and the change feed.

#include <fmt/format.h>

#include "darsk/api/api_client.hpp"
#include "request.hpp"

namespace darsk::api {

using detail::RequestSpec;

ApiTask<SnapshotPage> ApiClient::snapshot(std::optional<std::string> page_token) {
  // The lambda captures by reference, so page_token is moved into the query while the spec is
  // built; without a token no pageToken parameter is sent.
  auto spec = detail::build_spec([&](RequestSpec& s) {
    s.method = detail::Method::Get;
    s.path = "/api/drive/sync/snapshot";
    if (page_token) s.query.emplace_back("pageToken", std::move(*page_token));
  });
  // call sends the spec and parses the reply with read_snapshot_page.
  co_return co_await core_->call(std::move(spec), "snapshot", &read_snapshot_page);
}

ApiTask<ChangesPage> ApiClient::changes(std::uint64_t cursor, std::uint32_t limit) {
  auto spec = detail::build_spec([&](RequestSpec& s) {
    s.method = detail::Method::Get;
    s.path = "/api/drive/sync/changes";
    // Both numbers go as decimal text: cursor 42 becomes "42".
    s.query.emplace_back("cursor", fmt::format("{}", cursor));
    s.query.emplace_back("limit", fmt::format("{}", limit));
  });
  co_return co_await core_->call(std::move(spec), "changes", &read_changes_page);
}

}  // namespace darsk::api
