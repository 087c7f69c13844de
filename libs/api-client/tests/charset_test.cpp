/*
 * Checks decode_body_text, decode_utf8 and charset_parameter against tables of raw input bytes and
 * the UTF-8 text expected back. Each DecodeCase pairs an optional Content-Type header value with
 * body bytes, and the one test loops over kCases, reporting the header and body of any row that
 * differs. The rows cover how the charset parameter is read (quotes, case, spaces, unparsable
 * types), single-byte and multi-byte encodings, UTF-16, truncated or malformed sequences that
 * become U+FFFD, and byte-order marks that take precedence over the header.
 */
#include "charset.hpp"

#include <gtest/gtest.h>

namespace darsk::api::detail {
namespace {

// One expectation for decode_body_text; nullopt stands for no Content-Type at all, and body may
// hold NUL bytes, so the UTF-16 rows build it as a string_view with an explicit length.
struct DecodeCase {
  std::optional<std::string_view> content_type;
  std::string_view body;
  std::string_view text;
};

// Literals such as "\x82" "A" are split because a hex escape would otherwise swallow the following
// hex-digit letter into one escape. Rows with no header, a plain text/plain, an unparsable type or
// an unknown label all fall back to UTF-8, so each byte that is not valid UTF-8 comes out as
// U+FFFD.
const DecodeCase kCases[] = {
    {std::nullopt, "plain", "plain"},
    {std::nullopt, "caf\xC3\xA9", "caf\xC3\xA9"},
    {"text/plain; charset=windows-1252", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
    {"text/plain; charset=\"ISO-8859-1\"", "\xE9", "\xC3\xA9"},  // the label means windows-1252
    {"text/plain;CHARSET= latin1 ", "\x81", "\xC2\x81"},          // a C1 control, not U+FFFD
    {"text/plain; charset=iso-8859-2", "\xB1", "\xC4\x85"},
    {"text/plain; charset=iso-8859-3", "\xA5", "\xEF\xBF\xBD"},     // unassigned
    {"text/plain; charset=koi8-r", "\xC1", "\xD0\xB0"},
    // Bytes where glibc's tables differ from the standard's indexes.
    {"text/plain; charset=x-mac-cyrillic", "\xFF", "\xE2\x82\xAC"},
    {"text/plain; charset=macintosh", "\xC6\xF0", "\xE2\x88\x86\xEF\xA3\xBF"},
    {"text/plain; charset=koi8-u", "\xAE\xBE", "\xD1\x9E\xD0\x8E"},
    {"text/plain; charset=windows-1255", "\xCA", "\xD6\xBA"},
    {"text/plain; charset=shift_jis", "\x82\xA0", "\xE3\x81\x82"},
    {"text/plain; charset=shift_jis", "\x82" "A", "\xEF\xBF\xBD" "A"},  // ASCII trail kept
    {"text/plain; charset=shift_jis", "\x82\xFF", "\xEF\xBF\xBD"},        // one error
    {"text/plain; charset=shift_jis", "\xB1\x80", "\xEF\xBD\xB1\xC2\x80"},  // katakana, 0x80
    {"text/plain; charset=shift_jis", "\x82", "\xEF\xBF\xBD"},
    {"text/plain; charset=euc-kr", "\xB0\xA1", "\xEA\xB0\x80"},
    {"text/plain; charset=euc-kr", "\x80" "a", "\xEF\xBF\xBD" "a"},
    {"text/plain; charset=gb18030", "\x80", "\xE2\x82\xAC"},
    {"text/plain; charset=gb18030", "\x81\x30\x81\x30", "\xC2\x80"},
    {"text/plain; charset=gb18030", "\x81\x30\x81", "\xEF\xBF\xBD"},  // cut off: one error
    {"text/plain; charset=gb18030", "\x81\x30" "a", "\xEF\xBF\xBD" "0a"},
    {"text/plain; charset=euc-jp", "\xA4\xA2\x8E\xB1", "\xE3\x81\x82\xEF\xBD\xB1"},
    {"text/plain; charset=euc-jp", "\x80", "\xEF\xBF\xBD"},
    {"text/plain; charset=euc-jp", "\x8F\xA1\xFF", "\xEF\xBF\xBD"},
    {"text/plain; charset=euc-jp", "\x8F\xA1" "a", "\xEF\xBF\xBD" "a"},
    {"text/plain; charset=big5", "\x80", "\xEF\xBF\xBD"},
    {"text/plain; charset=iso-2022-jp", "\x1B$B$\"\x1B(B!", "\xE3\x81\x82!"},
    {"text/plain; charset=gbk", "\xC4\xE3", "\xE4\xBD\xA0"},
    {"text/plain; charset=big5", "\xA4\x40", "\xE4\xB8\x80"},
    {"text/plain; charset=utf-16", std::string_view("a\0b\0", 4), "ab"},
    {"text/plain; charset=utf-16be", std::string_view("\0a\xD8\x3D\xDE\x00", 6),
     "a\xF0\x9F\x98\x80"},
    {"text/plain; charset=utf-16le", std::string_view("\x3D\xD8" "a\0", 4), "\xEF\xBF\xBD" "a"},
    {"text/plain; charset=utf-16le", "a", "\xEF\xBF\xBD"},
    {"text/plain; charset=utf-16le", std::string_view("\x3D\xD8" "a", 3), "\xEF\xBF\xBD"},
    {"text/plain; charset=iso-2022-kr", "anything", "\xEF\xBF\xBD"},
    {"text/plain; charset=x-user-defined", "a\x80", "a\xEF\x9E\x80"},
    {"text/plain; charset=no-such-label", "caf\xE9", "caf\xEF\xBF\xBD"},
    {"not a mime type; charset=windows-1252", "\xE9", "\xEF\xBF\xBD"},
    {"text/plain", "\xE9", "\xEF\xBF\xBD"},
    // A byte-order mark overrides the header and is dropped.
    {"text/plain; charset=windows-1252", "\xEF\xBB\xBF" "caf\xC3\xA9", "caf\xC3\xA9"},
    {std::nullopt, std::string_view("\xFF\xFEh\0i\0", 6), "hi"},
    {std::nullopt, std::string_view("\xFE\xFF\0h\0i", 6), "hi"},
};

// EXPECT_EQ rather than ASSERT_EQ keeps the loop running so every failing row is reported, and
// value_or labels the rows without a header.
TEST(DecodeBodyText, FollowsTheEncodingStandard) {
  for (const auto& c : kCases) {
    EXPECT_EQ(decode_body_text(c.content_type, c.body), c.text)
        << c.content_type.value_or("(none)") << " / " << c.body;
  }
}

// Bytes handed straight to decode_utf8, with no header and no byte-order handling, paired with the
// text expected.
struct Utf8Case {
  std::string_view bytes;
  std::string_view text;
};

// Each maximal invalid subpart is one U+FFFD; the byte that ends it is read again.
const Utf8Case kUtf8Cases[] = {
    {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
    {"\xE2\x82", "\xEF\xBF\xBD"},
    {"\xE2\x82" "a", "\xEF\xBF\xBD" "a"},
    {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
    {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
};

// A lead byte that can never start a sequence, a surrogate encoding or a value past the Unicode
// range gives one U+FFFD per byte, so \xC0\xAF yields two; a well-formed but cut-off prefix such
// as \xE2\x82 yields just one.
TEST(DecodeUtf8, ReplacesMaximalSubparts) {
  for (const auto& c : kUtf8Cases) EXPECT_EQ(decode_utf8(c.bytes), c.text) << c.bytes;
}

// The name is matched regardless of case, other parameters before it are skipped and surrounding
// quotes are removed; nullopt means no charset whether or not the type itself parses.
TEST(CharsetParameter, ParsesTheContentType) {
  EXPECT_EQ(charset_parameter("text/html; charset=utf-8"), "utf-8");
  EXPECT_EQ(charset_parameter("text/html;q=1; Charset=\"koi8-r\""), "koi8-r");
  EXPECT_EQ(charset_parameter("text/html"), std::nullopt);
  EXPECT_EQ(charset_parameter("garbage"), std::nullopt);
}

}  // namespace
}  // namespace darsk::api::detail
