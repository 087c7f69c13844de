/*
 * Tests the NFC conversion, the UTF-8 check and the file-time conversion by feeding fixed inputs
 * and comparing exact results, including embedded NUL bytes, invalid bytes, empty input and times
 * before 1970.
 */
#include "darsk/sync/model/nfc.hpp"

#include <gtest/gtest.h>

#include "darsk/sync/disk/file_time.hpp"

namespace darsk::sync {
namespace {

// One input and the exact bytes to_nfc must return; the explicit lengths let a case carry an
// embedded NUL.
struct NfcCase {
  std::string in;
  std::string out;
};

TEST(ToNfc, ComposesAndLeavesOtherTextAlone) {
  const NfcCase cases[] = {
      {"plain.txt", "plain.txt"},
      {"e\xcc\x81t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},            // decomposed é composed
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},             // already NFC
      {"A\xcc\x8a", "\xc3\x85"},                              // A + ring above
      {std::string("a\0b", 3), std::string("a\0b", 3)},       // NUL kept, length explicit
      {std::string("e\xcc\x81\0", 4), std::string("\xc3\xa9\0", 3)},
      {"bad\xff\xfe", "bad\xff\xfe"},                         // invalid UTF-8 unchanged
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_nfc(c.in), c.out) << c.in;
}

TEST(IsValidUtf8, RefusesBrokenSequences) {
  EXPECT_TRUE(is_valid_utf8("abc"));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // an encoded surrogate
  EXPECT_FALSE(is_valid_utf8("\xff"));
}

TEST(FileTimeNs, ConvertsAndClampsTimesBefore1970) {
  EXPECT_EQ(file_time_ns(timespec{0, 0}), 0u);
  // Minus one second plus 999,999,999 ns is 1 ns before 1970, which must come out as 0.
  EXPECT_EQ(file_time_ns(timespec{-1, 999'999'999}), 0u);
  // Seconds scale by 10^9 before the nanoseconds are added, so 1 s and 5 ns give 1'000'000'005.
  EXPECT_EQ(file_time_ns(timespec{1, 5}), FileTimeNs{1'000'000'005});
  EXPECT_EQ(file_time_ns(timespec{1'700'000'000, 123}), FileTimeNs{1'700'000'000'000'000'123});
}

}  // namespace
}  // namespace darsk::sync
