/*
 * Tests the decimal text form of file times held as signed 128-bit integers. file_time_text writes
 * plain digits, with a minus sign only for negatives and no leading zeros. parse_file_time_text
 * reads that form back, plus one optional leading sign and any number of leading zeros. Any other
 * text, and any value outside the __int128 range, yields nullopt. The extremes kMin and kMax are
 * included, so both directions are checked at the very edge of the range.
 */
#include <gtest/gtest.h>

#include "store/file_time_text.hpp"

namespace darsk::sync {
namespace {

// Shifting an unsigned 1 into bit 127 and converting gives -2^127 without signed overflow. Its
// complement, kMax, is 2^127 - 1.
constexpr __int128 kMin = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
constexpr __int128 kMax = ~kMin;

TEST(FileTimeText, WritesSignedDecimalWithoutLeadingZeros) {
  const struct {
    __int128 value;
    std::string text;
  } cases[] = {
      {0, "0"},
      {5, "5"},
      {-1, "-1"},
      {1'700'000'000'123'456'789, "1700000000123456789"},
      {kMax, "170141183460469231731687303715884105727"},
      {kMin, "-170141183460469231731687303715884105728"},
  };
  // Every written form must also parse back to the same value.
  for (const auto& c : cases) {
    EXPECT_EQ(file_time_text(c.value), c.text);
    EXPECT_EQ(parse_file_time_text(c.text), c.value) << c.text;
  }
  // 2^127 - 1 has 39 digits; -2^127 adds a minus sign for 40 characters.
  EXPECT_EQ(file_time_text(kMax).size(), 39u);
  EXPECT_EQ(file_time_text(kMin).size(), 40u);
}

TEST(FileTimeText, ReadsSignsAndLeadingZerosAndNothingElse) {
  const struct {
    std::string text;
    std::optional<__int128> value;
  } cases[] = {
      {"+5", 5},
      {"007", 7},
      {"-0", 0},
      {"+0000000000000000000000000000000000000000000000000042", 42},
      {"-170141183460469231731687303715884105728", kMin},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"--5", std::nullopt},
      {"+-5", std::nullopt},
      {"5.0", std::nullopt},
      {"\xd9\xa5", std::nullopt},  // ARABIC-INDIC DIGIT FIVE is not an ASCII digit
      {"170141183460469231731687303715884105728", std::nullopt},   // 2^127
      {"-170141183460469231731687303715884105729", std::nullopt},  // -2^127 - 1
      {"999999999999999999999999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_file_time_text(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace darsk::sync
