// Content transfer against the fake drive over real HTTP: the exact requests, the answers' ETag
// and content-hash rules, header values refused before sending, bodies that break off, and a
// multi-part upload read back by download.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <random>

#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/testing/fake_drive.hpp"

namespace darsk::api {
namespace {

using testing::FakeDrive;
using testing::RecordedRequest;
using testing::ScriptedAnswer;

// Copies the text into bytes one for one, with no encoding step.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Returns the SHA-256 of the bytes as lowercase hex, two digits per byte, so a 32-byte digest
// gives 64 characters. This is the form the tests send as X-Darsk-Content-Hash.
std::string sha256_hex(const Bytes& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// A NodeEnvelope / UploadEnvelope body the readers accept.
std::string node_json(std::string_view id, std::string_view extra = "") {
  // Doubled braces are literal braces in fmt. The extra text is spliced in after the node object
  // but inside the envelope, so callers start it with a comma, as in ,"overwritten":true.
  return fmt::format(
      R"({{"node":{{"id":"{}","parentId":null,"kind":"file","name":"n","mimeType":null,)"
      R"("sizeBytes":1,"contentHash":null,"etag":"t","updatedAt":"x"}}{}}})",
      id, extra);
}

// Each test gets its own fake, runtime and client. The calls block on the runtime, so each test
// reads in sequence.
class TransferTest : public ::testing::Test {
 protected:
  template <class T>
  ApiResult<T> run(ApiTask<T> task) {
    return rt::block_on(runtime_, std::move(task));
  }

  // The one request the fake received since the last call.
  RecordedRequest only_request() {
    auto log = fake_.requests();
    // The log is cleared on every read, so the next check sees only the request of its own call.
    fake_.clear_requests();
    // A log with other than one entry fails the test; an empty log still returns a default
    // request.
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? RecordedRequest{} : log.front();
  }

  FakeDrive fake_;
  rt::Runtime runtime_{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2}};
  // This member is declared after fake_, so the fake already exists when base_url is read here.
  ApiClient client_{fake_.base_url(), std::make_shared<InMemoryTokenSource>("test-token")};
};

TEST_F(TransferTest, DownloadSendsRangeOnlyWhenGivenAndReturnsBodyTagAndHash) {
  auto file = fake_.add_file(std::nullopt, "a.txt", "0123456789");

  auto whole = run(client_.download(file.id, std::nullopt));
  ASSERT_TRUE(whole) << whole.error().message();
  // A whole download returns the body together with the tag and the hash the fake holds for the
  // file.
  EXPECT_EQ(*whole, (DownloadedContent{bytes_of("0123456789"), file.etag, file.content_hash}));
  auto req = only_request();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/drive/nodes/" + file.id + "/content");
  EXPECT_FALSE(req.header("Range"));
  EXPECT_EQ(req.body, "");

  // ByteRange{2, 4} includes both ends: it is sent as bytes=2-4 and returns the three bytes "234".
  auto part = run(client_.download(file.id, ByteRange{2, 4}));
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(text_of(part->bytes), "234");  // a 206 answer is a success
  EXPECT_EQ(only_request().header("Range"), "bytes=2-4");

  auto gone = run(client_.download("missing", std::nullopt));
  ASSERT_FALSE(gone);
  // An unknown id on download is reported as Deleted, as it is for node operations.
  EXPECT_EQ(gone.error().kind, ApiErrorKind::Deleted);
}

TEST_F(TransferTest, UploadIsCreateOnlyWithNameThenParentInTheQuery) {
  Bytes content = bytes_of("hello");
  std::string hash = sha256_hex(content);
  // The name holds a space and an ampersand, which the query must encode.
  auto node = run(client_.upload(std::nullopt, "a b&c.txt", content, hash));
  ASSERT_TRUE(node) << node.error().message();
  auto req = only_request();
  EXPECT_EQ(req.method, "POST");
  // The space becomes + and the & becomes %26. With no parent, the query says parentId=root rather
  // than leaving the field out.
  EXPECT_EQ(req.target, "/api/drive/upload?name=a+b%26c.txt&parentId=root");
  EXPECT_EQ(req.header("X-Darsk-Content-Hash"), hash);
  EXPECT_EQ(req.header("Content-Type"), "application/octet-stream");
  // If-None-Match: * asks the drive to create only, never to replace.
  EXPECT_EQ(req.header("If-None-Match"), "*");
  EXPECT_EQ(req.body, "hello");
  auto stored = fake_.node_by_path("a b&c.txt");
  ASSERT_TRUE(stored);
  EXPECT_EQ(node->id, stored->id);
  EXPECT_EQ(node->etag, stored->etag);
  EXPECT_EQ(node->content_hash, hash);

  auto folder = fake_.add_folder(std::nullopt, "docs");
  auto inside = run(client_.upload(folder.id, "x", bytes_of("1"), sha256_hex(bytes_of("1"))));
  ASSERT_TRUE(inside) << inside.error().message();
  // A folder's id goes into parentId unchanged, after name.
  EXPECT_EQ(only_request().query, "name=x&parentId=" + folder.id);
  EXPECT_EQ(inside->parent_id, folder.id);

  // The same name again is refused by the create-only precondition, not replaced.
  auto again = run(client_.upload(std::nullopt, "a b&c.txt", bytes_of("other"),
                                  sha256_hex(bytes_of("other"))));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ApiErrorKind::Conflict);
  EXPECT_EQ(fake_.node(stored->id)->content, "hello");
}

TEST_F(TransferTest, UploadReturnsTheNodeAloneAlsoWhenOverwritten) {
  // An extra overwritten field in the envelope is accepted, and only the node is returned.
  fake_.script({.status = 200, .body = node_json("n9", R"(,"overwritten":true)")});
  auto node = run(client_.upload(std::nullopt, "a", bytes_of("x"), "h"));
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(node->id, "n9");
}

TEST_F(TransferTest, OverwriteSendsTheQuotedTagAsPrecondition) {
  auto file = fake_.add_file(std::nullopt, "a.txt", "old");
  Bytes content = bytes_of("new content");
  auto node = run(client_.overwrite(file.id, content, sha256_hex(content), file.etag));
  ASSERT_TRUE(node) << node.error().message();
  auto req = only_request();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/api/drive/nodes/" + file.id + "/content");
  // The caller passes the bare tag; the client adds the quotes in If-Match.
  EXPECT_EQ(req.header("If-Match"), "\"" + file.etag + "\"");
  EXPECT_EQ(req.header("X-Darsk-Content-Hash"), sha256_hex(content));
  EXPECT_EQ(req.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(req.body, "new content");
  EXPECT_NE(node->etag, file.etag);
  EXPECT_EQ(node->etag, fake_.node(file.id)->etag);
  EXPECT_EQ(fake_.node(file.id)->content, "new content");

  // The tag of before no longer matches; an empty tag is sent as two quotes and matches nothing.
  for (const std::string& stale : {file.etag, std::string()}) {
    auto refused = run(client_.overwrite(file.id, bytes_of("x"), sha256_hex(bytes_of("x")), stale));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ApiErrorKind::Conflict);
    EXPECT_EQ(only_request().header("If-Match"), "\"" + stale + "\"");
  }
  // Neither refused overwrite changed the stored content.
  EXPECT_EQ(fake_.node(file.id)->content, "new content");
}

TEST_F(TransferTest, SessionRequestsCarryTheirExactBodiesAndPaths) {
  // With a part size of 4, the 6-byte file takes two parts: 4 bytes, then 2.
  fake_.set_part_size(4);
  auto session = run(client_.create_upload_session(std::nullopt, "big.bin", 6, std::nullopt, false));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->part_size, 4u);
  auto create = only_request();
  EXPECT_EQ(create.method, "POST");
  EXPECT_EQ(create.target, "/api/drive/uploads");
  EXPECT_EQ(create.header("Content-Type"), "application/json");
  // The keys go out in alphabetical order, and an absent mimeType or parentId is written as null.
  EXPECT_EQ(create.body,
            R"({"mimeType":null,"name":"big.bin","overwrite":false,"parentId":null,"sizeBytes":6})");

