// UTF-8, UTF-16, x-user-defined and the replacement encoding are decoded here as the WHATWG
// Encoding Standard says. The legacy encodings go through glibc's iconv under the name that
// matches the standard's index; its gaps are closed here: single-byte encodings use a table built
// from iconv once per encoding, with the windows-* code pages' unassigned 0x80..0x9F bytes mapped
// to the C1 controls as the standard's indexes do and the few bytes where glibc's table differs
// from the standard's index corrected; the double-byte encodings are split into
// characters by the standard's lead and trail byte ranges, each character looked up through
// iconv, and an invalid or unmapped one becomes U+FFFD (an ASCII trail byte being read again).

#include "charset.hpp"

#include "encoding_labels.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <map>
#include <mutex>

#include "darsk/rt/text.hpp"
#include "darsk/rt/utf8.hpp"

namespace darsk::api::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    const std::uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        const std::uint32_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          rt::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      out += kReplacement;  // an unpaired lead; the unit that follows is read on its own
      if (i + 1 >= bytes.size()) return out;  // a lead and an odd byte at the end: one error
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      rt::append_utf8(out, u);
    }
  }
  if (i < bytes.size()) out += kReplacement;  // an odd byte at the end
  return out;
}

// The table of one single-byte encoding: the code point of each byte from 0x80, or 0xFFFD.
using SingleByteTable = std::array<std::uint32_t, 128>;

std::uint32_t decode_one_byte(iconv_t cd, unsigned char byte) {
  char in = static_cast<char>(byte);
  char* in_ptr = &in;
  std::size_t in_left = 1;
  char out[8];
  char* out_ptr = out;
  std::size_t out_left = sizeof out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
    return 0xFFFD;
  }
  if (out_left != sizeof out - 4) return 0xFFFD;  // nothing, or more than one character
  std::uint32_t cp = 0;
  std::memcpy(&cp, out, 4);
  return cp;
}

// Where glibc's table differs from the standard's index for the same encoding.
struct TableFix {
  std::string_view iconv_name;
  unsigned char byte;
  std::uint32_t code_point;
};

constexpr TableFix kTableFixes[] = {
    {"MACINTOSH", 0xC6, 0x2206},  // INCREMENT, not GREEK CAPITAL DELTA
    {"MACINTOSH", 0xF0, 0xF8FF},  // the Apple logo's private-use code point
    {"KOI8-U", 0xAE, 0x045E},     // the standard's KOI8-U carries the Belarusian letters
    {"KOI8-U", 0xBE, 0x040E},
    {"CP1255", 0xCA, 0x05BA},
    {"MAC-UK", 0xFF, 0x20AC},     // x-mac-cyrillic: EURO SIGN, not CURRENCY SIGN
};

const SingleByteTable& single_byte_table(const Encoding& encoding) {
  static std::mutex mutex;
  static std::map<std::string_view, SingleByteTable> tables;
  std::lock_guard lock(mutex);
  auto [it, inserted] = tables.try_emplace(encoding.iconv_name);
  if (inserted) {
    SingleByteTable& table = it->second;
    table.fill(0xFFFD);
    iconv_t cd = iconv_open("UTF-32LE", encoding.iconv_name);
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      for (unsigned b = 0x80; b <= 0xFF; ++b) {
        table[b - 0x80] = decode_one_byte(cd, static_cast<unsigned char>(b));
      }
      iconv_close(cd);
    }
    if (encoding.windows) {
      for (unsigned b = 0x80; b <= 0x9F; ++b) {
        if (table[b - 0x80] == 0xFFFD) table[b - 0x80] = b;
      }
    }
    for (const TableFix& fix : kTableFixes) {
      if (fix.iconv_name == encoding.iconv_name) table[fix.byte - 0x80] = fix.code_point;
    }
  }
  return it->second;
}

std::string decode_single_byte(const Encoding& encoding, std::string_view bytes) {
  const SingleByteTable& table = single_byte_table(encoding);
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      rt::append_utf8(out, table[b - 0x80]);
    }
  }
  return out;
}

