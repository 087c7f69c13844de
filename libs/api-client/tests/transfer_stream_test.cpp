// The streamed download: the body goes into a bounded chain in order, drained by a writer of its
// own; a full chain pauses that transfer alone; answers other than a success never reach it; a
// writer that stops, a cancellation or the client's end leave neither side waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "darsk/api/api_client.hpp"
#include "darsk/api/body_chain.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/testing/fake_drive.hpp"

namespace darsk::api {
namespace {

namespace asio = boost::asio;
using testing::FakeDrive;
using testing::FaultAction;
using testing::FaultRule;

// True once `done` holds; false after a generous deadline, so a fault fails the test instead of
// hanging it.
template <class Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Takes the chain's blocks on a thread of its own, as the engine's writer does on the blocking
// pool; `stop_after` blocks taken, it stops the chain instead.
class Writer {
 public:
  explicit Writer(std::shared_ptr<BodyChain> chain, std::size_t stop_after = SIZE_MAX)
      : chain_(std::move(chain)), thread_([this, stop_after] {
          std::size_t taken = 0;
          while (auto block = chain_->take()) {
            if (taken++ == stop_after) {
              chain_->stop();
              break;
            }
            received_.append(reinterpret_cast<const char*>(block->data()), block->size());
          }
        }) {}
  ~Writer() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the writer to find the end of what it takes.
  const std::string& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::shared_ptr<BodyChain> chain_;
  std::string received_;
  std::thread thread_;
};

class TransferStreamTest : public ::testing::Test {
 protected:
  template <class T>
  ApiResult<T> run(ApiTask<T> task) {
    return rt::block_on(runtime_, std::move(task));
  }

  FakeDrive fake_;
  rt::Runtime runtime_{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2}};
  std::unique_ptr<ApiClient> client_ = std::make_unique<ApiClient>(
      fake_.base_url(), std::make_shared<InMemoryTokenSource>("test-token"));
};

// A body the size of several receive buffers, with a byte pattern that shows reordering.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 997) & 0xff);
  return out;
}

TEST_F(TransferStreamTest, BodyArrivesInOrderWithTheAnswersTagAndHash) {
  const std::string content = patterned((3 << 20) + 12345);
  auto file = fake_.add_file(std::nullopt, "big.bin", content);

  auto chain = std::make_shared<BodyChain>();
  Writer writer(chain);
  auto head = run(client_->download_to(file.id, chain));
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(*head, (DownloadedHead{file.etag, file.content_hash}));
  EXPECT_TRUE(writer.received() == content);
  EXPECT_TRUE(chain->complete());
  auto log = fake_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/api/drive/nodes/" + file.id + "/content");
  EXPECT_FALSE(log[0].header("Range"));
}

TEST_F(TransferStreamTest, AFullChainPausesItsTransferAloneAndHoldsNoMoreThanItsCapacity) {
  const std::string content = patterned(8 << 20);
  auto file = fake_.add_file(std::nullopt, "big.bin", content);
  auto chain = std::make_shared<BodyChain>(BodyChain::kBlockBytes);
  auto download =
      asio::co_spawn(runtime_.executor(), client_->download_to(file.id, chain), asio::use_future);

  // Nobody takes yet, as with a disk that does not answer: the chain fills and refuses.
  ASSERT_TRUE(eventually([&] { return chain->refusals() > 0; }));
  // The client's thread is free meanwhile: another request of the same client completes.
  auto listing = run(client_->snapshot(std::nullopt));
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_LE(chain->held(), chain->capacity());

  Writer writer(chain);
  auto head = download.get();
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_TRUE(writer.received() == content);
  EXPECT_LE(chain->peak_held(), chain->capacity());
  EXPECT_GT(chain->refusals(), 1u);  // paused and resumed over and over, not once
}