  auto received = run(client_.upload_part(session->upload_id, 1, bytes_of("0123")));
  ASSERT_TRUE(received) << received.error().message();
  // The reply lists the part numbers received so far.
  EXPECT_EQ(received->received, std::vector<std::uint32_t>{1});
  auto part = only_request();
  EXPECT_EQ(part.method, "PUT");
  EXPECT_EQ(part.target, "/api/drive/uploads/" + session->upload_id + "/parts/1");
  EXPECT_EQ(part.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(part.body, "0123");
  ASSERT_TRUE(run(client_.upload_part(session->upload_id, 2, bytes_of("45"))));
  // Clearing the log here lets only_request see just the completion.
  fake_.clear_requests();

  std::string hash = sha256_hex(bytes_of("012345"));
  auto node = run(client_.complete_upload(session->upload_id, hash));
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(node->name, "big.bin");
  EXPECT_EQ(node->size_bytes, 6u);
  auto complete = only_request();
  EXPECT_EQ(complete.method, "POST");
  EXPECT_EQ(complete.target, "/api/drive/uploads/" + session->upload_id + "/complete");
  EXPECT_EQ(complete.header("X-Darsk-Content-Hash"), hash);
  // Completion carries the hash as a header and sends no body, so it has no Content-Type.
  EXPECT_FALSE(complete.header("Content-Type"));
  EXPECT_EQ(complete.body, "");

  auto folder = fake_.add_folder(std::nullopt, "docs");
  auto second = run(client_.create_upload_session(folder.id, "b", 1, "text/plain", true));
  ASSERT_TRUE(second) << second.error().message();
  // A given mimeType and a parent go out as strings, and overwrite as true.
  EXPECT_EQ(only_request().body, R"({"mimeType":"text/plain","name":"b","overwrite":true,"parentId":")" +
                                     folder.id + R"(","sizeBytes":1})");
  ASSERT_TRUE(run(client_.abort_upload(second->upload_id)));
  auto abort = only_request();
  EXPECT_EQ(abort.method, "DELETE");
  EXPECT_EQ(abort.target, "/api/drive/uploads/" + second->upload_id);
  EXPECT_EQ(abort.body, "");
  // Aborting closes the session on the fake.
  EXPECT_EQ(fake_.open_upload_sessions(), 0u);
}

