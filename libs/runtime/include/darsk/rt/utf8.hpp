// UTF-8 checks, encoding and lossy decoding, written once for every library: names on disk, JSON
// strings, error bodies and the fake drive's names must agree on what well-formed UTF-8 is. A
// sequence is well-formed when its lead byte is C2..F4 and its continuation bytes fit, with the
// second byte narrowed after E0 (no overlongs), ED (no surrogates), F0 (no overlongs) and F4
// (nothing past U+10FFFF). Lossy decoding replaces each maximal invalid subpart by one U+FFFD, as
// the WHATWG UTF-8 decoder does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace darsk::rt {

// The byte length (1 to 4) of the well-formed sequence at the start of `s`; 0 when there is none,
// `s` being empty, or starting with an invalid or cut-off sequence.
std::size_t utf8_sequence_length(std::string_view s);

// True when all of `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Appends `cp` encoded as UTF-8. A value that is not a Unicode scalar value (a surrogate, or past
// U+10FFFF) is appended as U+FFFD, so the output stays well-formed.
void append_utf8(std::string& out, char32_t cp);

// `s` with each maximal invalid subpart replaced by one U+FFFD; well-formed input is unchanged.
std::string utf8_lossy(std::string_view s);


}  // namespace darsk::rt
