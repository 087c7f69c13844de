// A pass against the fake drive over real HTTP, a real store file and a real sync folder.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/sync/disk/content_hash.hpp"
#include "darsk/sync/disk/file_time.hpp"
#include "darsk/testing/fake_drive.hpp"
#include "darsk/testing/temp_dir.hpp"
#include "pass/pass_steps.hpp"

namespace darsk::sync {

// Opens a store file in the temporary folder and wires a SyncEngine from the runtime, an ApiClient
// aimed at the fake drive, that store and a PosixFileSystem, then registers the workspace on root.
// Helpers lay down files and folders together with rows matching what the last sync left, and run
// prepare_sync_pass or run_sync_pass synchronously. Every pass shares the same watch state.
class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root);
    // state.db sits beside root, not inside it, so it is not part of the sync folder.
    auto opened = run(open_store(runtime, dir.path() / "state.db"));
    ASSERT_TRUE(opened.has_value());
    engine.runtime = &runtime;
    engine.api = client;
    engine.store = *opened;
    engine.fs = std::make_shared<PosixFileSystem>();
    // Runs only after engine.store is set; every helper keys its rows by kWorkspaceId.
    ASSERT_TRUE(run(engine.store.upsert_workspace(kWorkspaceId, kWorkspaceName, root.string())));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Blocks the test thread until the awaitable finishes on the runtime.
    return rt::block_on(runtime, std::move(task));
  }

  void write(const std::string& rel, const std::string& content) {
    // Parents are made first so a nested path such as "a/b.txt" can be written.
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }

  // A synced file: on disk, and its row as the last sync left it.
  NodeRow synced_file(const std::string& id, const std::string& rel, const std::string& content,
                      std::optional<std::string> parent = std::nullopt, std::string etag = "e1") {
    write(rel, content);
    // The row takes its times from the file just written, so a later scan finds disk and row
    // matching and sees no change.
    struct stat st {};
    ::stat((root / rel).c_str(), &st);
    NodeRow row{std::string(kWorkspaceId), id, NodeKind::file, std::move(parent),
                std::string(file_name_of(rel)), rel, sha256_hex(content), std::move(etag),
                std::nullopt, static_cast<std::int64_t>(content.size()),
                static_cast<__int128>(file_time_ns(st)),
                static_cast<__int128>(file_time_ns(st.st_ctim))};
    EXPECT_TRUE(run(engine.store.upsert_node(row)));
    return row;
  }

  NodeRow synced_folder(const std::string& id, const std::string& rel,
                        std::optional<std::string> parent = std::nullopt) {
    std::filesystem::create_directories(root / rel);
    // Folder rows carry no hash, size or times, only the etag "f1".
    NodeRow row{std::string(kWorkspaceId), id, NodeKind::folder, std::move(parent),
                std::string(file_name_of(rel)), rel, std::nullopt, "f1", std::nullopt,
                std::nullopt, std::nullopt};
    EXPECT_TRUE(run(engine.store.upsert_node(row)));
    return row;
  }

  void set_cursor(std::uint64_t value) {
    // The cursor is stored as decimal text: 42 becomes "42".
    const std::string text = std::to_string(value);
    ASSERT_TRUE(run(engine.store.set_cursor(kWorkspaceId, std::string_view(text))));
  }

  std::optional<std::string> stored_cursor() {
    auto ws = run(engine.store.get_workspace(kWorkspaceId));
    // nullopt both when the lookup fails and when no workspace row exists.
    return ws && *ws ? (*ws)->cursor : std::nullopt;
  }

  SyncResult<PassPlan> prepare() {
    return run(prepare_sync_pass(engine, root, "Velka Desktop", watch));
  }
  SyncResult<PassOutcome> pass() { return run(run_sync_pass(engine, root, "Velka Desktop", watch)); }

  // What a prepared pass decided on, to decide again with a part changed.
  static PassSides sides_of(const PassPlan& plan) {
    // Copies the inputs the plan was decided from, so a test can change one and decide again.
    return PassSides{plan.rows,         plan.baseline,        plan.local,
                     plan.remote,       plan.stored_etags,    plan.remote_etags,
                     plan.scan,         plan.id_by_local_path, plan.provisional_ids,
                     plan.scanned_stats};
  }

  // The plan as one line per operation.
  static std::vector<std::string> describe(const std::vector<PlanOp>& ops) {
    std::vector<std::string> out;
    for (const PlanOp& op : ops) {
      // Operations of any other kind add no line, so the result can be shorter than ops.
      std::visit(
          [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, PlanOp::CreateLocalFolder>) {
              out.push_back("CreateLocalFolder " + o.name);
            } else if constexpr (std::is_same_v<T, PlanOp::CreateRemoteFolder>) {
              out.push_back("CreateRemoteFolder " + o.name);
            } else if constexpr (std::is_same_v<T, PlanOp::DownloadFile>) {
              out.push_back("DownloadFile " + o.rel_path);
            } else if constexpr (std::is_same_v<T, PlanOp::UploadFile>) {
              out.push_back(std::string(o.create_only ? "UploadNew " : "Upload ") + o.rel_path);
            } else if constexpr (std::is_same_v<T, PlanOp::MoveLocal>) {
              // An absent new name prints as "-", e.g. "MoveLocal a.txt -".
              out.push_back("MoveLocal " + o.from_path + " " + o.new_name.value_or("-"));
            } else if constexpr (std::is_same_v<T, PlanOp::MoveRemote>) {
              out.push_back("MoveRemote " + o.id.str() + " " + o.new_name.value_or("-"));
            } else if constexpr (std::is_same_v<T, PlanOp::DeleteLocal>) {
              out.push_back("DeleteLocal " + o.rel_path);
            } else if constexpr (std::is_same_v<T, PlanOp::DeleteRemote>) {
              out.push_back("DeleteRemote " + o.id.str());
            } else if constexpr (std::is_same_v<T, PlanOp::ConflictCopy>) {
              out.push_back("ConflictCopy " + o.rel_path + " -> " + o.copy_name);
            }
          },
          op.kind);
    }
    return out;
  }

  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 4}};
  testing::TempDir dir;
  // Needs dir, declared above; members initialize in declaration order.
  std::filesystem::path root = dir.path() / "root";
  testing::FakeDrive fake;
  // Declared after fake because it reads fake.base_url() while being initialized.
  std::shared_ptr<api::ApiClient> client = std::make_shared<api::ApiClient>(
      fake.base_url(), std::make_shared<api::InMemoryTokenSource>(std::string("test-token")));
  SyncEngine engine;
  // The echo map and dirty set are shared by every prepare and pass call of a test.
  WatchState watch{std::make_shared<EchoMap>(), std::make_shared<DirtySet>()};
};

}  // namespace darsk::sync
