/*
 * Maps WHATWG encoding labels to the Encoding values the decoders in charset.cpp dispatch on.
 * kLabels pairs every label with a family and, for legacy encodings, the glibc iconv name; sb, win
 * and mb build those values, and win also marks the code pages whose unassigned 0x80..0x9F bytes
 * become C1 controls. find_encoding builds a hash index over kLabels on first use, then looks up
 * each label after trimming ASCII whitespace and lowercasing it. The pointers it returns point
 * into the static kLabels array, so they stay valid for the life of the program.
 */
#include "encoding_labels.hpp"

#include <string>
#include <unordered_map>

#include "darsk/rt/text.hpp"

namespace darsk::api::detail {
namespace {

// Shared by all six UTF-8 labels; the iconv name is null because decode_by sends Family::Utf8
// straight to decode_utf8 and never opens iconv for it.
constexpr Encoding kUtf8{Family::Utf8, nullptr};

// One row of kLabels. Labels are written lowercase because find_encoding lowercases the key before
// lookup, so an entry with an uppercase letter could never match.
struct Label {
  // Points at a string literal, so the string_view keys of the index built from it never dangle.
  std::string_view label;
  // Held by value in the static array; find_encoding hands out the address of this member.
  Encoding encoding;
};

// A single-byte encoding without the C1 fill-in. The name must be a literal or other lasting
// string: Encoding keeps only the pointer, and single_byte_table caches its table under a
// string_view of it for the life of the program.
constexpr Encoding sb(const char* name) { return {Family::SingleByte, name, false}; }
// Like sb, but with windows set, so that single_byte_table gives each byte from 0x80 to 0x9F that
// iconv left as U+FFFD its own value; for example, an unmapped 0x81 becomes U+0081.
constexpr Encoding win(const char* name) { return {Family::SingleByte, name, true}; }
// A double-byte or stateful encoding. charset.cpp picks its decoder by comparing this exact name:
// "ISO-2022-JP" takes the streamed iconv path, and the others take the lead and trail byte rules
// in sequence_at, with anything other than the four named cases handled by the CP949 rules.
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
    {"iso-2022-kr", {Family::Replacement, nullptr}},
    {"replacement", {Family::Replacement, nullptr}},
    {"unicodefffe", {Family::Utf16Be, nullptr}}, {"utf-16be", {Family::Utf16Be, nullptr}},
    {"csunicode", {Family::Utf16Le, nullptr}}, {"iso-10646-ucs-2", {Family::Utf16Le, nullptr}},
    {"ucs-2", {Family::Utf16Le, nullptr}}, {"unicode", {Family::Utf16Le, nullptr}},
    {"unicodefeff", {Family::Utf16Le, nullptr}}, {"utf-16", {Family::Utf16Le, nullptr}},
    {"utf-16le", {Family::Utf16Le, nullptr}},
    {"x-user-defined", {Family::UserDefined, nullptr}},
};

}  // namespace

// Both a null return and a hit are final; callers such as decode_with_label turn null into no
// result, and decode_body_text then falls back to UTF-8.
const Encoding* find_encoding(std::string_view label) {
  // A function-local static, so it is built once and its initialisation is thread-safe under
  // C++11; later calls only read it. emplace keeps the first row if a label were ever listed
  // twice.
  static const std::unordered_map<std::string_view, const Encoding*> table = [] {
    std::unordered_map<std::string_view, const Encoding*> map;
    for (const Label& entry : kLabels) map.emplace(entry.label, &entry.encoding);
    return map;
  }();
  // Trimming comes before lowercasing, so " Shift_JIS\t" becomes "shift_jis" and finds the CP932
  // entry. An empty or all-whitespace label becomes an empty key, which matches no row.
  const std::string key = rt::ascii_lower(rt::trim_ascii_whitespace(label));
  // The std::string key converts to std::string_view for the lookup, and the unordered_map
  // compares by characters, not by address, so a key built here still finds the literal-backed
  // entries.
  auto it = table.find(key);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace darsk::api::detail
