// The journal's JSON records: their exact written form and the strict read form.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "upload/journal_records.hpp"

namespace darsk::sync {
namespace {

// Pins the exact bytes written: keys in a fixed order with no spaces, quotes inside values escaped
// with a backslash, and each unset optional field written as null rather than left out.
TEST(UploadRecords, WrittenCompactInTheFixedKeyOrderWithNullForAbsent) {
  EXPECT_EQ(serialize_upload_payload({.rel_path = "docs/a \"b\".txt",
                                      .name = "a \"b\".txt",
                                      .parent_id = "F",
                                      .node_id = std::nullopt,
                                      .if_match_etag = std::nullopt}),
            R"({"rel_path":"docs/a \"b\".txt","name":"a \"b\".txt","parent_id":"F",)"
            R"("node_id":null,"if_match_etag":null})");
  // The null fields are swapped here: parent_id is unset while node_id and if_match_etag are set,
  // so each optional field is written on its own.
  EXPECT_EQ(
      serialize_upload_payload({.rel_path = "n.txt",
                                .name = "n.txt",
                                .parent_id = std::nullopt,
                                .node_id = "N",
                                .if_match_etag = "E"}),
      R"({"rel_path":"n.txt","name":"n.txt","parent_id":null,"node_id":"N","if_match_etag":"E"})");
  // In the result record a non-ASCII path is written as its raw characters, and an empty etag is
  // written as an empty string, which stays distinct from null.
  EXPECT_EQ(serialize_upload_result({.rel_path = "é/x",
                                     .remote_id = "R",
                                     .name = "x",
                                     .parent_id = std::nullopt,
                                     .content_hash = "h",
                                     .etag = ""}),
            R"({"rel_path":"é/x","remote_id":"R","name":"x","parent_id":null,)"
            R"("content_hash":"h","etag":""})");
}

// Serializing and then parsing gives back an equal value, so a newline inside a path or name must
// survive the escaping both ways.
TEST(UploadRecords, ReadBackWhatWasWritten) {
  const UploadOpPayload payload{.rel_path = "a/b\nc",
                                .name = "b\nc",
                                .parent_id = "P",
                                .node_id = "N",
                                .if_match_etag = std::nullopt};
  EXPECT_EQ(parse_upload_payload(serialize_upload_payload(payload)), payload);
  const UploadOpResult result{.rel_path = "a",
                              .remote_id = "R",
                              .name = "a",
                              .parent_id = std::nullopt,
                              .content_hash = std::nullopt,
                              .etag = "E"};
  EXPECT_EQ(parse_upload_result(serialize_upload_result(result)), result);
}

// A case whose expected payload is nullopt must be refused as a whole.
TEST(UploadRecords, ReadFormAcceptsAndRefuses) {
  struct Case {
    const char* text;
    std::optional<UploadOpPayload> payload;
  };
  // Only the required fields are set here. A missing key or an explicit null for an optional field
  // must parse to these defaults.
  const UploadOpPayload minimal{.rel_path = "a", .name = "b"};
  // The first four inputs are accepted: keys in any order, whitespace around the object, an
  // explicit null, and unknown keys with nested values, which are ignored. Every input after them
  // must be refused.
  const Case cases[] = {
      {R"({"name":"b","rel_path":"a"})", minimal},  // any key order, optional keys missing
      {" {\"rel_path\":\"a\",\"name\":\"b\",\"parent_id\":null} \n", minimal},
      {R"({"rel_path":"a","name":"b","extra":{"x":[1,{"y":2}]},"more":3})", minimal},
      {R"({"rel_path":"a","name":"b","node_id":"N"})",
       UploadOpPayload{.rel_path = "a", .name = "b", .node_id = "N"}},
      {R"({"rel_path":"a"})", std::nullopt},                           // name missing
      {R"({"rel_path":"a","name":null})", std::nullopt},               // required null
      {R"({"rel_path":"a","name":"b","name":"c"})", std::nullopt},     // key twice
      {R"({"rel_path":"a","name":"b","parent_id":7})", std::nullopt},  // wrong type
      {R"({"rel_path":"a","name":"b","node_id":["N"]})", std::nullopt},
      {R"({"rel_path":"a","name":"b"} x)", std::nullopt},  // trailing text
      {R"({"rel_path":"a","name":"b"}{})", std::nullopt},
      {R"(["rel_path","a"])", std::nullopt},
      {R"("a")", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"{\"rel_path\":\"\xff\",\"name\":\"b\"}", std::nullopt},  // not UTF-8
  };
  // The input text is streamed into the failure message so that a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(parse_upload_payload(c.text), c.payload) << c.text;
}

// A result missing any one of its four required keys is refused, and so is one whose optional
// content_hash has the wrong type.
TEST(UploadRecords, ResultNeedsItsFourRequiredFields) {
  const std::string full = R"({"rel_path":"a","remote_id":"R","name":"a","etag":"E"})";
  ASSERT_TRUE(parse_upload_result(full));
  for (const char* key : {"rel_path", "remote_id", "name", "etag"}) {
    std::string text = full;
    // For "etag" the search finds the quoted key and replaces key.size() + 2 = 6 characters, the
    // key and its two quotes, with "other". The text stays valid JSON but no longer holds that
    // key.
    text.replace(text.find(std::string("\"") + key + "\""), std::string(key).size() + 2,
                 "\"other\"");
    EXPECT_EQ(parse_upload_result(text), std::nullopt) << text;
  }
  // An optional key of the wrong type refuses the whole record; it is not read as absent.
  EXPECT_EQ(parse_upload_result(
                R"({"rel_path":"a","remote_id":"R","name":"a","etag":"E","content_hash":false})"),
            std::nullopt);
}

}  // namespace
}  // namespace darsk::sync
