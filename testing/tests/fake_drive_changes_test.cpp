// The change feed of the fake drive as the engine reads it: an entry for every change, made by a
// client over HTTP or by a test "as another user", with the node's tag, hash and size; the
// options for tags on renames and for folder deletions; the drive as a picture.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "darsk/testing/fake_drive.hpp"

namespace darsk::testing {
namespace {

using nlohmann::json;

// Each test gets its own drive and a client bound to its URL, so feed sequence numbers start from
// 1.
class FeedTest : public ::testing::Test {
 protected:
  // With encoding off, targets go out exactly as written, including query strings built from node
  // ids.
  FeedTest() { http.set_url_encode(false); }

  // Sends a request with the test token; answers the status and the parsed body.
  std::pair<int, json> send(const std::string& method, const std::string& target,
                            const std::string& body = "", httplib::Headers extra = {},
                            const std::string& type = "application/json") {
    httplib::Headers headers{{"Authorization", "Bearer test-token"}};
    // Headers is a multimap, so the extra headers sit beside the token rather than replacing it.
    headers.insert(extra.begin(), extra.end());
    // Any method other than GET, POST, PUT or PATCH is sent as DELETE, without a body.
    httplib::Result res = method == "GET"     ? http.Get(target, headers)
                          : method == "POST"  ? http.Post(target, headers, body, type)
                          : method == "PUT"   ? http.Put(target, headers, body, type)
                          : method == "PATCH" ? http.Patch(target, headers, body, type)
                                              : http.Delete(target, headers);
    // When no answer came at all, the status is 0 and the body null, so any status check catches
    // it.
    if (!res) return {0, nullptr};
    // Parsing without exceptions yields a discarded value for an empty or non-JSON body, such as a
    // 204 answer, instead of throwing.
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // The feed entries after `cursor`, read over HTTP.
  json feed_after(std::uint64_t cursor) {
    // A limit of 100 is far above what any test here produces, so one page holds the whole tail of
    // the feed.
    auto [status, page] =
        send("GET", "/api/drive/sync/changes?cursor=" + std::to_string(cursor) + "&limit=100");
    EXPECT_EQ(status, 200);
    return page["changes"];
  }

  FakeDrive fake;
  httplib::Client http{fake.base_url()};
};

// The feed entry for a node as the drive holds it now (not deleted).
void expect_entry_describes(const json& entry, const FakeNode& node) {
  // Meant only for nodes that still exist; the size and content hash are checked for files alone.
  EXPECT_EQ(entry["op"], "upsert");
  EXPECT_EQ(entry["id"], node.id);
  EXPECT_EQ(entry["name"], node.name);
  EXPECT_EQ(entry["etag"], node.etag);
  // A node at the root must show its parent as JSON null.
  EXPECT_EQ(entry["parentId"], node.parent_id ? json(*node.parent_id) : json(nullptr));
  if (node.kind == FakeNodeKind::File) {
    EXPECT_EQ(entry["kind"], "file");
    EXPECT_EQ(entry["sizeBytes"], node.content.size());
    EXPECT_EQ(entry["contentHash"], *node.content_hash);
  } else {
    EXPECT_EQ(entry["kind"], "folder");
  }
}

TEST_F(FeedTest, EveryClientMutationAppendsAnEntryWithTheAnsweredNode) {
  // This is sent as the hash of the first upload. The overwrite later carries no hash, and its
  // feed entry must show a different one.
  const std::string hash1 = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  // Six client mutations in order: create a folder, upload, overwrite, rename, move to the root,
  // delete. Each one must append exactly one entry.
  auto [s1, folder] = send("POST", "/api/drive/nodes", R"({"name":"docs","parentId":null})");
  ASSERT_EQ(s1, 201);
  std::string folder_id = folder["node"]["id"];
  // If-None-Match "*" makes the upload create only; it fails if the name is already taken.
  auto [s2, up] = send("POST", "/api/drive/upload?name=a.txt&parentId=" + folder_id, "hello",
                       {{"X-Darsk-Content-Hash", hash1}, {"If-None-Match", "*"}},
                       "application/octet-stream");
  ASSERT_EQ(s2, 201);
  std::string file_id = up["node"]["id"];
  std::string etag = up["node"]["etag"];
  // If-Match carries the upload's tag in quotes, so the overwrite goes through only while that tag
  // is current.
  auto [s3, over] = send("PUT", "/api/drive/nodes/" + file_id + "/content", "bye!!",
                         {{"If-Match", "\"" + etag + "\""}}, "application/octet-stream");
  ASSERT_EQ(s3, 200);
  auto [s4, renamed] = send("PATCH", "/api/drive/nodes/" + file_id, R"({"name":"b.txt"})");
  ASSERT_EQ(s4, 200);
  auto [s5, moved] = send("PATCH", "/api/drive/nodes/" + file_id, R"({"parentId":null})");
  ASSERT_EQ(s5, 200);
  auto [s6, gone] = send("DELETE", "/api/drive/nodes/" + file_id);
  ASSERT_EQ(s6, 204);

  json feed = feed_after(0);
  // Five upserts followed by one delete.
  ASSERT_EQ(feed.size(), 6u);
  const json answered[] = {folder["node"], up["node"], over["node"], renamed["node"],
                           moved["node"]};
  // Each upsert must carry the same fields as the node the request answered with, so a feed reader
  // sees what the client saw.
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    for (const char* key : {"id", "parentId", "kind", "name", "etag", "sizeBytes", "contentHash"}) {
      // Folders have no size, so sizeBytes is compared only for files.
      if (answered[i]["kind"] == "folder" && std::string_view(key) == "sizeBytes") continue;
      EXPECT_EQ(feed[i][key], answered[i][key]) << key;
    }
    EXPECT_EQ(feed[i]["op"], "upsert");
    // On a fresh drive, seq starts at 1 and grows by one per entry.
    EXPECT_EQ(feed[i]["seq"], i + 1);
  }
  // Entry 2 is the overwrite: "bye!!" is 5 bytes, and its hash is not the first upload's.
  EXPECT_EQ(feed[2]["sizeBytes"], 5);
  EXPECT_NE(feed[2]["contentHash"], hash1);
  // A rename entry carries the full old path and the full new path, both rooted at "/".
  EXPECT_EQ(feed[3]["oldPath"], "/docs/a.txt");
  EXPECT_EQ(feed[3]["path"], "/docs/b.txt");
  // After the move to the root, the path no longer includes the folder.
  EXPECT_EQ(feed[4]["path"], "/b.txt");
  EXPECT_EQ(feed[5]["op"], "delete");
  EXPECT_EQ(feed[5]["id"], file_id);
  // The in-process feed holds as many entries as the feed read over HTTP.
  EXPECT_EQ(fake.change_feed().size(), 6u);
}

// Changes made through the fake's own methods, not over HTTP, still enter the feed in order.
TEST_F(FeedTest, DirectChangesAppearInTheFeedAsAnotherUsersWould) {
  FakeNode docs = fake.add_folder(std::nullopt, "docs");
  FakeNode file = fake.add_file(docs.id, "a.txt", "one");
  // The cursor is taken after setup, so the two creation entries fall before it.
  const std::uint64_t cursor = fake.latest_cursor();

  FakeNode edited = fake.modify_file(file.id, "two, longer");
  FakeNode renamed = fake.rename(file.id, "b.txt");
  FakeNode moved = fake.move(file.id, std::nullopt);
  // By now docs is empty, because the file was moved to the root, so removing it adds just one
  // delete entry.
  fake.remove(docs.id);

  json feed = feed_after(cursor);
  ASSERT_EQ(feed.size(), 4u);
  expect_entry_describes(feed[0], edited);
  EXPECT_NE(edited.etag, file.etag);
  expect_entry_describes(feed[1], renamed);
  expect_entry_describes(feed[2], moved);
  EXPECT_EQ(feed[3]["op"], "delete");
  EXPECT_EQ(feed[3]["id"], docs.id);
  // The picture maps each path to its kind and content; only the moved, edited file is left.
  EXPECT_EQ(fake.picture(), (DrivePicture{{"b.txt", PictureEntry::file("two, longer")}}));
}

// Both settings run on one drive, so each round uses its own names to avoid clashing with the
// first round's nodes.
TEST_F(FeedTest, RenamesRenewTheTagOnlyWhenAskedTo) {
  for (bool renew : {true, false}) {
    SCOPED_TRACE(renew);
    fake.set_renew_etag_on_rename(renew);
    FakeNode folder = fake.add_folder(std::nullopt, renew ? "f1" : "f2");
    FakeNode file = fake.add_file(std::nullopt, renew ? "x1" : "x2", "x");
    const std::uint64_t cursor = fake.latest_cursor();

    // First a rename over HTTP (adding ".new"), then a direct move; both must follow the option.
    auto [status, answer] =
        send("PATCH", "/api/drive/nodes/" + file.id, R"({"name":")" + file.name + R"(.new"})");
    ASSERT_EQ(status, 200);
    FakeNode moved = fake.move(file.id, folder.id);
    // With renewal off, neither the rename nor the move changes the tag; with it on, both do.
    EXPECT_EQ(answer["node"]["etag"] == file.etag, !renew);
    EXPECT_EQ(moved.etag == file.etag, !renew);
    json feed = feed_after(cursor);
    ASSERT_EQ(feed.size(), 2u);
    // The feed records the tag each change produced, not just the latest one.
    EXPECT_EQ(feed[0]["etag"], answer["node"]["etag"]);
    EXPECT_EQ(feed[1]["etag"], moved.etag);
    // Content changes renew the tag whatever the option says.
    EXPECT_NE(fake.modify_file(file.id, "y").etag, moved.etag);
  }
}

TEST_F(FeedTest, FolderDeletionIsReportedPerDescendantOrAlone) {
  struct Case {
    FolderDeletionFeed mode;
    bool over_http;
    std::vector<std::string> deleted;  // names, in feed order
  };
  // Each list of expected names ends with the folder. The other names are compared after sorting,
  // because only the folder's place is fixed.
  const Case cases[] = {
      {FolderDeletionFeed::PerDescendant, false, {"a", "inner", "sub", "top"}},
      {FolderDeletionFeed::PerDescendant, true, {"a", "inner", "sub", "top"}},
      {FolderDeletionFeed::FolderOnly, false, {"top"}},
      {FolderDeletionFeed::FolderOnly, true, {"top"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.mode) << " http=" << c.over_http);
    fake.set_folder_deletion_feed(c.mode);
    // The tree is top, holding file a and folder sub, which holds inner. The file other stays at
    // the root to show that nothing outside top is deleted.
    FakeNode top = fake.add_folder(std::nullopt, "top");
    FakeNode sub = fake.add_folder(top.id, "sub");
    fake.add_file(top.id, "a", "1");
    fake.add_file(sub.id, "inner", "2");
    FakeNode other = fake.add_file(std::nullopt, "other", "3");
    // The cursor after building the tree, so only the deletion's entries are read.
    const std::uint64_t cursor = fake.latest_cursor();
    if (c.over_http) {
      ASSERT_EQ(send("DELETE", "/api/drive/nodes/" + top.id).first, 204);
    } else {
      fake.remove(top.id);
    }
    std::vector<std::string> names;
    for (const json& entry : feed_after(cursor)) {
      EXPECT_EQ(entry["op"], "delete");
      // Delete entries carry the name, so each deleted node can be identified here.
      names.push_back(entry["name"]);
    }
    // Children before their folder: a reader never sees a node whose parent is already gone.
    EXPECT_EQ(names.back(), "top");
    // All but the last name are sorted, so the order among the descendants does not matter; the
    // folder must come last.
    std::sort(names.begin(), names.end() - 1);
    EXPECT_EQ(names, c.deleted);
    EXPECT_EQ(fake.picture(), (DrivePicture{{"other", PictureEntry::file("3")}}));
    // Removing the witness leaves an empty root, so the next case can reuse the same names.
    fake.remove(other.id);
  }
}

TEST_F(FeedTest, PictureShowsEveryPathWithItsKindAndContent) {
  FakeNode docs = fake.add_folder(std::nullopt, "docs");
  FakeNode deep = fake.add_folder(docs.id, "deep");
  // Content with a NUL byte is built with an explicit length, so the picture holds raw bytes, not
  // a C string.
  fake.add_file(deep.id, "n.bin", std::string("\0\1", 2));
  fake.add_file(docs.id, "a.txt", "a");
  fake.add_folder(std::nullopt, "empty");
  // Paths are relative, with no leading slash, and every folder has its own entry, including an
  // empty one.
  EXPECT_EQ(fake.picture(), (DrivePicture{{"docs", PictureEntry::folder()},
                                          {"docs/a.txt", PictureEntry::file("a")},
                                          {"docs/deep", PictureEntry::folder()},
                                          {"docs/deep/n.bin", PictureEntry::file(std::string("\0\1", 2))},
                                          {"empty", PictureEntry::folder()}}));
  // A picture with fewer entries compares unequal, so equality is not a subset test.
  EXPECT_NE(fake.picture(), (DrivePicture{{"docs", PictureEntry::folder()}}));
}

}  // namespace
}  // namespace darsk::testing
