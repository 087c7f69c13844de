// The local drive service in this process, through the engine's API client and a plain HTTP
// client: a drive that outlives restarts, names that arrive as sent, who may use it, and the
// pages a browser sees.
#include "darsk/testing/local_drive.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/rt/text.hpp"
#include "darsk/testing/temp_dir.hpp"

namespace darsk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// SHA-256 as lowercase hex: the hash the upload calls send along with their bytes.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return rt::hex_lower({digest, len});
}

// Copies the text's bytes into the client's byte buffer.
api::Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string base_url(const LocalDrive& drive) {
  return "http://127.0.0.1:" + std::to_string(drive.port());
}

// With URL encoding off, paths and queries go out byte for byte as the test writes them, for
// example the authorize query that is already percent-encoded.
httplib::Client http_client(const LocalDrive& drive) {
  httplib::Client http(base_url(drive));
  http.set_url_encode(false);
  return http;
}

// Only the name=value pair before the first ';' is kept, ready for a Cookie header. `res` has to
// hold a response.
std::string session_cookie(const httplib::Result& res) {
  std::string cookie = res->get_header_value("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

// Signs in as the demo account with its password: the device token.
std::string sign_in(const LocalDrive& drive) {
  // EXPECT rather than ASSERT because the function returns a value; on failure it gives back an
  // empty token and the caller goes on.
  auto http = http_client(drive);
  auto signed_in = http.Post("/api/auth/sign-in/email",
                             R"({"email":"demo@velka.test","password":"velka-demo"})",
                             "application/json");
  EXPECT_TRUE(signed_in && signed_in->status == 200);
  if (!signed_in || signed_in->status != 200) return "";
  auto token = http.Post("/api/auth/device/token", {{"Cookie", session_cookie(signed_in)}},
                         R"({"appVersion":"0.1.0","name":"test","platform":"linux"})",
                         "application/json");
  EXPECT_TRUE(token && token->status == 200);
  if (!token || token->status != 200) return "";
  // json::at throws if the answer carries no "token".
  return json::parse(token->body).at("token").get<std::string>();
}

class LocalDriveTest : public ::testing::Test {
 protected:
  void start() {
    // The old client goes first, then the old drive. The new LocalDrive on the same folder reopens
    // whatever the previous one left, which is the restart the tests rely on.
    api_client.reset();
    drive.reset();
    drive = std::make_unique<LocalDrive>(LocalDriveOptions{.drive_dir = dir.path() / "drive"});
    // The same `tokens` carries over, so a token issued before a restart is presented after it.
    api_client = std::make_unique<api::ApiClient>(base_url(*drive), tokens);
  }
  void SetUp() override {
    start();
    // Signs in once only; a later start() keeps the token it already has.
    tokens->set_token(sign_in(*drive));
  }
  void TearDown() override { api_client.reset(); }

  template <class T>
  T ok(api::ApiTask<T> task) {
    auto result = rt::block_on(runtime, std::move(task));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
    return result ? std::move(*result) : T{};
  }

  // Every snapshot page in order, joined into one list.
  std::vector<api::NodeDto> listing() {
    std::vector<api::NodeDto> out;
    std::optional<std::string> token;
    do {
      auto page = ok(api_client->snapshot(token));
      out.insert(out.end(), page.items.begin(), page.items.end());
      token = page.next_page_token;
    } while (token);
    return out;
  }

  // Counts the files in drive/content, where content is kept once per hash.
  std::size_t content_files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path() / "drive" / "content")) {
      ++n;
    }
    return n;
  }

  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2}};
  TempDir dir;
  std::shared_ptr<api::InMemoryTokenSource> tokens = std::make_shared<api::InMemoryTokenSource>();
  // Declared before `api_client`, so the client is destroyed first.
  std::unique_ptr<LocalDrive> drive;
  std::unique_ptr<api::ApiClient> api_client;
};

