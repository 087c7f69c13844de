// The update check end to end: a release feed and a download served on 127.0.0.1, the real
// updater, and recording ports in place of the desktop's notices and restart.

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "darsk/app/update_check.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/testing/temp_dir.hpp"
#include "update_signing.hpp"

namespace darsk::app {
namespace {

namespace fs = std::filesystem;
using testing::TestKey;
using testing::to_bytes;

// Two tiny scripts with different contents, so read_file(exe) shows which one is in place after a
// run.
const std::string kOld = "#!/bin/sh\necho 0.24.0\n";
const std::string kNew = "#!/bin/sh\necho 0.25.0\n";

struct Notice {
  std::string title, body;
  bool operator==(const Notice&) const = default;
};

class RecordingNotifier : public Notifier {
 public:
  void notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    notices_.push_back({std::string(title), std::string(body)});
  }
  // Each title is checked while the bodies are copied, so a notice with a wrong title fails the
  // current test even when the bodies match.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& n : notices_) {
      EXPECT_EQ(n.title, "Velka");
      out.push_back(n.body);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Notice> notices_;
};

// The counter is atomic, so the test thread can read it without a lock.
class CountingRestarter : public Restarter {
 public:
  void restart() override { ++count; }
  std::atomic<int> count{0};
};

// The release host: /latest.json and /velka, each with a body and a status the test sets.
class ReleaseServer {
 public:
  ReleaseServer() {
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++feed_requests_;
      res.status = feed_status;
      res.set_content(feed, "application/json");
    });
    // Records the Accept header of the download request; a test expects application/octet-stream.
    server_.Get("/velka", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      download_accept_ = req.get_header_value("Accept");
      res.status = download_status;
      res.set_content(download, "application/octet-stream");
    });
    // Redirects to redirect_to, so tests can see which redirect targets the updater follows.
    server_.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_redirect(redirect_to);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // stop() makes listen_after_bind return, so the join finishes.
  ~ReleaseServer() {
    server_.stop();
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int feed_requests() {
    std::lock_guard lock(mutex_);
    return feed_requests_;
  }
  std::string download_accept() {
    std::lock_guard lock(mutex_);
    return download_accept_;
  }

  // Set before a check runs.
  std::string feed;
  int feed_status = 200;
  std::string download;
  int download_status = 200;
  std::string redirect_to;  // where /moved sends the client

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  int feed_requests_ = 0;
  std::string download_accept_;
};

