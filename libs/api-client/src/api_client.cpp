/*
 * ApiClient builds and owns one detail::ClientCore and answers base_url from it.
 */
#include "darsk/api/api_client.hpp"

#include "request.hpp"

namespace darsk::api {

ApiClient::ApiClient(std::string base_url, std::shared_ptr<const TokenSource> tokens,
                     ApiClientOptions options)
    : core_(std::make_unique<detail::ClientCore>(std::move(base_url), std::move(tokens), options)) {
}

// Defined here, where ClientCore is a complete type, because the unique_ptr must see that type to
// delete it.
ApiClient::~ApiClient() = default;

const std::string& ApiClient::base_url() const { return core_->base_url(); }

}  // namespace darsk::api
