// `darsk-local-drive device`, the program itself, against a local drive service in this process:
// each command changes the drive as another device would, names arrive as typed, a large file
// goes up in parts, and a command that cannot do its work says so and fails.
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/rt/text.hpp"
#include "darsk/testing/fake_drive.hpp"
#include "darsk/testing/local_drive.hpp"
#include "darsk/testing/temp_dir.hpp"

// Declared so that posix_spawn can hand this process's own environment to the child unchanged.
extern char** environ;

namespace darsk::testing {
namespace {

namespace fs = std::filesystem;

// The program beside this test program's build: <build>/bin/darsk-local-drive.
fs::path device_program() {
  // On failure, read_symlink sets `ec` and gives an empty path, so the loop never runs and the
  // empty path comes back.
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  // Walks up from this binary's folder and stops at the first ancestor that holds
  // bin/darsk-local-drive; the root itself is never checked.
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / "bin" / "darsk-local-drive")) return dir / "bin" / "darsk-local-drive";
  }
  // An empty path is what SetUp turns into a failure with the build hint.
  return {};
}

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One-shot SHA-256 through EVP, returned as lowercase hex, which is the form the drive reports in
// a node's content_hash. EVP_MAX_MD_SIZE fits any digest, and `len` comes back as 32 for SHA-256.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return rt::hex_lower({digest, len});
}

// What one run of the child left behind.
struct Outcome {
  int status = -1;  // the exit status; -1 when it did not exit
  // `out` and `err` are the full contents of the files the child's standard output and standard
  // error went to.
  std::string out;
  std::string err;
};

class DeviceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program path is looked up first, so a missing build fails before any drive is started.
    program = device_program();
    ASSERT_FALSE(program.empty()) << "build darsk-local-drive (bin/ beside this test program)";
    // The drive lives in <temp>/drive, and the test and the program both reach it at `url`.
    drive = std::make_unique<LocalDrive>(LocalDriveOptions{.drive_dir = dir.path() / "drive"});
    url = "http://127.0.0.1:" + std::to_string(drive->port());
    // The test's own view of the drive, signed in as the program is.
    tokens->set_token(sign_in());
    // Stops here when sign_in could not get a token, because every later check reads the drive
    // through `client`.
    ASSERT_TRUE(tokens->read_token());
    client = std::make_unique<api::ApiClient>(url, tokens);
  }
  // Releases the client before the fixture's drive and runtime are destroyed.
  void TearDown() override { client.reset(); }

  // A device token of the test's own, through the sign-in endpoints.
  std::string sign_in() {
    // Two steps: the email sign-in yields a session cookie, and that cookie buys a device token.
    // Any non-200 answer gives an empty string.
    httplib::Client http(url);
    auto signed_in = http.Post("/api/auth/sign-in/email",
                               R"({"email":"demo@velka.test","password":"velka-demo"})",
                               "application/json");
    if (!signed_in || signed_in->status != 200) return "";
    // Set-Cookie carries attributes after the first ';'; only the leading name=value pair is sent
    // back.
    const std::string cookie = signed_in->get_header_value("Set-Cookie");
    auto token = http.Post("/api/auth/device/token", {{"Cookie", cookie.substr(0, cookie.find(';'))}},
                           R"({"appVersion":"0.1.0","name":"test","platform":"linux"})",
                           "application/json");
    if (!token || token->status != 200) return "";
    // json::at throws if the answer has no "token" field.
    return nlohmann::json::parse(token->body).at("token").get<std::string>();
  }

  // Runs `darsk-local-drive device ARGS` with `input` on its standard input.
  Outcome device(std::vector<std::string> args, const std::string& input = "") {
    // The same three files are reused by every run: stdin is rewritten each time, and stdout and
    // stderr are truncated when the child opens them.
    const fs::path in = dir.path() / "stdin", out = dir.path() / "stdout", err = dir.path() / "stderr";
    std::ofstream(in, std::ios::binary) << input;
    // argv becomes: program path, "device", then the caller's arguments.
    args.insert(args.begin(), {program.string(), "device"});
    std::vector<char*> argv;
    // The pointers into `args` stay valid because `args` outlives the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens these files as its descriptors 0, 1 and 2 before the program starts.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Outcome run;
    // A spawn that fails leaves status -1 and empty output.
    if (spawned != 0) return run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal keeps status -1.
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    // Read only after waitpid, so everything the child wrote is already in the files.
    run.out = read_file(out);
    run.err = read_file(err);
    return run;
  }

  // Points the program at this test's drive by putting --url ahead of the command.
  Outcome device_at(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--url", url});
    return device(std::move(args), input);
  }

  // Writes a local file for `put` to send and returns its path.
  fs::path local(const std::string& name, const std::string& content) {
    const fs::path path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string content_at(const std::string& path) {
    auto node = find(path);
    if (!node) return "<none>";
    // Downloads the whole file: no byte range is given.
    auto got = rt::block_on(runtime, client->download(node->id, std::nullopt));
    EXPECT_TRUE(got.has_value());
    return got ? std::string(got->bytes.begin(), got->bytes.end()) : "";
  }

  // Rebuilds each node's path from the snapshot pages, as the parent's path + "/" + name; a node
  // without a parent is its bare name. For example, folder id d named Documents and a child x
  // under d give "Documents/x". A parent has to come before its children, otherwise the child's
  // path starts with "/" and never matches.
  std::optional<api::NodeDto> find(const std::string& path) {
    std::map<std::string, std::string> paths;
    std::optional<std::string> token;
    do {
      auto page = rt::block_on(runtime, client->snapshot(token));
      EXPECT_TRUE(page.has_value());
      if (!page) return std::nullopt;
      for (const auto& n : page->items) {
        const std::string p = n.parent_id ? paths[*n.parent_id] + "/" + n.name : n.name;
        paths[n.id] = p;
        // Returns the first node whose path matches.
        if (p == path) return n;
      }
      // Paging goes on while the service hands back a next-page token.
      token = page->next_page_token;
    } while (token);
    return std::nullopt;
  }

  // block_on runs API tasks to completion on this runtime.
  rt::Runtime runtime{rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 2}};
  // Holds the drive, the local files sent by `put`, and the child's stdio files.
  TempDir dir;
  fs::path program;
  std::unique_ptr<LocalDrive> drive;
  std::string url;
  // Shared between `client` and the test, so a token set here reaches every request.
  std::shared_ptr<api::InMemoryTokenSource> tokens = std::make_shared<api::InMemoryTokenSource>();
  std::unique_ptr<api::ApiClient> client;
};

