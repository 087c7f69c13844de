// Random version-4 UUIDs as text: 16 bytes from the system random-number generator, version and
// variant bits as RFC 4122 prescribes, written as 36 lower-case characters in groups of
// 8-4-4-4-12. Journal entry ids and provisional item ids take this form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace darsk::rt {

// Formats 16 bytes as a version-4 UUID, setting the version and variant bits.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

// A fresh random UUID. Thread-safe.
std::string new_uuid_v4();

}  // namespace darsk::rt
