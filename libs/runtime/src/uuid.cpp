/*
 * Draws 16 bytes from a replaceable random source held in an atomic pointer, then sets the version
 * and variant bits and writes the bytes as hex with dashes. new_uuid_v4 loads the source once per
 * call, so a test swapping it mid-call does not mix two sources in one id.
 */
#include "darsk/rt/uuid.hpp"

#include "darsk/rt/text.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace darsk::rt {
namespace {

long system_fill(void* buffer, std::size_t length) { return getrandom(buffer, length, 0); }

std::atomic<RandomFill> random_fill{&system_fill};

}  // namespace

std::string format_uuid_v4(std::array<std::uint8_t, 16> b) {
  // For example, byte 6 of 0xFF becomes 0x4F, and byte 8 of 0xFF becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10xx
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex_digit(b[i] >> 4));
    out.push_back(hex_digit(b[i]));
  }
  return out;
}

std::expected<std::string, std::string> new_uuid_v4() {
  const RandomFill fill = random_fill.load(std::memory_order_acquire);
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const long n = fill(bytes.data() + filled, bytes.size() - filled);
    // A short read is kept, and only the rest is asked for again.
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A source that gives nothing would otherwise be asked for ever.
    const int code = n < 0 ? errno : EIO;
    char reason[256];
    // The GNU strerror_r returns the text, in `reason` or a static string.
    const char* text = strerror_r(code, reason, sizeof reason);
    return std::unexpected(std::string("could not retrieve random bytes for uuid: ") + text);
  }
  return format_uuid_v4(bytes);
}

void set_random_fill_for_testing(RandomFill fill) {
  random_fill.store(fill != nullptr ? fill : &system_fill, std::memory_order_release);
}

}  // namespace darsk::rt
