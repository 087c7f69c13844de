// Faults laid on the fake drive's requests: by method and path pattern, counted, held and
// released, lost after the drive made the change, bodies that break off or arrive damaged (seen
// through the real API client), and faults at random from a seed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <thread>

#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/testing/fake_drive.hpp"

namespace darsk::testing {
namespace {

// This is the token the fake accepts unless a test changes it.
const httplib::Headers kAuth{{"Authorization", "Bearer test-token"}};

// 0 stands for a request that got no answer at all.
int status_of(const httplib::Result& res) { return res ? res->status : 0; }

TEST(FakeDriveFaults, RulesHitMatchingRequestsAfterTheSkippedOnesAndCountThem) {
  FakeDrive fake;
  FakeNode file = fake.add_file(std::nullopt, "a", "hello");
  // skip = 1 lets the first matching request through. The next two (times = 2) get 503 with body
  // "busy", and then the rule is used up.
  FaultId id = fake.add_fault({.method = "GET",
                               .path = "/api/drive/nodes/*/content",
                               .status = 503,
                               .body = "busy",
                               .skip = 1,
                               .times = 2});
  httplib::Client http(fake.base_url());
  const std::string content = "/api/drive/nodes/" + file.id + "/content";
  std::vector<int> statuses;
  // Each round sends three requests: the content GET the rule matches, a DELETE of an unknown
  // upload (404), and a snapshot GET on another path.
  for (int i = 0; i < 4; ++i) {
    statuses.push_back(status_of(http.Get(content, kAuth)));
    // Neither another method nor another path is hit.
    statuses.push_back(status_of(http.Delete("/api/drive/uploads/none", kAuth)));
    statuses.push_back(status_of(http.Get("/api/drive/sync/snapshot", kAuth)));
  }
  // Content GETs by round: 0 passes as skipped, 1 and 2 get 503, and 3 passes because the rule is
  // spent. DELETE is always 404 and snapshot always 200.
  EXPECT_EQ(statuses, (std::vector<int>{200, 404, 200, 503, 404, 200, 503, 404, 200, 200, 404, 200}));
  EXPECT_EQ(fake.fault_hits(id), 2u);
  EXPECT_EQ(fake.count_requests("GET", "/api/drive/nodes/*/content"), 4u);
  EXPECT_EQ(fake.count_requests("", "/api/drive/*"), 12u);
  EXPECT_EQ(fake.count_requests("DELETE"), 4u);

  auto log = fake.requests();
  ASSERT_EQ(log.size(), 12u);
  // Entry 3 is round 1's content GET, the first one the rule hit.
  EXPECT_EQ(log[3].status, 503);
  EXPECT_EQ(log[3].fault, RequestFault::Status);
  // A status fault answers in place of the drive, so the drive never handled the request.
  EXPECT_FALSE(log[3].reached_drive);
  EXPECT_EQ(log[0].fault, RequestFault::None);
  EXPECT_TRUE(log[0].reached_drive);
  EXPECT_EQ(log[1].status, 404);

  // A rule for every match, until cleared.
  FaultId every = fake.add_fault({.path = "/api/drive/sync/*", .status = 500, .times = 0});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status_of(http.Get("/api/drive/sync/snapshot", kAuth)), 500);
  EXPECT_EQ(fake.fault_hits(every), 3u);
  fake.clear_faults();
  EXPECT_EQ(status_of(http.Get("/api/drive/sync/snapshot", kAuth)), 200);
}

TEST(FakeDriveFaults, ADroppedConnectionLosesTheRequestOrOnlyItsAnswer) {
  FakeDrive fake;
  httplib::Client http(fake.base_url());
  // When after_drive is false, the connection drops before the drive acts, so no node is made.
  // When it is true, the node is made and only the answer is lost.
  for (bool after_drive : {false, true}) {
    SCOPED_TRACE(after_drive);
    fake.clear_requests();
    fake.add_fault({.method = "POST", .path = "/api/drive/nodes", .action = FaultAction::Drop,
                    .after_drive = after_drive});
    std::string name = after_drive ? "made" : "lost";
    // A dropped connection leaves the client's Result false.
    EXPECT_FALSE(http.Post("/api/drive/nodes", kAuth, R"({"name":")" + name + R"("})",
                           "application/json"));
    EXPECT_EQ(fake.node_by_path(name).has_value(), after_drive);
    auto log = fake.requests();
    ASSERT_EQ(log.size(), 1u);
    // The logged status is 0 because no answer was sent.
    EXPECT_EQ(log[0].status, 0);
    EXPECT_EQ(log[0].fault, RequestFault::Dropped);
    EXPECT_EQ(log[0].reached_drive, after_drive);
  }
  // The change whose answer was lost is in the feed like any other.
  ASSERT_EQ(fake.change_feed().size(), 1u);
  EXPECT_EQ(fake.change_feed()[0].node.name, "made");
}

TEST(FakeDriveFaults, AHeldRequestGoesOnWhenReleased) {
  FakeDrive fake;
  FakeNode file = fake.add_file(std::nullopt, "a", "x");
  // A hold with no path matches any DELETE; the request waits inside the fake until release.
  FaultId hold = fake.add_fault({.method = "DELETE", .action = FaultAction::Hold});
  httplib::Client http(fake.base_url());
  int status = 0;
  // The client blocks on the held request, so it runs on its own thread.
  std::thread client([&] { status = status_of(http.Delete("/api/drive/nodes/" + file.id, kAuth)); });
  // This waits until the fake has the request in hand, so the checks below see the state while it
  // is held.
  ASSERT_TRUE(fake.wait_for_fault_hits(hold, 1));
  // Held before the drive saw it; other requests are served meanwhile.
  EXPECT_TRUE(fake.node(file.id));
  httplib::Client other(fake.base_url());
  // A second client is needed because the first one's connection is busy with the held request.
  EXPECT_EQ(status_of(other.Get("/api/drive/sync/snapshot", kAuth)), 200);
  fake.release(hold);
  client.join();
  EXPECT_EQ(status, 204);
  EXPECT_FALSE(fake.node(file.id));
  auto log = fake.requests();
  // The DELETE is logged first because it arrived first, even though it finished after the
  // snapshot.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "DELETE");
  EXPECT_EQ(log[0].status, 204);
  EXPECT_EQ(log[0].fault, RequestFault::Held);
  EXPECT_TRUE(log[0].reached_drive);
}

TEST(FakeDriveFaults, AHeldRequestEndsWithoutAnswerWhenTheFakeIsDestroyed) {
  auto fake = std::make_unique<FakeDrive>();
  // After the drive, with no method or path: the first request of any kind is carried out, and
  // then its answer is held.
  FaultId hold = fake->add_fault({.action = FaultAction::Hold, .after_drive = true});
  httplib::Client http(fake->base_url());
  std::thread client([&] {
    EXPECT_FALSE(http.Post("/api/drive/nodes", kAuth, R"({"name":"d"})", "application/json"));
  });
  ASSERT_TRUE(fake->wait_for_fault_hits(hold, 1));
  EXPECT_TRUE(fake->node_by_path("d"));  // made before the answer was held
  // Destroying the fake has to end the held request, so the client gets no answer and join
  // returns.
  fake.reset();
  client.join();
}

// The engine's client over the fake: what it makes of damaged answers.
class ClientFaults : public ::testing::Test {
 protected:
  // Runs one client task to completion on the runtime and returns its result.
  template <class T>
  api::ApiResult<T> run(api::ApiTask<T> task) {
    return rt::block_on(runtime, std::move(task));
  }

