// A runtime, the fake drive with its sign-in endpoints and one demo account, and a bring-up that
// records what it was handed.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "darsk/app/bring_up_port.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/testing/fake_auth.hpp"
#include "darsk/testing/fake_drive.hpp"

namespace darsk::app {

// One recorded call of the bring-up engine: the base URL, the device token response and the device
// label, exactly as they were passed.
struct BringUpCall {
  std::string base_url;
  api::DeviceTokenResponse response;
  std::string device_label;
};

// gtest builds a new fixture for each test, so the account, the recorded calls and bring_up_error
// all start fresh every time.
class SignInFixture : public ::testing::Test {
 protected:
  // auth is built from drive, which is declared before it and therefore constructed first. The
  // body then adds the one account the sign-in tests use.
  SignInFixture() {
    auth.add_account({.email = "ana@example.com",
                      .password = "correct horse",
                      .organization_id = "org-1",
                      .organization_name = "Acme"});
  }

  // The lambda captures this, so it must not outlive the fixture. It records the call under the
  // mutex first, then fails with bring_up_error if one is set; otherwise it succeeds with the
  // response's device and organization ids.
  BringUpEngine recording_bring_up() {
    return [this](std::string base_url, api::DeviceTokenResponse response,
                  std::string label) -> boost::asio::awaitable<std::expected<SignedInDevice, std::string>> {
      std::lock_guard lock(mutex);
      calls.push_back({base_url, response, label});
      if (bring_up_error) co_return std::unexpected(*bring_up_error);
      co_return SignedInDevice{response.device_id, response.organization_id};
    };
  }

  // Returns a copy taken under the lock, so a test can read it even while bring-up coroutines
  // still run on the runtime's workers.
  std::vector<BringUpCall> bring_up_calls() {
    std::lock_guard lock(mutex);
    return calls;
  }

  rt::Runtime runtime{{.async_workers = 2, .blocking_workers = 2}};
  testing::FakeDrive drive;
  testing::FakeAuth auth{drive};
  std::optional<std::string> bring_up_error;

 private:
  std::mutex mutex;
  std::vector<BringUpCall> calls;
};

}  // namespace darsk::app
