// The sign-in endpoints of the fake drive service, as the service answers them:
//   POST /api/auth/sign-in/email            e-mail and password; sets the "session" cookie
//   POST /api/auth/device/token             needs that cookie; registers a device, issues its token
//   POST /api/auth/device/token/exchange    a one-time code and its PKCE verifier (S256), no cookie
//
// A FakeAuth attaches these endpoints to one FakeDrive for its lifetime (declare it after the
// drive, so that it is destroyed first); without one, the drive answers them as before. Tests
// register the demo accounts that may sign in, and play the user who approves the device in the
// browser with `approve`.
//
// Thread safety: every member may be called from any thread, also while requests are served.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "darsk/testing/fake_drive.hpp"

namespace darsk::testing {

struct DemoAccount {
  std::string email;
  std::string password;
  std::string organization_id;
  std::string organization_name;  // empty: the token reply carries no "organizationName"
  // The device token every sign-in of this account receives; the drive's own token by default,
  // so that the signed-in client can use the drive endpoints at once.
  std::string device_token = "test-token";
};

// One device registered through either route, as the service recorded it.
struct RegisteredDevice {
  std::string email;
  std::string name;
  std::string platform;
  std::string app_version;
};

class FakeAuth {
 public:
  explicit FakeAuth(const FakeDrive& drive);
  ~FakeAuth();
  FakeAuth(const FakeAuth&) = delete;
  FakeAuth& operator=(const FakeAuth&) = delete;

  void add_account(DemoAccount account);

  // The user signed in to the service in the browser as `email` and approving the device on the
  // page `authorize_url` (the URL the application opened): issues a one-time code bound to the
  // page's code_challenge and returns the completion URL "velka://drive-auth?code=...&state=...".
  // An unknown account or a URL without code_challenge records a test failure and returns "".
  std::string approve(std::string_view authorize_url, std::string_view email);

  std::vector<RegisteredDevice> devices() const;

  struct State;

 private:
  std::uint16_t port_;
  std::shared_ptr<State> state_;
};

}  // namespace darsk::testing
