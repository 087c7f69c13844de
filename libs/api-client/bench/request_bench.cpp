// Round trips of one small request at a time over the client's reused connection, against the
// fake drive on 127.0.0.1, and of 8 requests in flight at once.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/testing/fake_drive.hpp"

namespace {

using darsk::api::ApiClient;
using darsk::api::InMemoryTokenSource;

void BM_SequentialChanges(benchmark::State& state) {
  darsk::rt::Runtime runtime{darsk::rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 1}};
  darsk::testing::FakeDrive fake;
  fake.add_file(std::nullopt, "a.txt", "abc");
  auto tokens = std::make_shared<InMemoryTokenSource>(std::string("test-token"));
  auto client = std::make_unique<ApiClient>(fake.base_url(), tokens);
  for (auto _ : state) {
    auto page = darsk::rt::block_on(runtime, client->changes(0, 500));
    if (!page) state.SkipWithError("request failed");
  }
  state.counters["connections"] = static_cast<double>(fake.connections_accepted());
  client.reset();
}
BENCHMARK(BM_SequentialChanges)->UseRealTime();

void BM_ConcurrentChanges(benchmark::State& state) {
  darsk::rt::Runtime runtime{darsk::rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 1}};
  darsk::testing::FakeDrive fake;
  fake.add_file(std::nullopt, "a.txt", "abc");
  auto tokens = std::make_shared<InMemoryTokenSource>(std::string("test-token"));
  auto client = std::make_unique<ApiClient>(fake.base_url(), tokens);
  for (auto _ : state) {
    std::vector<std::future<darsk::api::ApiResult<darsk::api::ChangesPage>>> inflight;
    for (int i = 0; i < 8; ++i) {
      inflight.push_back(boost::asio::co_spawn(runtime.executor(), client->changes(0, 500),
                                               boost::asio::use_future));
    }
    for (auto& f : inflight) {
      if (!f.get()) state.SkipWithError("request failed");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 8));
  state.counters["connections"] = static_cast<double>(fake.connections_accepted());
  client.reset();
}
BENCHMARK(BM_ConcurrentChanges)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
