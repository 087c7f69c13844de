// The upload transfer against the fake drive over real HTTP through the real client. Faults the
// fake cannot script on its own (an answer to one particular part, a file changed while parts go
// out) come from HookedDrive, which runs a hook just before forwarding a call to the real client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/sync/disk/content_hash.hpp"
#include "darsk/testing/fake_drive.hpp"
#include "darsk/testing/sanitizer.hpp"
#include "darsk/testing/temp_dir.hpp"
#include "upload/upload.hpp"

namespace darsk::sync {
namespace {

using api::ApiTask;
using api::Bytes;
using testing::RecordedRequest;
using testing::ScriptedAnswer;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::string_view kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The real client with hooks, and a count of how many of its calls ever ran at once.
class HookedDrive final : public api::DriveApi {
 public:
  // Holds the real client by reference only, so the client must outlive this wrapper; in the
  // fixture it is declared before `hooked`, which is built after it and destroyed before it.
  explicit HookedDrive(api::DriveApi& real) : real_(real) {}

  // Runs after the real call returns a session and before the upload code sees it. A test can
  // change the part size here, or act on the file once the session exists. It is not called when
  // session creation fails.
  std::function<void(api::UploadSession&)> after_session;  // may rewrite the session's answer
  // Gets the part's number, counted from 1. It runs before that part is forwarded, so an answer it
  // scripts on the fake answers that part's request.
  std::function<void(std::uint32_t)> before_part;
  // Runs before the abort is forwarded, so an answer it scripts on the fake lands on the DELETE.
  std::function<void()> before_abort;

  // The highest number of counted calls in flight together since construction. It is never reset,
  // so in a loop it covers every iteration.
  int most_at_once() const { return most_; }

  // Snapshot, changes, download and the folder and node calls are forwarded untouched and are not
  // counted; only the upload calls take a Busy.
  ApiTask<api::SnapshotPage> snapshot(std::optional<std::string> token) override {
    return real_.snapshot(std::move(token));
  }
  ApiTask<api::ChangesPage> changes(std::uint64_t cursor, std::uint32_t limit) override {
    return real_.changes(cursor, limit);
  }
  ApiTask<api::DownloadedContent> download(std::string id,
                                           std::optional<api::ByteRange> range) override {
    return real_.download(std::move(id), range);
  }
  ApiTask<api::NodeDto> upload(std::optional<std::string> parent_id, std::string name,
                               Bytes content, std::string hash) override {
    // Busy lives across the co_await, so the call counts as running until the real client's answer
    // arrives.
    Busy busy(*this);
    co_return co_await real_.upload(std::move(parent_id), std::move(name), std::move(content),
                                    std::move(hash));
  }
  ApiTask<api::NodeDto> overwrite(std::string id, Bytes content, std::string hash,
                                  std::string etag) override {
    Busy busy(*this);
    co_return co_await real_.overwrite(std::move(id), std::move(content), std::move(hash),
                                       std::move(etag));
  }
  ApiTask<api::NodeDto> create_folder(std::optional<std::string> parent_id,
                                      std::string name) override {
    return real_.create_folder(std::move(parent_id), std::move(name));
  }
  ApiTask<api::NodeDto> rename_node(std::string id, std::string name,
                                    std::optional<std::string> etag) override {
    return real_.rename_node(std::move(id), std::move(name), std::move(etag));
  }
  ApiTask<api::NodeDto> move_node(std::string id, std::optional<std::string> parent,
                                  std::optional<std::string> etag) override {
    return real_.move_node(std::move(id), std::move(parent), std::move(etag));
  }
  ApiTask<void> delete_node(std::string id, std::optional<std::string> etag,
                            std::optional<std::uint64_t> seen) override {
    return real_.delete_node(std::move(id), std::move(etag), seen);
  }
  ApiTask<api::UploadSession> create_upload_session(std::optional<std::string> parent_id,
                                                    std::string name, std::uint64_t size,
                                                    std::optional<std::string> mime,
                                                    bool overwrite) override {
    Busy busy(*this);
    auto session = co_await real_.create_upload_session(std::move(parent_id), std::move(name),
                                                        size, std::move(mime), overwrite);
    // Only a successful session reaches the hook; an error result passes through unchanged.
    if (session && after_session) after_session(*session);
    co_return session;
  }
  ApiTask<api::PartsReceived> upload_part(std::string id, std::uint32_t number,
                                          Bytes content) override {
    Busy busy(*this);
    // The part's bytes are already in `content` when the hook runs. A change made to the file here
    // only shows in reads made after this part.
    if (before_part) before_part(number);
    co_return co_await real_.upload_part(std::move(id), number, std::move(content));
  }
  ApiTask<api::NodeDto> complete_upload(std::string id, std::string hash) override {
    Busy busy(*this);
    co_return co_await real_.complete_upload(std::move(id), std::move(hash));
  }
  ApiTask<void> abort_upload(std::string id) override {
    Busy busy(*this);
    if (before_abort) before_abort();
    co_return co_await real_.abort_upload(std::move(id));
  }