TEST_F(DeviceCommandTest, EachCommandChangesTheDriveAsAnotherDeviceWould) {
  // Created through the API, as another device would, so that `list` has a folder to show.
  auto docs = rt::block_on(runtime, client->create_folder(std::nullopt, "Documents"));
  ASSERT_TRUE(docs.has_value());
  // A space and a '+', whose bytes an encoding step could change on the way.
  const std::string name = "rapport final+1.txt";

  Outcome run = device_at({"put", local("a", "first").string(), name});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(content_at(name), "first");
  // A second put to the same name replaces the file's content; it neither fails nor adds a second
  // file.
  ASSERT_EQ(device_at({"put", local("b", "second").string(), name}).status, 0);  // replaces
  EXPECT_EQ(content_at(name), "second");

  // Non-ASCII bytes, a space and a '%', moved into the folder under a new name at once.
  const std::string moved = "Documents/\xC3\xA9t\xC3\xA9 100%.txt";
  run = device_at({"mv", name, moved});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(find(name));
  EXPECT_EQ(content_at(moved), "second");
  // `edit` takes the file's new content from its standard input.
  run = device_at({"edit", moved}, "third\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(content_at(moved), "third\n");

  run = device_at({"list"});
  ASSERT_EQ(run.status, 0) << run.err;
  // One line per node: id, kind, size, path, separated by tabs. A folder shows size 0, and 6 is
  // the length of "third\n".
  EXPECT_EQ(run.out, docs->id + "\tfolder\t0\tDocuments\n" + find(moved)->id + "\tfile\t6\t" +
                         moved + "\n");

  // Removing the folder takes the file inside it too, so the listing is empty afterwards.
  ASSERT_EQ(device_at({"rm", "Documents"}).status, 0);
  run = device_at({"list"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
}

// Past what one request to the service carries (64 MiB), in parts: the file arrives whole (the
// hash is the one the service computed from what it joined) and no session stays open.
TEST_F(DeviceCommandTest, ALargeFileGoesUpInParts) {
  // 64 MiB + 5 = 67108869 bytes, 5 bytes past what one request carries, so at least two parts are
  // needed.
  std::string content(64 * 1024 * 1024 + 5, '\0');
  // A byte pattern that keeps changing along the file, so a part joined out of place changes the
  // hash.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 1000);
  Outcome run = device_at({"put", local("big", content).string(), "big.bin"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto node = find("big.bin");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->size_bytes, content.size());
  // The service computed this hash from the parts it joined; a match means the file arrived in
  // order and whole.
  EXPECT_EQ(node->content_hash, sha256_hex(content));
  // An empty uploads folder means the session was closed after completion.
  EXPECT_TRUE(fs::is_empty(dir.path() / "drive" / "uploads"));
}

TEST_F(DeviceCommandTest, ACommandThatCannotDoItsWorkSaysWhyAndFails) {
  // a.txt exists first so the end of the test can show that no failing command touched it.
  ASSERT_EQ(device_at({"put", local("a", "x").string(), "a.txt"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // Each case pairs a command with a phrase that must show up in its standard error.
  const Case cases[] = {
      {{"put", local("b", "y").string(), "Missing/b.txt"}, "no folder Missing on the drive"},
      {{"put", (dir.path() / "absent").string(), "b.txt"}, "cannot read"},
      {{"mv", "nothing.txt", "b.txt"}, "no nothing.txt on the drive"},
      {{"rm", "nothing.txt"}, "no nothing.txt on the drive"},
      {{"edit", "nothing.txt"}, "no file nothing.txt on the drive"},
      {{"--password", "wrong", "list"}, "sign-in: 401"},
      {{"unknown"}, "usage:"},
  };
  for (const auto& c : cases) {
    Outcome run = device_at(c.args);
    // A failing command exits non-zero; the message names the case that did not.
    EXPECT_NE(run.status, 0) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // None of the failed commands changed the file that was already there.
  EXPECT_EQ(content_at("a.txt"), "x");
}

}  // namespace
}  // namespace darsk::testing