// A loopback port on which nothing listens: bound, never listened on, then released.
int closed_port() {
  // Binding to port 0 on loopback lets the system pick a free port, and getsockname reads it back.
  // Closing the socket leaves that port with nothing listening on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Reads the whole file as bytes. A missing file gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The release feed is one JSON object with the version, the download address and the signature.
std::string feed_json(std::string_view version, const std::string& url,
                      const std::string& signature) {
  return nlohmann::json{{"version", version}, {"url", url}, {"signature", signature}}.dump();
}

// Fresh for every test: a runtime, a loopback release server, a signing key, the executable in one
// temporary folder and the state folder in another.
struct UpdateCheckFixture : ::testing::Test {
  rt::Runtime runtime;
  ReleaseServer server;
  TestKey key;
  darsk::testing::TempDir temp;
  darsk::testing::TempDir data;
  fs::path exe = temp.path() / "velka";
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<CountingRestarter> restarter = std::make_shared<CountingRestarter>();

  // The executable starts as kOld with mode 0755, and the feed offers 0.25.0 as kNew signed by the
  // fixture key, so a plain run installs it.
  void SetUp() override {
    std::ofstream(exe, std::ios::binary) << kOld;
    fs::permissions(exe, fs::perms(0755));
    publish("0.25.0", kNew, key.sign(to_bytes(kNew)));
  }

  void publish(std::string_view version, const std::string& bytes, const std::string& signature) {
    server.feed = feed_json(version, server.url("/velka"), signature);
    server.download = bytes;
  }

  // allow_loopback_http lets the updater use the plain-http test server, and the public key comes
  // from the fixture key, so its signatures verify.
  UpdateApp app() {
    return UpdateApp{.runtime = &runtime,
                     .notifier = notifier,
                     .restarter = restarter,
                     .settings = {.feed_url = server.url("/latest.json"),
                                  .public_key = key.public_key_file(),
                                  .current_version = std::string(kAppVersion),
                                  .executable = exe,
                                  .state_folder = data.path() / "ai.velka.app",
                                  .allow_loopback_http = true}};
  }
  // The record of the highest installed version, kept in the state folder.
  fs::path record() { return data.path() / "ai.velka.app" / kInstalledVersionFile; }

  // The notices of this run alone.
  std::vector<std::string> run(bool interactive, UpdateApp with) {
    // The notifier keeps notices across runs. Counting before the run and slicing after returns
    // only this run's notices; for example, 2 earlier notices plus 1 new one gives a one-element
    // result.
    const auto before = static_cast<std::ptrdiff_t>(notifier->bodies().size());
    rt::block_on(runtime, check_for_updates(std::move(with), interactive));
    const auto all = notifier->bodies();
    return {all.begin() + before, all.end()};
  }
  std::vector<std::string> run(bool interactive) { return run(interactive, app()); }
};

using Bodies = std::vector<std::string>;

TEST_F(UpdateCheckFixture, InteractiveInstallRestarts) {
  EXPECT_EQ(run(true), (Bodies{"Téléchargement de la mise à jour 0.25.0…",
                               "Mise à jour 0.25.0 installée — redémarrage…"}));
  EXPECT_EQ(restarter->count, 1);
  EXPECT_EQ(read_file(exe), kNew);
  EXPECT_EQ(server.download_accept(), "application/octet-stream");
}

// A silent check installs too, but it reports only that the update applies at next start, and it
// does not restart.
TEST_F(UpdateCheckFixture, SilentInstallTellsOnlyThatItIsInstalled) {
  EXPECT_EQ(run(false),
            (Bodies{"Mise à jour 0.25.0 installée. Elle s'appliquera au prochain démarrage "
                    "d'Velka."}));
  EXPECT_EQ(restarter->count, 0);
  EXPECT_EQ(read_file(exe), kNew);
}

// prehash(false) signs the raw bytes instead of a hash of them, and the updater accepts this form
// as well.
TEST_F(UpdateCheckFixture, LegacySignaturesInstallToo) {
  publish("0.25.0", kNew, key.sign(to_bytes(kNew), testing::SignOptions{}.prehash(false)));
  EXPECT_EQ(run(false).size(), 1u);
  EXPECT_EQ(read_file(exe), kNew);
}

TEST_F(UpdateCheckFixture, NoNewerReleaseIsUpToDate) {
  // An equal version, a shorter spelling of the same version ("0.24" against 0.24.0) and an older
  // one all count as up to date. Each signature vouches for the version the feed names, so only
  // the version comparison decides.
  for (std::string_view version : {"0.24.0", "0.24", "0.23.9"}) {
    publish(version, kNew, key.sign(to_bytes(kNew), testing::SignOptions{}.version(version)));
    EXPECT_EQ(run(true), (Bodies{"Velka est à jour."})) << version;
  }
  // A silent check that finds nothing newer says nothing at all.
  EXPECT_EQ(run(false), Bodies{});
  EXPECT_EQ(read_file(exe), kOld);
}

TEST_F(UpdateCheckFixture, AFailedCheckBlamesTheNetwork) {
  struct Case {
    std::string name;
    std::function<void(UpdateApp&)> arrange;
  };
  // Each case breaks the feed step. An interactive run must then give exactly one network notice,
  // and a silent run none.
  const Case cases[] = {
      {"no server",
       [](UpdateApp& a) {
         a.settings.feed_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json";
       }},
      {"HTTP 500", [&](UpdateApp&) { server.feed_status = 500; }},
      {"HTTP 404", [&](UpdateApp&) { server.feed_status = 404; }},
      {"not a feed", [&](UpdateApp&) { server.feed = "<html>maintenance</html>"; }},
      {"no version", [&](UpdateApp&) {
         server.feed = R"({"url": "http://127.0.0.1/velka", "signature": "s"})";
       }},
  };
  for (const auto& c : cases) {
    for (bool interactive : {true, false}) {
      auto a = app();
      c.arrange(a);
      const auto added = run(interactive, a);
      EXPECT_EQ(added, interactive ? Bodies{"Impossible de vérifier les mises à jour (réseau ?)."}
                                   : Bodies{})
          << c.name << (interactive ? " (interactive)" : " (silent)");
    }
    // The cases change shared server fields, so the server is restored after each one.
    server.feed_status = 200;
    publish("0.25.0", kNew, key.sign(to_bytes(kNew)));
  }
  EXPECT_EQ(read_file(exe), kOld);
}

TEST_F(UpdateCheckFixture, AFailedInstallLeavesTheExecutableAlone) {
  const TestKey stranger;
  // tampered differs from kNew in its first byte, while the signature covers kNew, so the
  // downloaded bytes cannot verify.
  auto tampered = kNew;
  tampered[0] = 'X';
  struct Case {
    std::string name;
    std::function<void(UpdateApp&)> arrange;
  };
  // Every case fails after the download notice, and the executable must stay kOld.
  const Case cases[] = {
      {"signed by another key",
       [&](UpdateApp&) { publish("0.25.0", kNew, stranger.sign(to_bytes(kNew))); }},
      {"download changed",
       [&](UpdateApp&) { publish("0.25.0", tampered, key.sign(to_bytes(kNew))); }},
      {"signature not minisign", [&](UpdateApp&) { publish("0.25.0", kNew, "garbage"); }},
      {"trusted comment changed",
       [&](UpdateApp&) {
         publish("0.25.0", kNew,
                 key.sign(to_bytes(kNew), testing::SignOptions{}.show_comment("file:velka-0.99")));
       }},
      {"download missing", [&](UpdateApp&) { server.download_status = 404; }},
      {"download address unreachable",
       [&](UpdateApp&) {
         server.feed = feed_json("0.25.0",
                                 "http://127.0.0.1:" + std::to_string(closed_port()) + "/velka",
                                 key.sign(to_bytes(kNew)));
       }},
      {"executable gone", [&](UpdateApp& a) { a.settings.executable = temp.path() / "gone"; }},
  };
  for (const auto& c : cases) {
    for (bool interactive : {true, false}) {
      // Reset before every run, since the previous case may have left its feed, signature or
      // download status on the server.
      publish("0.25.0", kNew, key.sign(to_bytes(kNew)));
      server.download_status = 200;
      auto a = app();
      c.arrange(a);
      const auto added = run(interactive, a);
      const Bodies expected = interactive ? Bodies{"Téléchargement de la mise à jour 0.25.0…",
                                                   "Échec de l'installation de la mise à jour."}
                                          : Bodies{};
      EXPECT_EQ(added, expected)
          << c.name << (interactive ? " (interactive)" : " (silent)");
      EXPECT_EQ(read_file(exe), kOld) << c.name;
    }
  }
  EXPECT_EQ(restarter->count, 0);
  std::vector<std::string> names;
  // After all these failures the folder must contain only the executable; any other entry fails
  // this check.
  for (const auto& e : fs::directory_iterator(temp.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"velka"}) << "no temporary file left";
}

// The version in the signature's trusted comment must be exactly the feed's version, spelled the
// same way. A different version, no version, two versions, or "99.0" against "99.0.0" all stop the
// install, and no version record is written.
TEST_F(UpdateCheckFixture, TheSignatureMustVouchForTheFeedsVersion) {
  // An old release, genuinely signed, offered under a made-up version.
  const std::string old_release = "#!/bin/sh\necho 0.23.0\n";
  const std::pair<std::string, std::string> cases[] = {
      {"signed as 0.23.0", key.sign(to_bytes(old_release), testing::SignOptions{}.version("0.23.0"))},
      {"no version signed",
       key.sign(to_bytes(old_release), testing::SignOptions{}.comment("timestamp:1\tfile:velka"))},
      {"two versions signed",
       key.sign(to_bytes(old_release),
                testing::SignOptions{}.comment("version:99.0.0\tversion:0.23.0"))},
      {"same version, other spelling",
       key.sign(to_bytes(old_release), testing::SignOptions{}.version("99.0"))},
  };
  for (const auto& [name, signature] : cases) {
    publish("99.0.0", old_release, signature);
    EXPECT_EQ(run(true), (Bodies{"Téléchargement de la mise à jour 99.0.0…",
                                 "Échec de l'installation de la mise à jour."}))
        << name;
    EXPECT_EQ(read_file(exe), kOld) << name;
    EXPECT_FALSE(fs::exists(record())) << name;
  }
  EXPECT_EQ(restarter->count, 0);
}

TEST_F(UpdateCheckFixture, NothingOlderThanTheHighestInstalledVersion) {
  const std::string v26 = "#!/bin/sh\necho 0.26.0\n";
  // Installing 0.26.0 writes "0.26.0\n" to the record and creates the record's folder with mode
  // 0700.
  publish("0.26.0", v26, key.sign(to_bytes(v26), testing::SignOptions{}.version("0.26.0")));
  ASSERT_EQ(run(false).size(), 1u);
  EXPECT_EQ(read_file(record()), "0.26.0\n");
  EXPECT_EQ(fs::status(record().parent_path()).permissions() & fs::perms::all, fs::perms(0700));

  // The old program is back (restored from a backup, say) and still says 0.24.0.
  std::ofstream(exe, std::ios::binary | std::ios::trunc) << kOld;
  // The executable says 0.24.0 again, but the record still says 0.26.0, so 0.25.0 is refused as
  // not newer.
  publish("0.25.0", kNew, key.sign(to_bytes(kNew)));
  EXPECT_EQ(run(true), (Bodies{"Velka est à jour."}));
  EXPECT_EQ(read_file(exe), kOld);

  // The highest one itself may come back.
  publish("0.26.0", v26, key.sign(to_bytes(v26), testing::SignOptions{}.version("0.26.0")));
  // Offering the recorded highest version itself is allowed, and it installs.
  EXPECT_EQ(run(false).size(), 1u);
  EXPECT_EQ(read_file(exe), v26);
  EXPECT_EQ(read_file(record()), "0.26.0\n");
}

// A record that does not parse as a version stops the check with the network notice; it is not
// ignored.
TEST_F(UpdateCheckFixture, AnUnreadableRecordStopsTheCheck) {
  fs::create_directories(record().parent_path());
  std::ofstream(record()) << "not a version\n";
  EXPECT_EQ(run(true), (Bodies{"Impossible de vérifier les mises à jour (réseau ?)."}));
  EXPECT_EQ(read_file(exe), kOld);
}

TEST_F(UpdateCheckFixture, UpdatesTravelOnlyOverHttps) {
  // Plain http to a loopback host only when the setting allows it.
  auto strict = app();
  // With loopback http off, the http feed address makes the updater unavailable before any request
  // is made, so the feed counter stays at 0.
  strict.settings.allow_loopback_http = false;
  EXPECT_EQ(run(true, strict), (Bodies{"Mise à jour indisponible pour le moment."}));
  EXPECT_EQ(server.feed_requests(), 0);

  // A download address, or a redirect, to http anywhere else is refused before any request.
  server.feed = feed_json("0.25.0", "http://192.0.2.1/velka", key.sign(to_bytes(kNew)));
  // The feed itself is fetched, but its http download address outside loopback is refused before
  // the download begins, so no download notice appears.
  EXPECT_EQ(run(true), (Bodies{"Impossible de vérifier les mises à jour (réseau ?)."}));
  // A redirect target is checked as well: an http address outside loopback fails after the
  // download notice.
  server.redirect_to = "http://192.0.2.1/velka";
  server.feed = feed_json("0.25.0", server.url("/moved"), key.sign(to_bytes(kNew)));
  EXPECT_EQ(run(true), (Bodies{"Téléchargement de la mise à jour 0.25.0…",
                               "Échec de l'installation de la mise à jour."}));
  // A redirect to a non-http scheme fails the same way.
  server.redirect_to = "file:///etc/passwd";
  EXPECT_EQ(run(true).back(), "Échec de l'installation de la mise à jour.");
  EXPECT_EQ(read_file(exe), kOld);

  // A redirect that stays within the rule is followed.
  server.redirect_to = server.url("/velka");
  // A redirect back to the loopback /velka route is followed, and kNew is installed.
  EXPECT_EQ(run(false).size(), 1u);
  EXPECT_EQ(read_file(exe), kNew);
}

TEST(UpdateAddress, HttpsOrLoopbackHttpWhenAllowed) {
  struct Case {
    std::string_view url;
    bool strict, loopback;
  };
  const Case cases[] = {
      {"https://releases.velka.ai/latest.json", true, true},
      {"HTTPS://releases.velka.ai/latest.json", true, true},
      {"http://releases.velka.ai/latest.json", false, false},
      {"http://127.0.0.1:8080/latest.json", false, true},
      {"http://localhost/latest.json", false, true},
      {"http://[::1]:9/latest.json", false, true},
      {"http://127.0.0.1.evil.test/latest.json", false, false},
      {"ftp://127.0.0.1/latest.json", false, false},
      {"file:///tmp/latest.json", false, false},
      {"https:///latest.json", false, false},
      {"https://releases.velka.ai/a b", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_update_address(c.url, false), c.strict) << c.url;
    EXPECT_EQ(is_update_address(c.url, true), c.loopback) << c.url;
  }
}

TEST(SignedVersion, IsTheTrustedCommentsVersionField) {
  // Only a whole tab-separated field that starts with "version:" counts. A field that merely
  // contains "version:", a space used as the separator, a repeated field and an empty comment all
  // give no version.
  EXPECT_EQ(signed_version("timestamp:1\tfile:velka\tversion:0.25.0"), "0.25.0");
  EXPECT_EQ(signed_version("version:1.0"), "1.0");
  EXPECT_EQ(signed_version("timestamp:1\tfile:version:9"), std::nullopt);
  EXPECT_EQ(signed_version("timestamp:1 version:9"), std::nullopt);
  EXPECT_EQ(signed_version("version:1\tversion:1"), std::nullopt);
  EXPECT_EQ(signed_version(""), std::nullopt);
}

TEST_F(UpdateCheckFixture, AnUpdaterWithoutSettingsIsUnavailable) {
  // An empty feed address, an empty key or a key that cannot be parsed make the updater
  // unavailable. Interactive runs say so, silent runs stay quiet, and the server is never asked.
  const std::function<void(UpdateSettings&)> unset[] = {
      [](UpdateSettings& s) { s.feed_url.clear(); },
      [](UpdateSettings& s) { s.public_key.clear(); },
      [](UpdateSettings& s) { s.public_key = "not a key"; },
  };
  for (const auto& change : unset) {
    for (bool interactive : {true, false}) {
      auto a = app();
      change(a.settings);
      const Bodies expected =
          interactive ? Bodies{"Mise à jour indisponible pour le moment."} : Bodies{};
      EXPECT_EQ(run(interactive, a), expected);
    }
  }
  EXPECT_EQ(server.feed_requests(), 0);
}

TEST(CompiledUpdateSettings, EmptySettingsMakeTheUpdaterUnavailable) {
  const auto settings = compiled_update_settings("/usr/bin/velka");
  EXPECT_EQ(settings.current_version, "0.24.0");
  EXPECT_EQ(settings.executable, "/usr/bin/velka");
  auto built = Updater::build(settings);
  // The branch follows whatever settings were compiled in: empty settings must fail as
  // NotConfigured, and filled ones must build.
  if (settings.feed_url.empty() || settings.public_key.empty()) {
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind, UpdateErrorKind::NotConfigured);
  } else {
    EXPECT_TRUE(built) << "the configured settings must build: " << built.error().message();
  }
}

