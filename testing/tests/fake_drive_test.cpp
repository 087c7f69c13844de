// Tests of the fake drive service itself, through a plain HTTP client, so that the client's tests
// can rely on what it records and answers.
#include "darsk/testing/fake_drive.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

namespace darsk::testing {
namespace {

using nlohmann::json;

// The token the fake accepts unless set_token changes it.
httplib::Headers auth() { return {{"Authorization", "Bearer test-token"}}; }

httplib::Headers auth_with(std::string name, std::string value) {
  return {{"Authorization", "Bearer test-token"}, {std::move(name), std::move(value)}};
}

// The drive's endpoints through a plain client, answering status and parsed JSON.
struct DriveClient {
  // With encoding off, targets go out as written, keeping existing percent escapes and "+" in
  // queries.
  explicit DriveClient(const FakeDrive& fake) : http(fake.base_url()) { http.set_url_encode(false); }

  // A null body sends an empty body; any other JSON is dumped compactly. Methods other than GET,
  // POST or PATCH are sent as DELETE.
  std::pair<int, json> send(const std::string& method, const std::string& target,
                            const json& body = nullptr, httplib::Headers headers = auth()) {
    std::string text = body.is_null() ? "" : body.dump();
    auto res = method == "GET"     ? http.Get(target, headers)
               : method == "POST"  ? http.Post(target, headers, text, "application/json")
               : method == "PATCH" ? http.Patch(target, headers, text, "application/json")
                                   : http.Delete(target, headers);
    // Status 0 and a null body mean no answer came.
    if (!res) return {0, nullptr};
    // A non-throwing parse, so an empty 204 body does not raise an exception.
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  httplib::Client http;
};

TEST(FakeDrive, RefusesAMissingOrWrongToken) {
  FakeDrive fake;
  httplib::Client http(fake.base_url());
  // No Authorization header at all.
  auto none = http.Get("/api/drive/sync/changes?cursor=0&limit=5");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  auto wrong = http.Get("/api/drive/sync/changes?cursor=0&limit=5",
                        httplib::Headers{{"Authorization", "Bearer other"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  // With no token set, the check is off, so the answer may be anything but 401.
  fake.set_token(std::nullopt);
  auto unchecked = http.Get("/api/drive/sync/changes?cursor=0&limit=5");
  ASSERT_TRUE(unchecked);
  EXPECT_NE(unchecked->status, 401);
}

TEST(FakeDrive, RecordsTheRawTargetAndHeadersInArrivalOrder) {
  FakeDrive fake;
  // The scripted answer is what this request gets: an unusual status, an extra header and a body,
  // in place of the drive's own answer.
  fake.script({.status = 299, .headers = {{"X-One", "1"}}, .body = "scripted"});
  httplib::Client http(fake.base_url());
  // The target holds an encoded slash and space. The log keeps it undecoded and splits path from
  // query at "?".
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
  // Header lookup ignores case, and an absent header gives a value that tests false.
  EXPECT_EQ(log[0].header("content-type"), "text/plain");
  EXPECT_EQ(log[0].header("AUTHORIZATION"), "Bearer test-token");
  EXPECT_FALSE(log[0].header("X-Absent"));

  fake.clear_requests();
  EXPECT_TRUE(fake.requests().empty());
}

TEST(FakeDrive, CountsConnectionsAndKeepsThemAlive) {
  FakeDrive fake;
  httplib::Client http(fake.base_url());
  // With keep-alive, three requests share one connection, so only one accept is counted.
  http.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(http.Get("/api/drive/sync/snapshot", auth()));
  EXPECT_EQ(fake.connections_accepted(), 1u);
  httplib::Client other(fake.base_url());
  // A new client opens a new connection, which counts as a second accept.
  ASSERT_TRUE(other.Get("/api/drive/sync/snapshot", auth()));
  EXPECT_EQ(fake.connections_accepted(), 2u);
}

TEST(FakeDrive, ScriptedFaults) {
  FakeDrive fake;
  httplib::Client http(fake.base_url());

  // The fake closes the connection without any answer, so the client's Result is false.
  fake.script({.fault = ScriptedAnswer::Fault::CloseWithoutAnswer});
  EXPECT_FALSE(http.Get("/api/drive/sync/snapshot", auth()));

  // The body is cut at 4 of 10 bytes, so the promised length is never met and the client fails.
  fake.script({.body = "0123456789", .fault = ScriptedAnswer::Fault::TruncateBody,
               .truncate_at = 4});
  EXPECT_FALSE(http.Get("/api/drive/sync/snapshot", auth()));
  // Both faulted requests are still logged.
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(FakeDrive, StallEndsWhenTheFakeIsDestroyed) {
  auto fake = std::make_unique<FakeDrive>();
  // Stall never answers; the request just waits.
  fake->script({.fault = ScriptedAnswer::Fault::Stall});
  httplib::Client http(fake->base_url());
  std::thread client([&] { EXPECT_FALSE(http.Get("/api/drive/sync/snapshot", auth())); });
  // Waiting for the request to arrive makes the destruction happen while it is stalled.
  ASSERT_TRUE(fake->wait_for_requests(1));
  // Destroying the fake has to end the stall; otherwise join would never return.
  fake.reset();
  client.join();
}

TEST(FakeDrive, NodesKeepUniqueNamesAndRenewTheirTags) {
  FakeDrive fake;
  DriveClient drive(fake);
  auto [created, folder] = drive.send("POST", "/api/drive/nodes", {{"name", "docs"}, {"parentId", nullptr}});
  ASSERT_EQ(created, 201);
  std::string id = folder["node"]["id"];
  EXPECT_EQ(folder["node"]["kind"], "folder");
  EXPECT_TRUE(folder["node"]["parentId"].is_null());
  // The same name in the same folder gets 409; an unknown parent gets 404.
  EXPECT_EQ(drive.send("POST", "/api/drive/nodes", {{"name", "docs"}, {"parentId", nullptr}}).first, 409);
  EXPECT_EQ(drive.send("POST", "/api/drive/nodes", {{"name", "x"}, {"parentId", "missing"}}).first, 404);

  // The file is added directly and renamed over HTTP. Its parent stays, and the tag changes by
  // default.
  FakeNode file = fake.add_file(id, "a.txt", "hello");
  auto [renamed, after] = drive.send("PATCH", "/api/drive/nodes/" + file.id, {{"name", "b.txt"}});
  ASSERT_EQ(renamed, 200);
  EXPECT_EQ(after["node"]["parentId"], id);
  EXPECT_NE(after["node"]["etag"], file.etag);
  EXPECT_EQ(fake.node_by_path("docs/b.txt")->id, file.id);

  auto [moved, top] = drive.send("PATCH", "/api/drive/nodes/" + file.id, {{"parentId", nullptr}});
  ASSERT_EQ(moved, 200);
  EXPECT_TRUE(top["node"]["parentId"].is_null());
  // Moving a folder into itself is refused with 409.
  EXPECT_EQ(drive.send("PATCH", "/api/drive/nodes/" + id, {{"parentId", id}}).first, 409);
  EXPECT_EQ(drive.send("PATCH", "/api/drive/nodes/nope", {{"name", "c"}}).first, 404);

  // A stale If-Match gets 412 and deletes nothing. Without it the folder goes, file and all, and a
  // second delete finds nothing: 404.
  EXPECT_EQ(drive.send("DELETE", "/api/drive/nodes/" + id,
                       nullptr, auth_with("If-Match", "\"stale\"")).first, 412);
  EXPECT_EQ(drive.send("DELETE", "/api/drive/nodes/" + id).first, 204);
  EXPECT_EQ(drive.send("DELETE", "/api/drive/nodes/" + id).first, 404);
  EXPECT_FALSE(fake.node(id));
}

// A name is found by folder and name: one a rename, a move or a deletion leaves is free again,
// one taken is refused, and the listing follows names as they are now.
TEST(FakeDrive, NamesFollowRenamesMovesAndDeletions) {
  FakeDrive fake;
  DriveClient drive(fake);
  FakeNode docs = fake.add_folder(std::nullopt, "docs");
  FakeNode a = fake.add_file(docs.id, "a.txt", "a");
  FakeNode old = fake.add_folder(docs.id, "old");
  fake.add_file(old.id, "inner.txt", "i");
  // Creates a folder over HTTP and returns only the status.
  auto folder = [&](const std::string& parent, const std::string& name) {
    return drive.send("POST", "/api/drive/nodes", {{"name", name}, {"parentId", parent}}).first;
  };

  // After the rename, z.txt is taken (409) and a.txt is free again (201).
  ASSERT_EQ(drive.send("PATCH", "/api/drive/nodes/" + a.id, {{"name", "z.txt"}}).first, 200);
  EXPECT_EQ(folder(docs.id, "z.txt"), 409);
  EXPECT_FALSE(fake.node_by_path("docs/a.txt"));
  EXPECT_EQ(folder(docs.id, "a.txt"), 201);  // the old name is free
  // Moving the file into old frees z.txt in docs and takes it in old.
  ASSERT_EQ(drive.send("PATCH", "/api/drive/nodes/" + a.id, {{"parentId", old.id}}).first, 200);
  EXPECT_EQ(fake.node_by_path("docs/old/z.txt")->id, a.id);
  EXPECT_EQ(folder(docs.id, "z.txt"), 201);
  EXPECT_EQ(folder(old.id, "z.txt"), 409);

  // Deleting old removes its subtree. The name old is then free once, and taken again by the
  // folder made in its place.
  ASSERT_EQ(drive.send("DELETE", "/api/drive/nodes/" + old.id).first, 204);
  EXPECT_FALSE(fake.node_by_path("docs/old/inner.txt"));
  EXPECT_FALSE(fake.node_by_path("docs/old/z.txt"));
  EXPECT_EQ(folder(docs.id, "old"), 201);
  EXPECT_EQ(folder(docs.id, "old"), 409);

  std::vector<std::string> paths;
  for (const auto& [path, entry] : fake.picture()) paths.push_back(path);
  // Left in docs: the folders made for a.txt, old and z.txt; the moved file went with the deleted
  // old.
  EXPECT_EQ(paths, (std::vector<std::string>{"docs", "docs/a.txt", "docs/old", "docs/z.txt"}));
  std::vector<std::string> listed;
  // The snapshot lists parents before children: docs first, then its children by name.
  for (const auto& item : drive.send("GET", "/api/drive/sync/snapshot").second["items"]) {
    listed.push_back(item["name"]);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"docs", "a.txt", "old", "z.txt"}));
}

TEST(FakeDrive, ChangeFeedPagesAndExpires) {
  FakeDrive fake;
  DriveClient drive(fake);
  FakeNode folder = fake.add_folder(std::nullopt, "f");
  fake.add_file(folder.id, "a", "1");
  fake.remove(folder.id);
  ASSERT_EQ(fake.latest_cursor(), 4u);  // created, created, deleted child, deleted folder

  // With a limit of 3 out of 4 entries, the page stops at seq 3 and reports nextCursor 3, hasMore
  // true and latest 4.
  auto [status, page] = drive.send("GET", "/api/drive/sync/changes?cursor=0&limit=3");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(page["changes"].size(), 3u);
  EXPECT_EQ(page["changes"][0]["seq"], 1);
  EXPECT_EQ(page["changes"][2]["op"], "delete");
  // The child's delete carries its path as it stood before removal.
  EXPECT_EQ(page["changes"][2]["path"], "/f/a");
  EXPECT_EQ(page["nextCursor"], 3);
  EXPECT_EQ(page["hasMore"], true);
  EXPECT_EQ(page["latest"], 4);
  // The next page, from cursor 3, holds only seq 4.
  auto [status2, rest] = drive.send("GET", "/api/drive/sync/changes?cursor=3&limit=3");
  ASSERT_EQ(status2, 200);
  EXPECT_EQ(rest["changes"].size(), 1u);
  EXPECT_EQ(rest["hasMore"], false);

  // After expire_cursors, cursor 3 is refused with 410, while the latest cursor, 4, still reads.
  fake.expire_cursors();
  EXPECT_EQ(drive.send("GET", "/api/drive/sync/changes?cursor=3&limit=3").first, 410);
  EXPECT_EQ(drive.send("GET", "/api/drive/sync/changes?cursor=4&limit=3").first, 200);
}

TEST(FakeDrive, SnapshotPagesListParentsFirst) {
  FakeDrive fake;
  DriveClient drive(fake);
  FakeNode folder = fake.add_folder(std::nullopt, "z");
  fake.add_file(folder.id, "inner", "x");
  fake.add_file(std::nullopt, "a", "y");
  // With 3 nodes and a page size of 2, the listing takes two pages.
  fake.set_snapshot_page_size(2);

  std::vector<std::string> names;
  std::string target = "/api/drive/sync/snapshot";
  // Follows nextPageToken until it is null, counting pages as it goes.
  for (int pages = 1;; ++pages) {
    auto [status, page] = drive.send("GET", target);
    ASSERT_EQ(status, 200);
    // Every page reports cursor 3, the feed position after the three creations.
    EXPECT_EQ(page["cursor"], 3);
    for (const auto& item : page["items"]) names.push_back(item["name"]);
    if (page["nextPageToken"].is_null()) {
      EXPECT_EQ(pages, 2);
      break;
    }
    target = "/api/drive/sync/snapshot?pageToken=" + page["nextPageToken"].get<std::string>();
  }
  // The root level comes first, sorted by name (a before z), then z's child.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "z", "inner"}));
}

TEST(FakeDrive, SnapshotPagesShowTheDriveAsItStoodAtTheFirstPage) {
  FakeDrive fake;
  DriveClient drive(fake);
  // Three root files with a page size of 2 put "d" alone on the second page.
  for (const char* name : {"b", "c", "d"}) fake.add_file(std::nullopt, name, "x");
  fake.set_snapshot_page_size(2);
  auto [status, first] = drive.send("GET", "/api/drive/sync/snapshot");
  ASSERT_EQ(status, 200);
  const std::uint64_t cursor = first["cursor"];
  // Sorting before the first page's items, it would push "c" back onto the second page and
  // show it twice, and a cursor taken later would hide this change from the feed.
  FakeNode added = fake.add_file(std::nullopt, "a", "y");
  // The second page continues the listing as it stood at the first page, so the new file "a"
  // neither appears nor shifts "c" onto this page.
  auto [status2, second] = drive.send(
      "GET", "/api/drive/sync/snapshot?pageToken=" + first["nextPageToken"].get<std::string>());
  ASSERT_EQ(status2, 200);
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["items"][0]["name"], "d");
  EXPECT_EQ(second["cursor"], cursor);
  EXPECT_TRUE(second["nextPageToken"].is_null());
  // The file added between pages shows up in the feed after the snapshot's cursor, so a client
  // that pages and then reads the feed misses nothing.
  auto [status3, feed] = drive.send(
      "GET", "/api/drive/sync/changes?cursor=" + std::to_string(cursor) + "&limit=10");
  ASSERT_EQ(status3, 200);
  ASSERT_EQ(feed["changes"].size(), 1u);
  EXPECT_EQ(feed["changes"][0]["id"], added.id);
  // A page token the fake never issued is refused with 400.
  EXPECT_EQ(drive.send("GET", "/api/drive/sync/snapshot?pageToken=page-7-0").first, 400);
}

TEST(FakeDrive, UploadsCheckPreconditionsAndHashes) {
  FakeDrive fake;
  httplib::Client http(fake.base_url());
  http.set_url_encode(false);
  const std::string hello_hash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  // "+" in the query decodes to a space, so the node is named "a b"; parentId=root puts it at the
  // top level.
  auto up = http.Post("/api/drive/upload?name=a+b&parentId=root",
                      auth_with("X-Darsk-Content-Hash", hello_hash), "hello",
                      "application/octet-stream");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 201);
  auto node = fake.node_by_path("a b");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->content, "hello");
  EXPECT_EQ(node->content_hash, hello_hash);