TEST_F(LocalDriveTest, ARestartGivesBackTheSameDriveAndTheFeedGoesOn) {
  api::NodeDto docs = ok(api_client->create_folder(std::nullopt, "docs"));
  // Names whose bytes an encoding step could change on the way.
  for (std::string name : {"a+b.txt", "rapport final.txt", "\xC3\xA9t\xC3\xA9.txt", "100%.txt"}) {
    api::NodeDto node = ok(api_client->upload(docs.id, name, bytes(name), sha256_hex(name)));
    EXPECT_EQ(node.name, name);
  }
  api::NodeDto zero = ok(api_client->upload(std::nullopt, "0.txt", bytes("zero"), sha256_hex("zero")));
  api::NodeDto a = ok(api_client->upload(std::nullopt, "a.txt", bytes("v1"), sha256_hex("v1")));
  // The overwrite carries the current etag, and the result's etag is used from then on.
  a = ok(api_client->overwrite(a.id, bytes("v2"), sha256_hex("v2"), a.etag));
  ok(api_client->rename_node(zero.id, "zero.txt"));
  // An upload session open across the restart, one part in.
  const std::string big(1000, 'x');
  // A 1000-byte session with one part sent and left uncompleted, so it is still open when the
  // drive restarts.
  api::UploadSession session =
      ok(api_client->create_upload_session(std::nullopt, "big.bin", big.size(), std::nullopt, false));
  ok(api_client->upload_part(session.upload_id, 1, bytes(big)));

  const auto before = listing();
  // The cursor of the latest change before the restart.
  const std::uint64_t cursor = ok(api_client->snapshot(std::nullopt)).cursor;
  // 7 nodes: docs, the four names, zero.txt and a.txt. An open session is not a node.
  ASSERT_EQ(before.size(), 7u);

  start();  // the token issued before still works
  EXPECT_EQ(listing(), before);
  // The restart itself adds no changes after the cursor.
  auto page = ok(api_client->changes(cursor, 100));
  EXPECT_TRUE(page.changes.empty());
  EXPECT_EQ(page.next_cursor, cursor);
  std::vector<std::uint8_t> got = ok(api_client->download(a.id, std::nullopt)).bytes;
  EXPECT_EQ(std::string(got.begin(), got.end()), "v2");

  // The session opened before the restart completes, checked against the hash of the whole
  // content.
  api::NodeDto joined = ok(api_client->complete_upload(session.upload_id, sha256_hex(big)));
  EXPECT_EQ(joined.size_bytes, big.size());
  got = ok(api_client->download(joined.id, std::nullopt)).bytes;
  EXPECT_EQ(std::string(got.begin(), got.end()), big);
  // The next change follows on from the cursor, under an id never given before.
  page = ok(api_client->changes(cursor, 100));
  ASSERT_EQ(page.changes.size(), 1u);
  // The change that follows the restart is numbered cursor + 1, with no gap and no reuse.
  EXPECT_EQ(page.changes[0].seq, cursor + 1);
  for (const auto& node : before) EXPECT_NE(node.id, joined.id);
  // Content is kept once per hash, and replaced content is not kept at all.
  EXPECT_EQ(content_files(), 7u);
}

// Names freed and taken again, and content two files share, as the drive is read back.
TEST_F(LocalDriveTest, NamesAndSharedContentComeBackAsTheyWereLeft) {
  api::NodeDto docs = ok(api_client->create_folder(std::nullopt, "docs"));
  // Two files hold the same bytes, so they share one content file.
  api::NodeDto a = ok(api_client->upload(docs.id, "a.txt", bytes("same"), sha256_hex("same")));
  api::NodeDto copy = ok(api_client->upload(std::nullopt, "copy.txt", bytes("same"), sha256_hex("same")));
  // The rename frees the name a.txt in docs, and the next upload takes it.
  a = ok(api_client->rename_node(a.id, "b.txt"));
  api::NodeDto fresh = ok(api_client->upload(docs.id, "a.txt", bytes("new"), sha256_hex("new")));
  // Deleting one of the two sharers leaves the content in place, because a still refers to it.
  ASSERT_TRUE(rt::block_on(runtime, api_client->delete_node(copy.id)).has_value());
  const auto before = listing();

  start();
  EXPECT_EQ(listing(), before);
  std::vector<std::uint8_t> got = ok(api_client->download(a.id, std::nullopt)).bytes;
  EXPECT_EQ(std::string(got.begin(), got.end()), "same");
  got = ok(api_client->download(fresh.id, std::nullopt)).bytes;
  EXPECT_EQ(std::string(got.begin(), got.end()), "new");
  // 2 content files: "same" and "new".
  EXPECT_EQ(content_files(), 2u);
  // b.txt in docs is taken by the renamed file, so a folder of that name conflicts.
  auto clash = rt::block_on(runtime, api_client->create_folder(docs.id, "b.txt"));
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind, api::ApiErrorKind::Conflict);
  // The deleted file freed the name copy.txt at the top level.
  ok(api_client->create_folder(std::nullopt, "copy.txt"));
}

