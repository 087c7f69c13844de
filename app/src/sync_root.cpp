/*
 * Turns an organization name into a folder name free of forbidden characters and reserved device
 * names, then chooses, resolves and checks the folder to sync. sanitize_folder_name and
 * root_folder_name derive the name, falling back to the account key. default_sync_root,
 * choose_sync_root and resolve_root_argument produce the path. check_sync_root refuses a root that
 * is the system root, a file, the profile folder, or one that overlaps the app data folder.
 */
#include "darsk/app/sync_root.hpp"

#include <array>
#include <fmt/format.h>
#include <vector>

#include "darsk/rt/text.hpp"
#include "darsk/rt/utf8.hpp"
#include "unicode_text.hpp"

namespace darsk::app {
namespace {

using detail::decode_utf8;
using detail::is_white_space;

// The length cap counts Unicode scalar values, not bytes.
constexpr std::size_t kMaxFolderNameScalars = 64;

// Names are compared whole and ignoring ASCII case, so "con" is reserved but "CON.txt" is not.
constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool is_forbidden(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\':
    case U'|':
      return true;
    default:
      // Besides the nine marks above, C0 controls, DEL and the C1 range are forbidden.
      return c < 0x20 || (c >= 0x7F && c <= 0x9F);
  }
}

void trim_dots_and_spaces(std::vector<char32_t>& s) {
  auto trimmed = [](char32_t c) { return c == U'.' || c == U' '; };
  std::size_t begin = 0;
  while (begin < s.size() && trimmed(s[begin])) ++begin;
  std::size_t end = s.size();
  while (end > begin && trimmed(s[end - 1])) --end;
  // An empty or fully trimmed vector works too: begin == end gives an empty result.
  s = std::vector<char32_t>(s.begin() + static_cast<std::ptrdiff_t>(begin),
                            s.begin() + static_cast<std::ptrdiff_t>(end));
}

// The folder with links, "." and ".." resolved as far as it exists, and no trailing separator.
std::filesystem::path resolved(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::weakly_canonical(folder, ec);
  if (ec) out = folder.lexically_normal();
  // A trailing separator is dropped so "/a/b/" compares equal to "/a/b"; the root itself keeps its
  // separator.
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

// True when outer's elements are a prefix of inner's, equal paths included. The comparison is by
// element, so /home/user2 is not within /home/u, unlike a string prefix test.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::string sanitize_folder_name(std::string_view organization_name) {
  // Invalid UTF-8 is replaced first, so the result is always valid UTF-8.
  std::vector<char32_t> chars = decode_utf8(rt::utf8_lossy(organization_name));
  for (char32_t& c : chars) {
    if (is_forbidden(c)) c = U' ';
  }
  // Runs of white space become one space; none is left at either end.
  std::vector<char32_t> joined;
  bool pending_space = false;
  for (char32_t c : chars) {
    if (is_white_space(c)) {
      // A space is only queued after some character has been kept, so leading white space vanishes
      // and trailing white space is never emitted.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(U' ');
    pending_space = false;
    joined.push_back(c);
  }
  trim_dots_and_spaces(joined);
  if (joined.size() > kMaxFolderNameScalars) joined.resize(kMaxFolderNameScalars);
  // Trimmed again because the cut can end on a dot or a space. Example: "  Acme: Inc.  " becomes
  // "Acme  Inc.", then "Acme Inc.", then "Acme Inc".
  trim_dots_and_spaces(joined);
  return detail::encode_utf8(joined);
}

bool is_reserved_folder_name(std::string_view name) {
  for (std::string_view reserved : kReservedNames) {
    if (rt::equals_ignoring_ascii_case(name, reserved)) return true;
  }
  return false;
}

std::string root_folder_name(std::string_view organization_name, std::string_view account_key) {
  std::string name = sanitize_folder_name(organization_name);
  // An empty or reserved result falls back to the account key unchanged.
  if (name.empty() || is_reserved_folder_name(name)) return std::string(account_key);
  return name;
}

std::filesystem::path default_sync_root(const std::optional<std::filesystem::path>& profile,
                                        std::string_view sub_folder) {
  // A missing or empty profile gives a path relative to the current directory.
  std::filesystem::path base = profile && !profile->empty() ? *profile : std::filesystem::path(".");
  return base / kDriveFolderName / sub_folder;
}

std::filesystem::path choose_sync_root(const std::optional<std::filesystem::path>& chosen,
                                       const std::optional<std::filesystem::path>& stored,
                                       const std::filesystem::path& default_root) {
  // Precedence: an explicit choice, then the stored root, then the default.
  if (chosen) return *chosen;
  if (stored) return *stored;
  return default_root;
}

std::expected<std::filesystem::path, std::string> resolve_root_argument(
    std::string_view root, const std::optional<std::filesystem::path>& profile) {
  if (root.empty()) return std::unexpected(std::string("sync root must not be empty"));
  std::filesystem::path path;
  // Only "~/" is expanded; "~" alone or any other form stays as written and then fails the
  // absolute test below.
  if (root.starts_with("~/")) {
    if (!profile || !profile->is_absolute()) {
      return std::unexpected(
          fmt::format("could not resolve the user profile folder for {}", root));
    }
    path = *profile / root.substr(2);
  } else {
    path = std::filesystem::path(root);
  }
  if (!path.is_absolute()) {
    return std::unexpected(fmt::format("sync root must be an absolute path: {}", root));
  }
  return path;
}

}  // namespace darsk::app

namespace darsk::app {

std::expected<void, std::string> check_sync_root(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& profile,
    const std::optional<std::filesystem::path>& app_data) {
  // Resolved so that links or ".." cannot hide the system root, the profile or the data folder.
  const std::filesystem::path folder = resolved(root);
  if (folder == folder.root_path()) {
    return std::unexpected(fmt::format(
        "Le dossier {} ne peut pas être synchronisé : c'est la racine du système.", root.string()));
  }
  // A file there would leave the engine without a folder to sync while the sign-in looks done.
  std::error_code ec;
  // If the status can't be read, or nothing exists there yet, this check passes.
  if (const auto kind = std::filesystem::status(folder, ec).type();
      !ec && kind != std::filesystem::file_type::not_found &&
      kind != std::filesystem::file_type::directory) {
    return std::unexpected(fmt::format(
        "Le dossier {} ne peut pas être synchronisé : c'est un fichier, pas un dossier.",
        root.string()));
  }
  // Only the profile folder itself is refused; a folder inside it passes.
  if (profile && !profile->empty() && folder == resolved(*profile)) {
    return std::unexpected(fmt::format(
        "Le dossier {} ne peut pas être synchronisé : c'est votre dossier personnel.",
        root.string()));
  }
  if (app_data && !app_data->empty()) {
    const std::filesystem::path data = resolved(*app_data);
    // The root contains the data folder, or is the data folder.
    if (is_within(data, folder)) {
      return std::unexpected(fmt::format(
          "Le dossier {} ne peut pas être synchronisé : il contient les données de Velka.",
          root.string()));
    }
    // The root lies inside the data folder.
    if (is_within(folder, data)) {
      return std::unexpected(fmt::format(
          "Le dossier {} ne peut pas être synchronisé : il fait partie des données de Velka.",
          root.string()));
    }
  }
  return {};
}

}  // namespace darsk::app
