#include "darsk/sync/model/nfc.hpp"

#include <utf8proc.h>

#include <cstdlib>

#include "darsk/rt/utf8.hpp"

namespace darsk::sync {

bool is_valid_utf8(std::string_view text) { return rt::is_valid_utf8(text); }

std::string to_nfc(std::string_view text) {
  // ASCII is its own NFC form; most names are ASCII.
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(text);

  utf8proc_uint8_t* out = nullptr;
  // Not NULLTERM: U+0000 is a character like any other here, and the length is explicit.
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(text);
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return result;
}

}  // namespace darsk::sync
