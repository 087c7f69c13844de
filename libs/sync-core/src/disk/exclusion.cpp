// The exclusion rule shared by the local scan and the pass.
#include "darsk/sync/disk/exclusion.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "darsk/rt/text.hpp"
#include "darsk/sync/model/nfc.hpp"

namespace darsk::sync {
namespace {

using namespace std::string_view_literals;

// The engine's own folders inside the sync root: downloads in progress and the fallback trash.
constexpr std::array kEngineFolders = {".darsk-tmp"sv, ".darsk"sv};
// Compared with the name in lower case.
constexpr std::array kLitterNames = {"desktop.ini"sv, ".ds_store"sv, "thumbs.db"sv};
constexpr std::array kTemporaryExtensions = {"crdownload"sv, "part"sv, "tmp"sv};

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return c < 0x80; });
}

// True when the full Unicode lower-case mapping of `name` equals `lower`, which is ASCII.
bool lower_case_equals(std::string_view name, bool name_is_ascii, std::string_view lower) {
  if (name_is_ascii) {
    return name.size() == lower.size() &&
           std::ranges::equal(name, lower, {}, [](char c) { return rt::ascii_lower(c); });
  }
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  auto left = static_cast<utf8proc_ssize_t>(name.size());
  std::size_t i = 0;
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || i == lower.size()) return false;
    p += n;
    left -= n;
    // U+0130 maps to "i" and a combining dot in the full mapping, which no ASCII text matches.
    if (cp == 0x130) return false;
    if (utf8proc_tolower(cp) != static_cast<unsigned char>(lower[i])) return false;
    ++i;
  }
  return i == lower.size();
}

}  // namespace

bool is_excluded_name(std::string_view name) {
  const bool ascii = is_ascii(name);
  if (!ascii && !is_valid_utf8(name)) return true;
  if (std::ranges::find(kEngineFolders, name) != kEngineFolders.end()) return true;
  for (std::string_view litter : kLitterNames) {
    if (lower_case_equals(name, ascii, litter)) return true;
  }
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    const std::string_view extension = name.substr(dot + 1);
    for (std::string_view temporary : kTemporaryExtensions) {
      if (lower_case_equals(extension, ascii, temporary)) return true;
    }
  }
  return false;
}

bool is_top_trash_name(std::string_view name) {
  if (name == ".Trash") return true;
  constexpr std::string_view kPrefix = ".Trash-";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  return std::ranges::all_of(name.substr(kPrefix.size()), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace darsk::sync