TEST_F(TransferStreamTest, ErrorAnswersAndBrokenBodiesNeverLookLikeSuccess) {
  auto file = fake_.add_file(std::nullopt, "a.bin", patterned(1 << 20));

  auto missing = std::make_shared<BodyChain>();
  auto gone = run(client_->download_to("missing", missing));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ApiErrorKind::Deleted);
  EXPECT_EQ(missing->peak_held(), 0u);  // the error text is not content
  EXPECT_FALSE(missing->take());        // and the writer does not wait for more
  EXPECT_FALSE(missing->complete());

  fake_.add_fault(FaultRule{.method = "GET", .path = "/api/drive/nodes/*/content",
                            .action = FaultAction::Truncate, .truncate_at = 1000});
  auto truncated = std::make_shared<BodyChain>();
  Writer writer(truncated);
  auto cut = run(client_->download_to(file.id, truncated));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ApiErrorKind::Transient);
  writer.received();
  EXPECT_FALSE(truncated->complete());

  // A request that is never sent stops the chain too.
  ApiClient unsigned_in(fake_.base_url(), std::make_shared<InMemoryTokenSource>(std::nullopt));
  auto unsent = std::make_shared<BodyChain>();
  ASSERT_FALSE(run(unsigned_in.download_to(file.id, unsent)));
  EXPECT_FALSE(unsent->take());
}

TEST_F(TransferStreamTest, AWriterThatStopsTheChainEndsTheTransfer) {
  const std::string content = patterned(8 << 20);
  auto file = fake_.add_file(std::nullopt, "big.bin", content);
  auto chain = std::make_shared<BodyChain>(BodyChain::kBlockBytes);
  Writer writer(chain, /*stop_after=*/1);
  auto got = run(client_->download_to(file.id, chain));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ApiError::transient("error decoding response body"));
  const std::string& written = writer.received();
  EXPECT_GT(written.size(), 0u);
  EXPECT_LE(written.size(), BodyChain::kBlockBytes);
  EXPECT_TRUE(content.starts_with(written));
  EXPECT_FALSE(chain->complete());
  // The client goes on.
  EXPECT_TRUE(run(client_->snapshot(std::nullopt)));
}

TEST_F(TransferStreamTest, CancellingOrEndingTheClientStopsAPausedDownload) {
  auto file = fake_.add_file(std::nullopt, "big.bin", patterned(8 << 20));
  for (bool destroy_client : {false, true}) {
    SCOPED_TRACE(destroy_client ? "client destroyed" : "cancelled");
    auto chain = std::make_shared<BodyChain>(BodyChain::kBlockBytes);
    asio::cancellation_signal signal;
    auto download =
        asio::co_spawn(runtime_.executor(), client_->download_to(file.id, chain),
                       asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    ASSERT_TRUE(eventually([&] { return chain->refusals() > 0; }));
    if (destroy_client) {
      client_.reset();
    } else {
      asio::post(runtime_.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
    }
    auto got = download.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ApiErrorKind::Transient);
    // Stopped: a writer does not wait for the rest, and what was held is let go.
    EXPECT_FALSE(chain->take());
    EXPECT_EQ(chain->held(), 0u);
    EXPECT_FALSE(chain->complete());
  }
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
  ApiTask<NodeDto> rename_node(std::string id, std::string n,
                               std::optional<std::string> etag) override {
    return real_.rename_node(std::move(id), std::move(n), std::move(etag));
  }
  ApiTask<NodeDto> move_node(std::string id, std::optional<std::string> p,
                             std::optional<std::string> etag) override {
    return real_.move_node(std::move(id), std::move(p), std::move(etag));
  }
  ApiTask<void> delete_node(std::string id, std::optional<std::string> etag,
                            std::optional<std::uint64_t> seen) override {
    return real_.delete_node(std::move(id), std::move(etag), seen);
  }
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

TEST_F(TransferStreamTest, TheDefaultFormFeedsTheWholeBodyAsRoomAppears) {
  const std::string content = patterned((1 << 20) + 777);
  auto file = fake_.add_file(std::nullopt, "a.bin", content);
  OnlyDownload api(*client_);
  auto chain = std::make_shared<BodyChain>(BodyChain::kBlockBytes);
  Writer writer(chain);
  auto head = run(api.download_to(file.id, chain));
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(*head, (DownloadedHead{file.etag, file.content_hash}));
  EXPECT_TRUE(writer.received() == content);
  EXPECT_TRUE(chain->complete());
  EXPECT_LE(chain->peak_held(), chain->capacity());

  auto stopped = std::make_shared<BodyChain>(BodyChain::kBlockBytes);
  Writer quitter(stopped, /*stop_after=*/0);
  auto refused = run(api.download_to(file.id, stopped));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError::transient("error decoding response body"));

  auto missing = std::make_shared<BodyChain>();
  ASSERT_FALSE(run(api.download_to("missing", missing)));
  EXPECT_FALSE(missing->take());
}

}  // namespace
}  // namespace darsk::api
