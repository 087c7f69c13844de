/*
 * Tests the accounts module in three groups. The first covers base-URL normalization and the
 * account key derived from a URL and an organization. The second covers the byte-exact JSON
 * encoding and the strict decoding of the accounts file. The third checks the on-disk behaviour of
 * writing records and preparing state paths. The folder tests use a TempDir whose roaming folder
 * is supplied through FixedKnownFolders, plus a set with no folders at all for the missing-folder
 * errors.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "darsk/app/accounts.hpp"
#include "darsk/testing/temp_dir.hpp"

namespace darsk::app {
namespace {

namespace fs = std::filesystem;

// Returns the file's bytes unchanged, with no newline translation.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first, so the tests can plant files where the code under test expects
// folders or records.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every trailing slash is removed, so "/" becomes empty; text without a trailing slash is
// unchanged.
TEST(NormalizeBaseUrl, RemovesEveryTrailingSlash) {
  struct Case { std::string_view in, out; };
  constexpr Case kCases[] = {
      {"https://drive.example.com", "https://drive.example.com"},
      {"https://drive.example.com/", "https://drive.example.com"},
      {"https://drive.example.com///", "https://drive.example.com"},
      {"https://drive.example.com/api/", "https://drive.example.com/api"},
      {"/", ""},
      {"", ""},
  };
  for (auto [in, out] : kCases) EXPECT_EQ(normalize_base_url(in), out) << in;
}

// The key is 16 lowercase hex characters. URLs that differ only in trailing slashes give the same
// key, so the URL is normalized before hashing.
TEST(AccountKey, IsTheSha256PrefixOfUrlBarOrganization) {
  const std::string key = account_key("https://drive.example.com", "org_123");
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct Case { std::string_view url, org; };
  constexpr Case kSame[] = {{"https://drive.example.com/", "org_123"},
                            {"https://drive.example.com///", "org_123"}};
  for (auto [url, org] : kSame) EXPECT_EQ(account_key(url, org), key) << url;
  EXPECT_NE(account_key("https://drive.example.com", "org_124"), key);
  // The separator is part of the input: moving a character across it changes the key.
  EXPECT_NE(account_key("https://a", "bc"), account_key("https://ab", "c"));
}

TEST(AccountKey, MatchesKnownDigest) {
  // printf 'https://drive.example.com|org_123' | sha256sum | cut -c1-16
  EXPECT_EQ(account_key("https://drive.example.com", "org_123"), "5d17b0b252935648");
  // printf '|' | sha256sum | cut -c1-16
  EXPECT_EQ(account_key("", ""), "cbe5cfdf7c2118a9");
}

// Pins the encoder's output byte for byte: two-space indentation, no trailing newline after "]",
// and null for an absent local_root.
TEST(AccountsFile, EncodesTheExactBytes) {
  EXPECT_EQ(encode_account_records({{"https://a.example", "org_1", "/home/u/Velka Drive/Acme"},
                                    {"https://b.example", "org_2", std::nullopt}}),
            "[\n"
            "  {\n"
            "    \"base_url\": \"https://a.example\",\n"
            "    \"organization_id\": \"org_1\",\n"
            "    \"local_root\": \"/home/u/Velka Drive/Acme\"\n"
            "  },\n"
            "  {\n"
            "    \"base_url\": \"https://b.example\",\n"
            "    \"organization_id\": \"org_2\",\n"
            "    \"local_root\": null\n"
            "  }\n"
            "]");
  // Non-ASCII text is written as UTF-8, quotes and control characters escaped.
  EXPECT_EQ(encode_account_records({{"u", "o", "/h/\xC3\xA9t\xC3\xA9 \"q\"\t"}}),
            "[\n  {\n    \"base_url\": \"u\",\n    \"organization_id\": \"o\",\n"
            "    \"local_root\": \"/h/\xC3\xA9t\xC3\xA9 \\\"q\\\"\\t\"\n  }\n]");
}

// Accepted forms: whitespace around the array, members in any order, unknown members skipped
// whatever they hold, an absent local_root read as null, three-element arrays as records, and two
// records sharing a URL kept separately.
TEST(AccountsFile, DecodesWhatItAccepts) {
  using R = AccountRecord;
  struct Case { std::string_view json; std::vector<R> records; };
  const Case kCases[] = {
      {"[]", {}},
      {" [ ] \n\t", {}},
      {R"([{"base_url":"u","organization_id":"o","local_root":"/r"}])", {R{"u", "o", "/r"}}},
      {R"([{"base_url":"u","organization_id":"o","local_root":null}])", {R{"u", "o", {}}}},
      {R"([{"organization_id":"o","base_url":"u"}])", {R{"u", "o", {}}}},
      {R"([{"base_url":"u","extra":{"x":[1,2]},"organization_id":"o","more":1}])",
       {R{"u", "o", {}}}},
      // Duplicate keys deeper inside an unknown member belong to no record.
      {R"([{"base_url":"u","organization_id":"o","x":{"k":1,"k":2}}])", {R{"u", "o", {}}}},
      {R"([["u","o","/r"],["v","p",null]])", {R{"u", "o", "/r"}, R{"v", "p", {}}}},
      {R"([{"base_url":"u","organization_id":"o"},{"base_url":"u","organization_id":"p"}])",
       {R{"u", "o", {}}, R{"u", "p", {}}}},
  };
  for (const auto& [json, records] : kCases) {
    auto decoded = decode_account_records(json);
    ASSERT_TRUE(decoded) << json;
    EXPECT_EQ(*decoded, records) << json;
  }
}

// Any single fault rejects the whole input. Faults include text after the array, a top-level
// object, a missing or wrongly typed field, a duplicated key at record level, arrays of the wrong
// length, bytes before the array, and a string holding a byte that cannot occur in UTF-8.
TEST(AccountsFile, RefusesTheWholeFileForOneFault) {
  constexpr std::string_view kBad[] = {
      "",
      "not json",
      "{}",
      R"({"base_url":"u","organization_id":"o"})",
      R"([{"base_url":"u","organization_id":"o"}] x)",
      R"([{"base_url":"u","organization_id":"o"}][])",
      R"([{"base_url":"u"}])",
      R"([{"organization_id":"o"}])",
      R"([{"base_url":"u","organization_id":"o"},{"base_url":"v"}])",
      R"([{"base_url":1,"organization_id":"o"}])",
      R"([{"base_url":"u","organization_id":null}])",
      R"([{"base_url":"u","organization_id":"o","local_root":5}])",
      R"([{"base_url":"u","organization_id":"o","local_root":["/r"]}])",
      R"([{"base_url":"u","base_url":"v","organization_id":"o"}])",
      R"([{"base_url":"u","organization_id":"o","local_root":null,"local_root":"/r"}])",
      R"([{"base_url":"u","organization_id":"o","x":1,"x":2}])",
      R"([["u","o"]])",
      R"([["u","o",null,"x"]])",
      R"([["u",1,null]])",
      R"(["u"])",
      "[null]",
      "\xEF\xBB\xBF[]",
      "[{\"base_url\":\"\xFF\",\"organization_id\":\"o\"}]",
  };
  for (std::string_view json : kBad) EXPECT_FALSE(decode_account_records(json)) << json;
}

class AccountsFolder : public ::testing::Test {
 protected:
  fs::path roaming() const { return temp_.path() / "roaming"; }
  fs::path accounts() const { return roaming() / "darsk-drive" / "accounts.json"; }
  darsk::testing::TempDir temp_;
  // Two known folders inside the temporary directory: the roaming folder and a home folder.
  FixedKnownFolders folders_{roaming(), temp_.path() / "home"};
  FixedKnownFolders no_folders_{std::nullopt, std::nullopt};
};

// Without a roaming folder, the path functions return kNoDataDirText. Writing a record is skipped
// without an error, so a later lookup finds nothing.
TEST_F(AccountsFolder, PathsNeedTheRoamingFolder) {
  EXPECT_EQ(accounts_file_path(folders_), accounts());
  EXPECT_EQ(accounts_file_path(no_folders_).error(), kNoDataDirText);
  EXPECT_EQ(prepare_state_database_path(no_folders_, "0123456789abcdef").error(), kNoDataDirText);
  write_account_record(no_folders_, "https://a", "o", "/r");
  EXPECT_EQ(stored_local_root(no_folders_, "https://a", "o"), std::nullopt);
}

// Each of the three folders ends up with mode 0700. Preparing a path again on existing folders
// succeeds.
TEST_F(AccountsFolder, CreatesPrivateFolders) {
  auto db = prepare_state_database_path(folders_, "0123456789abcdef");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(*db, roaming() / "darsk-drive" / "0123456789abcdef" / "sync.db");
  for (const fs::path& dir : {roaming(), roaming() / "darsk-drive", db->parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_FALSE(fs::exists(*db));  // the store creates the database itself
  EXPECT_TRUE(prepare_state_database_path(folders_, "0123456789abcdef"));  // already there
}

// A regular file where the app folder should be makes folder creation fail with the error text
// shown. write_account_record then does nothing, and the file keeps its bytes.
TEST_F(AccountsFolder, ReportsAFolderThatCannotBeCreated) {
  write_file(roaming() / "darsk-drive", "a file in the way");
  EXPECT_EQ(prepare_state_database_path(folders_, "k").error(), "File exists (os error 17)");
  write_account_record(folders_, "https://a", "o", "/r");  // skipped, reported nowhere
  EXPECT_EQ(read_file(roaming() / "darsk-drive"), "a file in the way");
}

// One record per service and organization, the last written first.
TEST_F(AccountsFolder, KeepsOneRecordPerServiceAndOrganizationTheLastWrittenFirst) {
  write_account_record(folders_, "https://a.example/", "org_1", "/roots/a");
  write_account_record(folders_, "https://b.example", "org_2", "/roots/b");
  // Same normalized URL as the first record but a different organization, so this adds a record
  // and goes to the front.
  write_account_record(folders_, "https://a.example///", "org_9", "/roots/a2");
  EXPECT_EQ(read_account_records(accounts()),
            (std::vector<AccountRecord>{{"https://a.example", "org_9", "/roots/a2"},
                                        {"https://b.example", "org_2", "/roots/b"},
                                        {"https://a.example", "org_1", "/roots/a"}}));
  // Writing an existing service and organization again replaces its record and moves it to the
  // front.
  write_account_record(folders_, "https://a.example", "org_1", "/roots/a3");
  EXPECT_EQ(read_account_records(accounts()),
            (std::vector<AccountRecord>{{"https://a.example", "org_1", "/roots/a3"},
                                        {"https://a.example", "org_9", "/roots/a2"},
                                        {"https://b.example", "org_2", "/roots/b"}}));
  // The file holds exactly the encoder's output for the records it contains.
  EXPECT_EQ(read_file(accounts()),
            encode_account_records(read_account_records(accounts())));
  // The app folder created by write_account_record is private as well.
  struct stat st {};
  ASSERT_EQ(::stat(accounts().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AccountsFolder, ReplacesTheFileInsteadOfRewritingIt) {
  write_account_record(folders_, "https://a.example", "org_1", "/roots/a");
  const std::string before = read_file(accounts());
  // A second name for the old file shows whether it was truncated and rewritten in place.
  fs::create_hard_link(accounts(), temp_.path() / "old-accounts.json");
  write_account_record(folders_, "https://b.example", "org_2", "/roots/b");
  // The old name still shows the earlier bytes, so a new file took the accounts name instead of
  // the old file being rewritten.
  EXPECT_EQ(read_file(temp_.path() / "old-accounts.json"), before);
  EXPECT_EQ(read_account_records(accounts()).size(), 2u);
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(accounts().parent_path())) {
    left.push_back(entry.path().filename());
  }
  EXPECT_EQ(left, std::vector<fs::path>{"accounts.json"});  // no temporary file remains
}

// An invalid file reads as no records, and the next write replaces it entirely rather than merging
// with it.
TEST_F(AccountsFolder, OverwritesAnInvalidFile) {
  write_file(accounts(), R"([{"base_url":"https://a.example"}])");
  EXPECT_TRUE(read_account_records(accounts()).empty());
  write_account_record(folders_, "https://b.example", "org_2", "/roots/b");
  EXPECT_EQ(read_account_records(accounts()),
            (std::vector<AccountRecord>{{"https://b.example", "org_2", "/roots/b"}}));
}

// A root path holding a byte that is not valid UTF-8 still gets stored; it is read back with that
// byte replaced by the bytes the test expects.
TEST_F(AccountsFolder, StoresUnrepresentableRootBytesAsReplacementCharacters) {
  write_account_record(folders_, "https://a.example", "o", fs::path("/roots/caf\xE9"));
  EXPECT_EQ(stored_local_root(folders_, "https://a.example", "o"),
            fs::path("/roots/caf\xEF\xBF\xBD"));
}

// A folder stored for another organization of the same service is never taken.
TEST_F(AccountsFolder, StoredLocalRootIsTheOneOfTheServiceAndOrganization) {
  write_file(accounts(), R"([
    {"base_url":"https://none.example","organization_id":"o","local_root":null},
    {"base_url":"https://absent.example","organization_id":"o"},
    {"base_url":"https://a.example","organization_id":"o","local_root":"/first"},
    {"base_url":"https://a.example","organization_id":"p","local_root":"/second"},
    {"base_url":"https://none.example","organization_id":"p","local_root":"/later"}])");
  // The lookup normalizes its URL argument, so trailing slashes do not matter.
  EXPECT_EQ(stored_local_root(folders_, "https://a.example//", "o"), fs::path("/first"));
  EXPECT_EQ(stored_local_root(folders_, "https://a.example", "p"), fs::path("/second"));
  EXPECT_EQ(stored_local_root(folders_, "https://a.example", "q"), std::nullopt);
  // A record with local_root null gives none, the same as a record with no local_root at all.
  EXPECT_EQ(stored_local_root(folders_, "https://none.example", "o"), std::nullopt);
  // Found by service and organization together, even though an earlier record has the same
  // service.
  EXPECT_EQ(stored_local_root(folders_, "https://none.example", "p"), fs::path("/later"));
  EXPECT_EQ(stored_local_root(folders_, "https://absent.example", "o"), std::nullopt);
  EXPECT_EQ(stored_local_root(folders_, "https://unknown.example", "o"), std::nullopt);
  // A missing file reads as an empty list rather than as an error.
  EXPECT_TRUE(read_account_records(temp_.path() / "missing.json").empty());
}

}  // namespace
}  // namespace darsk::app
