// UTF-8, UTF-16, x-user-defined and the replacement encoding are decoded here as the WHATWG
// Encoding Standard says. The legacy encodings go through glibc's iconv under the name that
// matches the standard's index; its gaps are closed here: single-byte encodings use a table built
// from iconv once per encoding, with the windows-* code pages' unassigned 0x80..0x9F bytes mapped
// to the C1 controls as the standard's indexes do, and a byte sequence iconv refuses becomes
// U+FFFD (a lead byte and a non-ASCII trail byte together, an ASCII byte being read again).

#include "charset.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

namespace darsk::api::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

enum class Family { Utf8, Utf16Le, Utf16Be, SingleByte, MultiByte, Replacement, UserDefined };

struct Encoding {
  Family family;
  const char* iconv_name;  // for SingleByte and MultiByte
  bool windows = false;    // a windows-* code page: unassigned 0x80..0x9F are the C1 controls
};

constexpr Encoding kUtf8{Family::Utf8, nullptr};

struct Label {
  std::string_view label;
  Encoding encoding;
};

constexpr Encoding sb(const char* name) { return {Family::SingleByte, name, false}; }
constexpr Encoding win(const char* name) { return {Family::SingleByte, name, true}; }
constexpr Encoding mb(const char* name) { return {Family::MultiByte, name, false}; }