 private:
  // Counts one call in flight for its lifetime. The constructor raises running_ and records a new
  // maximum; the destructor lowers running_ again.
  struct Busy {
    explicit Busy(HookedDrive& d) : drive(d) {
      int now = ++drive.running_;
      int seen = drive.most_.load();
      // Raises most_ only when this call pushed running_ past it. On a lost race,
      // compare_exchange_weak reloads `seen`, so the loop retries until most_ is at least `now`.
      // Example: most_ is 1 and a second call enters; `now` is 2 and most_ becomes 2.
      while (now > seen && !drive.most_.compare_exchange_weak(seen, now)) {
      }
    }
    ~Busy() { --drive.running_; }
    HookedDrive& drive;
  };

  api::DriveApi& real_;
  // Atomic because calls may start and finish on different runtime workers.
  std::atomic<int> running_{0};
  std::atomic<int> most_{0};
};

// The same size and seed always give the same bytes, so a case can be rerun alike. Each byte keeps
// only the low 8 bits of a 64-bit draw.
std::string random_content(std::uint64_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A request as "METHOD path [body size]", the session's id written as "*".
std::string describe(const RecordedRequest& req) {
  std::string path = req.path;
  constexpr std::string_view kUploads = "/api/drive/uploads/";
  // rfind at position 0 is a prefix test. The bare create path "/api/drive/uploads" has no
  // trailing slash and is left as it is.
  if (path.rfind(kUploads, 0) == 0) {
    auto end = path.find('/', kUploads.size());
    path.replace(kUploads.size(), (end == std::string::npos ? path.size() : end) - kUploads.size(),
                 "*");
  }
  std::string text = req.method + " " + path;
  // Only requests that carry file bytes get a size: every PUT (a part or an overwrite) and the
  // single-request POST. A test can then see how the file was cut.
  if (req.method == "PUT" || (req.method == "POST" && path == "/api/drive/upload")) {
    text += " " + std::to_string(req.body.size());
  }
  return text;
}

class UploadTest : public ::testing::Test {
 protected:
  // Binary mode keeps the bytes on disk exactly as given. The temporary stream flushes and closes
  // before the path is returned.
  std::filesystem::path write_file(const std::string& name, const std::string& content) {
    auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  UploadResult<api::NodeDto> upload(api::DriveApi& api, const std::filesystem::path& path,
                                    std::string name, std::optional<std::string> parent_id = {},
                                    std::optional<std::string> node_id = {},
                                    std::optional<std::string> etag = {},
                                    UploadOptions options = {}) {
    // The file's folder stands for the sync root.
    RootedPath at{path.parent_path(), path.filename().string()};
    // Blocks the test thread until the upload coroutine finishes on the fixture's runtime, then
    // returns its node or its error.
    return rt::block_on(runtime, upload_file(runtime, api, file_system, std::move(at), std::move(name),
                                             std::move(parent_id), std::move(node_id),
                                             std::move(etag), options));
  }

  std::vector<std::string> described_requests() const {
    std::vector<std::string> out;
    for (const auto& req : fake.requests()) out.push_back(describe(req));
    return out;
  }

  // With several matches, the earliest recorded request wins.
  std::optional<RecordedRequest> find_request(std::string_view method, std::string_view suffix) {
    for (const auto& req : fake.requests()) {
      if (req.method == method && req.path.ends_with(suffix)) return req;
    }
    return std::nullopt;
  }

  // Two async workers let calls overlap if the upload ever issued them at once, and most_at_once
  // would then show it.
  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2}};
  testing::TempDir dir;
  std::shared_ptr<FileSystem> file_system = std::make_shared<PosixFileSystem>();
  testing::FakeDrive fake;
  // Members are built in declaration order. The fake comes before the client, which takes its base
  // URL, and the client comes before `hooked`, which keeps a reference to it.
  std::unique_ptr<api::ApiClient> client = std::make_unique<api::ApiClient>(
      fake.base_url(), std::make_shared<api::InMemoryTokenSource>(std::string("test-token")));
  HookedDrive hooked{*client};
};

TEST_F(UploadTest, SingleRequestUpToEightMebibytesInclusiveSessionAbove) {
  struct Case {
    std::uint64_t size;
    std::vector<std::string> expected;
  };
  const std::string eight = std::to_string(8 * kMiB);
  const std::string four = std::to_string(4 * kMiB);
  // Default options send 8 * kMiB = 8388608 bytes in one POST. One byte more opens a session and
  // is cut into 4194304 + 4194304 + 1, the fake's parts of 4 MiB.
  const Case cases[] = {
      {8 * kMiB, {"POST /api/drive/upload " + eight}},
      {8 * kMiB + 1,
       {"POST /api/drive/uploads", "PUT /api/drive/uploads/*/parts/1 " + four,
        "PUT /api/drive/uploads/*/parts/2 " + four, "PUT /api/drive/uploads/*/parts/3 1",
        "POST /api/drive/uploads/*/complete"}},
  };
  auto folder = fake.add_folder(std::nullopt, "docs");
  for (const auto& c : cases) {
    // Each case starts from an empty log, so its request list is checked alone.
    fake.clear_requests();
    const std::string name = "f" + std::to_string(c.size);
    // The size doubles as the seed, truncated to unsigned.
    const std::string content = random_content(c.size, static_cast<unsigned>(c.size));
    auto node = upload(hooked, write_file(name, content), name, folder.id);
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_EQ(described_requests(), c.expected) << c.size;
    auto stored = fake.node_by_path("docs/" + name);
    ASSERT_TRUE(stored);
    EXPECT_EQ(node->id, stored->id);
    EXPECT_TRUE(stored->content == content) << c.size;
    EXPECT_EQ(stored->content_hash, sha256_hex(content));
    // 1 means no two upload calls ever overlapped across both cases.
    EXPECT_EQ(hooked.most_at_once(), 1);
  }
  // The single request creates and never replaces: a second upload of the same name is refused.
  fake.clear_requests();
  // The 8 MiB file still on disk is sent again under the name it already has in docs.
  auto again = upload(hooked, dir.path() / ("f" + eight), "f" + eight, folder.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, UploadErrorKind::Api);
  EXPECT_EQ(again.error().api.kind, api::ApiErrorKind::Conflict);
  // If-None-Match "*" asks the service to create only when no node holds that name, so the second
  // attempt is refused with a conflict.
  EXPECT_EQ(find_request("POST", "/upload")->header("If-None-Match"), "*");
}

TEST_F(UploadTest, EmptyFileGoesInOneRequestWithTheHashOfNothing) {
  auto node = upload(*client, write_file("empty", ""), "empty");
  ASSERT_TRUE(node) << node.error().message();
  auto req = find_request("POST", "/upload");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->header("X-Darsk-Content-Hash"), std::string(kEmptyHash));
  // No parent id was given, so the request names the root as parent.
  EXPECT_NE(req->query.find("parentId=root"), std::string::npos) << req->query;
  EXPECT_EQ(req->body, "");
  EXPECT_EQ(fake.node(node->id)->content, "");
}

TEST_F(UploadTest, OverwriteInOneRequestSendsTheExpectedTagOrTheEmptyOne) {
  auto existing = fake.add_file(std::nullopt, "a.txt", "old");
  auto path = write_file("a.txt", "new content");

  // Without an etag the overwrite still sends If-Match, with an empty quoted tag. That matches no
  // node's etag, so it is refused.
  auto untagged = upload(*client, path, "a.txt", std::nullopt, existing.id, std::nullopt);
  ASSERT_FALSE(untagged);
  EXPECT_EQ(untagged.error().api.kind, api::ApiErrorKind::Conflict);
  EXPECT_EQ(find_request("PUT", "/content")->header("If-Match"), "\"\"");

  fake.clear_requests();
  // With the node's current etag the overwrite goes through, and the node's new etag comes back.
  auto node = upload(*client, path, "a.txt", std::nullopt, existing.id, existing.etag);
  ASSERT_TRUE(node) << node.error().message();
  auto req = find_request("PUT", "/content");
  EXPECT_EQ(req->header("If-Match"), "\"" + existing.etag + "\"");
  EXPECT_EQ(req->header("X-Darsk-Content-Hash"), sha256_hex("new content"));
  EXPECT_EQ(fake.node(existing.id)->content, "new content");
  EXPECT_EQ(node->etag, fake.node(existing.id)->etag);
}

TEST_F(UploadTest, SessionSendsPartsOfThePartSizeOneAfterAnotherThenTheWholeHash) {
  // 50 MiB in parts of 20 MiB gives 20 + 20 + 10.
  fake.set_part_size(20 * kMiB);
  auto existing = fake.add_file(std::nullopt, "big.bin", "old");
  const std::string content = random_content(50 * kMiB, 50);
  // This tag reaches no request. The session asks for a replace through "overwrite": true in its
  // body, and no request carries If-Match, as checked below.
  auto node = upload(hooked, write_file("big.bin", content), "big.bin", std::nullopt, existing.id,
                     std::string("ignored-tag"));
  ASSERT_TRUE(node) << node.error().message();

  const std::string twenty = std::to_string(20 * kMiB);
  EXPECT_EQ(described_requests(),
            (std::vector<std::string>{"POST /api/drive/uploads",
                                      "PUT /api/drive/uploads/*/parts/1 " + twenty,
                                      "PUT /api/drive/uploads/*/parts/2 " + twenty,
                                      "PUT /api/drive/uploads/*/parts/3 " +
                                          std::to_string(10 * kMiB),
                                      "POST /api/drive/uploads/*/complete"}));
  EXPECT_EQ(hooked.most_at_once(), 1);
  auto create = find_request("POST", "/api/drive/uploads");
  EXPECT_EQ(nlohmann::json::parse(create->body),
            (nlohmann::json{{"mimeType", nullptr},
                            {"name", "big.bin"},
                            {"overwrite", true},
                            {"parentId", nullptr},
                            {"sizeBytes", 50 * kMiB}}));
  EXPECT_EQ(find_request("POST", "/complete")->header("X-Darsk-Content-Hash"),
            sha256_hex(content));
  for (const auto& req : fake.requests()) EXPECT_FALSE(req.header("If-Match")) << req.path;
  EXPECT_EQ(node->id, existing.id);
  EXPECT_TRUE(fake.node(existing.id)->content == content);
  // Completing the session leaves none open on the fake.
  EXPECT_EQ(fake.open_upload_sessions(), 0u);
}

TEST_F(UploadTest, PartSizeZeroCountsAsOne) {
  fake.set_part_size(1);
  // The fake still cuts by 1 byte; only the answer the upload code sees says 0.
  hooked.after_session = [](api::UploadSession& s) { s.part_size = 0; };
  auto node = upload(hooked, write_file("small", "abcdefghij"), "small", std::nullopt,
                     std::nullopt, std::nullopt, UploadOptions{.single_request_limit = 4});
  ASSERT_TRUE(node) << node.error().message();
  auto log = described_requests();
  // 10 bytes above the limit of 4 go by session. That gives 1 create, 10 parts of one byte and 1
  // complete, so 12 entries with the parts at indices 1 to 10.
  ASSERT_EQ(log.size(), 12u);
  for (int n = 1; n <= 10; ++n) {
    EXPECT_EQ(log[n], "PUT /api/drive/uploads/*/parts/" + std::to_string(n) + " 1");
  }
  EXPECT_EQ(fake.node(node->id)->content, "abcdefghij");
}

TEST_F(UploadTest, SingleRequestSendsTheFileAsItIsWhenRead) {
  // This file's metadata says 0 bytes while reading it yields its text: it stands for a file
  // that grew between the metadata read and the read of its content.
  const std::filesystem::path path = "/proc/version";
  std::ifstream in(path);
  const std::string content{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(content.empty());
  ASSERT_EQ(std::filesystem::file_size(path), 0u);

  // A size of 0 picks the single request. The body is whatever reading yields, and the hash is
  // taken over those same bytes.
  auto node = upload(*client, path, "version");
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(fake.node(node->id)->content, content);
  EXPECT_EQ(find_request("POST", "/upload")->header("X-Darsk-Content-Hash"), sha256_hex(content));
}

// A file written to while its parts are read is not completed: the parts may mix two versions.
TEST_F(UploadTest, SessionWhoseFileChangesWhileReadIsAbortedNotCompleted) {
  fake.set_part_size(4);
  const std::string content = "0123456789";
  auto path = write_file("grows", content);
  // Appends after part 1's bytes were read, so the file no longer matches what the upload started
  // from.
  hooked.before_part = [&](std::uint32_t n) {
    if (n == 1) std::ofstream(path, std::ios::binary | std::ios::app) << "more bytes";
  };
  auto node = upload(hooked, path, "grows", std::nullopt, std::nullopt, std::nullopt,
                     UploadOptions{.single_request_limit = 4});
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error(), UploadError::changed());
  EXPECT_FALSE(find_request("POST", "/complete").has_value());
  // One DELETE aborts the session, and no complete is sent.
  EXPECT_EQ(fake.count_requests("DELETE", "/api/drive/uploads/*"), 1u);
  EXPECT_EQ(fake.open_upload_sessions(), 0u);
}

// Failures once the session exists: each is followed by one abort, and is what is returned.
TEST_F(UploadTest, FileFaultsDuringSessionAbortAndReturnIo) {
  fake.set_part_size(4);
  const UploadOptions small{.single_request_limit = 4};

  auto shrinks = write_file("shrinks", "0123456789");
  hooked.before_part = [&](std::uint32_t n) {
    // The file is cut to 6 bytes after part 1 (bytes 0 to 3) was read. Part 2 needs 4 bytes at
    // offset 4, but only 2 remain, so the read ends early.
    if (n == 1) std::filesystem::resize_file(shrinks, 6);
  };
  auto eof = upload(hooked, shrinks, "shrinks", std::nullopt, std::nullopt, std::nullopt, small);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error(), UploadError::unexpected_eof());
  EXPECT_EQ(eof.error().message(), "io error: unexpected end of file");
  EXPECT_EQ(described_requests(),
            (std::vector<std::string>{"POST /api/drive/uploads", "PUT /api/drive/uploads/*/parts/1 4",
                                      "DELETE /api/drive/uploads/*"}));
  EXPECT_EQ(fake.open_upload_sessions(), 0u);

