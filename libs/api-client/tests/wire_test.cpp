/*
 * Tests the wire readers against JSON bodies. Each body is either built by editing one member of a
 * known-good node text or written out in full. The tests cover strict number, string and kind
 * rules, the object and positional array forms, and members that are optional or defaulted. Bodies
 * may also carry surrounding whitespace or trailing text, which the readers must judge. Every
 * reader returns an optional-like result, so the tests check acceptance through has_value() or its
 * boolean value.
 */
#include "darsk/api/wire.hpp"

#include <string>

#include <gtest/gtest.h>

namespace darsk::api {
namespace {

// A valid node with a null parentId and no mimeType. The case table locates its edits by exact
// substring, so each search text must appear in this literal.
constexpr std::string_view kNode =
    R"({"id":"n1","parentId":null,"kind":"file","name":"a.txt","sizeBytes":3,)"
    R"("contentHash":"abc","etag":"e1","updatedAt":"2024-01-01T00:00:00Z"})";

// Only the first occurrence is replaced. The EXPECT names the search text when it is absent, so a
// stale case is reported rather than passing silently.
std::string node_with(std::string_view replace, std::string_view with) {
  std::string text(kNode);
  const auto at = text.find(replace);
  EXPECT_NE(at, std::string::npos) << replace;
  text.replace(at, replace.size(), with);
  return text;
}

// Wraps a node in the {"node": ...} object that read_node_envelope expects.
std::string envelope(std::string_view node) { return "{\"node\":" + std::string(node) + "}"; }

TEST(WireNode, ReadsAllFields) {
  auto node = read_node_envelope(envelope(kNode));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->id, "n1");
  // A null parentId and an absent mimeType both read as nullopt.
  EXPECT_EQ(node->parent_id, std::nullopt);
  EXPECT_EQ(node->kind, NodeKind::File);
  EXPECT_EQ(node->name, "a.txt");
  EXPECT_EQ(node->mime_type, std::nullopt);
  EXPECT_EQ(node->size_bytes, 3u);
  EXPECT_EQ(node->content_hash, "abc");
  EXPECT_EQ(node->etag, "e1");
  EXPECT_EQ(node->updated_at, "2024-01-01T00:00:00Z");
}

// One edit of kNode and whether the edited body must still be accepted.
struct NodeCase {
  std::string_view replace;
  std::string_view with;
  bool ok;
};

// Each case edits one member of a valid node.
constexpr NodeCase kNodeCases[] = {
    {R"("sizeBytes":3)", R"("sizeBytes":1.0)", false},
    {R"("sizeBytes":3)", R"("sizeBytes":-1)", false},
    {R"("sizeBytes":3)", R"("sizeBytes":-0)", false},
    {R"("sizeBytes":3)", R"("sizeBytes":1e3)", false},
    {R"("sizeBytes":3)", R"("sizeBytes":"12")", false},
    {R"("sizeBytes":3)", R"("sizeBytes":012)", false},
    {R"("sizeBytes":3)", R"("sizeBytes":18446744073709551616)", false},
    {R"("sizeBytes":3)", R"("sizeBytes":18446744073709551615)", true},
    {R"("sizeBytes":3)", R"("sizeBytes":null)", false},
    {R"("kind":"file")", R"("kind":"Folder")", false},
    {R"("kind":"file")", R"("kind":{"folder":null})", true},
    {R"("kind":"file")", R"("kind":{ "folder" : null })", true},
    {R"("kind":"file")", R"("kind":{"folder":1})", false},
    {R"("kind":"file")", R"("kind":{"folder":null,"file":null})", false},
    {R"("kind":"file")", R"("kind":1)", false},
    {R"("etag":"e1",)", "", false},
    {R"("etag":"e1")", R"("etag":null)", false},
    {R"(,"updatedAt":"2024-01-01T00:00:00Z")", "", false},
    {R"("parentId":null,)", "", true},
    {R"("parentId":null)", R"("parentId":"p")", true},
    {R"("parentId":null)", R"("parentId":7)", false},
    {R"("id":"n1")", R"("id":"n1","id":"n2")", false},
    {R"("id":"n1")", R"("id":"n1","extra":1,"extra":[1,{"a":[true,null]}])", true},
    {R"("id":"n1")", R"("id":"n1","deep":[[[[[[[[[[[[[[[[[[[[{}]]]]]]]]]]]]]]]]]]]])", true},
    {R"("id":"n1")", R"("id":"n1","bad":[1,])", false},
    {R"("id":"n1")", R"("id":"n1","bad":01)", false},
    {R"("2024-01-01T00:00:00Z")", R"("2024-01-01T00:00:00Z",)", false},
    {R"("id":"n1")", R"("id" "n1")", false},
    {R"("id":"n1")", R"(id:"n1")", false},
    {R"("name":"a.txt")", R"("name":"a\u00e9\ud83d\ude00\n")", true},
    {R"("name":"a.txt")", R"("name":"\ud83d")", false},
    {R"("name":"a.txt")", "\"name\":\"a\x01\"", false},
    {R"("name":"a.txt")", "\"name\":\"\xff\"", false},
    {R"("name":"a.txt")", R"("name":"\x")", false},
};

// The cases cover several rules. sizeBytes must be a plain non-negative integer that fits in 64
// bits: 18446744073709551615 (2^64-1) passes, one more fails, and -0, 1.0, 1e3, 012, "12" and null
// all fail. kind is a lowercase string or an object with exactly one key whose value is null.
// Duplicate known keys are refused, while unknown keys, even repeated or nested twenty deep, are
// skipped. The body is streamed so that a failing case shows its text.
TEST(WireNode, AppliesTheValueRules) {
  for (const auto& c : kNodeCases) {
    const std::string body = envelope(node_with(c.replace, c.with));
    EXPECT_EQ(read_node_envelope(body).has_value(), c.ok) << body;
  }
}

TEST(WireNode, DecodesEscapes) {
  auto node = read_node_envelope(envelope(node_with(R"("name":"a.txt")",
                                                    R"("name":"a\u00e9\ud83d\ude00\n\"\\\/")")));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->name, "a\xc3\xa9\xf0\x9f\x98\x80\n\"\\/");
}

// In the array form the node is nine positional values: id, parentId, kind, name, mimeType,
// sizeBytes, contentHash, etag and updatedAt.
TEST(WireNode, ReadsTheArrayForm) {
  auto node = read_node_envelope(
      R"({"node":["n1","p1",{"folder":null},"docs",null,0,null,"e","t"]})");
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->kind, NodeKind::Folder);
  EXPECT_EQ(node->parent_id, "p1");
  // Eight values are too few, and ten are too many.
  EXPECT_FALSE(read_node_envelope(R"({"node":["n1","p1","folder","docs",null,0,null,"e"]})"));
  EXPECT_FALSE(
      read_node_envelope(R"({"node":["n1","p1","folder","docs",null,0,null,"e","t",1]})"));
  // The envelope itself may also be an array whose single element is the node.
  EXPECT_TRUE(read_node_envelope(R"([["n1",null,"file","a",null,0,null,"e","t"]])"));
}

// Only space, tab, CR and LF may surround the body. A byte-order mark or form feed is refused, as
// is trailing content. An empty or whitespace-only body, a top level that is not an object or
// array, and a truncated body are refused as well.
TEST(WireBody, OnlyWhitespaceMaySurroundTheValue) {
  const std::string good = envelope(kNode);
  EXPECT_TRUE(read_node_envelope(" \t\r\n" + good + " \n"));
  EXPECT_FALSE(read_node_envelope(good + "x"));
  EXPECT_FALSE(read_node_envelope(good + "{}"));
  EXPECT_FALSE(read_node_envelope("\xEF\xBB\xBF" + good));
  EXPECT_FALSE(read_node_envelope("\f" + good));
  EXPECT_FALSE(read_node_envelope(" \n "));
  EXPECT_FALSE(read_node_envelope(""));
  EXPECT_FALSE(read_node_envelope("null"));
  EXPECT_FALSE(read_node_envelope(R"("text")"));
  EXPECT_FALSE(read_node_envelope(good.substr(0, good.size() - 1)));
}

// overwritten defaults to false when absent but must be a boolean when present, so null and 1 are
// refused. The array form takes the node and an optional flag, and an empty array lacks the
// required node.
TEST(WireUploadEnvelope, OverwrittenDefaultsToFalse) {
  auto plain = read_upload_envelope(envelope(kNode));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->overwritten);
  const std::string with = "{\"node\":" + std::string(kNode) + ",\"overwritten\":true}";
  auto set = read_upload_envelope(with);
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->overwritten);
  EXPECT_FALSE(read_upload_envelope("{\"node\":" + std::string(kNode) + ",\"overwritten\":null}"));
  EXPECT_FALSE(read_upload_envelope("{\"node\":" + std::string(kNode) + ",\"overwritten\":1}"));
  EXPECT_TRUE(read_upload_envelope("[" + std::string(kNode) + "]"));
  EXPECT_TRUE(read_upload_envelope("[" + std::string(kNode) + ",false]"));
  EXPECT_FALSE(read_upload_envelope("[]"));
}

