/*
 * Tests byte-oriented text helpers that give ASCII alone special meaning. They cover trimming,
 * case folding and comparison, hex output and parsing, form decoding and unpadded base64url. They
 * also cover a debug quoting that escapes quotes, controls and bytes outside well-formed UTF-8.
 * Each case pairs an input with its exact expected output.
 */
#include "darsk/rt/text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace darsk::rt {
namespace {

TEST(Text, TrimRemovesOnlyAsciiWhitespaceAtTheEnds) {
  // Space, tab, CR, LF and form feed are all stripped from both ends, while the inner space stays.
  EXPECT_EQ(trim_ascii_whitespace(" \t\r\n\fa b\f\n\r\t "), "a b");
  EXPECT_EQ(trim_ascii_whitespace("   "), "");
  EXPECT_EQ(trim_ascii_whitespace(""), "");
  // Vertical tab and no-break space are not ASCII whitespace.
  EXPECT_EQ(trim_ascii_whitespace("\va\v"), "\va\v");
  EXPECT_EQ(trim_ascii_whitespace("\xc2\xa0x"), "\xc2\xa0x");
}

TEST(Text, CaseFoldingTouchesOnlyAsciiLetters) {
  // Only A to Z change; punctuation and bytes above 0x7f pass through unchanged.
  EXPECT_EQ(ascii_lower("Content-TYPE: \xc3\x89t\xc3\xa9 [@]"),
            "content-type: \xc3\x89t\xc3\xa9 [@]");
  EXPECT_TRUE(equals_ignoring_ascii_case("ETag", "etag"));
  EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
  EXPECT_FALSE(equals_ignoring_ascii_case("etag", "etags"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\xc3\x89", "\xc3\xa9"));  // É is not é here
  // '@' (0x40) and '`' (0x60) differ from 'A' and 'a' by the case bit alone; they stay apart.
  EXPECT_FALSE(equals_ignoring_ascii_case("@[", "`{"));
}

TEST(Text, HexDigits) {
  EXPECT_EQ(hex_digit(0), '0');
  EXPECT_EQ(hex_digit(10), 'a');
  EXPECT_EQ(hex_digit_upper(15), 'F');
  // 0x1f masked to its low four bits is 0xf, which gives 'f'.
  EXPECT_EQ(hex_digit(0x1f), 'f');  // only the low four bits count
  const std::array<std::uint8_t, 4> bytes{0x00, 0x0f, 0xa5, 0xff};
  // Each byte becomes two lowercase digits, high nibble first, with leading zeros kept, so 0x0f
  // gives "0f".
  EXPECT_EQ(hex_lower(bytes), "000fa5ff");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(Text, HexValuesOfEitherCase) {
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  // '/' and ':' sit just outside '0' to '9', and '@' and '`' sit just before 'A' and 'a'. All of
  // these, and a byte above 0x7f, give -1.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\xc3'}) EXPECT_EQ(hex_value(c), -1) << c;
}

TEST(Text, FormDecodeTakesPlusAndPercentEscapesKeepingBrokenOnes) {
  const struct {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"a+b", "a b"},
      {"%41%62", "Ab"},
      {"%2b%2B", "++"},
      {"%e2%82%ac", "\xe2\x82\xac"},
      {"%00", std::string("\0", 1)},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%4g", "%4g"},
      {"%%41", "%A"},
  };
  // A plus becomes a space, but an escaped plus stays a plus. A percent sign not followed by two
  // hex digits is kept, so "%%41" keeps the first '%' and decodes "%41" to 'A'.
  for (const auto& c : cases) EXPECT_EQ(form_decode(c.in), c.out) << c.in;
}

TEST(Text, Base64UrlUnpaddedUsesTheUrlSafeAlphabet) {
  const std::array<std::uint8_t, 5> bytes{0xfb, 0xff, 0xfe, 0x00, 0x10};
  EXPECT_EQ(base64url_unpadded({}), "");
  // 0xfb splits into 111110 (62) and 11 padded to 110000 (48), which give '-' and 'w', with no '='
  // after them.
  EXPECT_EQ(base64url_unpadded(std::span(bytes).first(1)), "-w");
  // 0xfb 0xff gives the groups 62, 63 and 60, so the URL-safe '-' and '_' both appear.
  EXPECT_EQ(base64url_unpadded(std::span(bytes).first(2)), "-_8");
  EXPECT_EQ(base64url_unpadded(std::span(bytes).first(3)), "-__-");
  // Five bytes are 40 bits, filling seven characters; the last two bytes give 0, 1 and 0, which
  // are "ABA".
  EXPECT_EQ(base64url_unpadded(bytes), "-__-ABA");
}

TEST(Text, DebugQuotedEscapesQuotesControlsAndBrokenBytes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {"line\nbreak\ttab\rret", R"("line\nbreak\ttab\rret")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"bell\x07 esc\x1b del\x7f", R"("bell\u{7} esc\u{1b} del\u{7f}")"},
      {"c1 \xc2\x80\xc2\x9f", R"("c1 \u{80}\u{9f}")"},
      {"c1 \xc2\x85", R"("c1 \u{85}")"},
      {"nbsp\xc2\xa0", "\"nbsp\xc2\xa0\""},
      {"d\xc3\xa9j\xc3\xa0 'q' \xf0\x9f\x98\x80", "\"d\xc3\xa9j\xc3\xa0 'q' \xf0\x9f\x98\x80\""},
      // Bytes outside well-formed UTF-8 (a stray byte, a lone continuation byte, a cut-off
      // sequence, an encoded surrogate, an overlong form) show one by one.
      {"bad\xff", R"("bad\xff")"},
      {"a\x80" "b", R"("a\x80b")"},
      {"cut\xc3", R"("cut\xc3")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\xed\xa0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"overlong\xc0\xaf", R"("overlong\xc0\xaf")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace darsk::rt
