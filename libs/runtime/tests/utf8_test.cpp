#include "darsk/rt/utf8.hpp"

#include <gtest/gtest.h>

namespace darsk::rt {
namespace {

// `length` is utf8_sequence_length of the bytes; `lossy` is what utf8_lossy makes of them.
struct Utf8Case {
  std::string_view bytes;
  std::size_t length;
  std::string_view lossy;
};

#define FFFD "\xEF\xBF\xBD"

constexpr Utf8Case kCases[] = {
    // Well-formed, 1 to 4 bytes, at the edges of each form.
    {"a", 1, "a"},
    {std::string_view("\0", 1), 1, std::string_view("\0", 1)},
    {"\x7F", 1, "\x7F"},
    {"\xC2\x80", 2, "\xC2\x80"},
    {"\xDF\xBF", 2, "\xDF\xBF"},
    {"\xE0\xA0\x80", 3, "\xE0\xA0\x80"},
    {"\xED\x9F\xBF", 3, "\xED\x9F\xBF"},        // U+D7FF, just below the surrogates
    {"\xEE\x80\x80", 3, "\xEE\x80\x80"},        // U+E000, just above them
    {"\xEF\xBF\xBF", 3, "\xEF\xBF\xBF"},
    {"\xF0\x90\x80\x80", 4, "\xF0\x90\x80\x80"},
    {"\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
    {"\xC3\xA9z", 2, "\xC3\xA9z"},
    // Overlong forms: the lead or the second byte is wrong, each byte its own error.
    {"\xC0\x80", 0, FFFD FFFD},
    {"\xC1\xBF", 0, FFFD FFFD},
    {"\xE0\x9F\xBF", 0, FFFD FFFD FFFD},
    {"\xF0\x8F\xBF\xBF", 0, FFFD FFFD FFFD FFFD},
    // Surrogates and code points past U+10FFFF.
    {"\xED\xA0\x80", 0, FFFD FFFD FFFD},
    {"\xED\xBF\xBF", 0, FFFD FFFD FFFD},
    {"\xF4\x90\x80\x80", 0, FFFD FFFD FFFD FFFD},
    {"\xF5\x80\x80\x80", 0, FFFD FFFD FFFD FFFD},
    {"\xFF", 0, FFFD},
    // Truncated at the end: the whole valid prefix is one error.
    {"\xC3", 0, FFFD},
    {"\xE2\x82", 0, FFFD},
    {"\xF0\x9F\x98", 0, FFFD},
    {"a\xF0\x9F", 1, "a" FFFD},
    // Broken in the middle: the byte that breaks the sequence is read again.
    {"\xE2\x82z", 0, FFFD "z"},
    {"\xF0\x9F\x98\xC3\xA9", 0, FFFD "\xC3\xA9"},
    {"\xE2\xE2\x82\xAC", 0, FFFD "\xE2\x82\xAC"},
    // Lone continuation bytes.
    {"\x80", 0, FFFD},
    {"\xBF\x80z", 0, FFFD FFFD "z"},
    {"", 0, ""},
};

#undef FFFD

TEST(Utf8, SequenceLengthValidityAndLossyText) {
  for (const Utf8Case& c : kCases) {
    EXPECT_EQ(utf8_sequence_length(c.bytes), c.length) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.lossy == c.bytes) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, ValidityLooksAtEverySequence) {
  EXPECT_TRUE(is_valid_utf8("Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98"));
  EXPECT_FALSE(is_valid_utf8("abc\x80"));
}

TEST(Utf8, AppendEncodesEachForm) {
  struct AppendCase {
    char32_t cp;
    std::string_view utf8;
  };
  constexpr AppendCase kAppends[] = {
      {U'\0', std::string_view("\0", 1)},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      // Not scalar values: a replacement keeps the output well-formed.
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const AppendCase& c : kAppends) {
    std::string out = "x";
    append_utf8(out, c.cp);
    EXPECT_EQ(out, "x" + std::string(c.utf8)) << static_cast<std::uint32_t>(c.cp);
  }
}

}  // namespace
}  // namespace darsk::rt
