// Debug forms of ids, as they appear in error texts.
#include <string>

#include "darsk/sync/model/item_tree.hpp"

namespace darsk::sync {
namespace {

void append_hex_escape(std::string& out, unsigned code) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kDigits[code % 16];
    code /= 16;
  } while (code != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

// A text in double quotes with quotes, backslashes and control characters (C0, DEL and C1)
// escaped. Other bytes, including those of broken UTF-8, are copied as they are.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_hex_escape(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string debug_form(const ItemId& id) { return "ItemId(" + quoted(id.str()) + ")"; }

std::string debug_form(const std::optional<ItemId>& id) {
  if (!id) return "None";
  return "Some(" + debug_form(*id) + ")";
}

}  // namespace darsk::sync