TEST_F(TransferTest, PartNumbersAreWrittenInDecimal) {
  fake_.script({.status = 200, .body = R"({"received":[4294967295]})"});
  // 4294967295 is the largest 32-bit part number; the path must show all ten digits, with no sign
  // and no hex.
  auto received = run(client_.upload_part("u1", 4294967295u, bytes_of("x")));
  ASSERT_TRUE(received) << received.error().message();
  EXPECT_EQ(only_request().path, "/api/drive/uploads/u1/parts/4294967295");
}

TEST_F(TransferTest, AbortSucceedsOnAnyTwoHundredAnswer) {
  // An abort ignores the reply body, so a 200 that is not JSON succeeds.
  fake_.script({.status = 200, .body = "not json at all"});
  EXPECT_TRUE(run(client_.abort_upload("u1")));
  // This second call gets the fake's own answer, and no session u1 exists, so it is reported as
  // Deleted.
  auto missing = run(client_.abort_upload("u1"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ApiErrorKind::Deleted);
}

// One download reply: the headers sent, and the etag and content_hash expected. A case with no
// etag expects the download to fail.
struct EtagCase {
  testing::HeaderList headers;
  std::optional<std::string> etag;  // none: the download fails for a missing ETag
  std::optional<std::string> content_hash;
};

TEST_F(TransferTest, DownloadReadsEtagAndContentHashByTheirRules) {
  // One pair of outer quotes is stripped, and only when both are present. So "\"" and "\"abc" stay
  // as they are, and W/ weak tags are kept whole. Header names match in any case, and the first
  // ETag wins over a second. A hash holding control or non-ASCII bytes is dropped while the
  // download still succeeds. An ETag missing, or holding such bytes, fails the download.
  const std::vector<EtagCase> cases = {
      {{{"ETag", "\"abc\""}}, "abc", std::nullopt},
      {{{"ETag", "abc"}}, "abc", std::nullopt},
      {{{"ETag", "\""}}, "\"", std::nullopt},
      {{{"ETag", "\"\""}}, "", std::nullopt},
      {{{"ETag", "\"\"\"\""}}, "\"\"", std::nullopt},
      {{{"ETag", "\"abc"}}, "\"abc", std::nullopt},
      {{{"ETag", "W/\"abc\""}}, "W/\"abc\"", std::nullopt},
      {{{"ETag", ""}}, "", std::nullopt},
      {{{"ETag", "a\tb"}}, "a\tb", std::nullopt},
      {{{"etag", "\"lower\""}, {"x-darsk-content-hash", "h1"}}, "lower", "h1"},
      {{{"ETag", "\"first\""}, {"ETag", "\"second\""}}, "first", std::nullopt},
      {{{"ETag", "t"}, {"X-Darsk-Content-Hash", ""}}, "t", ""},
      {{{"ETag", "t"}, {"X-Darsk-Content-Hash", "caf\xc3\xa9"}}, "t", std::nullopt},
      {{{"ETag", "t"}, {"X-Darsk-Content-Hash", "a\x01z"}}, "t", std::nullopt},
      {{{"ETag", "t"}, {"X-Darsk-Content-Hash", "a\x7fz"}}, "t", std::nullopt},
      {{}, std::nullopt, std::nullopt},
      {{{"X-Darsk-Content-Hash", "h"}}, std::nullopt, std::nullopt},
      {{{"ETag", "\"caf\xc3\xa9\""}}, std::nullopt, std::nullopt},
      {{{"ETag", "\"a\x01\""}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fake_.script({.status = 200, .headers = c.headers, .body = "body"});
    auto got = run(client_.download("n1", std::nullopt));
    // Each case is labelled by its first header's value; an empty header list gets a fixed label.
    std::string label = c.headers.empty() ? "(no headers)" : c.headers[0].second;
    if (c.etag) {
      ASSERT_TRUE(got) << label << ": " << got.error().message();
      EXPECT_EQ(got->etag, *c.etag) << label;
      EXPECT_EQ(got->content_hash, c.content_hash) << label;
      EXPECT_EQ(text_of(got->bytes), "body") << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message(), "terminal error: download response missing ETag header") << label;
    }
  }
}

TEST_F(TransferTest, MissingEtagFailsBeforeTheBodyIsRead) {
  // The answer announces far more body than it sends and keeps the connection open: a client
  // that read the body would wait for it until its stall time-out.
  ApiClient client(fake_.base_url(), std::make_shared<InMemoryTokenSource>("test-token"),
                   ApiClientOptions{.stall_timeout = std::chrono::seconds(30)});
  // The reply promises 1,000,000 bytes but sends 1, so the client can decide only from the
  // headers.
  fake_.script({.status = 200, .headers = {{"Content-Length", "1000000"}}, .body = "x"});
  auto got = run(client.download("n1", std::nullopt));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "terminal error: download response missing ETag header");
}

TEST_F(TransferTest, HeaderValuesTheGrammarRefusesAreNeverSent) {
  auto file = fake_.add_file(std::nullopt, "a.txt", "x");
  // The header values carry LF, DEL, CR or NUL. Each is refused as Transient before sending.
  const std::vector<std::pair<std::string, std::function<ApiTask<NodeDto>()>>> cases = {
      {"etag with line feed", [&] { return client_.overwrite(file.id, bytes_of("y"), "h", "e\nX: y"); }},
      {"etag with DEL", [&] { return client_.overwrite(file.id, bytes_of("y"), "h", "e\x7f"); }},
      {"hash with CR", [&] { return client_.overwrite(file.id, bytes_of("y"), "h\r", file.etag); }},
      {"upload hash with NUL",
       [&] { return client_.upload(std::nullopt, "b", bytes_of("y"), std::string("h\0", 2)); }},
      {"complete hash with line feed", [&] { return client_.complete_upload("u1", "h\n"); }},
  };
  for (const auto& [label, call] : cases) {
    auto got = run(call());
    ASSERT_FALSE(got) << label;
    EXPECT_EQ(got.error().kind, ApiErrorKind::Transient) << label;
  }
  // None of the refused calls reached the fake.
  EXPECT_TRUE(fake_.requests().empty());

  // Bytes of 128 and more are allowed in a request header: this one reaches the service.
  auto sent = run(client_.overwrite(file.id, bytes_of("y"), "h", "caf\xc3\xa9"));
  // The non-ASCII tag is sent, and the fake refuses it as a tag that does not match, which gives
  // Conflict.
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, ApiErrorKind::Conflict);
  EXPECT_EQ(only_request().header("If-Match"), "\"caf\xc3\xa9\"");
}

