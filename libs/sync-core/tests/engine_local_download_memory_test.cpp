// A download larger than the memory the process may use still completes: the body streams to the
// temporary file. The download runs in a child process (this program, started with a filter)
// whose address space is capped below the file's size; the fake drive serves it from here.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "darsk/testing/sanitizer.hpp"
#include "engine_local_fixture.hpp"

extern char** environ;

namespace darsk::sync::local_test {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFileSize = 320 * kMiB;
constexpr std::uint64_t kHeadroom = 96 * kMiB;  // what the child may map beyond its start-up size

std::uint64_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Run only as the child: everything is set up first, then the cap is laid, then the download.
TEST(LocalDownloadMemoryChild, DISABLED_DownloadUnderAnAddressSpaceCap) {
  const fs::path root = env("DARSK_CHILD_ROOT");
  ASSERT_FALSE(root.empty());
  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 1, .blocking_workers = 2}};
  auto client = std::make_shared<api::ApiClient>(
      env("DARSK_CHILD_BASE_URL"), std::make_shared<api::InMemoryTokenSource>("test-token"));
  auto store = rt::block_on(runtime, open_store(runtime, root.parent_path() / "state.db"));
  ASSERT_TRUE(store);
  SyncEngine engine{&runtime, client, std::move(*store), std::make_shared<PosixFileSystem>()};
  ItemTree baseline, local, remote;
  ApplyContext cx{engine, root, baseline, local, remote};
  // Warm up the threads and the connection before the cap, so only the transfer counts.
  (void)rt::block_on(runtime, client->snapshot(std::nullopt));

  const rlimit cap{mapped_bytes() + kHeadroom, mapped_bytes() + kHeadroom};
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &cap), 0);
  ASSERT_LT(cap.rlim_cur - mapped_bytes(), kFileSize);  // the file cannot be held in memory
  const std::string hash = env("DARSK_CHILD_HASH");
  auto done = rt::block_on(
      runtime, apply_op(cx, PlanOp{PlanOp::DownloadFile{hash, kFileSize, ItemId(env("DARSK_CHILD_NODE")),
                                                        "big.bin"}}));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(cx.summary.downloaded, 1u);
  EXPECT_EQ(cx.summary.skipped, 0u);  // the digest matched

  // The cap is real: the same content held whole in memory does not fit.
  auto whole = rt::block_on(runtime, client->download(env("DARSK_CHILD_NODE"), std::nullopt));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), api::ApiError::transient("error decoding response body"));
}

TEST(LocalDownloadMemory, AFileLargerThanTheMemoryCapDownloadsWhole) {
#if defined(DARSK_SANITIZED)
  // The sanitizers' shadow memory does not fit under an address-space cap.
  GTEST_SKIP() << "not under a sanitizer";
#endif
  (void)trash_home();
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root);
  testing::FakeDrive fake;
  std::string content(kFileSize, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
  const std::string hash = sha256_hex(content);
  auto node = fake.add_file(std::nullopt, "big.bin", std::move(content));

  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {exe, "--gtest_filter=LocalDownloadMemoryChild.*",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<std::string> vars = {"DARSK_CHILD_ROOT=" + root.string(),
                                   "DARSK_CHILD_BASE_URL=" + fake.base_url(),
                                   "DARSK_CHILD_NODE=" + node.id, "DARSK_CHILD_HASH=" + hash,
                                   "MALLOC_ARENA_MAX=2"};
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& v : vars) envp.push_back(v.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(fs::file_size(root / "big.bin"), kFileSize);
  auto placed = hash_file(root / "big.bin");
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, hash);
}

}  // namespace
}  // namespace darsk::sync::local_test