  // If-None-Match "*" refuses to replace an existing name: 412.
  auto again = http.Post("/api/drive/upload?name=a+b&parentId=root",
                         auth_with("If-None-Match", "*"), "x", "application/octet-stream");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 412);
  // A content hash that does not match the body gets 422.
  auto bad_hash = http.Post("/api/drive/upload?name=c&parentId=root",
                            auth_with("X-Darsk-Content-Hash", "00"), "x", "application/octet-stream");
  ASSERT_TRUE(bad_hash);
  EXPECT_EQ(bad_hash->status, 422);

  // An empty quoted tag matches no node: 412. The current tag in quotes lets the overwrite
  // through, and a new tag replaces it.
  auto stale = http.Put("/api/drive/nodes/" + node->id + "/content",
                        auth_with("If-Match", "\"\""), "new", "application/octet-stream");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 412);
  auto fresh = http.Put("/api/drive/nodes/" + node->id + "/content",
                        auth_with("If-Match", "\"" + node->etag + "\""), "new",
                        "application/octet-stream");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  EXPECT_NE(fake.node(node->id)->etag, node->etag);
  EXPECT_EQ(fake.node(node->id)->content, "new");

  // Range bytes=1-1 of "new" gives the single byte "e" with 206 and the current quoted tag. A
  // range starting beyond the 3-byte end gets 416.
  auto ranged = http.Get("/api/drive/nodes/" + node->id + "/content", auth_with("Range", "bytes=1-1"));
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "e");
  EXPECT_EQ(ranged->get_header_value("ETag"), "\"" + fake.node(node->id)->etag + "\"");
  auto beyond = http.Get("/api/drive/nodes/" + node->id + "/content", auth_with("Range", "bytes=9-9"));
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);
}

