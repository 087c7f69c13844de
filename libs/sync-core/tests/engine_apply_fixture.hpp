// Shared fixture of the apply-step tests: a real store file and a real sync root in a temporary
// folder, the fake drive over real HTTP through the real client, and the three trees a pass hands
// the apply step.
//
// A test seeds synced items (on the drive, as a node row and in all three trees) and local-only
// items (on disk and in the local tree under a provisional id), may change the trees further, and
// then applies operations. The ApplyContext is built on first use the way a pass builds it at its
// start: stored and remote tags, path_by_id and folder_id_by_path from the node rows. Seed
// everything before the first call of context(), apply() or apply_plan().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "apply/apply.hpp"
#include "apply_context_rows.hpp"
#include "darsk/api/api_client.hpp"
#include "darsk/api/token_source.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/sync/disk/file_system.hpp"
#include "darsk/sync/model/item_tree.hpp"
#include "darsk/sync/store/store.hpp"
#include "darsk/testing/fake_drive.hpp"
#include "darsk/testing/temp_dir.hpp"

namespace darsk::sync {

class ApplyFixture : public ::testing::Test {
 protected:
  ApplyFixture() {
    std::filesystem::create_directories(sync_root);
    auto store = run(open_store(runtime, dir.path() / "state.db"));
    if (!store) {
      ADD_FAILURE() << store.error().message();
    } else {
      engine.store = std::move(*store);
    }
    engine.runtime = &runtime;
    engine.api = client;
    engine.fs = std::make_shared<PosixFileSystem>();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt::block_on(runtime, std::move(task));
  }

  // ---- Seeding. ----

  // A folder on the drive that the last pass synced: its row, and the node in all three trees
  // and on disk.
  ItemId synced_folder(const std::optional<ItemId>& parent, const std::string& name) {
    auto node = fake.add_folder(parent ? std::optional(parent->str()) : std::nullopt, name);
    return record_synced(node, parent, std::nullopt);
  }

  // A file on the drive that the last pass synced, likewise.
  ItemId synced_file(const std::optional<ItemId>& parent, const std::string& name,
                     const std::string& content) {
    auto node = fake.add_file(parent ? std::optional(parent->str()) : std::nullopt, name, content);
    return record_synced(node, parent, FileContent{node.content_hash, content.size()});
  }

  // A folder that so far exists only on disk: a provisional id, in the local tree alone.
  ItemId local_folder(const std::optional<ItemId>& parent, const std::string& name) {
    ItemId id(provisional_id());
    insert_tree_node(local_tree, TreeNode{id, name, parent, std::nullopt, true});
    std::filesystem::create_directories(sync_root / local_path(id));
    return id;
  }

  static std::string provisional_id() {
    static int next = 0;
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", ++next);
    return text;
  }

  std::string local_path(const ItemId& id) const {
    auto path = resolve_path(local_tree, id);
    EXPECT_TRUE(path) << id.str();
    return path.value_or(std::string());
  }

  // ---- Applying. ----

  ApplyContext& context() {
    if (!cx_) build_context();
    return *cx_;
  }

  // Drops the context; the next use builds a fresh one from the rows, as the next pass would.
  void reset_context() { cx_.reset(); }

  SyncResult<void> apply(const PlanOp& op) { return run(apply_alone(context(), op)); }

  // What a pass's apply loop did: the failure that ended it, if one did.
  struct PlanRun {
    std::optional<SyncError> failure;
  };

  // The operations in order as a pass runs them: a skip waits with what depends on it, and a
  // failure for the pass stops the plan.
  PlanRun apply_plan(const std::vector<PlanOp>& plan) {
    auto done = run(apply_ops(context(), plan, [](const ItemId&) { return false; }));
    if (!done) return {std::move(done.error())};
    return {};
  }

  // ---- Inspection. ----

  std::optional<NodeRow> row(const ItemId& id) {
    auto found = run(engine.store.get_node(kWorkspaceId, id.str()));
    EXPECT_TRUE(found) << found.error().message();
    return found ? *found : std::nullopt;
  }

  std::size_t row_count() {
    auto rows = run(engine.store.list_nodes(kWorkspaceId));
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? rows->size() : 0;
  }

  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2}};
  testing::TempDir dir;
  std::filesystem::path sync_root = dir.path() / "root";
  testing::FakeDrive fake;
  std::shared_ptr<api::ApiClient> client = std::make_shared<api::ApiClient>(
      fake.base_url(), std::make_shared<api::InMemoryTokenSource>(std::string("test-token")));
  SyncEngine engine;
  ItemTree baseline_tree;
  ItemTree local_tree;
  ItemTree remote_tree;

 private:
  ItemId record_synced(const testing::FakeNode& node, const std::optional<ItemId>& parent,
                       std::optional<FileContent> content) {
    ItemId id(node.id);
    TreeNode tree_node{id, node.name, parent, content, !content.has_value()};
    for (ItemTree* tree : {&baseline_tree, &local_tree, &remote_tree}) {
      insert_tree_node(*tree, tree_node);
    }
    const std::string path = local_path(id);
    if (content) {
      std::filesystem::create_directories((sync_root / path).parent_path());
      std::FILE* file = std::fopen((sync_root / path).c_str(), "wb");
      if (file != nullptr) {
        std::fwrite(node.content.data(), 1, node.content.size(), file);
        std::fclose(file);
      }
    } else {
      std::filesystem::create_directories(sync_root / path);
    }
    NodeRow row;
    row.workspace_id = std::string(kWorkspaceId);
    row.remote_id = node.id;
    row.kind = content ? NodeKind::file : NodeKind::folder;
    row.parent_remote_id = node.parent_id;
    row.name = node.name;
    row.rel_path = path;
    if (content) {
      row.content_hash = node.content_hash;
      row.local_size = static_cast<std::int64_t>(node.content.size());
    }
    row.etag = node.etag;
    auto stored = run(engine.store.upsert_node(std::move(row)));
    EXPECT_TRUE(stored) << stored.error().message();
    return id;
  }

  // The maps as a pass fills them at its start, from the node rows.
  void build_context() {
    auto rows = run(engine.store.list_nodes(kWorkspaceId));
    EXPECT_TRUE(rows) << rows.error().message();
    cx_ = std::make_unique<ApplyContext>(
        apply_context_from_rows(engine, sync_root, baseline_tree, local_tree, remote_tree,
                                rows ? *rows : std::vector<NodeRow>{}));
  }

  std::unique_ptr<ApplyContext> cx_;
};

}  // namespace darsk::sync