TEST_F(UpdateCheckFixture, StartupCheckWaitsBeforeItsFirstRequest) {
  std::chrono::milliseconds asked{0};
  int requests_while_waiting = -1;
  // The injected sleep records the delay it was asked for and the request count at that moment,
  // which proves the wait comes before the first feed request. It returns at once, so the test
  // does not actually wait.
  UpdateSleep sleep = [&](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
    asked = d;
    requests_while_waiting = server.feed_requests();
    co_return;
  };
  // After the wait, the startup check runs once without interaction, installs the update and gives
  // one notice.
  rt::block_on(runtime, startup_update_check(app(), sleep));
  EXPECT_GE(asked, std::chrono::seconds(5));
  EXPECT_EQ(requests_while_waiting, 0);
  EXPECT_EQ(server.feed_requests(), 1);
  EXPECT_EQ(notifier->bodies().size(), 1u) << "the silent check ran and installed";
  EXPECT_EQ(read_file(exe), kNew);
}

TEST_F(UpdateCheckFixture, StartupCheckWaitsOnATimerByDefault) {
  // Passing no sleep makes the check wait on a real timer; the 1 ms delay keeps the test short.
  rt::block_on(runtime, startup_update_check(app(), {}, std::chrono::milliseconds(1)));
  EXPECT_EQ(server.feed_requests(), 1);
}

TEST(NotificationMarkup, EscapesReleaseText) {
  // All five markup characters are escaped, and each notice builder escapes the version text it
  // embeds.
  EXPECT_EQ(escape_notification_markup(R"(<b>1 & "2" 'x'</b>)"),
            "&lt;b&gt;1 &amp; &quot;2&quot; &apos;x&apos;&lt;/b&gt;");
  EXPECT_EQ(downloading_notice("<i>9</i>"), "Téléchargement de la mise à jour &lt;i&gt;9&lt;/i&gt;…");
  EXPECT_EQ(installed_restarting_notice("a&b"), "Mise à jour a&amp;b installée — redémarrage…");
  EXPECT_EQ(installed_next_start_notice("1.0"),
            "Mise à jour 1.0 installée. Elle s'appliquera au prochain démarrage d'Velka.");
}

}  // namespace
}  // namespace darsk::app
