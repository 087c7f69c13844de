#include "watch/watch_paths.hpp"

#include <vector>

#include "darsk/rt/utf8.hpp"
#include "darsk/sync/model/nfc.hpp"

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

// Text of a name as found on disk: each maximal invalid UTF-8 sequence becomes U+FFFD, so every
// root-relative text is valid UTF-8, as the engine's own texts are.
std::string to_text(std::string_view name) { return rt::utf8_lossy(name); }

}  // namespace

PathState read_path_state(FileSystem& fs, std::string_view root, std::string_view path) {
  std::optional<std::string> rel = on_disk_relative(root, path);
  if (!rel) return {};
  auto st = fs.lstat(RootedPath{std::filesystem::path(root), std::move(*rel)});
  if (!st) return {};
  return {true, st->size, st->mtime_ns};
}

bool is_echo(const std::optional<ExpectedLocalState>& expected, const PathState& actual) {
  if (!expected) return false;
  if (expected->kind == ExpectedLocalState::Kind::Absent) return !actual.present;
  return actual.present && actual.size == expected->size && actual.mtime_ns == expected->mtime_ns;
}

namespace {

// The components of `path` below `root`, each passed through `convert` and joined by "/".
template <class Convert>
std::optional<std::string> below(std::string_view root, std::string_view path, Convert convert) {
  const auto base = components(root);
  const auto full = components(path);
  if (full.size() < base.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (full[i] != base[i]) return std::nullopt;
  }
  std::string rel;
  for (std::size_t i = base.size(); i < full.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += convert(full[i]);
  }
  return rel;
}

}  // namespace

std::optional<std::string> root_relative(std::string_view root, std::string_view path) {
  return below(root, path, [](std::string_view name) { return to_nfc(to_text(name)); });
}

std::optional<std::string> on_disk_relative(std::string_view root, std::string_view path) {
  return below(root, path, [](std::string_view name) { return name; });
}

}  // namespace darsk::sync
