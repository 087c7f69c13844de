/*
 * Checks how ApiClient turns HTTP error answers into ApiError values: the kind chosen for each
 * status, the detail text built from the status line and body, and how error bodies are read and
 * decoded. Each case scripts one answer on the fake and makes one client call, and the tests use
 * changes, snapshot or delete_node to receive the answer.
 */
#include <string>

#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace darsk::api {
namespace {

using Answer = testing::ScriptedAnswer;

// message() prefixes the kind to the detail, except cursor_expired, whose text is fixed and has no
// detail.
TEST(ApiErrorText, ShowsTheKindAndMessage) {
  EXPECT_EQ(ApiError::transient("x").message(), "transient error: x");
  EXPECT_EQ(ApiError::conflict("x").message(), "conflict: x");
  EXPECT_EQ(ApiError::authentication("").message(), "authentication error: ");
  EXPECT_EQ(ApiError::terminal("x").message(), "terminal error: x");
  EXPECT_EQ(ApiError::deleted("x").message(), "deleted: x");
  EXPECT_EQ(ApiError::cursor_expired().message(), "cursor expired");
}

// One status, the kind it must map to and the detail expected when the body is "oops".
struct StatusCase {
  int status;
  ApiErrorKind kind;
  std::string_view detail;  // for the body "oops"
};

// 401 and 404 keep the body alone as detail, 410 keeps none, and other statuses prefix code and
// reason phrase, with "<unknown status code>" for codes without one. 5xx other than 507, and 429,
// are Transient; other 4xx, including 408, plus 3xx and 600, are Terminal. Example: 507 with body
// oops gives Terminal "507 Insufficient Storage: oops".
constexpr StatusCase kStatuses[] = {
    {401, ApiErrorKind::Authentication, "oops"},
    {404, ApiErrorKind::Deleted, "oops"},
    {409, ApiErrorKind::Conflict, "409 Conflict: oops"},
    {412, ApiErrorKind::Conflict, "412 Precondition Failed: oops"},
    {422, ApiErrorKind::Conflict, "422 Unprocessable Entity: oops"},
    {410, ApiErrorKind::CursorExpired, ""},
    {429, ApiErrorKind::Transient, "429 Too Many Requests: oops"},
    {500, ApiErrorKind::Transient, "500 Internal Server Error: oops"},
    {503, ApiErrorKind::Transient, "503 Service Unavailable: oops"},
    // The drive is full for this upload, not overloaded: a smaller one may still go.
    {507, ApiErrorKind::Terminal, "507 Insufficient Storage: oops"},
    {509, ApiErrorKind::Transient, "509 <unknown status code>: oops"},
    {599, ApiErrorKind::Transient, "599 <unknown status code>: oops"},
    {400, ApiErrorKind::Terminal, "400 Bad Request: oops"},
    {403, ApiErrorKind::Terminal, "403 Forbidden: oops"},
    {408, ApiErrorKind::Terminal, "408 Request Timeout: oops"},
    {418, ApiErrorKind::Terminal, "418 I'm a teapot: oops"},
    {420, ApiErrorKind::Terminal, "420 <unknown status code>: oops"},
    {451, ApiErrorKind::Terminal, "451 Unavailable For Legal Reasons: oops"},
    {499, ApiErrorKind::Terminal, "499 <unknown status code>: oops"},
    {301, ApiErrorKind::Terminal, "301 Moved Permanently: oops"},
    {304, ApiErrorKind::Terminal, "304 Not Modified: "},  // a 304 carries no body
    {306, ApiErrorKind::Terminal, "306 <unknown status code>: oops"},
    {600, ApiErrorKind::Terminal, "600 <unknown status code>: oops"},
};

class ErrorMappingTest : public ClientTest {};

// Every answer also carries a Location header, so the 3xx rows show redirects are reported rather
// than followed; 304 gets an empty body because that status carries none.
TEST_F(ErrorMappingTest, MapsEveryStatusToItsKind) {
  for (const auto& c : kStatuses) {
    fake.script(Answer{.status = c.status,
                       .headers = {{"Content-Type", "text/plain"}, {"Location", "/elsewhere"}},
                       .body = c.status == 304 ? "" : "oops"});
    auto result = run(client->changes(1, 500));
    ASSERT_FALSE(result.has_value()) << c.status;
    EXPECT_EQ(result.error().kind, c.kind) << c.status;
    EXPECT_EQ(result.error().detail, c.detail) << c.status;
  }
}

// An empty 401 body yields an empty detail, leaving only the prefix.
TEST_F(ErrorMappingTest, EmptyBodiesGiveEmptyTexts) {
  fake.script(Answer{.status = 401});
  auto result = run(client->snapshot(std::nullopt));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "authentication error: ");
}

// The body is cut after 4 bytes; the failed read leaves the detail's body part empty rather than
// holding the partial text.
TEST_F(ErrorMappingTest, AnUnreadableErrorBodyIsEmpty) {
  fake.script(Answer{.status = 409,
                     .body = "a long explanation",
                     .fault = Answer::Fault::TruncateBody,
                     .truncate_at = 4});
  auto result = run(client->snapshot(std::nullopt));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ApiError::conflict("409 Conflict: "));
}

// Error bodies go through the same charset decoding as decode_body_text.
struct CharsetCase {
  std::string_view content_type;
  std::string_view body;
  std::string_view text;
};

// A header charset, a UTF-16 byte-order mark with no charset, UTF-8 with an invalid byte replaced,
// and a UTF-8 byte-order mark that is dropped.
const CharsetCase kCharsets[] = {
    {"text/plain; charset=windows-1252", "d\xE9j\xE0 pris", "d\xC3\xA9j\xC3\xA0 pris"},
    {"text/plain", std::string_view("\xFF\xFEo\0k\0", 6), "ok"},
    {"application/json", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
    {"text/plain; charset=utf-8", "\xEF\xBB\xBF" "bom", "bom"},
};

// 404 maps to Deleted with the decoded body as its whole detail, so the text compares directly.
TEST_F(ErrorMappingTest, DecodesErrorBodiesByTheirCharset) {
  for (const auto& c : kCharsets) {
    fake.script(Answer{.status = 404,
                       .headers = {{"Content-Type", std::string(c.content_type)}},
                       .body = std::string(c.body)});
    auto result = run(client->delete_node("n1"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ApiError::deleted(std::string(c.text))) << c.content_type;
  }
}

}  // namespace
}  // namespace darsk::api