TEST(FakeDrive, RefusesANameThatIsNotUtf8AndKeepsServing) {
  FakeDrive fake;
  httplib::Client http(fake.base_url());
  http.set_url_encode(false);
  // Such a name could never be listed in a JSON answer: the service refuses it.
  auto up = http.Post("/api/drive/upload?name=a%FF&parentId=root", auth(), "x",
                      "application/octet-stream");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 400);
  // The refused upload leaves no node behind.
  EXPECT_TRUE(fake.nodes().empty());
  // A valid UTF-8 sequence is accepted and listed back as raw UTF-8 in the JSON name.
  auto accented = http.Post("/api/drive/upload?name=caf%C3%A9&parentId=root", auth(), "x",
                            "application/octet-stream");
  ASSERT_TRUE(accented);
  EXPECT_EQ(accented->status, 201);
  auto listed = http.Get("/api/drive/sync/snapshot", auth());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(json::parse(listed->body)["items"][0]["name"], "caf\xc3\xa9");
}

TEST(FakeDrive, SessionsAssembleNumberedPartsAndCheckThem) {
  FakeDrive fake;
  // With a part size of 4, a 10-byte file takes parts 1 to 3, holding 4, 4 and 2 bytes.
  fake.set_part_size(4);
  DriveClient drive(fake);
  // Opens a session for a file of the given size and checks that it announces the part size of 4.
  auto open = [&](std::uint64_t size) {
    auto [status, session] = drive.send("POST", "/api/drive/uploads",
                                        {{"mimeType", nullptr}, {"name", "big"}, {"overwrite", false},
                                         {"parentId", nullptr}, {"sizeBytes", size}});
    EXPECT_EQ(status, 201);
    EXPECT_EQ(session["partSize"], 4);
    return "/api/drive/uploads/" + session["uploadId"].get<std::string>();
  };
  auto part = [&](const std::string& base, int n, std::string bytes) {
    auto res = drive.http.Put(base + "/parts/" + std::to_string(n), auth(), bytes,
                              "application/octet-stream");
    return res ? res->status : 0;
  };
  auto complete = [&](const std::string& base, std::string hash) {
    auto res = drive.http.Post(base + "/complete", auth_with("X-Darsk-Content-Hash", hash), "", "");
    return res ? res->status : 0;
  };
  // SHA-256 of "0123456789".
  const std::string hash = "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882";

  // With part 2 missing, completion fails with 422. Aborting the session leaves none open.
  std::string missing = open(10);
  EXPECT_EQ(part(missing, 1, "0123"), 200);
  EXPECT_EQ(part(missing, 3, "89"), 200);
  EXPECT_EQ(complete(missing, hash), 422);
  EXPECT_EQ(drive.send("DELETE", missing).first, 204);
  EXPECT_EQ(fake.open_upload_sessions(), 0u);

  // Parts may arrive in any order; assembly follows the part numbers.
  std::string base = open(10);
  EXPECT_EQ(part(base, 2, "4567"), 200);
  EXPECT_EQ(part(base, 1, "0123"), 200);
  EXPECT_EQ(part(base, 3, "89"), 200);
  // A wrong hash gets 422 but keeps the session open, so completing again with the right hash
  // succeeds.
  EXPECT_EQ(complete(base, std::string(64, '0')), 422);
  EXPECT_EQ(complete(base, hash), 200);
  EXPECT_EQ(fake.node_by_path("big")->content, "0123456789");
  // Once complete, the session is gone: 404.
  EXPECT_EQ(complete(base, hash), 404);
  // Opening a session for a name that now exists, with overwrite false, is refused at once with
  // 409.
  EXPECT_EQ(drive.send("POST", "/api/drive/uploads",
                       {{"mimeType", nullptr}, {"name", "big"}, {"overwrite", false},
                        {"parentId", nullptr}, {"sizeBytes", 1}}).first, 409);
}

}  // namespace
}  // namespace darsk::testing
