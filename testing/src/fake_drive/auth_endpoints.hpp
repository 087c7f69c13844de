// The sign-in endpoints (see darsk/testing/fake_auth.hpp), shared by the tests' fake drive and the
// local drive service: the fake drive asks `answer_auth_request` first, before its token check,
// since sign-in requests carry no bearer token.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "darsk/testing/fake_auth.hpp"
#include "darsk/testing/fake_drive.hpp"

namespace darsk::testing {

struct FakeAuth::State {
  struct Code {
    std::string email;
    std::string challenge;
    std::string device_name;
    std::string platform;
    bool used = false;
  };

  std::mutex mutex;
  std::vector<DemoAccount> accounts;
  std::map<std::string, std::string> sessions;  // session cookie value -> e-mail
  std::map<std::string, Code> codes;
  std::vector<RegisteredDevice> devices;
  std::uint64_t next_device = 1;
  // The device token a sign-in issues (called with the state's mutex held); none: the account's
  // own `device_token`.
  std::function<std::string(const DemoAccount&, const std::string& device_id)> issue_token;
};

namespace detail {

// The answer of the FakeAuth attached to the drive on `port` when `req` is one of its endpoints;
// none when no FakeAuth is attached or the request is not for a sign-in endpoint.
std::optional<ScriptedAnswer> answer_auth_request(std::uint16_t port, const RecordedRequest& req);

// The same over a state of the caller's, whose mutex the caller holds (as for the calls below).
std::optional<ScriptedAnswer> answer_auth(FakeAuth::State& state, const RecordedRequest& req);

const DemoAccount* check_password(const FakeAuth::State& state, std::string_view email,
                                  std::string_view password);
// A browser session for `email`: the value of the "session" cookie.
std::string open_session(FakeAuth::State& state, const std::string& email);
std::optional<std::string> session_account(const FakeAuth::State& state,
                                           const RecordedRequest& req);
// The user `email` approved the device of the authorize page whose query is `pairs`: issues a
// one-time code bound to its code_challenge; the completion URL.
std::string approve_device(FakeAuth::State& state, const std::map<std::string, std::string>& pairs,
                           std::string_view email);

std::map<std::string, std::string> url_query_pairs(std::string_view url);
std::string form_encode(std::string_view text);
std::string random_hex(std::size_t bytes);  // throws when the system has no random bytes

}  // namespace detail
}  // namespace darsk::testing