// The WHATWG Encoding Standard's labels, each with the encoding it names.
const Label kLabels[] = {
    {"unicode-1-1-utf-8", kUtf8}, {"unicode11utf8", kUtf8}, {"unicode20utf8", kUtf8},
    {"utf-8", kUtf8}, {"utf8", kUtf8}, {"x-unicode20utf8", kUtf8},
    {"866", sb("IBM866")}, {"cp866", sb("IBM866")}, {"csibm866", sb("IBM866")},
    {"ibm866", sb("IBM866")},
    {"csisolatin2", sb("ISO-8859-2")}, {"iso-8859-2", sb("ISO-8859-2")},
    {"iso-ir-101", sb("ISO-8859-2")}, {"iso8859-2", sb("ISO-8859-2")},
    {"iso88592", sb("ISO-8859-2")}, {"iso_8859-2", sb("ISO-8859-2")},
    {"iso_8859-2:1987", sb("ISO-8859-2")}, {"l2", sb("ISO-8859-2")}, {"latin2", sb("ISO-8859-2")},
    {"csisolatin3", sb("ISO-8859-3")}, {"iso-8859-3", sb("ISO-8859-3")},
    {"iso-ir-109", sb("ISO-8859-3")}, {"iso8859-3", sb("ISO-8859-3")},
    {"iso88593", sb("ISO-8859-3")}, {"iso_8859-3", sb("ISO-8859-3")},
    {"iso_8859-3:1988", sb("ISO-8859-3")}, {"l3", sb("ISO-8859-3")}, {"latin3", sb("ISO-8859-3")},
    {"csisolatin4", sb("ISO-8859-4")}, {"iso-8859-4", sb("ISO-8859-4")},
    {"iso-ir-110", sb("ISO-8859-4")}, {"iso8859-4", sb("ISO-8859-4")},
    {"iso88594", sb("ISO-8859-4")}, {"iso_8859-4", sb("ISO-8859-4")},
    {"iso_8859-4:1988", sb("ISO-8859-4")}, {"l4", sb("ISO-8859-4")}, {"latin4", sb("ISO-8859-4")},
    {"csisolatincyrillic", sb("ISO-8859-5")}, {"cyrillic", sb("ISO-8859-5")},
    {"iso-8859-5", sb("ISO-8859-5")}, {"iso-ir-144", sb("ISO-8859-5")},
    {"iso8859-5", sb("ISO-8859-5")}, {"iso88595", sb("ISO-8859-5")},
    {"iso_8859-5", sb("ISO-8859-5")}, {"iso_8859-5:1988", sb("ISO-8859-5")},
    {"arabic", sb("ISO-8859-6")}, {"asmo-708", sb("ISO-8859-6")},
    {"csiso88596e", sb("ISO-8859-6")}, {"csiso88596i", sb("ISO-8859-6")},
    {"csisolatinarabic", sb("ISO-8859-6")}, {"ecma-114", sb("ISO-8859-6")},
    {"iso-8859-6", sb("ISO-8859-6")}, {"iso-8859-6-e", sb("ISO-8859-6")},
    {"iso-8859-6-i", sb("ISO-8859-6")}, {"iso-ir-127", sb("ISO-8859-6")},
    {"iso8859-6", sb("ISO-8859-6")}, {"iso88596", sb("ISO-8859-6")},
    {"iso_8859-6", sb("ISO-8859-6")}, {"iso_8859-6:1987", sb("ISO-8859-6")},
    {"csisolatingreek", sb("ISO-8859-7")}, {"ecma-118", sb("ISO-8859-7")},
    {"elot_928", sb("ISO-8859-7")}, {"greek", sb("ISO-8859-7")}, {"greek8", sb("ISO-8859-7")},
    {"iso-8859-7", sb("ISO-8859-7")}, {"iso-ir-126", sb("ISO-8859-7")},
    {"iso8859-7", sb("ISO-8859-7")}, {"iso88597", sb("ISO-8859-7")},
    {"iso_8859-7", sb("ISO-8859-7")}, {"iso_8859-7:1987", sb("ISO-8859-7")},
    {"sun_eu_greek", sb("ISO-8859-7")},
    {"csiso88598e", sb("ISO-8859-8")}, {"csisolatinhebrew", sb("ISO-8859-8")},
    {"hebrew", sb("ISO-8859-8")}, {"iso-8859-8", sb("ISO-8859-8")},
    {"iso-8859-8-e", sb("ISO-8859-8")}, {"iso-ir-138", sb("ISO-8859-8")},
    {"iso8859-8", sb("ISO-8859-8")}, {"iso88598", sb("ISO-8859-8")},
    {"iso_8859-8", sb("ISO-8859-8")}, {"iso_8859-8:1988", sb("ISO-8859-8")},
    {"visual", sb("ISO-8859-8")},
    {"csiso88598i", sb("ISO-8859-8")}, {"iso-8859-8-i", sb("ISO-8859-8")},
    {"logical", sb("ISO-8859-8")},
    {"csisolatin6", sb("ISO-8859-10")}, {"iso-8859-10", sb("ISO-8859-10")},
    {"iso-ir-157", sb("ISO-8859-10")}, {"iso8859-10", sb("ISO-8859-10")},
    {"iso885910", sb("ISO-8859-10")}, {"l6", sb("ISO-8859-10")}, {"latin6", sb("ISO-8859-10")},
    {"iso-8859-13", sb("ISO-8859-13")}, {"iso8859-13", sb("ISO-8859-13")},
    {"iso885913", sb("ISO-8859-13")},
    {"iso-8859-14", sb("ISO-8859-14")}, {"iso8859-14", sb("ISO-8859-14")},
    {"iso885914", sb("ISO-8859-14")},
    {"csisolatin9", sb("ISO-8859-15")}, {"iso-8859-15", sb("ISO-8859-15")},
    {"iso8859-15", sb("ISO-8859-15")}, {"iso885915", sb("ISO-8859-15")},
    {"iso_8859-15", sb("ISO-8859-15")}, {"l9", sb("ISO-8859-15")},
    {"iso-8859-16", sb("ISO-8859-16")},
    {"cskoi8r", sb("KOI8-R")}, {"koi", sb("KOI8-R")}, {"koi8", sb("KOI8-R")},
    {"koi8-r", sb("KOI8-R")}, {"koi8_r", sb("KOI8-R")},
    {"koi8-ru", sb("KOI8-U")}, {"koi8-u", sb("KOI8-U")},
    {"csmacintosh", sb("MACINTOSH")}, {"mac", sb("MACINTOSH")}, {"macintosh", sb("MACINTOSH")},
    {"x-mac-roman", sb("MACINTOSH")},
    {"dos-874", win("CP874")}, {"iso-8859-11", win("CP874")}, {"iso8859-11", win("CP874")},
    {"iso885911", win("CP874")}, {"tis-620", win("CP874")}, {"windows-874", win("CP874")},
    {"cp1250", win("CP1250")}, {"windows-1250", win("CP1250")}, {"x-cp1250", win("CP1250")},
    {"cp1251", win("CP1251")}, {"windows-1251", win("CP1251")}, {"x-cp1251", win("CP1251")},
    {"ansi_x3.4-1968", win("CP1252")}, {"ascii", win("CP1252")}, {"cp1252", win("CP1252")},
    {"cp819", win("CP1252")}, {"csisolatin1", win("CP1252")}, {"ibm819", win("CP1252")},
    {"iso-8859-1", win("CP1252")}, {"iso-ir-100", win("CP1252")}, {"iso8859-1", win("CP1252")},
    {"iso88591", win("CP1252")}, {"iso_8859-1", win("CP1252")},
    {"iso_8859-1:1987", win("CP1252")}, {"l1", win("CP1252")}, {"latin1", win("CP1252")},
    {"us-ascii", win("CP1252")}, {"windows-1252", win("CP1252")}, {"x-cp1252", win("CP1252")},
    {"cp1253", win("CP1253")}, {"windows-1253", win("CP1253")}, {"x-cp1253", win("CP1253")},
    {"cp1254", win("CP1254")}, {"csisolatin5", win("CP1254")}, {"iso-8859-9", win("CP1254")},
    {"iso-ir-148", win("CP1254")}, {"iso8859-9", win("CP1254")}, {"iso88599", win("CP1254")},
    {"iso_8859-9", win("CP1254")}, {"iso_8859-9:1989", win("CP1254")}, {"l5", win("CP1254")},
    {"latin5", win("CP1254")}, {"windows-1254", win("CP1254")}, {"x-cp1254", win("CP1254")},
    {"cp1255", win("CP1255")}, {"windows-1255", win("CP1255")}, {"x-cp1255", win("CP1255")},
    {"cp1256", win("CP1256")}, {"windows-1256", win("CP1256")}, {"x-cp1256", win("CP1256")},
    {"cp1257", win("CP1257")}, {"windows-1257", win("CP1257")}, {"x-cp1257", win("CP1257")},
    {"cp1258", win("CP1258")}, {"windows-1258", win("CP1258")}, {"x-cp1258", win("CP1258")},
    {"x-mac-cyrillic", sb("MAC-UK")}, {"x-mac-ukrainian", sb("MAC-UK")},
    {"chinese", mb("GB18030")}, {"csgb2312", mb("GB18030")}, {"csiso58gb231280", mb("GB18030")},
    {"gb2312", mb("GB18030")}, {"gb_2312", mb("GB18030")}, {"gb_2312-80", mb("GB18030")},
    {"gbk", mb("GB18030")}, {"iso-ir-58", mb("GB18030")}, {"x-gbk", mb("GB18030")},
    {"gb18030", mb("GB18030")},
    {"big5", mb("BIG5-HKSCS")}, {"big5-hkscs", mb("BIG5-HKSCS")}, {"cn-big5", mb("BIG5-HKSCS")},
    {"csbig5", mb("BIG5-HKSCS")}, {"x-x-big5", mb("BIG5-HKSCS")},
    {"cseucpkdfmtjapanese", mb("EUC-JP")}, {"euc-jp", mb("EUC-JP")}, {"x-euc-jp", mb("EUC-JP")},
    {"csiso2022jp", mb("ISO-2022-JP")}, {"iso-2022-jp", mb("ISO-2022-JP")},
    {"csshiftjis", mb("CP932")}, {"ms932", mb("CP932")}, {"ms_kanji", mb("CP932")},
    {"shift-jis", mb("CP932")}, {"shift_jis", mb("CP932")}, {"sjis", mb("CP932")},
    {"windows-31j", mb("CP932")}, {"x-sjis", mb("CP932")},
    {"cseuckr", mb("CP949")}, {"csksc56011987", mb("CP949")}, {"euc-kr", mb("CP949")},
    {"iso-ir-149", mb("CP949")}, {"korean", mb("CP949")}, {"ks_c_5601-1987", mb("CP949")},
    {"ks_c_5601-1989", mb("CP949")}, {"ksc5601", mb("CP949")}, {"ksc_5601", mb("CP949")},
    {"windows-949", mb("CP949")},
    {"csiso2022kr", {Family::Replacement, nullptr}}, {"hz-gb-2312", {Family::Replacement, nullptr}},
    {"iso-2022-cn", {Family::Replacement, nullptr}},
    {"iso-2022-cn-ext", {Family::Replacement, nullptr}},
    {"iso-2022-kr", {Family::Replacement, nullptr}}, {"replacement", {Family::Replacement, nullptr}},
    {"unicodefffe", {Family::Utf16Be, nullptr}}, {"utf-16be", {Family::Utf16Be, nullptr}},
    {"csunicode", {Family::Utf16Le, nullptr}}, {"iso-10646-ucs-2", {Family::Utf16Le, nullptr}},
    {"ucs-2", {Family::Utf16Le, nullptr}}, {"unicode", {Family::Utf16Le, nullptr}},
    {"unicodefeff", {Family::Utf16Le, nullptr}}, {"utf-16", {Family::Utf16Le, nullptr}},
    {"utf-16le", {Family::Utf16Le, nullptr}},
    {"x-user-defined", {Family::UserDefined, nullptr}},
};

