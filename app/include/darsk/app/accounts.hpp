// What the application remembers about accounts on disk: base-URL normalisation, the account key
// that names an account's data folder, the per-account state database path, and the accounts
// file (a JSON array of AccountRecord in the data folder).
//
// The accounts file never causes a failure: an unreadable or invalid file reads as empty (and the
// next write replaces it), and a write that cannot be done is skipped. Writes replace the file
// atomically (temporary file in the same folder, fsync, rename), so a crash leaves either the old
// or the new content. Folders this code creates are private to the user (mode 0700).
//
// Thread safety: every function may be called from any thread. Two writers at once each replace
// the whole file; the later rename wins.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "darsk/app/known_folders.hpp"

namespace darsk::app {

inline constexpr std::string_view kNoDataDirText =
    "could not resolve a user data directory for this OS";
inline constexpr std::string_view kDataFolderName = "darsk-drive";
inline constexpr std::string_view kAccountsFileName = "accounts.json";
inline constexpr std::string_view kStateDatabaseName = "sync.db";

// `base_url` with every trailing "/" removed; an empty text stays empty.
std::string normalize_base_url(std::string_view base_url);

// 16 lower-case hex digits: the first 8 bytes of SHA-256(normalised base URL, "|", organisation id).
std::string account_key(std::string_view base_url, std::string_view organization_id);

// One entry of the accounts file, fields in file order.
struct AccountRecord {
  std::string base_url;         // normalised
  std::string organization_id;
  std::optional<std::string> local_root;  // the root path as UTF-8 text (U+FFFD for bad bytes)

  bool operator==(const AccountRecord&) const = default;
};

// (roaming application data)/darsk-drive, or kNoDataDirText.
std::expected<std::filesystem::path, std::string> data_folder(const KnownFolders& folders);

// (roaming application data)/darsk-drive/accounts.json, or kNoDataDirText.
std::expected<std::filesystem::path, std::string> accounts_file_path(const KnownFolders& folders);

// Creates the account's folder (data folder / account key, missing parents included, each new
// folder with mode 0700) and returns the path of its state database "sync.db". Errors:
// kNoDataDirText, or the system's message followed by " (os error N)".
std::expected<std::filesystem::path, std::string> prepare_state_database_path(
    const KnownFolders& folders, std::string_view account_key);

// The accounts file's exact bytes: pretty-printed with two-space indentation, members in field
// order, a null local_root written as null, no line break after the closing "]".
std::string encode_account_records(const std::vector<AccountRecord>& records);

// Strict decoding of a whole file: one JSON array (only whitespace after it) of records, each an
// object with string "base_url" and "organization_id" and an optional string-or-null
// "local_root" (unknown keys ignored, no key twice), or a three-element array in field order.
// Any fault gives none.
std::optional<std::vector<AccountRecord>> decode_account_records(std::string_view bytes);

// The records of the file at `path` in file order; empty when it cannot be read or decoded.
std::vector<AccountRecord> read_account_records(const std::filesystem::path& path);

// Writes the record of the normalised base URL and organization first in the file (replacing
// that pair's earlier one) and replaces the accounts file: the first record of a URL is the
// account signed into last. Reports nothing: an unresolvable path, a folder that cannot be
// created or a failed write leave the file as it was.
void write_account_record(const KnownFolders& folders, std::string_view base_url,
                          std::string_view organization_id, const std::filesystem::path& root);

// The local_root of the record of the normalised base URL and the organization, or none. A
// folder stored for another organization of the same service is never taken.
std::optional<std::filesystem::path> stored_local_root(const KnownFolders& folders,
                                                       std::string_view base_url,
                                                       std::string_view organization_id);

}  // namespace darsk::app
