/*
 * Checks how sync errors read and classify, without running any sync. One table pairs an error of
 * each source (api, store, io, tree and plan, and join) with the exact text message() must give. A
 * second test pins each source to its SyncErrorKind and fixes the numeric positions of Join and of
 * MirrorErrorKind::TrashFailed. A third test passes each error through into_sync_error: most come
 * out whole, while a mirror trash failure becomes an io error.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sync_error.hpp"

namespace darsk::sync {
namespace {

// Shorthand that builds an ItemId from text for the tree and plan cases.
ItemId id(const char* text) { return ItemId(text); }

// One expectation: an error together with the exact text its message() must return.
struct TextCase {
  SyncError error;
  std::string text;
};

TEST(SyncError, DisplayTexts) {
  // The io texts use the C library's own wording at run time, and the last check pins it to
  // "Input/output error". The numbers 5 and 2 are the values of EIO and ENOENT on Linux.
  const std::string eio = std::strerror(EIO);
  const std::vector<TextCase> cases = {
      {api::ApiError::transient("503 Service Unavailable: down"),
       "transient error: 503 Service Unavailable: down"},
      {api::ApiError::conflict("409 Conflict: B"), "conflict: 409 Conflict: B"},
      {api::ApiError::authentication("expired"), "authentication error: expired"},
      {api::ApiError::terminal("bad"), "terminal error: bad"},
      {api::ApiError::deleted("gone"), "deleted: gone"},
      {api::ApiError::cursor_expired(), "cursor expired"},
      {StoreError::sqlite(1, "no such table: x"), "sqlite error: no such table: x"},
      {StoreError::join("task 3 was cancelled"), "background task join error: task 3 was cancelled"},
      {StoreError::poisoned(), "store connection mutex poisoned"},
      {StoreError::invalid_kind("dir"), "invalid node kind \"dir\" in store"},
      {IoError::from_os(EIO), "io error: " + eio + " (os error 5)"},
      {IoError::from(std::make_error_code(std::errc::no_such_file_or_directory)),
       "io error: " + std::string(std::strerror(ENOENT)) + " (os error 2)"},
      {IoError::other("could not read"), "io error: could not read"},
      {PlanError{TreeError::Cycle{id("a")}}, "cycle detected while walking ancestors of item a"},
      {PlanError{TreeError::MissingParent{id("a"), id("p")}}, "item a references missing parent p"},
      {PlanError{TreeError::DuplicateName{std::nullopt, "x"}},
       "duplicate name \"x\" under parent None"},
      {PlanError{TreeError::DuplicateName{id("p1"), "a \"b\"\\"}},
       R"(duplicate name "a \"b\"\\" under parent Some(ItemId("p1")))"},
      {PlanError{TreeError::NotFound{id("n")}}, "item n not found in tree"},
      {PlanError{PlanError::MissingFromExpected{id("m")}},
       "resolution referenced item m missing from the expected tree"},
      {PlanError{PlanError::NoContent{id("c")}},
       "resolution referenced item c with no content in the expected tree"},
      {SyncError::join("task 7 panicked"), "background task join error: task 7 panicked"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  EXPECT_EQ(eio, "Input/output error");
}

// The kinds run Api, Store, Io, Tree and Join, and Join is at position 4. A PlanError that wraps a
// TreeError is of kind Tree.
TEST(SyncError, KindsKeepTheirOrder) {
  EXPECT_EQ(SyncError(api::ApiError::terminal("x")).kind(), SyncErrorKind::Api);
  EXPECT_EQ(SyncError(StoreError::poisoned()).kind(), SyncErrorKind::Store);
  EXPECT_EQ(SyncError(IoError::from_os(EIO)).kind(), SyncErrorKind::Io);
  EXPECT_EQ(SyncError(PlanError{TreeError::NotFound{id("n")}}).kind(), SyncErrorKind::Tree);
  EXPECT_EQ(SyncError::join("t").kind(), SyncErrorKind::Join);
  EXPECT_EQ(static_cast<int>(SyncErrorKind::Join), 4);
  // MirrorErrorKind::TrashFailed also sits at position 4.
  EXPECT_EQ(static_cast<int>(MirrorErrorKind::TrashFailed), 4);
}

// Api, store and io errors keep their values and their message. A mirror join error becomes a
// SyncError join with the same text.
TEST(IntoSyncError, KeepsEachErrorAndTurnsTrashFailedIntoIo) {
  const SyncError api = into_sync_error(api::ApiError::conflict("409 Conflict: x"));
  ASSERT_EQ(api.kind(), SyncErrorKind::Api);
  EXPECT_EQ(std::get<api::ApiError>(api.value), api::ApiError::conflict("409 Conflict: x"));

  const StoreError store_error = StoreError::sqlite(2067, "UNIQUE constraint failed: nodes.id");
  const SyncError store = into_sync_error(store_error);
  ASSERT_EQ(store.kind(), SyncErrorKind::Store);
  // Each field of the store error comes through, the sqlite code 2067 included.
  const auto& kept = std::get<StoreError>(store.value);
  EXPECT_EQ(kept.kind, store_error.kind);
  EXPECT_EQ(kept.detail, store_error.detail);
  EXPECT_EQ(kept.sqlite_code, 2067);
  EXPECT_EQ(store.message(), store_error.message());

  const SyncError io = into_sync_error(IoError::from_os(EACCES));
  EXPECT_EQ(std::get<IoError>(io.value), IoError::from_os(EACCES));

  const SyncError join = into_sync_error(MirrorError::join("task 2 was cancelled"));
  EXPECT_EQ(join.kind(), SyncErrorKind::Join);
  EXPECT_EQ(join.message(), "background task join error: task 2 was cancelled");

  const SyncError trash = into_sync_error(MirrorError::trash_failed("docs/a.txt"));
  ASSERT_EQ(trash.kind(), SyncErrorKind::Io);
  // The trash failure becomes an io error with os_code 0, since it carries no OS error number, and
  // its message names the path it could not trash or relocate.
  EXPECT_EQ(std::get<IoError>(trash.value).os_code, 0);
  EXPECT_EQ(trash.message(), "io error: could not trash or relocate docs/a.txt");
}

}  // namespace
}  // namespace darsk::sync
