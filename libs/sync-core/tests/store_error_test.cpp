/*
 * Checks that each StoreError factory produces a fixed message. The sqlite kind shows only its
 * text, not the numeric code. The join kind and invalid_kind add their argument after a fixed
 * prefix, with invalid_kind quoting it even when it is empty. poisoned takes no argument. The last
 * case fixes how a kind that holds quotes of its own appears.
 */
#include "darsk/sync/store/store_error.hpp"

#include <gtest/gtest.h>

#include "darsk/rt/text.hpp"

namespace darsk::sync {
namespace {

TEST(StoreErrorMessage, EachKindPrintsItsFixedText) {
  const struct {
    StoreError error;
    std::string text;
  } cases[] = {
      {StoreError::sqlite(1, "no such table: nodes"), "sqlite error: no such table: nodes"},
      {StoreError::join("task 3 panicked with message \"boom\""),
       "background task join error: task 3 panicked with message \"boom\""},
      {StoreError::join("task 12 was cancelled"), "background task join error: task 12 was cancelled"},
      {StoreError::poisoned(), "store connection mutex poisoned"},
      {StoreError::invalid_kind("File"), "invalid node kind \"File\" in store"},
      {StoreError::invalid_kind(""), "invalid node kind \"\" in store"},
      {StoreError::invalid_kind("ops.state=" + rt::debug_quoted("weird")),
       R"(invalid node kind "ops.state=\"weird\"" in store)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace darsk::sync
