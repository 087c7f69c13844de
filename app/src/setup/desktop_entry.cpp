/*
 * Writes the desktop entry that registers the application as the handler for its URL scheme.
 * desktop_entry_text builds the file text and quotes the executable for the Exec key.
 * write_desktop_entry places the result in the applications folder under the user's data folder
 * and replaces any existing file as a whole.
 */
#include "darsk/app/desktop_entry.hpp"

#include <system_error>

#include <fmt/format.h>

#include "accounts/private_files.hpp"

namespace darsk::app {
namespace {

// The string-value escapes of a desktop entry.
std::string escape_string_value(std::string_view text) {
  // Escapes backslash, newline, tab and carriage return. A raw newline would otherwise end the key
  // early.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// A unique temporary, flushed, then renamed: a crash or a second start writing at the same time
// never leaves a truncated entry, whose Exec line would start nothing.
std::optional<std::string> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view text) {
  std::error_code ec;
  // The applications folder may not exist yet on a fresh profile.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message());
  if (auto failed = detail::replace_file_atomically(path, text)) {
    return fmt::format("cannot replace {}: {}", path.string(), detail::os_error_text(failed));
  }
  return std::nullopt;
}

}  // namespace

// Applies two layers of quoting in order: Exec argument quoting first, then the general string
// escapes. For example, /o$x becomes "/o\$x", and its backslash is then doubled to "/o\\$x".
std::string quote_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\': quoted += '\\'; quoted += c; break;
      // A lone '%' would be read as a field code, so it is doubled.
      case '%': quoted += "%%"; break;
      default: quoted += c;
    }
  }
  quoted += '"';
  return escape_string_value(quoted);
}

std::string desktop_entry_text(const std::filesystem::path& executable,
                               const std::optional<std::filesystem::path>& icon) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Velka\n";
  // The %u field code is where the launcher places the URL being opened.
  text += "Exec=" + quote_exec_argument(executable.string()) + " %u\n";
  // The icon path gets only the string escapes. The Exec quoting does not apply to it.
  if (icon) text += "Icon=" + escape_string_value(icon->string()) + "\n";
  text +=
      "Terminal=false\n"
      "NoDisplay=true\n";
  text += fmt::format("MimeType={};\n", kSchemeContentType);
  return text;
}

std::optional<std::filesystem::path> applications_folder(const KnownFolders& folders) {
  auto data = folders.roaming_app_data();
  if (!data) return std::nullopt;
  return *data / "applications";
}

std::expected<std::filesystem::path, std::string> write_desktop_entry(
    const KnownFolders& folders, const std::filesystem::path& executable,
    const std::optional<std::filesystem::path>& icon) {
  const auto folder = applications_folder(folders);
  if (!folder) return std::unexpected("the user's applications folder cannot be resolved");
  // Writing to the same fixed file name means repeated runs replace the entry rather than add new
  // ones.
  const auto path = *folder / kDesktopFileName;
  if (auto failure = write_file_atomically(path, desktop_entry_text(executable, icon))) {
    return std::unexpected(std::move(*failure));
  }
  return path;
}

}  // namespace darsk::app