// organizationName may be omitted but not null. Every other member keeps its type, so a numeric
// expiresAt is refused. The array form takes exactly four or five strings.
TEST(WireDeviceToken, OrganizationNameDefaultsToEmpty) {
  auto plain = read_device_token_response(
      R"({"deviceId":"d","token":"t","expiresAt":"x","organizationId":"o"})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->organization_name, "");
  EXPECT_FALSE(read_device_token_response(
      R"({"deviceId":"d","token":"t","expiresAt":"x","organizationId":"o",)"
      R"("organizationName":null})"));
  EXPECT_FALSE(read_device_token_response(
      R"({"deviceId":"d","token":"t","expiresAt":5,"organizationId":"o"})"));
  auto four = read_device_token_response(R"(["d","t","x","o"])");
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->organization_id, "o");
  EXPECT_EQ(four->organization_name, "");
  auto five = read_device_token_response(R"(["d","t","x","o","Org"])");
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->organization_name, "Org");
  EXPECT_FALSE(read_device_token_response(R"(["d","t","x","o","Org","more"])"));
  EXPECT_FALSE(read_device_token_response(R"(["d","t","x"])"));
}

// Each entry must fit in 32 bits: 4294967295 passes and 4294967296 fails. The received member is
// required, while an empty list is valid.
TEST(WireParts, ReadsU32Lists) {
  auto parts = read_parts_received(R"({"received":[1, 2, 4294967295]})");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->received, (std::vector<std::uint32_t>{1, 2, 4294967295u}));
  EXPECT_FALSE(read_parts_received(R"({"received":[4294967296]})"));
  EXPECT_FALSE(read_parts_received(R"({})"));
  EXPECT_FALSE(read_parts_received(R"({"received":[1,]})"));
  EXPECT_TRUE(read_parts_received(R"({"received":[]})"));
}