  FakeDrive fake;
  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2}};
  std::unique_ptr<api::ApiClient> client = std::make_unique<api::ApiClient>(
      fake.base_url(), std::make_shared<api::InMemoryTokenSource>(std::string("test-token")));
};

// Lower-case hex of the SHA-256, two digits per byte with the high nibble first, to compare with
// the hash the client reports.
std::string sha256_hex(const api::Bytes& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += "0123456789abcdef"[digest[i] >> 4];
    out += "0123456789abcdef"[digest[i] & 15];
  }
  return out;
}

TEST_F(ClientFaults, ATruncatedBodyFailsTheClient) {
  FakeNode file = fake.add_file(std::nullopt, "a", "0123456789");
  // The body breaks off after 4 of its 10 bytes, and the client classes this as a Transient error.
  FaultId cut = fake.add_fault(
      {.method = "GET", .path = "/api/drive/nodes/*", .action = FaultAction::Truncate, .truncate_at = 4});
  auto download = run(client->download(file.id, std::nullopt));
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().kind, api::ApiErrorKind::Transient);
  EXPECT_EQ(fake.fault_hits(cut), 1u);

  // A JSON answer cut short: the folder is made, the client cannot tell.
  fake.add_fault({.method = "POST", .action = FaultAction::Truncate, .truncate_at = 10});
  auto folder = run(client->create_folder(std::nullopt, "docs"));
  ASSERT_FALSE(folder);
  EXPECT_TRUE(fake.node_by_path("docs"));
  EXPECT_EQ(fake.requests().back().fault, RequestFault::Truncated);
  // The log keeps the status the drive produced, 201, beside the fault that spoiled the answer.
  EXPECT_EQ(fake.requests().back().status, 201);

  ASSERT_TRUE(run(client->download(file.id, std::nullopt)));  // the rules are used up
}

