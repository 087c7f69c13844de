/*
 * Checks ApiClient's snapshot and changes listings against the fake: paging through a snapshot,
 * the query strings each call builds, reading the change feed, an expired cursor, and success
 * bodies that cannot be decoded. Some tests build drive state with add_folder, add_file and remove
 * and let the fake answer; others script exact JSON to pin parsing rules. kEmptySnapshot and
 * kEmptyChanges are the smallest successful bodies, for tests that only inspect the request.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace darsk::api {
namespace {

using Answer = testing::ScriptedAnswer;

class ListingTest : public ClientTest {};

constexpr std::string_view kEmptySnapshot = R"({"items":[],"cursor":1})";
constexpr std::string_view kEmptyChanges =
    R"({"changes":[],"nextCursor":1,"hasMore":false,"latest":1})";

// With a page size of 2 and three nodes the loop takes two pages: the first request has no query
// and the second carries pageToken. It stops when next_page_token is empty, the last page's cursor
// must equal the fake's latest, and the ten-page bound stops a token that never runs out.
TEST_F(ListingTest, SnapshotPagesThroughTheDrive) {
  auto docs = fake.add_folder(std::nullopt, "docs");
  auto file = fake.add_file(docs.id, "a.txt", "abc");
  fake.add_file(std::nullopt, "b.txt", "");
  fake.set_snapshot_page_size(2);

  std::set<std::string> seen;
  std::optional<std::string> token;
  std::uint64_t cursor = 0;
  int pages = 0;
  do {
    auto page = run(client->snapshot(token));
    ASSERT_TRUE(page.has_value()) << page.error().message();
    for (const NodeDto& node : page->items) {
      seen.insert(node.id);
      if (node.id == file.id) {
        EXPECT_EQ(node.parent_id, docs.id);
        EXPECT_EQ(node.kind, NodeKind::File);
        EXPECT_EQ(node.size_bytes, 3u);
        EXPECT_EQ(node.etag, file.etag);
        EXPECT_EQ(node.content_hash, file.content_hash);
      }
    }
    token = page->next_page_token;
    cursor = page->cursor;
    ASSERT_LT(++pages, 10);
  } while (token);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(cursor, fake.latest_cursor());

  auto log = requests_after(2);
  EXPECT_EQ(log[0].target, "/api/drive/sync/snapshot");
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_TRUE(log[1].query.starts_with("pageToken=")) << log[1].query;
  EXPECT_TRUE(log[0].body.empty());
}

// The token is form-encoded; an empty token still sends "pageToken=", and only nullopt leaves the
// query off.
TEST_F(ListingTest, SnapshotFormEncodesThePageToken) {
  fake.script(Answer{.body = std::string(kEmptySnapshot)});
  fake.script(Answer{.body = std::string(kEmptySnapshot)});
  ASSERT_TRUE(run(client->snapshot("a b+c/d=e")).has_value());
  ASSERT_TRUE(run(client->snapshot("")).has_value());
  auto log = requests_after(2);
  EXPECT_EQ(log[0].target, "/api/drive/sync/snapshot?pageToken=a+b%2Bc%2Fd%3De");
  EXPECT_EQ(log[1].target, "/api/drive/sync/snapshot?pageToken=");
}

// The largest 64-bit and 32-bit unsigned values are written in full decimal, with cursor always
// before limit.
TEST_F(ListingTest, ChangesSendsCursorThenLimit) {
  fake.script(Answer{.body = std::string(kEmptyChanges)});
  fake.script(Answer{.body = std::string(kEmptyChanges)});
  ASSERT_TRUE(run(client->changes(0, 500)).has_value());
  ASSERT_TRUE(run(client->changes(18446744073709551615u, 4294967295u)).has_value());
  auto log = requests_after(2);
  EXPECT_EQ(log[0].target, "/api/drive/sync/changes?cursor=0&limit=500");
  EXPECT_EQ(log[1].target,
            "/api/drive/sync/changes?cursor=18446744073709551615&limit=4294967295");
}

// Adding then removing a file after start gives two changes in order, upsert then delete, and
// next_cursor reaches the fake's latest.
TEST_F(ListingTest, ChangesReadsTheFeed) {
  const std::uint64_t start = fake.latest_cursor();
  auto file = fake.add_file(std::nullopt, "a.txt", "abc");
  fake.remove(file.id);
  auto page = run(client->changes(start, 500));
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->changes.size(), 2u);
  EXPECT_EQ(page->changes[0].op, ChangeOp::Upsert);
  EXPECT_EQ(page->changes[0].id, file.id);
  EXPECT_EQ(page->changes[0].name, "a.txt");
  EXPECT_EQ(page->changes[1].op, ChangeOp::Delete);
  EXPECT_EQ(page->next_cursor, fake.latest_cursor());
  EXPECT_FALSE(page->has_more);
}

// Cursor 1 predates the two additions; once the fake expires old cursors the request fails with
// cursor_expired, which has no detail.
TEST_F(ListingTest, AnExpiredCursorIsCursorExpired) {
  fake.add_file(std::nullopt, "a.txt", "abc");
  fake.add_file(std::nullopt, "b.txt", "abc");
  fake.expire_cursors();
  auto result = run(client->changes(1, 500));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ApiError::cursor_expired());
  EXPECT_EQ(result.error().message(), "cursor expired");
}

// The client does not enforce the limit: two changes come back for a limit of 1, and latest is
// read from the body separately from nextCursor.
TEST_F(ListingTest, APageLargerThanTheLimitIsReturnedAsItIs) {
  fake.script(
      Answer{.body = R"({"changes":[)"
                     R"({"seq":1,"op":"delete","id":"a","kind":"file","name":"a","path":"a"},)"
                     R"({"seq":2,"op":"delete","id":"b","kind":"file","name":"b","path":"b"}],)"
                     R"("nextCursor":2,"hasMore":true,"latest":9})"});
  auto page = run(client->changes(0, 1));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->changes.size(), 2u);
  EXPECT_EQ(page->latest, 9u);
}

// snapshot selects which call receives the answer, since each call expects a different body shape.
struct BadBody {
  Answer answer;
  bool snapshot;
};

// Each 2xx answer here cannot be decoded and must come back Terminal naming the operation: an
// empty body, a changes page missing latest, a negative cursor, a leading UTF-8 byte-order mark,
// which is not skipped for success bodies, a body cut after 10 bytes, and a 206 with non-JSON
// text.
TEST_F(ListingTest, AnUndecodableSuccessIsTerminal) {
  const BadBody cases[] = {
      {Answer{.status = 200}, true},
      {Answer{.status = 200}, false},
      {Answer{.status = 200, .body = R"({"changes":[],"nextCursor":7,"hasMore":false})"}, false},
      {Answer{.status = 200, .body = R"({"items":[],"cursor":-1})"}, true},
      {Answer{.status = 200, .body = "\xEF\xBB\xBF" + std::string(kEmptySnapshot)}, true},
      {Answer{.status = 200,
              .body = std::string(kEmptyChanges),
              .fault = Answer::Fault::TruncateBody,
              .truncate_at = 10},
       false},
      {Answer{.status = 206, .body = "not json"}, true},
  };
  for (const auto& c : cases) {
    fake.script(c.answer);
    if (c.snapshot) {
      auto result = run(client->snapshot(std::nullopt));
      ASSERT_FALSE(result.has_value()) << c.answer.body;
      EXPECT_EQ(result.error(),
                ApiError::terminal("invalid snapshot response: error decoding response body"));
    } else {
      auto result = run(client->changes(0, 1));
      ASSERT_FALSE(result.has_value()) << c.answer.body;
      EXPECT_EQ(result.error(),
                ApiError::terminal("invalid changes response: error decoding response body"));
    }
  }
}

}  // namespace
}  // namespace darsk::api
