// The page's settings store: named JSON files of key/value pairs in one folder of the
// application's data (`<data folder>/stores`). A store is named by a relative path of plain
// components ("settings.json", "ui/layout.json"); absolute paths, "." and ".." components and
// names that lead out of the folder through a link are refused.
//
// Every change is written at once, as the whole file replaced atomically (temporary file, flush,
// rename; see accounts/private_files.hpp), so a crash leaves the old or the new content, never a
// mix. When the write fails the change is undone in memory too and the page gets the failure.
// A store file that is not a JSON object is never overwritten: every operation on it fails until
// it is repaired or removed, so nothing the user had is lost silently.
//
// Thread safety: every member may be called from any thread; one mutex serialises the
// operations, the file writes included. The calls block: run them off the GUI thread.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "darsk/rt/thread_annotations.hpp"

namespace darsk::app::facilities {

class SettingsStore {
 public:
  explicit SettingsStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The value of `key`, or null when it is not set.
  std::expected<nlohmann::ordered_json, std::string> get(std::string_view store,
                                                         std::string_view key);
  std::expected<bool, std::string> has(std::string_view store, std::string_view key);
  std::expected<void, std::string> set(std::string_view store, std::string_view key,
                                       nlohmann::ordered_json value);
  // True when the key was there.
  std::expected<bool, std::string> remove(std::string_view store, std::string_view key);
  std::expected<void, std::string> clear(std::string_view store);
  // In the order they were first set.
  std::expected<std::vector<std::string>, std::string> keys(std::string_view store);
  // Writes the store's current content again.
  std::expected<void, std::string> save(std::string_view store);

  // The file of store `store`, or the refusal of its name.
  std::expected<std::filesystem::path, std::string> file_of(std::string_view store) const;

 private:
  using Entries = nlohmann::ordered_json;
  // The loaded entries of `store` (read from its file at first use).
  std::expected<Entries*, std::string> load(std::string_view store) REQUIRES(mutex_);
  std::expected<void, std::string> write(std::string_view store, const Entries& entries);

  const std::filesystem::path folder_;
  rt::Mutex mutex_;
  std::map<std::string, Entries, std::less<>> stores_ GUARDED_BY(mutex_);
};

}  // namespace darsk::app::facilities
