// A download's bytes reach the disk through a bounded chain drained on the blocking pool: a disk
// that does not answer holds back that download alone (the client's other requests go on), the
// chain never holds more than its capacity, a failed write ends the download with the disk's
// error and leaves no temporary file, and a large file arrives byte for byte. Real client over HTTP to the fake drive, real folders, the real file system
// under a decorator.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "darsk/api/body_chain.hpp"
#include "engine_local_fixture.hpp"

namespace darsk::sync::local_test {
namespace {

namespace asio = boost::asio;
using api::ApiTask;
using api::Bytes;

constexpr std::size_t kMiB = 1024 * 1024;

std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 997) & 0xff);
  return out;
}

template <class Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A disk whose writes wait until the test releases them.
class HeldWrites final : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;

  std::error_code write(File& file, std::span<const std::byte> bytes) override {
    {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return ForwardingFileSystem::write(file, bytes);
  }

  bool wait_for_a_write() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool released_ = false;
};

// The real client, keeping the chain of the download it streams so the test can read its counts.
class ChainWatch final : public api::DriveApi {
 public:
  explicit ChainWatch(api::DriveApi& real) : real_(real) {}

  std::shared_ptr<api::BodyChain> chain() const {
    std::lock_guard lock(mutex_);
    return chain_;
  }

  ApiTask<api::DownloadedHead> download_to(std::string id,
                                           std::shared_ptr<api::BodyChain> body) override {
    {
      std::lock_guard lock(mutex_);
      chain_ = body;
    }
    return real_.download_to(std::move(id), std::move(body));
  }
  ApiTask<api::SnapshotPage> snapshot(std::optional<std::string> t) override {
    return real_.snapshot(std::move(t));
  }
  ApiTask<api::ChangesPage> changes(std::uint64_t c, std::uint32_t l) override {
    return real_.changes(c, l);
  }
  ApiTask<api::DownloadedContent> download(std::string id,
                                           std::optional<api::ByteRange> r) override {
    return real_.download(std::move(id), r);
  }
  ApiTask<api::NodeDto> upload(std::optional<std::string> p, std::string n, Bytes c,
                               std::string h) override {
    return real_.upload(std::move(p), std::move(n), std::move(c), std::move(h));
  }
  ApiTask<api::NodeDto> overwrite(std::string id, Bytes c, std::string h,
                                  std::string e) override {
    return real_.overwrite(std::move(id), std::move(c), std::move(h), std::move(e));
  }
  ApiTask<api::NodeDto> create_folder(std::optional<std::string> p, std::string n) override {
    return real_.create_folder(std::move(p), std::move(n));
  }
  ApiTask<api::NodeDto> rename_node(std::string id, std::string n,
                                    std::optional<std::string> etag) override {
    return real_.rename_node(std::move(id), std::move(n), std::move(etag));
  }
  ApiTask<api::NodeDto> move_node(std::string id, std::optional<std::string> p,
                                  std::optional<std::string> etag) override {
    return real_.move_node(std::move(id), std::move(p), std::move(etag));
  }
  ApiTask<void> delete_node(std::string id, std::optional<std::string> etag,
                            std::optional<std::uint64_t> seen) override {
    return real_.delete_node(std::move(id), std::move(etag), seen);
  }
  ApiTask<api::UploadSession> create_upload_session(std::optional<std::string> p, std::string n,
                                                    std::uint64_t s,
                                                    std::optional<std::string> m,
                                                    bool o) override {
    return real_.create_upload_session(std::move(p), std::move(n), s, std::move(m), o);
  }
  ApiTask<api::PartsReceived> upload_part(std::string u, std::uint32_t n, Bytes c) override {
    return real_.upload_part(std::move(u), n, std::move(c));
  }
  ApiTask<api::NodeDto> complete_upload(std::string u, std::string h) override {
    return real_.complete_upload(std::move(u), std::move(h));
  }
  ApiTask<void> abort_upload(std::string u) override { return real_.abort_upload(std::move(u)); }

