// The routing hook of the sign-in endpoints (see darsk/testing/fake_auth.hpp): the fake drive asks
// it first, before its token check, since sign-in requests carry no bearer token.
#pragma once

#include <cstdint>
#include <optional>

#include "darsk/testing/fake_drive.hpp"

namespace darsk::testing::detail {

// The answer of the FakeAuth attached to the drive on `port` when `req` is one of its endpoints;
// none when no FakeAuth is attached or the request is not for a sign-in endpoint.
std::optional<ScriptedAnswer> answer_auth_request(std::uint16_t port, const RecordedRequest& req);

}  // namespace darsk::testing::detail
