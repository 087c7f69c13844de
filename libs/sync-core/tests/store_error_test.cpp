#include "darsk/sync/store/store_error.hpp"

#include <gtest/gtest.h>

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
      {StoreError::invalid_kind("ops.state=" + debug_quoted("weird")),
       R"(invalid node kind "ops.state=\"weird\"" in store)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {"line\nbreak\ttab\rret", R"("line\nbreak\ttab\rret")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"bell\x07 esc\x1b del\x7f", R"("bell\u{7} esc\u{1b} del\u{7f}")"},
      {"c1 \xc2\x85", R"("c1 \u{85}")"},
      {"d\xc3\xa9j\xc3\xa0 'q'", "\"d\xc3\xa9j\xc3\xa0 'q'\""},  // printable text stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace darsk::sync