// One operation of each kind, answered 2xx with a body that breaks off.
struct TruncatedCase {
  std::string label;
  // Starts one operation and returns it as a task with no value, so different operations fit one
  // table.
  std::function<ApiTask<void>(ApiClient&)> call;
  // The expected error is compared by its full message, which includes the kind.
  std::optional<ApiError> error;  // none: the operation succeeds
};

// Turns any ApiTask<T> into ApiTask<void>: an error passes through unchanged and a value is
// discarded.
template <class T>
ApiTask<void> drop_value(ApiTask<T> task) {
  auto result = co_await std::move(task);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return ApiResult<void>{};
}

TEST_F(TransferTest, TruncatedBodiesFailByTheOperationsRules) {
  auto invalid = [](std::string_view op) {
    return ApiError::terminal(fmt::format("invalid {} response: error decoding response body", op));
  };
  // A download reports a cut body as Transient. Operations that read a record report Terminal
  // decode errors that name the operation. Abort succeeds because it never reads the body.
  const std::vector<TruncatedCase> cases = {
      {"download",
       [](ApiClient& c) { return drop_value(c.download("n1", std::nullopt)); },
       ApiError::transient("error decoding response body")},
      {"upload", [](ApiClient& c) { return drop_value(c.upload(std::nullopt, "a", {}, "h")); },
       invalid("upload")},
      {"overwrite", [](ApiClient& c) { return drop_value(c.overwrite("n1", {}, "h", "t")); },
       invalid("overwrite")},
      {"create_upload_session",
       [](ApiClient& c) {
         return drop_value(c.create_upload_session(std::nullopt, "a", 1, std::nullopt, false));
       },
       invalid("create_upload_session")},
      {"upload_part", [](ApiClient& c) { return drop_value(c.upload_part("u1", 1, {})); },
       invalid("upload_part")},
      {"complete_upload", [](ApiClient& c) { return drop_value(c.complete_upload("u1", "h")); },
       invalid("complete_upload")},
      {"abort_upload", [](ApiClient& c) { return c.abort_upload("u1"); }, std::nullopt},
  };
  // Cutting at half the body's length means the JSON never closes.
  const std::string body = node_json("n1");
  for (const auto& c : cases) {
    // The ETag header lets download pass its header check, so it fails only on the body.
    fake_.script({.status = 200, .headers = {{"ETag", "\"t\""}}, .body = body,
                  .fault = ScriptedAnswer::Fault::TruncateBody, .truncate_at = body.size() / 2});
    auto got = run(c.call(client_));
    if (c.error) {
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error().message(), c.error->message()) << c.label;
    } else {
      EXPECT_TRUE(got) << c.label << ": " << got.error().message();
    }
  }
}

