/*
 * Tests the client's folder creation, rename, move and deletion against an in-process fake drive.
 * Each test checks the exact method, path, JSON body and headers that a call sends, and how the
 * reply or a refusal becomes a result or an ApiError. Every call runs through the fixture's run.
 * The test then reads the fake's request log through last_request or looks at the nodes the fake
 * stores. Preconditions are exercised through an ETag sent as If-Match and, for folder deletion, a
 * feed cursor sent as X-Darsk-Seen-Cursor. Scripted answers feed the client chosen, malformed or
 * truncated replies.
 */
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace darsk::api {
namespace {

using Answer = testing::ScriptedAnswer;

class NodeOpsTest : public ClientTest {
 protected:
  // Returns the newest recorded request. An empty log records a test failure but still yields a
  // default request, so the caller's checks fail instead of reading past an empty log.
  testing::RecordedRequest last_request() {
    auto log = fake.requests();
    EXPECT_FALSE(log.empty());
    return log.empty() ? testing::RecordedRequest{} : log.back();
  }
};

TEST_F(NodeOpsTest, CreateFolderSendsNameThenParent) {
  auto top = run(client->create_folder(std::nullopt, "docs"));
  ASSERT_TRUE(top.has_value()) << top.error().message();
  auto request = last_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/drive/nodes");
  // Key order is fixed as name then parentId, and a folder with no parent is written with an
  // explicit JSON null rather than leaving the field out.
  EXPECT_EQ(request.body, R"({"name":"docs","parentId":null})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  auto stored = fake.node_by_path("docs");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(top->id, stored->id);
  EXPECT_EQ(top->kind, NodeKind::Folder);
  EXPECT_EQ(top->etag, stored->etag);
  EXPECT_EQ(top->parent_id, std::nullopt);

  // The name holds a quote, a backslash, the control byte 0x01 and valid non-ASCII UTF-8 bytes.
  auto sub = run(client->create_folder(top->id, "q\"b\\s\x01\xC3\xA9"));
  ASSERT_TRUE(sub.has_value()) << sub.error().message();
  EXPECT_EQ(last_request().body,
            R"({"name":"q\"b\\s\u0001)" "\xC3\xA9" R"(","parentId":")" + top->id + "\"}");
  EXPECT_EQ(sub->parent_id, top->id);
  // The returned node carries the original name, not its escaped wire form.
  EXPECT_EQ(sub->name, "q\"b\\s\x01\xC3\xA9");
}

TEST_F(NodeOpsTest, RenameSendsOnlyTheName) {
  auto docs = fake.add_folder(std::nullopt, "docs");
  auto file = fake.add_file(docs.id, "a.txt", "abc");
  auto renamed = run(client->rename_node(file.id, "b.txt"));
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  auto request = last_request();
  EXPECT_EQ(request.method, "PATCH");
  EXPECT_EQ(request.target, "/api/drive/nodes/" + file.id);
  // A rename sends the new name alone; the parent stays as it was, as parent_id below confirms.
  EXPECT_EQ(request.body, R"({"name":"b.txt"})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(renamed->name, "b.txt");
  EXPECT_EQ(renamed->parent_id, docs.id);
  // The fake gives a renamed node a new tag, so the returned etag is the one to use for later
  // preconditions.
  EXPECT_NE(renamed->etag, file.etag);
  EXPECT_TRUE(fake.node_by_path("docs/b.txt").has_value());
}

TEST_F(NodeOpsTest, MoveSendsOnlyTheParent) {
  auto docs = fake.add_folder(std::nullopt, "docs");
  auto file = fake.add_file(std::nullopt, "a.txt", "abc");
  auto moved = run(client->move_node(file.id, docs.id));
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  // A move sends parentId alone, with no name.
  EXPECT_EQ(last_request().body, R"({"parentId":")" + docs.id + "\"}");
  EXPECT_EQ(moved->parent_id, docs.id);

  auto back = run(client->move_node(file.id, std::nullopt));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Moving back to the top sends parentId as an explicit null.
  EXPECT_EQ(last_request().body, R"({"parentId":null})");
  EXPECT_EQ(last_request().method, "PATCH");
  EXPECT_EQ(back->parent_id, std::nullopt);
  EXPECT_TRUE(fake.node_by_path("a.txt").has_value());
}

TEST_F(NodeOpsTest, DeleteIgnoresTheReplyBody) {
  auto file = fake.add_file(std::nullopt, "a.txt", "abc");
  ASSERT_TRUE(run(client->delete_node(file.id)).has_value());
  auto request = last_request();
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(request.target, "/api/drive/nodes/" + file.id);
  // A delete carries no body, so it sends no Content-Type either.
  EXPECT_TRUE(request.body.empty());
  EXPECT_FALSE(request.header("Content-Type"));
  EXPECT_FALSE(fake.node(file.id).has_value());

  // Any 200 counts as success for a delete, even a body that is not JSON, because the reply body
  // is not decoded.
  fake.script(Answer{.status = 200, .body = "<html>not json</html>"});
  EXPECT_TRUE(run(client->delete_node("n1")).has_value());
  // A body cut off after 2 bytes still succeeds, for the same reason.
  fake.script(Answer{.status = 200, .body = "partial", .fault = Answer::Fault::TruncateBody,
                     .truncate_at = 2});
  EXPECT_TRUE(run(client->delete_node("n1")).has_value());
}

// Renames, moves and deletions name the tag they were decided on; the drive refuses one whose
// item changed since, and takes one without a tag (or with the empty one: none on record) as before.
TEST_F(NodeOpsTest, RenamesMovesAndDeletionsCarryTheTagTheyWereDecidedOn) {
  auto docs = fake.add_folder(std::nullopt, "docs");
  auto file = fake.add_file(std::nullopt, "a.txt", "abc");
  const std::string seen = file.etag;
  // The edit gives the file a new tag on the fake, so seen is now stale.
  fake.modify_file(file.id, "edited elsewhere");
  const ApiError stale = ApiError::conflict("412 Precondition Failed: entity tag does not match");

  // The stale tag makes the drive answer 412, which the client reports as Conflict.
  EXPECT_EQ(run(client->rename_node(file.id, "b.txt", seen)).error(), stale);
  // The tag goes out quoted in If-Match.
  EXPECT_EQ(last_request().header("If-Match"), "\"" + seen + "\"");
  EXPECT_EQ(run(client->move_node(file.id, docs.id, seen)).error(), stale);
  EXPECT_EQ(run(client->delete_node(file.id, seen)).error(), stale);
  // None of the three refused calls took effect.
  EXPECT_EQ(fake.node(file.id)->content, "edited elsewhere");

  const std::string now = fake.node(file.id)->etag;
  auto renamed = run(client->rename_node(file.id, "b.txt", now));
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  // An empty tag sends no If-Match, so the move goes ahead even though the rename just changed the
  // tag.
  auto moved = run(client->move_node(file.id, docs.id, std::string()));
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_FALSE(last_request().header("If-Match"));
  // The tag returned by the move is current, so the deletion passes.
  ASSERT_TRUE(run(client->delete_node(file.id, moved->etag)).has_value());
  EXPECT_FALSE(fake.node(file.id).has_value());
}

// A folder's tag stays when something below it changes: its deletion names the feed position its
// view was read at, and the drive keeps a folder that gained or changed anything since. What
// left the folder or went from it since does not hold it, nor does a change elsewhere.
TEST_F(NodeOpsTest, AFolderDeletionIsRefusedWhenSomethingBelowChangedSinceTheView) {
  using testing::FakeNode;
  // One scenario: a label, a change applied after the view is taken, whether the drive must
  // refuse, and whether a cursor is sent at all.
  struct Case {
    const char* what;
    std::function<void(testing::FakeDrive&, const FakeNode& sub, const FakeNode& file,
                       const FakeNode& outside)>
        change;
    bool refused;
    bool with_view = true;
  };
  // Gaining, editing or renaming anything below refuses the deletion. Removals from below, edits
  // outside the folder, no change, and a deletion that names no view do not.
  const Case cases[] = {
      {"a file below edited",
       [](auto& f, auto&, auto& file, auto&) { f.modify_file(file.id, "v2"); }, true},
      {"a file created below",
       [](auto& f, auto& sub, auto&, auto&) { f.add_file(sub.id, "n", ""); }, true},
      {"a file moved in", [](auto& f, auto& sub, auto&, auto& out) { f.move(out.id, sub.id); },
       true},
      {"a file below renamed", [](auto& f, auto&, auto& file, auto&) { f.rename(file.id, "y"); },
       true},
      {"a file below deleted", [](auto& f, auto&, auto& file, auto&) { f.remove(file.id); }, false},
      {"a file moved out",
       [](auto& f, auto&, auto& file, auto&) { f.move(file.id, std::nullopt); }, false},
      {"a file elsewhere edited",
       [](auto& f, auto&, auto&, auto& out) { f.modify_file(out.id, "v2"); }, false},
      {"nothing changed", [](auto&, auto&, auto&, auto&) {}, false},
      {"no view named", [](auto& f, auto&, auto& file, auto&) { f.modify_file(file.id, "v2"); },
       false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case builds fresh nodes with a numbered name, because a refused case leaves its folder
    // behind and a reused name would clash.
    const std::string tag = std::to_string(++n);
    auto folder = fake.add_folder(std::nullopt, "folder" + tag);
    auto sub = fake.add_folder(folder.id, "sub");
    auto file = fake.add_file(sub.id, "x" + tag, "v1");
    auto outside = fake.add_file(std::nullopt, "outside" + tag, "v1");
    // The view is taken after setup and before the change, so only the change counts as made
    // since.
    const std::uint64_t view = fake.latest_cursor();
    c.change(fake, sub, file, outside);
    // The folder's own etag is still current, so any refusal here comes from the cursor check
    // alone.
    auto deleted = run(client->delete_node(
        folder.id, folder.etag, c.with_view ? std::optional<std::uint64_t>(view) : std::nullopt));
    if (c.with_view) {
      EXPECT_EQ(last_request().header("X-Darsk-Seen-Cursor"), std::to_string(view));
    }
    // A refused deletion leaves the folder in place; an accepted one removes it.
    if (c.refused) {
      EXPECT_EQ(deleted.error(),
                ApiError::conflict("409 Conflict: the folder holds changes made since"));
      EXPECT_TRUE(fake.node(folder.id).has_value());
    } else {
      EXPECT_TRUE(deleted.has_value()) << deleted.error().message();
      EXPECT_FALSE(fake.node(folder.id).has_value());
    }
  }
}

TEST_F(NodeOpsTest, TheDrivesRefusalsKeepTheirKinds) {
  fake.add_folder(std::nullopt, "docs");
  // A name that is already taken is reported as Conflict, carrying the drive's status line.
  EXPECT_EQ(run(client->create_folder(std::nullopt, "docs")).error(),
            ApiError::conflict("409 Conflict: name already exists"));
  // An unknown id is reported as Deleted by each of delete, rename and move.
  EXPECT_EQ(run(client->delete_node("missing")).error(), ApiError::deleted("node not found"));
  EXPECT_EQ(run(client->rename_node("missing", "x")).error(), ApiError::deleted("node not found"));
  EXPECT_EQ(run(client->move_node("missing", std::nullopt)).error(),
            ApiError::deleted("node not found"));
  // A scripted 409 keeps its kind, and the message is the status line followed by the body.
  fake.script(Answer{.status = 409, .body = "busy"});
  EXPECT_EQ(run(client->delete_node("n1")).error(), ApiError::conflict("409 Conflict: busy"));
}

TEST_F(NodeOpsTest, ANameThatIsNotUtf8IsRefusedBeforeSending) {
  // The byte 0xFF never occurs in UTF-8, so the name is refused as Terminal before any request
  // goes out.
  auto result = run(client->create_folder(std::nullopt, "bad\xFF"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ApiErrorKind::Terminal);
  EXPECT_TRUE(fake.requests().empty());

  // The token is read first: without one the failure is still Authentication.
  tokens->set_token(std::nullopt);
  EXPECT_EQ(run(client->rename_node("n1", "bad\xFF")).error(),
            ApiError::authentication("no token available"));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(NodeOpsTest, AnUndecodableNodeIsTerminal) {
  // The node lacks required fields, so decoding fails, and the message names the operation.
  fake.script(Answer{.status = 201, .body = R"({"node":{"id":"x","kind":"folder"}})"});
  EXPECT_EQ(run(client->create_folder(std::nullopt, "a")).error(),
            ApiError::terminal("invalid create_folder response: error decoding response body"));
  // A 200 with no body at all fails the same way.
  fake.script(Answer{.status = 200});
  EXPECT_EQ(run(client->rename_node("n1", "b")).error(),
            ApiError::terminal("invalid rename_node response: error decoding response body"));
  // The body is cut after 20 bytes, so it never forms complete JSON.
  fake.script(Answer{.status = 200,
                     .body = R"({"node":["n1",null,"file","a",null,0,null,"e","t"]})",
                     .fault = Answer::Fault::TruncateBody,
                     .truncate_at = 20});
  EXPECT_EQ(run(client->move_node("n1", std::nullopt)).error(),
            ApiError::terminal("invalid move_node response: error decoding response body"));
}

}  // namespace
}  // namespace darsk::api
