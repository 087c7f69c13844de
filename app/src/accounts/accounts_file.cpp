/*
 * Stores the accounts file under the roaming data folder as a JSON array of records. Each record
 * holds base_url, organization_id and an optional local_root. Decoding first makes a SAX pass that
 * rejects syntax errors and repeated keys inside a record, then parses the DOM and decodes each
 * element, failing as a whole on any bad record. Writing reads the current records, drops the one
 * with the same normalized URL and organization, puts the new one first and replaces the file
 * atomically. Lookups normalize the URL the same way, so they match what was written.
 */
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "accounts/private_files.hpp"
#include "darsk/app/accounts.hpp"
#include "darsk/rt/utf8.hpp"

namespace darsk::app {
namespace {

using nlohmann::ordered_json;

// Checks what the DOM parser cannot: that no record object names a key twice (the DOM keeps the
// last one silently). It also rejects every syntax error and trailing text, so the DOM parse
// that follows sees a well-formed document.
class DuplicateKeyCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // A record is an object directly inside the top-level array.
    bool is_record = frames_.size() == 1 && !frames_.back().is_object;
    frames_.push_back(Frame{true, is_record, {}});
    return true;
  }
  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    // Returning false stops sax_parse, which then reports failure at a record's second use of a
    // key. Frames that are not records (the top level and objects nested inside a record) never
    // collect keys, so repeats there pass.
    return !frame.is_record || frame.keys.insert(name).second;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    frames_.push_back(Frame{false, false, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  // Returning false makes sax_parse return false for any syntax error, including text after the
  // closing bracket.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // There is one frame per open object or array, pushed and popped in nesting order. Keys are
  // gathered only when is_record is set.
  struct Frame {
    bool is_object;
    bool is_record;
    std::set<std::string> keys;
  };
  std::vector<Frame> frames_;
};

// Accepts either an object, where missing keys stay null and extra keys are ignored, or a
// 3-element array [base_url, organization_id, local_root]. The two ids must be strings. local_root
// may be absent or null, which leaves it empty, or a string. Any other type rejects the record.
std::optional<AccountRecord> decode_record(const nlohmann::json& value) {
  const nlohmann::json* base_url = nullptr;
  const nlohmann::json* organization_id = nullptr;
  const nlohmann::json* local_root = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("base_url"); it != value.end()) base_url = &*it;
    if (auto it = value.find("organization_id"); it != value.end()) organization_id = &*it;
    if (auto it = value.find("local_root"); it != value.end()) local_root = &*it;
  } else if (value.is_array() && value.size() == 3) {
    base_url = &value[0];
    organization_id = &value[1];
    local_root = &value[2];
  } else {
    return std::nullopt;
  }
  if (base_url == nullptr || !base_url->is_string()) return std::nullopt;
  if (organization_id == nullptr || !organization_id->is_string()) return std::nullopt;
  AccountRecord record{base_url->get<std::string>(), organization_id->get<std::string>(), {}};
  if (local_root != nullptr && !local_root->is_null()) {
    if (!local_root->is_string()) return std::nullopt;
    record.local_root = local_root->get<std::string>();
  }
  return record;
}

// Gives nullopt when the file cannot be opened or the read fails badly. An empty file gives an
// empty string.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

}  // namespace

std::expected<std::filesystem::path, std::string> data_folder(const KnownFolders& folders) {
  auto roaming = folders.roaming_app_data();
  if (!roaming) return std::unexpected(std::string(kNoDataDirText));
  return *roaming / kDataFolderName;
}

std::expected<std::filesystem::path, std::string> accounts_file_path(const KnownFolders& folders) {
  auto dir = data_folder(folders);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / kAccountsFileName;
}

// Creates the per-account folder with private permissions before returning the database path
// inside it. The database file itself is not created here.
std::expected<std::filesystem::path, std::string> prepare_state_database_path(
    const KnownFolders& folders, std::string_view account_key) {
  auto dir = data_folder(folders);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::filesystem::path account_dir = *dir / account_key;
  if (auto ec = detail::create_private_directories(account_dir)) {
    return std::unexpected(detail::os_error_text(ec));
  }
  return account_dir / kStateDatabaseName;
}

// Each record becomes an object with its keys in a fixed order, an empty local_root becomes null,
// and the output is indented by two spaces.
std::string encode_account_records(const std::vector<AccountRecord>& records) {
  ordered_json list = ordered_json::array();
  for (const AccountRecord& record : records) {
    ordered_json entry = ordered_json::object();
    entry["base_url"] = record.base_url;
    entry["organization_id"] = record.organization_id;
    entry["local_root"] = record.local_root ? ordered_json(*record.local_root) : ordered_json(nullptr);
    list.push_back(std::move(entry));
  }
  // Replacing bad UTF-8 keeps a caller's malformed text from turning into a lost write.
  return list.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<std::vector<AccountRecord>> decode_account_records(std::string_view bytes) {
  // A byte-order mark is no JSON whitespace; the library would skip it silently.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  DuplicateKeyCheck check;
  if (!nlohmann::json::sax_parse(bytes, &check)) return std::nullopt;
  // The SAX pass has already accepted these bytes, so parsing without exceptions gives a real
  // document. It must still be an array.
  nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
  if (!document.is_array()) return std::nullopt;
  std::vector<AccountRecord> records;
  records.reserve(document.size());
  for (const auto& value : document) {
    auto record = decode_record(value);
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

// A missing, unreadable or malformed file all read as an empty list.
std::vector<AccountRecord> read_account_records(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return {};
  return decode_account_records(*bytes).value_or(std::vector<AccountRecord>{});
}

void write_account_record(const KnownFolders& folders, std::string_view base_url,
                          std::string_view organization_id, const std::filesystem::path& root) {
  auto path = accounts_file_path(folders);
  if (!path) return;
  std::string normalized = normalize_base_url(base_url);
  // The root is stored as UTF-8 text, with any bytes that are not valid UTF-8 replaced rather than
  // failing the write.
  std::string root_text = rt::utf8_lossy(root.native());

  // One record per service and organization, the one written last first: a start without an
  // organization takes the account signed into last, and each organization keeps its own folder.
  std::vector<AccountRecord> records = read_account_records(*path);
  // With [A/o1, B/o2] on file, writing A/o1 again erases the old A/o1 and inserts the new one at
  // the front, giving [A/o1 new, B/o2].
  std::erase_if(records, [&](const AccountRecord& r) {
    return r.base_url == normalized && r.organization_id == organization_id;
  });
  records.insert(records.begin(), AccountRecord{std::move(normalized), std::string(organization_id),
                                                std::move(root_text)});

  // A nonzero error code converts to true here, so a failure to create the folder skips the write
  // without reporting it.
  if (detail::create_private_directories(path->parent_path())) return;
  // A failed write leaves the previous file in place; the next engine start writes again.
  (void)detail::replace_file_atomically(*path, encode_account_records(records));
}

// Returns the root of the first record with the same normalized URL and organization. If that
// record has no root, the result is nullopt and no later record is checked.
std::optional<std::filesystem::path> stored_local_root(const KnownFolders& folders,
                                                       std::string_view base_url,
                                                       std::string_view organization_id) {
  auto path = accounts_file_path(folders);
  if (!path) return std::nullopt;
  std::string normalized = normalize_base_url(base_url);
  for (const AccountRecord& record : read_account_records(*path)) {
    if (record.base_url != normalized || record.organization_id != organization_id) continue;
    if (!record.local_root) return std::nullopt;
    return std::filesystem::path(*record.local_root);
  }
  return std::nullopt;
}

}  // namespace darsk::app
