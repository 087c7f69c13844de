// The streamed download: the body reaches the sink piece by piece, in order; answers other than a
// success never reach it; a sink that refuses stops the transfer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/testing/fake_drive.hpp"

namespace darsk::api {
namespace {

using testing::FakeDrive;
using testing::FaultAction;
using testing::FaultRule;

class TransferStreamTest : public ::testing::Test {
 protected:
  template <class T>
  ApiResult<T> run(ApiTask<T> task) {
    return rt::block_on(runtime_, std::move(task));
  }

  FakeDrive fake_;
  rt::Runtime runtime_{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2}};
  ApiClient client_{fake_.base_url(), std::make_shared<InMemoryTokenSource>("test-token")};
};

// A body the size of several receive buffers, with a byte pattern that shows reordering.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 997) & 0xff);
  return out;
}

TEST_F(TransferStreamTest, BodyArrivesInPiecesInOrderWithTheAnswersTagAndHash) {
  const std::string content = patterned(3 << 20);
  auto file = fake_.add_file(std::nullopt, "big.bin", content);

  std::string received;
  std::size_t pieces = 0;
  auto head = run(client_.download_to(file.id, [&](std::span<const std::uint8_t> piece) {
    received.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    ++pieces;
    return true;
  }));
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(*head, (DownloadedHead{file.etag, file.content_hash}));
  EXPECT_TRUE(received == content);
  EXPECT_GT(pieces, 1u);  // streamed, not handed over whole
  auto log = fake_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/api/drive/nodes/" + file.id + "/content");
  EXPECT_FALSE(log[0].header("Range"));
}

TEST_F(TransferStreamTest, ErrorAnswersAndBrokenBodiesNeverLookLikeSuccess) {
  auto file = fake_.add_file(std::nullopt, "a.bin", patterned(1 << 20));
  bool sink_called = false;
  auto sink = [&](std::span<const std::uint8_t>) {
    sink_called = true;
    return true;
  };

  auto gone = run(client_.download_to("missing", sink));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ApiErrorKind::Deleted);
  EXPECT_FALSE(sink_called);  // the error text is not content

  fake_.add_fault(FaultRule{.method = "GET", .path = "/api/drive/nodes/*/content",
                            .action = FaultAction::Truncate, .truncate_at = 1000});
  auto cut = run(client_.download_to(file.id, sink));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ApiErrorKind::Transient);
}

TEST_F(TransferStreamTest, ASinkThatRefusesStopsTheTransfer) {
  auto file = fake_.add_file(std::nullopt, "big.bin", patterned(8 << 20));
  std::size_t calls = 0;
  auto got = run(client_.download_to(file.id, [&](std::span<const std::uint8_t>) {
    ++calls;
    return false;
  }));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ApiError::transient("error decoding response body"));
  EXPECT_EQ(calls, 1u);
}

// Other DriveApi implementations get download_to from download: one piece, same head.
class OnlyDownload final : public DriveApi {
 public:
  explicit OnlyDownload(DriveApi& real) : real_(real) {}
  ApiTask<SnapshotPage> snapshot(std::optional<std::string> t) override { return real_.snapshot(t); }
  ApiTask<ChangesPage> changes(std::uint64_t c, std::uint32_t l) override { return real_.changes(c, l); }
  ApiTask<DownloadedContent> download(std::string id, std::optional<ByteRange> r) override {
    return real_.download(std::move(id), r);
  }
  ApiTask<NodeDto> upload(std::optional<std::string> p, std::string n, Bytes c, std::string h) override {
    return real_.upload(std::move(p), std::move(n), std::move(c), std::move(h));
  }
  ApiTask<NodeDto> overwrite(std::string id, Bytes c, std::string h, std::string e) override {
    return real_.overwrite(std::move(id), std::move(c), std::move(h), std::move(e));
  }
  ApiTask<NodeDto> create_folder(std::optional<std::string> p, std::string n) override {
    return real_.create_folder(std::move(p), std::move(n));
  }
  ApiTask<NodeDto> rename_node(std::string id, std::string n) override {
    return real_.rename_node(std::move(id), std::move(n));
  }
  ApiTask<NodeDto> move_node(std::string id, std::optional<std::string> p) override {
    return real_.move_node(std::move(id), std::move(p));
  }
  ApiTask<void> delete_node(std::string id) override { return real_.delete_node(std::move(id)); }
  ApiTask<UploadSession> create_upload_session(std::optional<std::string> p, std::string n,
                                               std::uint64_t s, std::optional<std::string> m,
                                               bool o) override {
    return real_.create_upload_session(std::move(p), std::move(n), s, std::move(m), o);
  }
  ApiTask<PartsReceived> upload_part(std::string u, std::uint32_t n, Bytes c) override {
    return real_.upload_part(std::move(u), n, std::move(c));
  }
  ApiTask<NodeDto> complete_upload(std::string u, std::string h) override {
    return real_.complete_upload(std::move(u), std::move(h));
  }
  ApiTask<void> abort_upload(std::string u) override { return real_.abort_upload(std::move(u)); }

 private:
  DriveApi& real_;
};

TEST_F(TransferStreamTest, TheDefaultFormHandsTheWholeBodyOverOnce) {
  const std::string content = patterned(100000);
  auto file = fake_.add_file(std::nullopt, "a.bin", content);
  OnlyDownload api(client_);
  std::vector<std::size_t> pieces;
  std::string received;
  auto head = run(api.download_to(file.id, [&](std::span<const std::uint8_t> piece) {
    pieces.push_back(piece.size());
    received.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  }));
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(*head, (DownloadedHead{file.etag, file.content_hash}));
  EXPECT_EQ(pieces, std::vector<std::size_t>{content.size()});
  EXPECT_TRUE(received == content);
  auto refused = run(api.download_to(file.id, [](std::span<const std::uint8_t>) { return false; }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError::transient("error decoding response body"));
}

}  // namespace
}  // namespace darsk::api
