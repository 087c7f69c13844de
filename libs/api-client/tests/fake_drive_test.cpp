// Tests of the fake drive service itself, through a plain HTTP client, so that the client's tests
// can rely on what it records and answers.
#include "darsk/testing/fake_drive.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

namespace darsk::testing {
namespace {

// The header the fake accepts unless set_token changes it, matching the token the client fixture
// uses.
httplib::Headers auth() { return {{"Authorization", "Bearer test-token"}}; }

// A missing or wrong bearer token gets 401; after set_token(nullopt) the same headerless request
// gets past the check.
TEST(FakeDrive, RefusesAMissingOrWrongToken) {
  FakeDrive fake;
  httplib::Client http(fake.base_url());
  auto none = http.Get("/api/drive/sync/changes?cursor=0&limit=5");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  auto wrong = http.Get("/api/drive/sync/changes?cursor=0&limit=5",
                        httplib::Headers{{"Authorization", "Bearer other"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  fake.set_token(std::nullopt);
  auto unchecked = http.Get("/api/drive/sync/changes?cursor=0&limit=5");
  ASSERT_TRUE(unchecked);
  EXPECT_NE(unchecked->status, 401);
}

// A scripted answer replaces normal handling, even for a status like 299; the log keeps the target
// undecoded, splits it at the question mark, and looks headers up regardless of case.
TEST(FakeDrive, RecordsTheRawTargetAndHeadersInArrivalOrder) {
  FakeDrive fake;
  fake.script({.status = 299, .headers = {{"X-One", "1"}}, .body = "scripted"});
  httplib::Client http(fake.base_url());
  auto res = http.Post("/api/drive/nodes/a%2Fb?x=1&y=%20", auth(), "payload", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 299);
  EXPECT_EQ(res->body, "scripted");
  EXPECT_EQ(res->get_header_value("X-One"), "1");

  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/api/drive/nodes/a%2Fb?x=1&y=%20");
  EXPECT_EQ(log[0].path, "/api/drive/nodes/a%2Fb");
  EXPECT_EQ(log[0].query, "x=1&y=%20");
  EXPECT_EQ(log[0].body, "payload");
  EXPECT_EQ(log[0].header("content-type"), "text/plain");
  EXPECT_EQ(log[0].header("AUTHORIZATION"), "Bearer test-token");
  EXPECT_FALSE(log[0].header("X-Absent"));

  fake.clear_requests();
  EXPECT_TRUE(fake.requests().empty());
}

// Keep-alive requests from one client share a single connection, and a second client adds one
// more.
TEST(FakeDrive, CountsConnectionsAndKeepsThemAlive) {
  FakeDrive fake;
  httplib::Client http(fake.base_url());
  http.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(http.Get("/api/drive/sync/snapshot", auth()));
  EXPECT_EQ(fake.connections_accepted(), 1u);
  httplib::Client other(fake.base_url());
  ASSERT_TRUE(other.Get("/api/drive/sync/snapshot", auth()));
  EXPECT_EQ(fake.connections_accepted(), 2u);
}

// Both faults make the plain client fail, yet each request is still recorded, giving two entries.
TEST(FakeDrive, ScriptedFaults) {
  FakeDrive fake;
  httplib::Client http(fake.base_url());

  fake.script({.fault = ScriptedAnswer::Fault::CloseWithoutAnswer});
  EXPECT_FALSE(http.Get("/api/drive/sync/snapshot", auth()));

  fake.script({.body = "0123456789", .fault = ScriptedAnswer::Fault::TruncateBody,
               .truncate_at = 4});
  EXPECT_FALSE(http.Get("/api/drive/sync/snapshot", auth()));
  EXPECT_EQ(fake.requests().size(), 2u);
}

// A stalled answer holds the request open until the fake is destroyed, which must release it so
// the client thread can join; wait_for_requests ensures the request arrived before the reset.
TEST(FakeDrive, StallEndsWhenTheFakeIsDestroyed) {
  auto fake = std::make_unique<FakeDrive>();
  fake->script({.fault = ScriptedAnswer::Fault::Stall});
  httplib::Client http(fake->base_url());
  std::thread client([&] { EXPECT_FALSE(http.Get("/api/drive/sync/snapshot", auth())); });
  ASSERT_TRUE(fake->wait_for_requests(1));
  fake.reset();
  client.join();
}

}  // namespace
}  // namespace darsk::testing