bool is_ascii_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  while (!text.empty() && is_ascii_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const Encoding* find_encoding(std::string_view label) {
  static const std::unordered_map<std::string_view, const Encoding*> table = [] {
    std::unordered_map<std::string_view, const Encoding*> map;
    for (const Label& entry : kLabels) map.emplace(entry.label, &entry.encoding);
    return map;
  }();
  const std::string key = lower_ascii(trim_ascii_whitespace(label));
  auto it = table.find(key);
  return it == table.end() ? nullptr : it->second;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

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
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      out += kReplacement;  // an unpaired lead; the unit that follows is read on its own
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      append_utf8(out, u);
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
      append_utf8(out, table[b - 0x80]);
    }
  }
  return out;
}

std::string decode_multi_byte(const Encoding& encoding, std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", encoding.iconv_name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return decode_utf8(bytes);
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
    // A refused sequence: drop its lead, and its trail with it unless that is ASCII, which
    // begins the next character.
    const bool trail_goes_too = pos + 1 < bytes.size() &&
                                static_cast<unsigned char>(bytes[pos]) >= 0x80 &&
                                static_cast<unsigned char>(bytes[pos + 1]) >= 0x80;
    pos += trail_goes_too ? 2 : 1;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush a stateful encoding's final shift sequence.
  char* out_ptr = buffer;
  std::size_t out_left = sizeof buffer;
  iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
  out.append(buffer, sizeof buffer - out_left);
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
        append_utf8(out, b < 0x80 ? b : 0xF780 + b - 0x80);
      }
      return out;
    }
  }
  return decode_utf8(bytes);
}

}  // namespace

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t needed = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a maximal invalid prefix is one U+FFFD and the
    // byte that broke it is read again.
    std::size_t j = i + 1;
    std::size_t seen = 0;
    while (seen < needed && j < n) {
      const unsigned char c = at(j);
      if (c < low || c > high) break;
      low = 0x80;
      high = 0xBF;
      ++j;
      ++seen;
    }
    if (seen == needed) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

std::optional<std::string> charset_parameter(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  std::string_view essence = trim_ascii_whitespace(content_type.substr(0, semicolon));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) {
    return std::nullopt;
  }
  while (semicolon != std::string_view::npos) {
    const std::size_t start = semicolon + 1;
    semicolon = content_type.find(';', start);
    std::string_view parameter = content_type.substr(start, semicolon - start);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (lower_ascii(trim_ascii_whitespace(parameter.substr(0, equals))) != "charset") continue;
    std::string_view value = trim_ascii_whitespace(parameter.substr(equals + 1));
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
