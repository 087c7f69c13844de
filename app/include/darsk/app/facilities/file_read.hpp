// The page's file-system facility: reading files and folders, limited to the application's own
// folders (recursively). A path is taken as given when absolute, else relative to the first
// folder of the scope; it is canonicalised (".." folded, every symbolic link resolved) before it
// is compared, component by component, with the scope's folders, so no "..", link or absolute
// path leads outside. Nothing outside the scope is read, listed or even tested for existence.
//
// Thread safety: an FsScope is immutable; the read functions block and may run on any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace darsk::app::facilities {

// Files larger than this are refused rather than read into memory.
inline constexpr std::size_t kMaxReadBytes = 64 * 1024 * 1024;

class FsScope {
 public:
  // Absolute folders; they need not exist yet.
  explicit FsScope(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {}

  // The canonical path of an existing entry within the scope.
  std::expected<std::filesystem::path, std::string> resolve_existing(std::string_view path) const;
  // The canonical form of a path within the scope, which need not exist; links in its existing
  // part are resolved.
  std::expected<std::filesystem::path, std::string> resolve(std::string_view path) const;

  const std::vector<std::filesystem::path>& roots() const { return roots_; }

 private:
  std::expected<std::filesystem::path, std::string> check(std::string_view given,
                                                          bool must_exist) const;
  std::vector<std::filesystem::path> roots_;
};

// The application's own folders on Linux: the data, configuration and cache folders of the XDG
// rules, each joined with `app_id` ($XDG_DATA_HOME or ~/.local/share first).
std::vector<std::filesystem::path> app_folders(std::string_view app_id);

// fs_read_file: the file's bytes as standard base64.
std::expected<std::string, std::string> read_file(const FsScope& scope, std::string_view path);
// fs_read_text_file: the file's bytes as text.
std::expected<std::string, std::string> read_text_file(const FsScope& scope, std::string_view path);
// fs_read_dir: [{"name", "isDirectory", "isFile", "isSymlink"}...] in byte order of the names.
std::expected<nlohmann::ordered_json, std::string> read_dir(const FsScope& scope,
                                                            std::string_view path);
// fs_exists: false for a missing entry within the scope; a path outside it is refused.
std::expected<bool, std::string> exists(const FsScope& scope, std::string_view path);
// fs_stat: {"isFile", "isDirectory", "isSymlink", "size", "mtime" (ms since 1970), "readonly"}
// of the entry a path leads to (links followed).
std::expected<nlohmann::ordered_json, std::string> stat(const FsScope& scope,
                                                        std::string_view path);

}  // namespace darsk::app::facilities