// A drive kept before its database indexed names by folder opens, its rows indexed as they are.
TEST_F(LocalDriveTest, ADriveKeptBeforeTheNameIndexOpens) {
  api::NodeDto docs = ok(api_client->create_folder(std::nullopt, "docs"));
  ok(api_client->upload(docs.id, "x.txt", bytes("inner"), sha256_hex("inner")));
  ok(api_client->upload(std::nullopt, "x.txt", bytes("top"), sha256_hex("top")));
  const auto before = listing();
  // The drive is closed before its database is altered beneath it.
  api_client.reset();
  drive.reset();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "drive" / "drive.db").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    // Drops the name index and the nodes table's parent and name columns.
    const int rc = sqlite3_exec(db,
                                "DROP INDEX nodes_by_name; ALTER TABLE nodes DROP COLUMN parent;"
                                "ALTER TABLE nodes DROP COLUMN name",
                                nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // Reopening has to restore what was dropped: the listing matches, and name clashes are caught
  // again.
  start();
  EXPECT_EQ(listing(), before);
  auto clash = rt::block_on(runtime, api_client->create_folder(docs.id, "x.txt"));
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind, api::ApiErrorKind::Conflict);
  // A rename after the reopen, followed by another restart, shows that the rename was kept.
  ok(api_client->rename_node(docs.id, "papers"));
  start();
  std::vector<std::string> names;
  for (const auto& node : listing()) names.push_back(node.name);
  // The listing comes back in this order: the renamed folder, then both x.txt files.
  EXPECT_EQ(names, (std::vector<std::string>{"papers", "x.txt", "x.txt"}));
}