// How one character of a double-byte encoding starts, by the WHATWG decoder's lead-byte rules.
struct Sequence {
  std::size_t length = 1;                   // bytes of the character, or of the error when `error`
  std::optional<std::uint32_t> code_point;  // a character the rules define without a table
  bool error = false;
};

bool in(unsigned char b, unsigned char low, unsigned char high) { return b >= low && b <= high; }

// The sequence at the start of `s` (non-empty, first byte not ASCII) for one of the double-byte
// encodings; a sequence with a table lookup is left for iconv.
Sequence sequence_at(std::string_view name, std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = at(0);
  // A lead that needs a trail: the trail decides how much an error consumes.
  auto pair = [&](bool trail_ok) {
    if (s.size() < 2) return Sequence{s.size(), std::nullopt, true};
    if (!trail_ok) return Sequence{at(1) < 0x80 ? 1u : 2u, std::nullopt, true};
    return Sequence{2, std::nullopt, false};
  };
  if (name == "GB18030") {
    if (lead == 0x80) return {1, 0x20AC, false};
    if (lead == 0xFF) return {1, std::nullopt, true};
    if (s.size() >= 2 && in(at(1), 0x30, 0x39)) {
      const bool third_ok = s.size() < 3 || in(at(2), 0x81, 0xFE);
      const bool fourth_ok = s.size() < 4 || in(at(3), 0x30, 0x39);
      if (!third_ok || !fourth_ok) return {1, std::nullopt, true};
      if (s.size() < 4) return {s.size(), std::nullopt, true};  // cut off by the end: one error
      return {4, std::nullopt, false};
    }
    return pair(s.size() >= 2 && (in(at(1), 0x40, 0x7E) || in(at(1), 0x80, 0xFE)));
  }
  if (name == "BIG5-HKSCS") {
    if (!in(lead, 0x81, 0xFE)) return {1, std::nullopt, true};
    return pair(s.size() >= 2 && (in(at(1), 0x40, 0x7E) || in(at(1), 0xA1, 0xFE)));
  }
  if (name == "EUC-JP") {
    if (lead == 0x8E) return pair(s.size() >= 2 && in(at(1), 0xA1, 0xDF));
    if (lead == 0x8F) {
      if (s.size() < 3 || !in(at(1), 0xA1, 0xFE)) return pair(false);
      if (in(at(2), 0xA1, 0xFE)) return {3, std::nullopt, false};
      return {at(2) < 0x80 ? 2u : 3u, std::nullopt, true};
    }
    if (!in(lead, 0xA1, 0xFE)) return {1, std::nullopt, true};
    return pair(s.size() >= 2 && in(at(1), 0xA1, 0xFE));
  }
  if (name == "CP932") {
    if (lead == 0x80) return {1, 0x80, false};
    if (in(lead, 0xA1, 0xDF)) return {1, 0xFF61u + (lead - 0xA1u), false};
    if (!in(lead, 0x81, 0x9F) && !in(lead, 0xE0, 0xFC)) return {1, std::nullopt, true};
    return pair(s.size() >= 2 && (in(at(1), 0x40, 0x7E) || in(at(1), 0x80, 0xFC)));
  }
  // CP949, the standard's EUC-KR.
  if (!in(lead, 0x81, 0xFE)) return {1, std::nullopt, true};
  return pair(s.size() >= 2 && in(at(1), 0x41, 0xFE));
}

// One whole character through iconv; none when iconv has no mapping for it.
std::optional<std::string> convert_one(iconv_t cd, std::string_view sequence) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in_ptr = const_cast<char*>(sequence.data());
  std::size_t in_left = sequence.size();
  char buffer[32];
  char* out_ptr = buffer;
  std::size_t out_left = sizeof buffer;
  if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1) ||
      in_left != 0 || out_left == sizeof buffer) {
    return std::nullopt;
  }
  return std::string(buffer, sizeof buffer - out_left);
}

