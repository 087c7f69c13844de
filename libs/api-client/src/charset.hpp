// Decoding of error bodies into UTF-8 text, as the WHATWG Encoding Standard decodes: the charset
// label of the Content-Type value picks the encoding (UTF-8 when there is none or the label is
// unknown), a byte-order mark at the start overrides it and is dropped, and malformed input
// becomes U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace darsk::api::detail {

// The "charset" parameter of a Content-Type value, unquoted; none when absent or unparsable.
std::optional<std::string> charset_parameter(std::string_view content_type);

// The decoded body as UTF-8.
std::string decode_body_text(std::optional<std::string_view> content_type, std::string_view body);

// Decodes `bytes` by the encoding the WHATWG label names (ASCII whitespace around it ignored,
// case-insensitive), without BOM sniffing; none when the label names no encoding.
std::optional<std::string> decode_with_label(std::string_view label, std::string_view bytes);

// WHATWG UTF-8 decode without BOM handling: each maximal invalid subpart becomes one U+FFFD.
std::string decode_utf8(std::string_view bytes);

}  // namespace darsk::api::detail