// Content is sent from its file on disk a piece at a time; a download under way keeps the bytes
// it started with when the file is deleted meanwhile (its content file removed).
TEST_F(LocalDriveTest, ADownloadIsSentFromTheDiskAndOutlivesADeletion) {
  // 16 MiB + 3 bytes, made so that every offset holds a telling byte.
  std::string content(16 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  api::NodeDto file = ok(api_client->upload(std::nullopt, "big.bin", bytes(content), sha256_hex(content)));
  // A range across the pieces the body is sent in.
  auto part = ok(api_client->download(file.id, api::ByteRange{262140, 262150})).bytes;
  EXPECT_EQ(std::string(part.begin(), part.end()), content.substr(262140, 11));

  // A client that reads slowly (a small receive buffer), so that the service is still sending
  // when the file is deleted.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // A small receive buffer holds little, so the service is still sending when the delete happens.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(drive->port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A raw request with the bearer token. Connection: close makes the end of the body show as the
  // connection closing.
  const std::string request = "GET /api/drive/nodes/" + file.id + "/content HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(drive->port()) + "\r\nAuthorization: Bearer " +
                              tokens->read_token().value_or("") + "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string received;
  char buf[4096];
  // Reading until the end of the head means the answer has started before the delete.
  while (received.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    received.append(buf, static_cast<std::size_t>(n));
  }
  // The file is deleted while its body is still on the way.
  ASSERT_TRUE(rt::block_on(runtime, api_client->delete_node(file.id)).has_value());
  // Its content file is already gone from disk at this point.
  EXPECT_EQ(content_files(), 0u);
  // Reads the rest until the service closes; a receive error fails the test.
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The body starts right after the blank line that ends the head.
  const std::size_t head_end = received.find("\r\n\r\n") + 4;
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 ")) << received.substr(0, 100);
  // The head announces the full size, not a shortened one.
  EXPECT_NE(received.substr(0, head_end).find("Content-Length: " + std::to_string(content.size())),
            std::string::npos);
  // Every byte matches the content as it was before the deletion.
  EXPECT_TRUE(received.compare(head_end, std::string::npos, content) == 0)
      << "got " << received.size() - head_end << " body bytes";
}

TEST_F(LocalDriveTest, OnlyItsOwnHostAndTheTokensItIssuedGetIn) {
  const std::string port = std::to_string(drive->port());
  const std::string token = tokens->read_token().value_or("");
  // A second sign-in issues a different token from the first.
  const std::string other = sign_in(*drive);
  EXPECT_NE(other, token);
  // Device tokens are 64 characters long.
  EXPECT_EQ(token.size(), 64u);
  struct Case {
    std::string host;
    std::string token;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, token, 200},
      {"localhost:" + port, other, 200},
      {"LocalHost:" + port, token, 200},
      {"127.0.0.1:" + port, "test-token", 401},
      {"127.0.0.1:" + port, "", 401},
      {"rebound.example:" + port, token, 421},  // a page's own name, resolved to 127.0.0.1
      {"127.0.0.1", token, 421},
      {"127.0.0.1:1" + port, token, 421},
  };
  for (const auto& c : cases) {
    auto http = http_client(*drive);
    httplib::Headers headers{{"Host", c.host}};
    if (!c.token.empty()) headers.emplace("Authorization", "Bearer " + c.token);
    auto res = http.Get("/api/drive/sync/snapshot", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.host << " " << c.token;
  }
  auto http = http_client(*drive);
  // A wrong password is refused with 401.
  auto wrong = http.Post("/api/auth/sign-in/email",
                         R"({"email":"demo@velka.test","password":"nope"})", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
}

TEST_F(LocalDriveTest, TheAuthorizePageSignsInAndHandsBackACodeUsableOnce) {
  // A 43-character verifier; the challenge is the unpadded base64url of its SHA-256, which the
  // exchange checks later.
  const std::string verifier(43, 'v');
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  const std::string challenge = rt::base64url_unpadded({digest, len});
  // Form decoding turns the device name into "Mon PC <b>", and the page has to show it escaped.
  const std::string query =
      "code_challenge=" + challenge + "&state=st-_ate&device_name=Mon+PC+%3Cb%3E&platform=windows";

  auto http = http_client(*drive);
  auto form = http.Get("/desktop/authorize?" + query);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200);
  EXPECT_NE(form->body.find("<form method=\"post\" action=\"/desktop/authorize\">"), std::string::npos);
  EXPECT_NE(form->body.find("Mon PC &lt;b&gt;"), std::string::npos);
  // A query without a challenge gets 400 instead of the form.
  auto incomplete = http.Get("/desktop/authorize?state=x");
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(incomplete->status, 400);

  // The password is appended per request: first a wrong one, then the right one.
  const std::string fields = "code_challenge=" + challenge +
                             "&state=st-_ate&device_name=Mon+PC&platform=windows"
                             "&email=demo%40velka.test&password=";
  auto refused = http.Post("/desktop/authorize", fields + "wrong", "application/x-www-form-urlencoded");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // A refused sign-in shows the form again with its message.
  EXPECT_NE(refused->body.find("E-mail ou mot de passe incorrect."), std::string::npos);

  auto approved =
      http.Post("/desktop/authorize", fields + "velka-demo", "application/x-www-form-urlencoded");
  ASSERT_TRUE(approved);
  // An approval redirects with 303 to the app's scheme, carrying a code and the state sent in.
  ASSERT_EQ(approved->status, 303);
  const std::string location = approved->get_header_value("Location");
  const std::string prefix = "velka://drive-auth?code=";
  ASSERT_TRUE(location.starts_with(prefix)) << location;
  ASSERT_TRUE(location.ends_with("&state=st-_ate")) << location;
  // The code runs from after the prefix up to the first '&'.
  const std::string code = location.substr(prefix.size(), location.find('&') - prefix.size());

  // The exchange proves possession of the challenge by sending the verifier.
  const json exchange = {{"appVersion", "0.1.0"}, {"code", code}, {"code_verifier", verifier}};
  auto first = http.Post("/api/auth/device/token/exchange", exchange.dump(), "application/json");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  tokens->set_token(json::parse(first->body).at("token").get<std::string>());
  // The token from the exchange works, and it sees an empty drive.
  EXPECT_TRUE(listing().empty());
  // The same code sent a second time gets 400.
  auto again = http.Post("/api/auth/device/token/exchange", exchange.dump(), "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
}

TEST_F(LocalDriveTest, TheDrivePageShowsTheDriveToASignedInBrowserOnly) {
  api::NodeDto docs = ok(api_client->create_folder(std::nullopt, "Projets"));
  // A name with markup in it, to check that it comes out escaped.
  ok(api_client->upload(docs.id, "<img src=x>.txt", bytes("x"), sha256_hex("x")));

  auto http = http_client(*drive);
  auto anonymous = http.Get("/");
  ASSERT_TRUE(anonymous);
  // Without a session, the page shows the sign-in form and no drive names.
  EXPECT_EQ(anonymous->body.find("Projets"), std::string::npos);
  EXPECT_NE(anonymous->body.find("action=\"/sign-in\""), std::string::npos);

  // Signing in leads back to a page of this service only.
  auto signed_in = http.Post("/sign-in", "email=demo%40velka.test&password=velka-demo&next=%2F%2Fevil.example",
                             "application/x-www-form-urlencoded");
  // next=//evil.example is ignored, and the redirect goes to "/".
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 303);
  EXPECT_EQ(signed_in->get_header_value("Location"), "/");
  // The session cookie from the sign-in shows the drive page.
  auto shown = http.Get("/", {{"Cookie", session_cookie(signed_in)}});
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->body.find("Projets"), std::string::npos);
  // The markup appears as text and never as a raw tag.
  EXPECT_NE(shown->body.find("&lt;img src=x&gt;.txt"), std::string::npos);
  EXPECT_EQ(shown->body.find("<img"), std::string::npos);
}