TEST_F(TransferTest, RecordsTheReadersRefuseFailTheOperation) {
  // The empty object lacks the received list, so the part reply is refused.
  fake_.script({.status = 200, .body = "{}"});
  auto part = run(client_.upload_part("u1", 1, bytes_of("x")));
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message(),
            "terminal error: invalid upload_part response: error decoding response body");

  // overwritten:null is refused, while overwritten:true was accepted in an earlier test.
  fake_.script({.status = 201, .body = node_json("n1", R"(,"overwritten":null)")});
  auto node = run(client_.complete_upload("u1", "h"));
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().message(),
            "terminal error: invalid complete_upload response: error decoding response body");
}

TEST_F(TransferTest, MultiPartUploadRoundTripsThroughDownload) {
  // Parts are 256 KiB. Three full parts plus 12,345 bytes make four parts, so number ends at 5.
  constexpr std::uint64_t kPart = 256 * 1024;
  fake_.set_part_size(kPart);
  Bytes content(3 * kPart + 12345);
  // The fixed seed makes the random content the same on every run.
  std::mt19937 random(7);
  for (auto& b : content) b = static_cast<std::uint8_t>(random());
  const std::string hash = sha256_hex(content);
  auto folder = fake_.add_folder(std::nullopt, "docs");
  // The cursor is read before the session, so the changes after it hold only what the upload
  // produced.
  const std::uint64_t cursor = fake_.latest_cursor();

  auto session = run(client_.create_upload_session(folder.id, "big.bin", content.size(),
                                                   std::nullopt, false));
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_EQ(session->part_size, kPart);
  std::uint32_t number = 1;
  for (std::uint64_t offset = 0; offset < content.size(); offset += session->part_size, ++number) {
    // Each part ends at the next part boundary or at the end of the content, so the last part is
    // the 12,345-byte remainder.
    auto end = std::min<std::uint64_t>(offset + session->part_size, content.size());
    Bytes part(content.begin() + static_cast<std::ptrdiff_t>(offset),
               content.begin() + static_cast<std::ptrdiff_t>(end));
    auto received = run(client_.upload_part(session->upload_id, number, std::move(part)));
    ASSERT_TRUE(received) << received.error().message();
  }
  EXPECT_EQ(number, 5u);
  auto node = run(client_.complete_upload(session->upload_id, hash));
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(node->parent_id, folder.id);
  EXPECT_EQ(node->size_bytes, content.size());
  EXPECT_EQ(node->content_hash, hash);

  auto back = run(client_.download(node->id, std::nullopt));
  ASSERT_TRUE(back) << back.error().message();
  // The bytes read back match the bytes uploaded, and the tag and hash match the node that
  // completion returned.
  EXPECT_TRUE(back->bytes == content);
  EXPECT_EQ(back->etag, node->etag);
  EXPECT_EQ(back->content_hash, hash);

  // The completed upload shows in the change feed as the new node.
  auto changes = run(client_.changes(cursor, 500));
  ASSERT_TRUE(changes) << changes.error().message();
  ASSERT_EQ(changes->changes.size(), 1u);
  EXPECT_EQ(changes->changes[0].op, ChangeOp::Upsert);
  EXPECT_EQ(changes->changes[0].id, node->id);
  EXPECT_EQ(changes->changes[0].etag, node->etag);
}

}  // namespace
}  // namespace darsk::api
