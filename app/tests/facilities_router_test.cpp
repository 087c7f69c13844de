// The facility commands as the page calls them: argument refusals with the shell's texts, the
// answers of each facility, the opener's scope, notices as plain text, and the updater's
// check, download and install in that order against a release host on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/facility_router_fixture.hpp"
#include "update_signing.hpp"

namespace darsk::app::facilities {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every refusal reads "err invalid args `<key>` for command `<command>`: <reason>". The reason is
// either a missing key or a wrong type, shown with the value it got.
TEST_F(FacilityRouterFixture, RefusesBadArgumentsWithTheShellsTexts) {
  FacilityRouter router(runtime, parts());
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  constexpr Case kCases[] = {
      {"fs_read_file", "{}",
       "err invalid args `path` for command `fs_read_file`: command fs_read_file missing required "
       "key path"},
      {"fs_exists", R"({"path": 5})",
       "err invalid args `path` for command `fs_exists`: invalid type: integer `5`, expected a "
       "string"},
      {"store_set", R"({"path": "s.json", "key": "k"})",
       "err invalid args `value` for command `store_set`: command store_set missing required key "
       "value"},
      {"store_get", "[1]",
       "err invalid args `path` for command `store_get`: invalid type: sequence, expected a map"},
      {"http_fetch_send", R"({"rid": -1})",
       "err invalid args `rid` for command `http_fetch_send`: invalid type: integer `-1`, expected "
       "a non-negative integer"},
      {"http_fetch", R"({"url": "https://example.com", "headers": "x"})",
       "err invalid args `headers` for command `http_fetch`: invalid type: string \"x\", expected "
       "a map"},
      {"notification_notify", R"({"body": "b"})",
       "err invalid args `title` for command `notification_notify`: command notification_notify "
       "missing required key title"},
  };
  for (const auto& c : kCases) EXPECT_EQ(call(router, c.command, c.args), c.answer) << c.command;
  // A notify refused for its arguments never reaches the notifier.
  EXPECT_TRUE(notifier->notices.empty());
}

TEST_F(FacilityRouterFixture, AnswersEachFacility) {
  auto p = parts();
  // Start links given to the router are returned as a list. A router built without them answers
  // null.
  p.start_links = {"velka://open?x=1"};
  FacilityRouter router(runtime, std::move(p));
  EXPECT_EQ(call(router, "deep_link_get_current", "{}"), R"(ok ["velka://open?x=1"])");
  EXPECT_EQ(call(runtime, *std::make_unique<FacilityRouter>(runtime, parts()),
                 "deep_link_get_current", "{}"),
            "ok null");

  // The value is a plain json object, whose keys are kept sorted, so {"b":1,"a":2} reads back as
  // {"a":2,"b":1} here and in the file.
  EXPECT_EQ(
      call(router, "store_set", R"({"path": "s.json", "key": "k", "value": {"b": 1, "a": 2}})"),
      "ok null");
  EXPECT_EQ(call(router, "store_get", R"({"path": "s.json", "key": "k"})"), R"(ok {"a":2,"b":1})");
  EXPECT_EQ(call(router, "store_keys", R"({"path": "s.json"})"), R"(ok ["k"])");
  EXPECT_EQ(call(router, "store_save", R"({"path": "s.json"})"), "ok null");
  // What the store wrote, the file-system facility reads back.
  EXPECT_EQ(call(router, "fs_exists", R"({"path": "stores/s.json"})"), "ok true");
  // The relative path stores/s.json reaches the store's file, so the stores folder lies under the
  // file-system scope's data folder.
  EXPECT_EQ(call(router, "fs_read_text_file", R"({"path": "stores/s.json"})"),
            "ok " + json("{\n  \"k\": {\n    \"a\": 2,\n    \"b\": 1\n  }\n}\n").dump());
  // rfind at position 0 checks that the answer starts with the text. /etc lies outside the scope.
  EXPECT_EQ(call(router, "fs_read_dir", R"({"path": "/etc"})").rfind("err forbidden path", 0), 0u);

  EXPECT_EQ(call(router, "http_fetch", R"({"url": "http://example.com/"})"),
            "err url not allowed on the configured scope: http://example.com/");
  // Cancelling an unknown id answers ok, unlike sending one.
  EXPECT_EQ(call(router, "http_fetch_cancel", R"({"rid": 99})"), "ok null");

  EXPECT_EQ(call(router, "notification_is_permission_granted", "{}"), "ok true");
  // Permission is reported as granted without any prompt.
  EXPECT_EQ(call(router, "notification_request_permission", "{}"), R"(ok "granted")");
  EXPECT_EQ(call(router, "notification_notify", R"({"title": "T", "body": "<b>a & b</b>"})"),
            "ok null");
  // The notifier records title and body joined by "|", with <, > and & escaped in the body, so
  // markup shows as text.
  EXPECT_EQ(notifier->notices, std::vector<std::string>{"T|&lt;b&gt;a &amp; b&lt;/b&gt;"});
  // serves tells whether a command belongs to this router.
  EXPECT_FALSE(FacilityRouter::serves("shell_open"));  // the shell's own
  EXPECT_FALSE(FacilityRouter::serves("drive_status"));
}

// Only https to the two listed hosts on the default port is opened. Refused: plain http, another
// port, a longer host name, a host found only in the query, mailto, local paths, file, a custom
// scheme, javascript and smb.
TEST_F(FacilityRouterFixture, OpensOnlyTheSignInPageAndTheWebApplication) {
  FacilityRouter router(runtime, parts());
  for (const char* url : {"https://app.velka.ai/x", "https://accounts.velka.ai/login?next=/"}) {
    EXPECT_EQ(call(router, "opener_open_url", json{{"url", url}}.dump()), "ok null") << url;
  }
  for (const char* url :
       {"http://example.com", "https://example.com/", "http://app.velka.ai/x",
        "https://app.velka.ai:8443/x", "https://app.velka.ai.evil.test/x",
        "https://evil.test/?https://app.velka.ai/", "mailto:a@b.c?attach=/home/u/.ssh/id_rsa",
        "mailto:a@b.c", "/etc/passwd", "file:///etc/passwd", "velka://drive-auth?code=1",
        "javascript:alert(1)", "http:/etc/passwd", "smb://host/share"}) {
    EXPECT_EQ(call(router, "opener_open_url", json{{"url", url}}.dump()),
              "err " + std::string(kOpenerRefused))
        << url;
  }
  // Only the accepted addresses reached the opener, in call order.
  EXPECT_EQ(opener->opened, (std::vector<std::string>{"https://app.velka.ai/x",
                                                      "https://accounts.velka.ai/login?next=/"}));
}

// The release host of the updater: /latest.json and /velka.
class ReleaseHost {
 public:
  // The handlers capture this and read bytes_ and signature_ per request, and both are assigned
  // before listening starts. The feed version is captured by value.
  ReleaseHost(std::string feed_version, std::string bytes, std::string signature) {
    server_.Get("/latest.json", [this, feed_version](const httplib::Request&,
                                                     httplib::Response& res) {
      // The feed points its download at this host's own path, using the port bound below.
      res.set_content(
          json{{"version", feed_version}, {"url", url("/velka")}, {"signature", signature_}}.dump(),
          "application/json");
    });
    server_.Get("/velka", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(bytes_, "application/octet-stream");
    });
    bytes_ = std::move(bytes);
    signature_ = std::move(signature);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // The constructor either starts the thread or throws, so the thread is always there to join.
  ~ReleaseHost() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::Server server_;
  std::string bytes_, signature_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(FacilityRouterFixture, UpdaterChecksDownloadsThenInstalls) {
  const std::string old_exe = "#!/bin/sh\necho 0.24.0\n";
  const std::string new_exe = "#!/bin/sh\necho 0.25.0\n";
  const fs::path exe = temp.path() / "velka";
  std::ofstream(exe, std::ios::binary) << old_exe;
  // Mode 0755 lets the owner read, write and run the file and lets everyone else read and run it.
  fs::permissions(exe, fs::perms(0755));
  app::testing::TestKey key;
  const auto read_exe = [&] {
    std::ifstream in(exe, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // Without a feed address in the parts, check fails with this text.
  EXPECT_EQ(call(*std::make_unique<FacilityRouter>(runtime, parts()), "updater_check", "{}"),
            "err the updater is not configured: no release feed address");

  {
    // A download whose signature is not the key's is never installed.
    ReleaseHost host("0.25.0", new_exe,
                     app::testing::TestKey().sign(app::testing::to_bytes(new_exe)));
    FacilityRouter router(runtime, parts({.feed_url = host.url("/latest.json"),
                                          .public_key = key.public_key_file(),
                                          .executable = exe,
                                          .allow_loopback_http = true}));
    // Install and download are both refused until a check has found an update.
    EXPECT_EQ(call(router, "updater_install", "{}").rfind("err no verified update", 0), 0u);
    EXPECT_EQ(call(router, "updater_download", "{}").rfind("err no update to download", 0), 0u);
    EXPECT_EQ(call(router, "updater_check", "{}"),
              R"(ok {"version":"0.25.0","currentVersion":"0.24.0"})");
    // The download is checked against the configured key, so an update signed by another key is
    // refused and install still has nothing.
    EXPECT_EQ(call(router, "updater_download", "{}").rfind("err the update's signature", 0), 0u);
    EXPECT_EQ(call(router, "updater_install", "{}").rfind("err no verified update", 0), 0u);
    // The executable still holds its old bytes.
    EXPECT_EQ(read_exe(), old_exe);
  }

  ReleaseHost host("0.25.0", new_exe, key.sign(app::testing::to_bytes(new_exe)));
  FacilityRouter router(runtime, parts({.feed_url = host.url("/latest.json"),
                                        .public_key = key.public_key_file(),
                                        .executable = exe,
                                        .allow_loopback_http = true}));
  EXPECT_EQ(call(router, "updater_check", "{}"),
            R"(ok {"version":"0.25.0","currentVersion":"0.24.0"})");
  // Download only fetches and verifies the update; install is the step that replaces the
  // executable's contents.
  EXPECT_EQ(call(router, "updater_download", "{}"), "ok null");
  EXPECT_EQ(read_exe(), old_exe);  // downloading installs nothing
  EXPECT_EQ(call(router, "updater_install", "{}"), "ok null");
  EXPECT_EQ(read_exe(), new_exe);
}

}  // namespace
}  // namespace darsk::app::facilities