TEST_F(LocalDriveTest, SigningInLeadsOnlyToAPageOfThisService) {
  auto http = http_client(*drive);
  struct Case {
    const char* next;  // as the form sends it
    const char* location;
  };
  // Only a plain path on this service is kept, as decoded: "/files?a=b". Everything else falls
  // back to "/": an empty value, "//host", a tab or newline inside "//", a backslash, an absolute
  // URL, a bare host, CRLF with a header, NUL, and '+' (which decodes to a space).
  const std::vector<Case> cases = {
      {"%2Ffiles%3Fa%3Db", "/files?a=b"},
      {"%2F", "/"},
      {"", "/"},
      {"%2F%2Fevil.example", "/"},
      {"%2F%09%2Fevil.example", "/"},  // a browser drops the tab: "//evil.example"
      {"%2F%0A%2Fevil.example", "/"},
      {"%2F%5Cevil.example", "/"},     // "/\evil.example", read as "//evil.example"
      {"%2Fa%5Cb", "/"},
      {"https%3A%2F%2Fevil.example%2F", "/"},
      {"evil.example", "/"},
      {"%2Fa%0D%0ASet-Cookie%3A+x%3D1", "/"},
      {"%2Fa%00b", "/"},
      {"%2Fa+b", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    auto res = http.Post("/sign-in",
                         std::string("email=demo%40velka.test&password=velka-demo&next=") + c.next,
                         "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), c.location);
  }
}

// The database holds the device tokens' hashes, whatever the umask; one an earlier version left
// readable to others is narrowed at the next start.
TEST_F(LocalDriveTest, TheDatabaseIsTheOwnersAlone) {
  const fs::path db = dir.path() / "drive" / "drive.db";
  // The permission bits of the database and its -wal and -shm files.
  auto modes = [&] {
    std::vector<unsigned> out;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      EXPECT_EQ(::stat((db.string() + suffix).c_str(), &st), 0) << suffix;
      out.push_back(st.st_mode & 0777);
    }
    return out;
  };
  const std::vector<unsigned> owner_only{0600, 0600, 0600};
  // Under umask 022, files created during the restart would default to 0644, so 0600 has to come
  // from the service.
  const mode_t old_umask = ::umask(022);
  EXPECT_EQ(modes(), owner_only);
  api_client.reset();
  drive.reset();
  // Removing -wal and -shm makes the restart create them afresh under this umask.
  fs::remove(db.string() + "-wal");
  fs::remove(db.string() + "-shm");
  // The database is left readable to group and others (0644) before the restart.
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read);
  // The restart narrows the database back to 0600.
  start();
  tokens->set_token(sign_in(*drive));
  EXPECT_EQ(modes(), owner_only);
  ::umask(old_umask);
}

// A second drive on a folder that one already holds throws, and the folder opens again once the
// first is gone.
TEST(LocalDrive, AFolderInUseOrOfOtherFilesIsNotTakenOver) {
  TempDir dir;
  {
    LocalDrive first(LocalDriveOptions{.drive_dir = dir.path() / "drive"});
    EXPECT_THROW(LocalDrive(LocalDriveOptions{.drive_dir = dir.path() / "drive"}),
                 std::runtime_error);
  }
  EXPECT_NO_THROW(LocalDrive(LocalDriveOptions{.drive_dir = dir.path() / "drive"}));

  // A folder that holds other files is refused: its file stays, and no drive.db is created in it.
  fs::create_directories(dir.path() / "old");
  std::ofstream(dir.path() / "old" / "a.txt") << "mine";
  EXPECT_THROW(LocalDrive(LocalDriveOptions{.drive_dir = dir.path() / "old"}), std::runtime_error);
  EXPECT_TRUE(fs::exists(dir.path() / "old" / "a.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "old" / "drive.db"));
}

}  // namespace
}  // namespace darsk::testing