std::string decode_double_byte(iconv_t cd, std::string_view name, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const Sequence seq = sequence_at(name, bytes.substr(i));
    if (seq.code_point) {
      rt::append_utf8(out, *seq.code_point);
    } else if (seq.error) {
      out += kReplacement;
    } else if (auto text = convert_one(cd, bytes.substr(i, seq.length))) {
      out += *text;
    } else {
      out += kReplacement;
      // An unmapped pair: an ASCII trail begins the next character.
      if (seq.length == 2 && static_cast<unsigned char>(bytes[i + 1]) < 0x80) {
        ++i;
        continue;
      }
    }
    i += seq.length;
  }
  return out;
}

// ISO-2022-JP is stateful: it goes through iconv as one stream.
std::string decode_stream(iconv_t cd, std::string_view bytes) {
  std::string out;
  char buffer[4096];
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char* in_ptr = const_cast<char*>(bytes.data() + pos);
    std::size_t in_left = bytes.size() - pos;
    char* out_ptr = buffer;
    std::size_t out_left = sizeof buffer;
    const std::size_t result = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    out.append(buffer, sizeof buffer - out_left);
    pos = bytes.size() - in_left;
    if (result != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    out += kReplacement;
    if (errno == EINVAL) break;  // a sequence cut off by the end of the body
    ++pos;
  }
  char* out_ptr = buffer;
  std::size_t out_left = sizeof buffer;
  iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
  out.append(buffer, sizeof buffer - out_left);
  return out;
}

std::string decode_multi_byte(const Encoding& encoding, std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", encoding.iconv_name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return decode_utf8(bytes);
  const std::string_view name = encoding.iconv_name;
  std::string out =
      name == "ISO-2022-JP" ? decode_stream(cd, bytes) : decode_double_byte(cd, name, bytes);
  iconv_close(cd);
  return out;
}

std::string decode_by(const Encoding& encoding, std::string_view bytes) {
  switch (encoding.family) {
    case Family::Utf8: return decode_utf8(bytes);
    case Family::Utf16Le: return decode_utf16(bytes, false);
    case Family::Utf16Be: return decode_utf16(bytes, true);
    case Family::SingleByte: return decode_single_byte(encoding, bytes);
    case Family::MultiByte: return decode_multi_byte(encoding, bytes);
    case Family::Replacement: return bytes.empty() ? std::string() : std::string(kReplacement);
    case Family::UserDefined: {
      std::string out;
      for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        rt::append_utf8(out, b < 0x80 ? b : 0xF780 + b - 0x80);
      }
      return out;
    }
  }
  return decode_utf8(bytes);
}

}  // namespace

std::string decode_utf8(std::string_view bytes) { return rt::utf8_lossy(bytes); }

std::optional<std::string> charset_parameter(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  std::string_view essence = rt::trim_ascii_whitespace(content_type.substr(0, semicolon));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) {
    return std::nullopt;
  }
  while (semicolon != std::string_view::npos) {
    const std::size_t start = semicolon + 1;
    semicolon = content_type.find(';', start);
    std::string_view parameter = content_type.substr(start, semicolon - start);
    const std::size_t equals = parameter.find('=');
    if (rt::ascii_lower(rt::trim_ascii_whitespace(parameter.substr(0, equals))) != "charset") {
      continue;
    }
    std::string_view value = rt::trim_ascii_whitespace(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> decode_with_label(std::string_view label, std::string_view bytes) {
  const Encoding* encoding = find_encoding(label);
  if (encoding == nullptr) return std::nullopt;
  return decode_by(*encoding, bytes);
}

std::string decode_body_text(std::optional<std::string_view> content_type, std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return decode_utf8(body.substr(3));
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
  if (content_type) {
    if (auto label = charset_parameter(*content_type)) {
      if (auto text = decode_with_label(*label, body)) return std::move(*text);
    }
  }
  return decode_utf8(body);
}

}  // namespace darsk::api::detail