// Members are matched by name, not position, and partSize is required.
TEST(WireUploadSession, ReadsIdAndPartSize) {
  auto session = read_upload_session(R"({"partSize":8388608,"uploadId":"u1"})");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->upload_id, "u1");
  EXPECT_EQ(session->part_size, 8388608u);
  EXPECT_FALSE(read_upload_session(R"({"uploadId":"u1"})"));
}

constexpr std::string_view kDelete =
    R"({"seq":4,"op":"delete","id":"n1","kind":"file","name":"a","path":"a"})";

// Each change is joined into the array as raw text, so callers may pass several entries separated
// by commas.
std::string page_of(std::string_view change) {
  return R"({"changes":[)" + std::string(change) + R"(],"nextCursor":9,"hasMore":true,"latest":9})";
}

TEST(WireChanges, ReadsEntriesAndOptionalFields) {
  auto page = read_changes_page(page_of(kDelete));
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->changes.size(), 1u);
  const ChangeDto& change = page->changes[0];
  EXPECT_EQ(change.seq, 4u);
  EXPECT_EQ(change.op, ChangeOp::Delete);
  EXPECT_EQ(change.etag, std::nullopt);
  EXPECT_EQ(change.size_bytes, std::nullopt);
  EXPECT_EQ(page->next_cursor, 9u);
  EXPECT_TRUE(page->has_more);

  auto empty =
      read_changes_page(R"({"changes": [], "nextCursor": 7, "hasMore": false, "latest": 7})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->changes.empty());
  EXPECT_FALSE(empty->has_more);
}

// Dropping name, kind or path from only the second entry refuses the whole page.
TEST(WireChanges, OneBadEntryRejectsThePage) {
  const std::string good(kDelete);
  for (std::string_view member : {R"(,"name":"a")", R"(,"kind":"file")", R"(,"path":"a")"}) {
    std::string bad = good;
    bad.erase(bad.find(member), member.size());
    EXPECT_FALSE(read_changes_page(page_of(good + "," + bad))) << bad;
  }
  // 14 is the length of "hasMore":true. The edit turns the flag into a number, which must be
  // refused.
  EXPECT_FALSE(read_changes_page(page_of(good).replace(page_of(good).find("\"hasMore\":true"),
                                                        14, "\"hasMore\":1")));
  // latest is required even when the page is otherwise complete.
  EXPECT_FALSE(read_changes_page(R"({"changes":[],"nextCursor":7,"hasMore":false})"));
  // Unlike a node's etag, a change's etag may be null, and sizeBytes may be given.
  EXPECT_TRUE(read_changes_page(page_of(
      R"({"seq":5,"op":"upsert","id":"n","kind":"file","name":"a","path":"a",)"
      R"("etag":null,"sizeBytes":2})")));
}

// An absent and a null nextPageToken both read as nullopt.
TEST(WireSnapshot, NextPageTokenIsOptional) {
  auto absent = read_snapshot_page(R"({"items":[],"cursor":3})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->next_page_token, std::nullopt);
  auto null = read_snapshot_page(R"({"items":[],"cursor":3,"nextPageToken":null})");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->next_page_token, std::nullopt);
  auto set = read_snapshot_page(
      "{\"items\":[" + std::string(kNode) + "],\"cursor\":3,\"nextPageToken\":\"p2\"}");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->next_page_token, "p2");
  ASSERT_EQ(set->items.size(), 1u);
  // Each item is read as a full node, so an empty object fails the page.
  EXPECT_FALSE(read_snapshot_page(R"({"items":[{}],"cursor":3})"));
}

}  // namespace
}  // namespace darsk::api
