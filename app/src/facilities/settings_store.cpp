/*
 * Keeps named JSON-object stores as files below one folder and caches each store in stores_ once
 * it has been read. file_of maps a slash-separated store name to a file. It refuses names that are
 * empty or absolute, that hold an empty, "." or ".." part, or that resolve outside the folder.
 * Each public method takes mutex_ and calls load first. Changes are built on a copy, written
 * through replace_file_atomically, and only then put in the cache, so a failed write leaves the
 * cache unchanged.
 */
#include "darsk/app/facilities/settings_store.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "accounts/private_files.hpp"
#include "facilities/path_within.hpp"

namespace darsk::app::facilities {
namespace {

namespace fs = std::filesystem;

std::string bad_name(std::string_view store) {
  return fmt::format("invalid store path: {}", store);
}

}  // namespace

std::expected<fs::path, std::string> SettingsStore::file_of(std::string_view store) const {
  if (folder_.empty() || folder_.is_relative()) {
    return std::unexpected(std::string("the settings store has no folder"));
  }
  // "prefs.json" and "a/b.json" pass. "/x", "a/", "a//b", "./x" and "a/../b" are refused.
  if (store.empty() || store.front() == '/' || store.back() == '/' ||
      store.find('\0') != std::string_view::npos) {
    return std::unexpected(bad_name(store));
  }
  std::size_t start = 0;
  // The last part ends at store.size(), after which start becomes size + 1 and the loop stops.
  while (start <= store.size()) {
    const std::size_t end = std::min(store.find('/', start), store.size());
    const std::string_view part = store.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::unexpected(bad_name(store));
    start = end + 1;
  }
  const fs::path file = folder_ / fs::path(store);
  // A link inside the folder must not carry a write elsewhere.
  std::error_code ec;
  // Both the folder and the file are canonicalised, so a link inside the folder is followed before
  // the containment check.
  const fs::path canonical_folder = fs::weakly_canonical(folder_, ec);
  if (ec) return std::unexpected(bad_name(store));
  const fs::path canonical = fs::weakly_canonical(file, ec);
  // A name that resolves to the folder itself is refused, since the folder cannot serve as a store
  // file.
  if (ec || !detail::path_within(canonical, canonical_folder) || canonical == canonical_folder) {
    return std::unexpected(bad_name(store));
  }
  return canonical;
}

std::expected<SettingsStore::Entries*, std::string> SettingsStore::load(std::string_view store) {
  // The cache is keyed by the name as given, so the disk is read at most once per name.
  if (auto it = stores_.find(store); it != stores_.end()) return &it->second;
  auto file = file_of(store);
  if (!file) return std::unexpected(file.error());
  Entries entries = Entries::object();
  std::error_code ec;
  // A missing file yields an empty object, which is cached and written on the first change.
  if (fs::exists(*file, ec)) {
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) {
      return std::unexpected(fmt::format("failed to read store {}", store));
    }
    // Parsing without exceptions gives a discarded value on bad text, which fails is_object.
    // Nothing is cached in that case, so the next call reads the file again.
    entries = Entries::parse(text.str(), nullptr, false);
    if (!entries.is_object()) {
      return std::unexpected(
          fmt::format("store {} is not a JSON object; it is left as it is", store));
    }
  } else if (ec) {
    return std::unexpected(
        fmt::format("failed to read store {}: {}", store, detail::os_error_text(ec)));
  }
  return &stores_.emplace(std::string(store), std::move(entries)).first->second;
}

std::expected<void, std::string> SettingsStore::write(std::string_view store,
                                                      const Entries& entries) {
  auto file = file_of(store);
  if (!file) return std::unexpected(file.error());
  // Missing parent folders of a nested name such as "a/b.json" are created before the write.
  if (auto ec = detail::create_private_directories(file->parent_path())) {
    return std::unexpected(
        fmt::format("failed to save store {}: {}", store, detail::os_error_text(ec)));
  }
  const std::string text =
      entries.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  if (auto ec = detail::replace_file_atomically(*file, text)) {
    return std::unexpected(
        fmt::format("failed to save store {}: {}", store, detail::os_error_text(ec)));
  }
  return {};
}

std::expected<nlohmann::ordered_json, std::string> SettingsStore::get(std::string_view store,
                                                                      std::string_view key) {
  rt::MutexLock lock(mutex_);
  auto entries = load(store);
  if (!entries) return std::unexpected(entries.error());
  const auto it = (*entries)->find(key);
  // A missing key answers null rather than an error.
  return it != (*entries)->end() ? *it : nlohmann::ordered_json();
}

std::expected<bool, std::string> SettingsStore::has(std::string_view store, std::string_view key) {
  rt::MutexLock lock(mutex_);
  auto entries = load(store);
  if (!entries) return std::unexpected(entries.error());
  return (*entries)->contains(key);
}

std::expected<void, std::string> SettingsStore::set(std::string_view store, std::string_view key,
                                                    nlohmann::ordered_json value) {
  rt::MutexLock lock(mutex_);
  auto entries = load(store);
  if (!entries) return std::unexpected(entries.error());
  Entries changed = **entries;
  changed[std::string(key)] = std::move(value);
  if (auto written = write(store, changed); !written) return written;
  **entries = std::move(changed);
  return {};
}

std::expected<bool, std::string> SettingsStore::remove(std::string_view store,
                                                       std::string_view key) {
  rt::MutexLock lock(mutex_);
  auto entries = load(store);
  if (!entries) return std::unexpected(entries.error());
  // A missing key answers false without writing anything.
  if (!(*entries)->contains(key)) return false;
  Entries changed = **entries;
  changed.erase(std::string(key));
  if (auto written = write(store, changed); !written) return std::unexpected(written.error());
  **entries = std::move(changed);
  return true;
}

std::expected<void, std::string> SettingsStore::clear(std::string_view store) {
  rt::MutexLock lock(mutex_);
  auto entries = load(store);
  if (!entries) return std::unexpected(entries.error());
  if (auto written = write(store, Entries::object()); !written) return written;
  **entries = Entries::object();
  return {};
}

std::expected<std::vector<std::string>, std::string> SettingsStore::keys(std::string_view store) {
  rt::MutexLock lock(mutex_);
  auto entries = load(store);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (const auto& [name, value] : (*entries)->items()) names.push_back(name);
  return names;
}

std::expected<void, std::string> SettingsStore::save(std::string_view store) {
  rt::MutexLock lock(mutex_);
  auto entries = load(store);
  if (!entries) return std::unexpected(entries.error());
  // Writes the cached entries as they are, even when nothing has changed since the last write.
  return write(store, **entries);
}

}  // namespace darsk::app::facilities