TEST_F(ClientFaults, ACorruptedBodyArrivesWholeButWrong) {
  FakeNode file = fake.add_file(std::nullopt, "a", "0123456789");
  // Corrupt keeps the length but alters bytes, while the hash the answer reports still describes
  // the true content.
  fake.add_fault({.path = "/api/drive/nodes/*/content", .action = FaultAction::Corrupt});
  auto download = run(client->download(file.id, std::nullopt));
  ASSERT_TRUE(download);
  EXPECT_EQ(download->bytes.size(), 10u);
  ASSERT_TRUE(download->content_hash);
  EXPECT_EQ(*download->content_hash, *file.content_hash);
  // Only hashing the received bytes reveals the damage.
  EXPECT_NE(sha256_hex(download->bytes), *download->content_hash);

  // A corrupted JSON answer cannot be parsed, and the client classes that as Terminal, unlike the
  // truncated download above.
  fake.add_fault({.method = "POST", .path = "/api/drive/nodes", .action = FaultAction::Corrupt});
  auto folder = run(client->create_folder(std::nullopt, "docs"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, api::ApiErrorKind::Terminal);
}

TEST_F(ClientFaults, APaddedOrRewrittenBodyArrivesWithItsNewLength) {
  FakeNode file = fake.add_file(std::nullopt, "a", "0123456789");
  // Pad adds 5 bytes and the answer declares the new length, so the client accepts all 15 bytes as
  // the content.
  fake.add_fault({.path = "/api/drive/nodes/*/content", .action = FaultAction::Pad, .pad_bytes = 5});
  auto padded = run(client->download(file.id, std::nullopt));
  ASSERT_TRUE(padded);
  EXPECT_EQ(std::string(padded->bytes.begin(), padded->bytes.end()), "0123456789xxxxx");

  // Rewrite replaces text in the body: the quoted hash becomes null and the quoted name "a"
  // becomes "b". The result is still valid JSON, so the client accepts it.
  fake.add_fault({.path = "/api/drive/sync/snapshot",
                  .action = FaultAction::Rewrite,
                  .rewrite = {{"\"" + *file.content_hash + "\"", "null"}, {"\"a\"", "\"b\""}}});
  auto page = run(client->snapshot(std::nullopt));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].content_hash, std::nullopt);
  EXPECT_EQ(page->items[0].name, "b");
  EXPECT_EQ(fake.requests().back().fault, RequestFault::Corrupted);
}

TEST(FakeDriveFaults, RandomFaultsFollowTheSeedAndCanBeSwitchedOff) {
  // Runs a drive with the given seed and returns the status and fault of each snapshot GET, in
  // order, so runs can be compared.
  auto outcomes = [](std::uint64_t seed) {
    FakeDrive fake;
    fake.add_file(std::nullopt, "a", "x");
    // At a rate of 0.3 over 60 matching GETs, the checks below only require at least one hit and
    // fewer than 60.
    fake.set_random_faults({.rate = 0.3, .seed = seed, .path = "/api/drive/sync/*"});
    httplib::Client http(fake.base_url());
    std::vector<std::pair<int, RequestFault>> out;
    for (int i = 0; i < 60; ++i) {
      http.Get("/api/drive/sync/snapshot", kAuth);
      http.Delete("/api/drive/uploads/none", kAuth);  // never hit: outside the path
    }
    std::size_t random = 0;
    for (const auto& req : fake.requests()) {
      if (req.method == "GET") out.emplace_back(req.status, req.fault);
      if (req.method == "DELETE") {
        EXPECT_EQ(req.status, 404);
      }
      // random_fault marks requests hit by the random rule; their total must equal the drive's own
      // counter.
      random += req.random_fault ? 1 : 0;
    }
    EXPECT_EQ(random, fake.random_fault_hits());
    EXPECT_GT(random, 0u);
    EXPECT_LT(random, 60u);
    // After stopping the random faults and clearing the log, every request is answered plainly.
    fake.stop_random_faults();
    fake.clear_requests();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(status_of(http.Get("/api/drive/sync/snapshot", kAuth)), 200);
    return out;
  };
  // The same seed gives the same sequence twice, and another seed gives a different one.
  auto first = outcomes(42);
  EXPECT_EQ(outcomes(42), first);
  EXPECT_NE(outcomes(43), first);
  std::set<RequestFault> kinds;
  for (const auto& [status, fault] : first) kinds.insert(fault);
  EXPECT_TRUE(kinds.contains(RequestFault::None));
  EXPECT_GE(kinds.size(), 3u);  // plain answers and at least two kinds of fault
}

}  // namespace
}  // namespace darsk::testing