 private:
  api::DriveApi& real_;
  mutable std::mutex mutex_;
  std::shared_ptr<api::BodyChain> chain_;
};

class DownloadStreamTest : public LocalOpsFixture {
 protected:
  DownloadStreamTest() {
    engine.api = watch;
    begin_pass();
  }

  PlanOp download_op(const testing::FakeNode& node, std::size_t size, const std::string& rel) {
    return PlanOp{PlanOp::DownloadFile{node.content_hash, size, ItemId(node.id), rel}};
  }

  // What .darsk-tmp holds: no download leaves its temporary file behind.
  std::vector<std::string> temp_files() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / ".darsk-tmp", ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::shared_ptr<ChainWatch> watch = std::make_shared<ChainWatch>(*client);
};

TEST_F(DownloadStreamTest, ADiskThatDoesNotAnswerHoldsUpNoOtherRequestAndTheChainStaysBounded) {
  const std::string content = patterned(12 * kMiB + 4321);
  auto node = fake.add_file(std::nullopt, "big.bin", content);
  auto held = std::make_shared<HeldWrites>(*desktop);
  engine.fs = held;

  const PlanOp op = download_op(node, content.size(), "big.bin");  // apply_op keeps a reference
  auto done = asio::co_spawn(runtime.executor(), apply_op(*cx, op), asio::use_future);
  ASSERT_TRUE(held->wait_for_a_write());
  // The transfer fills the chain and is paused, while the first write waits on the disk.
  ASSERT_TRUE(eventually([&] { return watch->chain() && watch->chain()->refusals() > 0; }));
  auto listing = rt::block_on(runtime, client->snapshot(std::nullopt));
  ASSERT_TRUE(listing) << listing.error().message();
  auto chain = watch->chain();
  EXPECT_LE(chain->held(), chain->capacity());

  held->release();
  auto result = done.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(cx->summary.downloaded, 1u);
  EXPECT_TRUE(read_text(root / "big.bin") == content);
  EXPECT_EQ(row(node.id)->content_hash, node.content_hash);
  EXPECT_LE(chain->peak_held(), chain->capacity());
  EXPECT_EQ(chain->capacity(), api::BodyChain::kDefaultCapacity);
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(DownloadStreamTest, AFailedWriteEndsTheDownloadWithTheDiskErrorAndNoTemporaryFile) {
  const std::string content = patterned(6 * kMiB);
  auto node = fake.add_file(std::nullopt, "big.bin", content);
  faulty->add_fault(FsFault{.op = FsOp::Write, .error = ENOSPC, .path_contains = ".darsk-tmp",
                            .nth = 3});
  auto failed = apply(download_op(node, content.size(), "big.bin").kind);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "io error: " + IoError::from_os(ENOSPC).text());
  EXPECT_EQ(faulty->faults_fired(), 1u);
  EXPECT_FALSE(fs::exists(root / "big.bin"));
  EXPECT_TRUE(temp_files().empty());
  // The transfer ended with it: the chain let go of what it held, the client goes on.
  auto chain = watch->chain();
  EXPECT_TRUE(chain->done());
  EXPECT_EQ(chain->held(), 0u);
  EXPECT_TRUE(rt::block_on(runtime, client->snapshot(std::nullopt)));

  // The next attempt, with room on the disk, places the file.
  faulty->clear_faults();
  begin_pass();
  auto again = apply(download_op(node, content.size(), "big.bin").kind);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(read_text(root / "big.bin") == content);
}

TEST_F(DownloadStreamTest, ALargeFileArrivesByteForByte) {
  const std::string content = patterned(48 * kMiB + 99);
  auto node = fake.add_file(std::nullopt, "large.bin", content);
  auto done = apply(download_op(node, content.size(), "large.bin").kind);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(cx->summary.downloaded, 1u);
  EXPECT_EQ(cx->summary.skipped, 0u);  // the digest of what was written matched
  EXPECT_TRUE(read_text(root / "large.bin") == content);
  EXPECT_LE(watch->chain()->peak_held(), watch->chain()->capacity());
}

}  // namespace
}  // namespace darsk::sync::local_test
