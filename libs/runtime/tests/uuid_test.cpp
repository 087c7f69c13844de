/*
 * Tests version 4 UUID text. Formatting turns 16 bytes into hex groups, forcing the version nibble
 * to 4 and the top two variant bits to binary 10. new_uuid_v4 draws its bytes from a random source
 * and returns an error string when that source fails. set_random_fill_for_testing installs a fake
 * source, and each case sets it back to nullptr before checking.
 */
#include "darsk/rt/uuid.hpp"

#include <cerrno>
#include <cstring>
#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace darsk::rt {
namespace {

TEST(Uuid, FormatSetsVersionAndVariantBits) {
  std::array<std::uint8_t, 16> zeros{};
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  std::array<std::uint8_t, 16> counting{};
  // Byte i is i * 17, so the bytes run 0x00, 0x11 and so on up to 0xff, and each hex pair is one
  // repeated digit.
  for (std::uint8_t i = 0; i < 16; ++i) counting[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(format_uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  // Byte 6, 0x66, becomes 0x46. Byte 8, 0x88, already has the variant bits, so it stays 0x88.
  EXPECT_EQ(format_uuid_v4(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(Uuid, FreshUuidsAreWellFormedAndDistinct) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string u = new_uuid_v4().value();
    ASSERT_EQ(u.size(), 36u);
    ASSERT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// A source that fails, or gives nothing, is an error for the caller, never a repeated id or an
// ended program.
TEST(Uuid, AFailingRandomSourceIsAnError) {
  struct Case {
    RandomFill fill;
    const char* reason;
  };
  // A fill returning -1 is reported with errno's text. A fill returning 0 bytes, with errno left
  // alone, is reported as an I/O error.
  const Case cases[] = {
      {[](void*, std::size_t) -> long {
         errno = ENOSYS;
         return -1;
       },
       "Function not implemented"},
      {[](void*, std::size_t) -> long { return 0; }, "Input/output error"},
  };
  for (const Case& c : cases) {
    set_random_fill_for_testing(c.fill);
    auto u = new_uuid_v4();
    set_random_fill_for_testing(nullptr);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error(), std::string("could not retrieve random bytes for uuid: ") + c.reason);
  }
  // Interrupted calls are retried, and short reads are completed.
  set_random_fill_for_testing([](void* buffer, std::size_t length) -> long {
    static int calls = 0;
    // Odd calls fail with EINTR and even calls give at most 5 bytes. The 16 bytes therefore arrive
    // as 5, 5, 5 and 1, each after one interrupted call.
    if (++calls % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    const std::size_t n = length < 5 ? length : 5;
    std::memset(buffer, 0xab, n);
    return static_cast<long>(n);
  });
  auto u = new_uuid_v4();
  set_random_fill_for_testing(nullptr);
  ASSERT_TRUE(u.has_value());
  // Every byte is 0xab. The version byte becomes 0x4b, and the variant byte stays 0xab because its
  // top bits are already binary 10.
  EXPECT_EQ(*u, "abababab-abab-4bab-abab-abababababab");
}

}  // namespace
}  // namespace darsk::rt