  fake.clear_requests();
  hooked.before_part = nullptr;
  auto vanishes = write_file("vanishes", "0123456789");
  // The file is removed once the session exists and before any part. The open then fails with
  // ENOENT and no PUT goes out.
  hooked.after_session = [&](api::UploadSession&) { std::filesystem::remove(vanishes); };
  auto gone = upload(hooked, vanishes, "vanishes", std::nullopt, std::nullopt, std::nullopt, small);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), UploadError::from_os(ENOENT));
  EXPECT_EQ(gone.error().message(),
            "io error: " + std::error_code(ENOENT, std::system_category()).message() +
                " (os error 2)");
  EXPECT_EQ(described_requests(),
            (std::vector<std::string>{"POST /api/drive/uploads", "DELETE /api/drive/uploads/*"}));
  EXPECT_EQ(fake.open_upload_sessions(), 0u);
}

TEST_F(UploadTest, UnreadableFileSendsNothing) {
  std::filesystem::create_directory(dir.path() / "folder");
  struct Case {
    std::filesystem::path path;
    UploadError expected;
  };
  const Case cases[] = {
      {dir.path() / "missing", UploadError::from_os(ENOENT)},
      {dir.path() / "folder", UploadError::not_regular()},
  };
  // A missing path and a folder both fail before any request is made.
  for (const auto& c : cases) {
    auto result = upload(*client, c.path, "x");
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.expected) << result.error().message();
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(UploadTest, FailedPartAbortsAndReturnsItsErrorWhateverTheAbortAnswers) {
  fake.set_part_size(4);
  for (bool abort_fails : {false, true}) {
    SCOPED_TRACE(abort_fails ? "failing abort" : "abort accepted");
    fake.clear_requests();
    const std::string name = abort_fails ? "b" : "a";
    // Scripted just before part 2 is forwarded, the 503 answers that PUT; part 1 already went
    // through.
    hooked.before_part = [&](std::uint32_t n) {
      if (n == 2) fake.script({.status = 503, .body = "busy"});
    };
    hooked.before_abort = [&] {
      // When set, the DELETE gets a 500, and the result must still be the part's 503.
      if (abort_fails) fake.script({.status = 500, .body = "abort broke"});
    };
    auto result = upload(hooked, write_file(name, "0123456789"), name, std::nullopt,
                         std::nullopt, std::nullopt, UploadOptions{.single_request_limit = 4});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              UploadError::from_api(api::ApiError::transient("503 Service Unavailable: busy")));
    EXPECT_EQ(described_requests(),
              (std::vector<std::string>{"POST /api/drive/uploads",
                                        "PUT /api/drive/uploads/*/parts/1 4",
                                        "PUT /api/drive/uploads/*/parts/2 4",
                                        "DELETE /api/drive/uploads/*"}));
    // A failed abort leaves the session to the service.
    EXPECT_EQ(fake.open_upload_sessions(), abort_fails ? 1u : 0u);
  }
}

