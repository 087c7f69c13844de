// The local handlers against real folders, a real store file, the real client over HTTP to the
// fake drive, and (for deletions) the real desktop trash under a throw-away XDG_DATA_HOME.
#pragma once

// Rows, faults and contexts are written with designated initializers naming only what a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "apply/apply.hpp"
#include "apply_context_rows.hpp"
#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/sync/disk/content_hash.hpp"
#include "darsk/sync/disk/file_system.hpp"
#include "darsk/sync/disk/trash.hpp"
#include "darsk/sync/store/store.hpp"
#include "darsk/testing/fake_drive.hpp"
#include "darsk/testing/temp_dir.hpp"
#include "pass/local_stat.hpp"

namespace darsk::sync::local_test {

namespace fs = std::filesystem;

// The XDG_DATA_HOME every test of this program runs under (set before GLib's first use), so no
// test ever touches the real user's trash.
const fs::path& trash_home();

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline TreeNode file_node(std::string id, std::string name, std::optional<std::string> parent,
                          std::optional<std::string> hash, std::uint64_t size = 0) {
  TreeNode node;
  node.id = ItemId(std::move(id));
  node.name = std::move(name);
  if (parent) node.parent = ItemId(std::move(*parent));
  node.content = FileContent{std::move(hash), size};
  return node;
}

inline TreeNode folder_node(std::string id, std::string name, std::optional<std::string> parent) {
  TreeNode node;
  node.id = ItemId(std::move(id));
  node.name = std::move(name);
  if (parent) node.parent = ItemId(std::move(*parent));
  node.is_folder = true;
  return node;
}

class LocalOpsFixture : public ::testing::Test {
 public:
  LocalOpsFixture() {
    (void)trash_home();
    fs::create_directories(root);
    auto opened = rt::block_on(runtime, open_store(runtime, dir.path() / "state.db"));
    EXPECT_TRUE(opened);
    if (opened) engine.store = std::move(*opened);
    engine.runtime = &runtime;
    engine.api = client;
    engine.fs = faulty;
  }

  // A fresh context over the fixture's trees, as a pass would build it.
  ApplyContext& begin_pass() {
    cx.reset();
    cx.emplace(ApplyContext{engine, root, baseline, local, remote});
    cx->watch_state.echo = echo;
    return *cx;
  }

  SyncResult<void> apply(const PlanOp::Kind& kind) {
    return rt::block_on(runtime, apply_alone(*cx, PlanOp{kind}));
  }

  PosixFileSystem posix;

  // The size and time the scan would have seen for `rel_path`, now.
  void scan(const std::string& rel_path) {
    auto stat = read_file_stat(posix, RootedPath{root, rel_path});
    ASSERT_TRUE(stat) << rel_path;
    cx->scanned_stats.insert_or_assign(rel_path, *stat);
  }

  void put_row(NodeRow row) {
    row.workspace_id = "drive";
    ASSERT_TRUE(rt::block_on(runtime, engine.store.upsert_node(std::move(row))));
  }
  std::optional<NodeRow> row(const std::string& id) {
    auto got = rt::block_on(runtime, engine.store.get_node("drive", id));
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
  std::optional<std::string> pending(const std::string& rel_path) {
    auto got = rt::block_on(runtime, engine.store.get_local_pending("drive", rel_path));
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }

  testing::TempDir dir;
  fs::path root = dir.path() / "root";
  testing::FakeDrive fake;
  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2}};
  std::shared_ptr<api::ApiClient> client = std::make_shared<api::ApiClient>(
      fake.base_url(), std::make_shared<api::InMemoryTokenSource>("test-token"));
  std::shared_ptr<FileSystem> desktop = make_desktop_file_system();
  std::shared_ptr<FaultyFileSystem> faulty = std::make_shared<FaultyFileSystem>(*desktop);
  std::shared_ptr<EchoMap> echo = std::make_shared<EchoMap>();
  SyncEngine engine;
  ItemTree baseline, local, remote;
  std::optional<ApplyContext> cx;
};

}  // namespace darsk::sync::local_test
