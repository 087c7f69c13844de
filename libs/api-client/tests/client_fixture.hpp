// A fake drive on 127.0.0.1, a runtime, and a client signed in to the fake.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/testing/fake_drive.hpp"

namespace darsk::api {

class ClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt::block_on(runtime, std::move(task));
  }

  // The request log with at least `count` entries.
  std::vector<testing::RecordedRequest> requests_after(std::size_t count) {
    EXPECT_TRUE(fake.wait_for_requests(count));
    return fake.requests();
  }

  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2}};
  testing::FakeDrive fake;
  std::shared_ptr<InMemoryTokenSource> tokens =
      std::make_shared<InMemoryTokenSource>(std::string("test-token"));
  std::unique_ptr<ApiClient> client = std::make_unique<ApiClient>(fake.base_url(), tokens);
};

}  // namespace darsk::api
