// The WHATWG Encoding Standard's labels and the encodings they name, with the iconv name under
// which glibc decodes each legacy encoding.
#pragma once

#include <string>
#include <string_view>

namespace darsk::api::detail {

enum class Family { Utf8, Utf16Le, Utf16Be, SingleByte, MultiByte, Replacement, UserDefined };

struct Encoding {
  Family family;
  const char* iconv_name;  // for SingleByte and MultiByte
  bool windows = false;    // a windows-* code page: unassigned 0x80..0x9F are the C1 controls
};

// The encoding a label names (ASCII whitespace around it ignored, case-insensitive), or null.
const Encoding* find_encoding(std::string_view label);

}  // namespace darsk::api::detail
