// Running out of memory while a request is built or an answer's body is held is an error of the
// operation, never a crash. The global allocation functions of this test program are replaced so that a test can
// make the allocations of one size range fail: a body of 3 MiB grows its buffer through that range,
// while the fake drive's own copies of it are larger.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/testing/fake_drive.hpp"
#include "darsk/testing/sanitizer.hpp"

namespace {

constexpr std::size_t kBodySize = 3 << 20;
std::atomic<bool> g_fail_window{false};

[[maybe_unused]] void* allocate(std::size_t size) {
  if (g_fail_window.load(std::memory_order_relaxed) && size >= (1u << 20) &&
      size <= (5u << 19)) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

#if !defined(DARSK_THREAD_SANITIZED)
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace darsk::api {
namespace {

class TransferMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(DARSK_THREAD_SANITIZED)
    GTEST_SKIP() << "operator new cannot be replaced under ThreadSanitizer";
#endif
  }

  template <class T>
  ApiResult<T> run_failing(ApiTask<T> task) {
    g_fail_window = true;
    auto result = rt::block_on(runtime_, std::move(task));
    g_fail_window = false;
    return result;
  }

  testing::FakeDrive fake_;
  rt::Runtime runtime_{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2}};
  ApiClient client_{fake_.base_url(), std::make_shared<InMemoryTokenSource>("test-token")};
};

TEST_F(TransferMemoryTest, DownloadBodyThatCannotBeHeldIsTransient) {
  auto file = fake_.add_file(std::nullopt, "big.bin", std::string(kBodySize, 'x'));
  auto got = run_failing(client_.download(file.id, std::nullopt));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ApiError::transient("error decoding response body"));

  auto again = rt::block_on(runtime_, client_.download(file.id, std::nullopt));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->bytes.size(), kBodySize);
}

TEST_F(TransferMemoryTest, RecordBodyThatCannotBeHeldIsTheOperationsDecodeError) {
  fake_.script({.status = 200, .body = R"({"received":[1],"pad":")" + std::string(kBodySize, 'p') +
                                           "\"}"});
  auto got = run_failing(client_.upload_part("u1", 1, Bytes{1, 2, 3}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            ApiError::terminal("invalid upload_part response: error decoding response body"));
}

TEST_F(TransferMemoryTest, RequestThatCannotBeBuiltIsTransientAndNothingIsSent) {
  // The id's encoded path segment grows through the failing size range.
  const std::string id(kBodySize / 2, 'n');
  auto got = run_failing(client_.rename_node(id, "b.txt"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ApiError::transient("builder error: out of memory"));
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(TransferMemoryTest, NodeRequestWhoseBodyCannotBeWrittenIsTransientAndNothingIsSent) {
  // The JSON body is written out through the failing size range.
  const std::string big(kBodySize / 2, 'n');
  const ApiError expected = ApiError::transient("builder error: out of memory");
  auto created = run_failing(client_.create_folder(std::nullopt, big));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), expected);
  auto renamed = run_failing(client_.rename_node("n1", big));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), expected);
  auto moved = run_failing(client_.move_node("n1", big));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), expected);
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace darsk::api
