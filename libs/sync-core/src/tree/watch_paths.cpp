#include "tree/watch_paths.hpp"

#include <sys/stat.h>

#include <vector>

#include "darsk/sync/tree/nfc.hpp"

namespace darsk::sync {
namespace {

// The components of a "/"-separated path; a leading "/" is a component of its own.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out.push_back(part);
    at = end + 1;
  }
  return out;
}

// The byte length of the valid UTF-8 sequence at the start of `s`, or the length of its maximal
// invalid prefix negated (at least 1), which becomes one U+FFFD.
int utf8_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;  // nothing past U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const unsigned char b = byte(static_cast<std::size_t>(i));
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xbf)) return -i;
  }
  return length;
}

// Text of a name as found on disk: each maximal invalid UTF-8 sequence becomes U+FFFD, so every
// root-relative text is valid UTF-8, as the engine's own texts are.
std::string to_text(std::string_view name) {
  if (is_valid_utf8(name)) return std::string(name);
  std::string out;
  while (!name.empty()) {
    const int n = utf8_sequence(name);
    if (n > 0) {
      out.append(name.substr(0, static_cast<std::size_t>(n)));
    } else {
      out += "\xef\xbf\xbd";
    }
    name.remove_prefix(static_cast<std::size_t>(n > 0 ? n : -n));
  }
  return out;
}

}  // namespace

PathState read_path_state(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, static_cast<std::uint64_t>(st.st_size), file_time_ns(st)};
}

bool is_echo(const std::optional<ExpectedLocalState>& expected, const PathState& actual) {
  if (!expected) return false;
  if (expected->kind == ExpectedLocalState::Kind::Absent) return !actual.present;
  return actual.present && actual.size == expected->size && actual.mtime_ns == expected->mtime_ns;
}

std::optional<std::string> root_relative(std::string_view root, std::string_view path) {
  const auto base = components(root);
  const auto full = components(path);
  if (full.size() < base.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (full[i] != base[i]) return std::nullopt;
  }
  std::string rel;
  for (std::size_t i = base.size(); i < full.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += to_nfc(to_text(full[i]));
  }
  return rel;
}

}  // namespace darsk::sync
