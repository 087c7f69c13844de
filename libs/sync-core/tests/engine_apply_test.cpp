// The apply step as a pass drives it: an empty plan, the id remap, and a plan that fails midway,
// against the fake drive over real HTTP with a real store.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_apply_fixture.hpp"

namespace darsk::sync {
namespace {

using ApplyTest = ApplyFixture;

TEST_F(ApplyTest, EmptyPlanCountsNothingAndSendsNothing) {
  synced_folder(std::nullopt, "docs");
  fake.clear_requests();

  auto run = apply_plan({});
  EXPECT_FALSE(run.failure);
  EXPECT_EQ(context().summary, SyncSummary{});
  EXPECT_FALSE(context().another_pass);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ApplyTest, RemapReturnsTheRecordedServiceIdElseTheIdItself) {
  ApplyContext& cx = context();
  const ItemId planned("00000000-0000-4000-8000-0000000000aa");
  EXPECT_EQ(remap_item_id(cx, planned), planned);
  record_remap(cx, planned, ItemId("first"));
  record_remap(cx, planned, ItemId("second"));
  EXPECT_EQ(remap_item_id(cx, planned), ItemId("second"));
  EXPECT_EQ(remap_item_id(cx, ItemId("second")), ItemId("second"));  // no chains are followed
}

// The third of five operations fails: the first two stay done on the service and in the rows, the
// fourth and fifth are never sent, and the failure is the service's, unchanged.
TEST_F(ApplyTest, FailureInTheThirdOfFiveOperationsStopsThePlanThere) {
  ItemId fresh = local_folder(std::nullopt, "fresh");
  ItemId later = local_folder(std::nullopt, "later");
  ItemId renamed = synced_file(std::nullopt, "a.txt", "a");
  ItemId failing = synced_file(std::nullopt, "b.txt", "b");
  ItemId untouched = synced_file(std::nullopt, "c.txt", "c");
  local_tree.at(renamed).name = "a2.txt";
  local_tree.erase(failing);
  local_tree.erase(untouched);
  fake.clear_requests();
  fake.add_fault({.method = "DELETE", .path = "/api/drive/nodes/" + failing.str(), .status = 503,
                  .body = "busy"});

  auto run = apply_plan({
      {PlanOp::CreateRemoteFolder{std::nullopt, fresh, "fresh"}},
      {PlanOp::MoveRemote{ParentChange::unchanged(), "a2.txt", renamed}},
      {PlanOp::DeleteRemote{failing}},
      {PlanOp::CreateRemoteFolder{std::nullopt, later, "later"}},
      {PlanOp::DeleteRemote{untouched}},
  });

  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->kind(), SyncErrorKind::Api);
  EXPECT_EQ(run.failure->message(), "transient error: 503 Service Unavailable: busy");

  testing::DrivePicture expected{
      {"fresh", testing::PictureEntry::folder()},
      {"a2.txt", testing::PictureEntry::file("a")},
      {"b.txt", testing::PictureEntry::file("b")},
      {"c.txt", testing::PictureEntry::file("c")},
  };
  EXPECT_EQ(fake.picture(), expected);
  EXPECT_EQ(fake.requests().size(), 3u);  // nothing after the failed deletion

  auto fresh_row = row(ItemId(fake.node_by_path("fresh")->id));
  ASSERT_TRUE(fresh_row);
  EXPECT_EQ(fresh_row->rel_path, "fresh");
  EXPECT_EQ(row(renamed)->name, "a2.txt");
  EXPECT_TRUE(row(failing));
  EXPECT_TRUE(row(untouched));
  EXPECT_EQ(row_count(), 4u);
  EXPECT_EQ(context().summary, (SyncSummary{.uploaded = 1, .moved = 1}));
  EXPECT_FALSE(context().another_pass);
}

}  // namespace
}  // namespace darsk::sync