TEST_F(UploadTest, FailedSessionCreationIsReturnedWithoutAbort) {
  // The scripted 503 answers the next request, the session creation, so there is no session to
  // abort.
  fake.script({.status = 503, .body = "busy"});
  auto result = upload(*client, write_file("f", "0123456789"), "f", std::nullopt, std::nullopt,
                       std::nullopt, UploadOptions{.single_request_limit = 4});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().api, api::ApiError::transient("503 Service Unavailable: busy"));
  EXPECT_EQ(described_requests(), std::vector<std::string>{"POST /api/drive/uploads"});
}

#if defined(DARSK_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_F(UploadTest, PartTooLargeToAllocateIsAnIoFailureAfterTheAbort) {
  // The sanitizers' allocators end the process on an impossible allocation instead of failing
  // it, and a system that grants any allocation would really try to hold the part.
  if (kSanitized) GTEST_SKIP() << "sanitizer allocators abort on impossible allocations";
  // Mode 1 of overcommit_memory grants every allocation, so the buffer would really be reserved.
  std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
  int mode = 0;
  if (overcommit >> mode && mode == 1) GTEST_SKIP() << "every allocation is granted here";

  // A sparse file as large as this file system allows, far beyond any memory.
  auto path = dir.path() / "huge";
  std::uint64_t size = 0;
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Tries 2^50 bytes and halves down to 2^40 until ftruncate accepts a size, so the first
    // success is the largest tried size this file system takes. Example: with a limit of 2^44 it
    // stops on the seventh try. A sparse file holds no data blocks, so this costs no disk space.
    for (std::uint64_t s = std::uint64_t{1} << 50; s >= (std::uint64_t{1} << 40); s /= 2) {
      if (::ftruncate(fd, static_cast<off_t>(s)) == 0) {
        size = s;
        break;
      }
    }
    ::close(fd);
  }
  if (size == 0) GTEST_SKIP() << "no sparse file of 1 TiB possible here";

  // A part size of UINT64_MAX makes the first part the whole file. One buffer of `size` bytes is
  // then asked for after the session exists; its failure is reported with that size and followed
  // by the abort.
  fake.set_part_size(UINT64_MAX);
  auto result = upload(*client, path, "huge");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            UploadError::other("could not allocate a part buffer of " + std::to_string(size) +
                               " bytes"));
  EXPECT_EQ(described_requests(),
            (std::vector<std::string>{"POST /api/drive/uploads", "DELETE /api/drive/uploads/*"}));
  EXPECT_EQ(fake.open_upload_sessions(), 0u);
}

}  // namespace
}  // namespace darsk::sync
