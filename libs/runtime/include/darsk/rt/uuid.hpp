// Random version-4 UUIDs as text: 16 bytes from the system random-number generator, version and
// variant bits as RFC 4122 prescribes, written as 36 lower-case characters in groups of
// 8-4-4-4-12. Journal entry ids and provisional item ids take this form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace darsk::rt {

// Formats 16 bytes as a version-4 UUID, setting the version and variant bits.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

// A fresh random UUID, or, when the system random source fails, the error text "could not
// retrieve random bytes for uuid: {}" with the system's reason. Identities must never repeat,
// so there is no predictable fallback: the caller's step fails instead. Thread-safe.
std::expected<std::string, std::string> new_uuid_v4();

// The random source: fills `length` bytes at `buffer` and returns how many it wrote, or -1 with
// errno set, as getrandom(2) does.
using RandomFill = long (*)(void* buffer, std::size_t length);

// Replaces the random source (nullptr: the system's again), so that tests can make it fail.
void set_random_fill_for_testing(RandomFill fill);

}  // namespace darsk::rt
