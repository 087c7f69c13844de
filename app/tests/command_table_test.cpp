// Every command of the drive window and of the main window's facilities, sent the way the shell
// sends a page's call: the command's name and its JSON arguments as the page writes them, through
// the router's dispatch, answered on a runtime thread. The drive commands run against the fake
// drive over HTTP with the real engine, so a sign-in brings up a real daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "darsk/app/drive_commands.hpp"
#include "darsk/sync/daemon/folder_marker.hpp"
#include "darsk/testing/fake_auth.hpp"
#include "darsk/testing/fake_drive.hpp"
#include "drive_app_fixture.hpp"
#include "support/facility_router_fixture.hpp"

namespace darsk::app {
namespace {

namespace fs = std::filesystem;

// A command's row: its arguments as JSON text, where {base} stands for the drive's address and
// {temp} for the test's folder, and the answer as "ok <JSON>" or "err <text>", where * stands for
// any run of characters.
struct Row {
  std::string command;
  std::string args;
  std::string answer;
};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `pattern` with * for any run of characters, the rest matched byte for byte.
bool matches(std::string_view text, std::string_view pattern) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return text == pattern;
  if (!text.starts_with(pattern.substr(0, star))) return false;
  text.remove_prefix(star);
  pattern.remove_prefix(star + 1);
  // Only the first star is handled at this level. The literal text before it must be a prefix,
  // then the pattern after the star is tried recursively against every suffix of the rest,
  // including the empty one. Example: text "ok abc" against "ok a*c" checks the prefix "ok a",
  // then tries "bc", "c" and "" against "c", and "c" matches. Later stars are handled by the
  // recursive calls.
  for (std::size_t from = 0; from <= text.size(); ++from) {
    if (matches(text.substr(from), pattern)) return true;
  }
  return false;
}

std::string answer_text(const CommandResult& result) {
  // A success is written as "ok " plus the compact JSON dump, the form the rows use, for example
  // "ok null" or "ok true".
  return result ? "ok " + result->dump() : "err " + result.error();
}

// One page call through a router's dispatch; "not taken" when the router refused the name.
template <class Router>
std::string send(Router& router, std::string command, const std::string& args) {
  // The promise is on this frame and future.get waits for the reply, so the reference captured by
  // reply stays valid. When the name is refused, the function returns at once instead of waiting
  // on the future. json::parse throws on invalid text, so each row's args must still be valid JSON
  // after substitution.
  std::promise<CommandResult> answer;
  auto future = answer.get_future();
  auto reply = [&answer](CommandResult r) { answer.set_value(std::move(r)); };
  const bool taken = router.dispatch(std::move(command), nlohmann::json::parse(args), reply);
  if (!taken) return "not taken";
  return answer_text(future.get());
}

class DriveCommandTable : public DriveAppFixture {
 protected:
  // Passing false selects real daemons rather than fakes. The fake auth holds one account in
  // organization org-1, which the successful sign-in rows expect back as organizationId.
  DriveCommandTable() : DriveAppFixture(/*fake_daemons=*/false) {
    auth.add_account({.email = "ana@example.com",
                      .password = "correct horse",
                      .organization_id = "org-1",
                      .organization_name = "Acme"});
    // The drive commands are registered on this fixture's router, against the app's state, before
    // any row runs.
    register_drive_commands(router, *app);
  }

  // The daemon and its watcher end before the runtime does, whatever the table left running.
  ~DriveCommandTable() override {
    // The engine handle is moved out while the engine's lock is held, and shutdown is awaited only
    // after that scope ends, so the lock is not held during shutdown. An engine that was never
    // started, or has already stopped, leaves nullopt and needs nothing.
    run([](DriveState& drive) -> boost::asio::awaitable<void> {
      std::optional<sync::DaemonHandle> handle;
      {
        auto engine = co_await drive.engine->lock();
        handle = std::exchange(*engine, std::nullopt);
      }
      if (handle) co_await handle->shutdown();
    }(app->drive));
  }

  void run_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      // The arguments and the expected answer get the same substitution, so answers that echo the
      // drive's address or the test folder can be written literally. A mismatch is reported with
      // the row's command and arguments, and the later rows still run.
      std::string args = replace_all(row.args, "{base}", drive.base_url());
      args = replace_all(std::move(args), "{temp}", temp.path().string());
      std::string expected = replace_all(row.answer, "{base}", drive.base_url());
      expected = replace_all(std::move(expected), "{temp}", temp.path().string());
      const std::string got = send(router, row.command, args);
      EXPECT_TRUE(matches(got, expected))
          << row.command << " " << args << "\n  answered: " << got << "\n  expected: " << expected;
    }
  }

  // Members are initialized in declaration order, so the drive exists before auth is built on it,
  // and the runtime from the base class exists before the router takes its executor.
  darsk::testing::FakeDrive drive;
  darsk::testing::FakeAuth auth{drive};
  CommandRouter router{runtime.executor()};
};

// The refusal given by engine-only commands while no engine is running.
const std::string kNotRunning =
    "err engine not running \xE2\x80\x94 call drive_login or drive_start first";

// A folder whose marker names another account: refused at sign-in and in the settings, with
// the French text, and nothing is written into it.
TEST_F(DriveCommandTable, AnotherAccountsFolderIsRefusedAtSignInAndInTheSettings) {
  // The marker names a different server, organization and id than the account that signs in below.
  const fs::path other = temp.path() / "Autre";
  ASSERT_FALSE(sync::write_folder_marker(other, {"https://other.example", "org-9", "id-9"}));
  const std::string refused =
      "err Le dossier {temp}/Autre est déjà synchronisé avec un autre compte "
      "(https://other.example). Choisissez un autre dossier pour ce compte.";
  // Choosing the foreign folder is accepted on its own, and only the sign-in refuses it; status
  // then still reports idle with that root. After a sign-in into a fresh folder succeeds, choosing
  // the foreign folder is refused too.
  run_rows({
      {"drive_choose_root", R"({"path":"{temp}/Autre"})", "ok null"},
      {"drive_login",
       R"({"baseUrl":"{base}","email":"ana@example.com","password":"correct horse",)"
       R"("deviceName":"Mon PC"})",
       refused},
      {"drive_status", "{}",
       R"(ok {"state":{"state":"idle"},"running":false,"root":"{temp}/Autre","closeQuits":false})"},
      {"drive_choose_root", R"({"path":"{temp}/Mien"})", "ok null"},
      {"drive_login",
       R"({"baseUrl":"{base}","email":"ana@example.com","password":"correct horse",)"
       R"("deviceName":"Mon PC"})",
       R"(ok {"deviceId":"*","organizationId":"org-1"})"},
      {"drive_choose_root", R"({"path":"{temp}/Autre"})", refused},
      {"drive_logout", "{}", "ok null"},
  });
  // The marker still names org-9 and no lock file exists, so neither the refused sign-in nor the
  // refused choice wrote into the folder.
  EXPECT_EQ(sync::read_folder_marker(other).value()->organization, "org-9");
  EXPECT_FALSE(fs::exists(other / ".darsk/lock"));
}

TEST_F(DriveCommandTable, FromSignInToSignOut) {
  // The rows run in order and share state. Engine commands fail before sign-in, and argument
  // errors are answered before any sign-in attempt. The successful sign-in leaves the engine
  // running. After logout the engine commands fail again, and drive_start finds no stored
  // credentials.
  run_rows({
      {"drive_status", "{}",
       R"(ok {"state":{"state":"idle"},"running":false,"root":null,"closeQuits":false})"},
      {"drive_pause", "{}", kNotRunning},
      {"drive_resume", "{}", kNotRunning},
      {"drive_sync_now", "{}", kNotRunning},
      {"drive_start", R"({"baseUrl":"{base}"})",
       "err no stored credentials for {base} \xE2\x80\x94 call drive_login first"},
      {"drive_login", "{}",
       "err invalid args `baseUrl` for command `drive_login`: command drive_login missing "
       "required key baseUrl"},
      {"drive_login", R"({"baseUrl":"{base}","email":5,"password":"x","deviceName":"Mon PC"})",
       "err invalid args `email` for command `drive_login`: invalid type: integer `5`, expected a "
       "string"},
      {"drive_login",
       R"({"baseUrl":"{base}","email":"ana@example.com","password":"wrong","deviceName":"Mon PC"})",
       "err Adresse e-mail ou mot de passe incorrect."},
      {"drive_choose_root", R"({"path":""})", "err sync root must not be empty"},
      {"drive_choose_root", R"({"path":"Drive"})", "err sync root must be an absolute path: Drive"},
      {"drive_choose_root", R"({"path":"{temp}/Mon dossier"})", "ok null"},
      {"drive_login",
       R"({"baseUrl":"{base}","email":"ana@example.com","password":"correct horse",)"
       R"("deviceName":"Mon PC"})",
       R"(ok {"deviceId":"*","organizationId":"org-1"})"},
      {"drive_status", "{}", R"(ok {"state":{*},"running":true,"root":"*/Mon dossier","closeQuits":false})"},
      {"drive_pause", "{}", "ok null"},
      {"drive_resume", "{}", "ok null"},
      {"drive_sync_now", "{}", "ok null"},
      {"drive_resolve_held_deletions", R"({"choice":"keep"})", "ok null"},
      {"drive_resolve_held_deletions", R"({"choice":"delete"})", "ok null"},
      {"drive_resolve_held_deletions", R"({"choice":"maybe"})",
       "err invalid args `choice` for command `drive_resolve_held_deletions`: expected \"keep\" "
       "or \"delete\""},
      {"drive_start", R"({"baseUrl":"{base}","root":"{temp}/Mon dossier"})", "ok null"},
      {"drive_status", "{}", R"(ok {"state":{*},"running":true,*})"},
      {"drive_begin_browser_login", R"({"baseUrl":"{base}","deviceName":"Mon PC"})",
       R"(ok {"authorizeUrl":"{base}/*","opened":true})"},
      {"drive_cancel_browser_login", "{}", "ok null"},
      {"drive_cancel_login", "{}", "ok null"},
      {"drive_begin_browser_login", R"({"deviceName":"Mon PC"})",
       "err invalid args `baseUrl` for command `drive_begin_browser_login`: command "
       "drive_begin_browser_login missing required key baseUrl"},
      {"drive_open_folder", "{}", "ok null"},
      {"drive_logout", "{}", "ok null"},
      {"drive_status", "{}", R"(ok {"state":{"state":"idle"},"running":false,*})"},
      {"drive_pause", "{}", kNotRunning},
      {"drive_resolve_held_deletions", R"({"choice":"keep"})", kNotRunning},
      {"drive_start", R"({"baseUrl":"{base}"})",
       "err no stored credentials for {base} \xE2\x80\x94 call drive_login first"},
      {"drive_logout", "{}", "ok null"},
  });
  // A name outside the drive commands is refused by dispatch rather than answered.
  EXPECT_EQ(send(router, "drive_unknown", "{}"), "not taken");

  // The chosen folder was created on disk, and logout left no stored credentials.
  EXPECT_TRUE(fs::is_directory(temp.path() / "Mon dossier"));
  EXPECT_EQ(credentials->size(), 0u);
  // The opener's list is read under its own mutex. Exactly two URLs were opened: first the browser
  // sign-in's address on the drive, then the sync folder from drive_open_folder, as a file URL
  // with its space percent-encoded.
  std::lock_guard lock(opener->mutex);
  ASSERT_EQ(opener->urls.size(), 2u);
  EXPECT_TRUE(opener->urls[0].starts_with(drive.base_url())) << opener->urls[0];
  EXPECT_EQ(opener->urls[1], "file://" + temp.path().string() + "/Mon%20dossier");
}

// The facilities' router as the main window's page reaches it.
using FacilityCommandTable = facilities::FacilityRouterFixture;

TEST_F(FacilityCommandTable, EveryFacility) {
  // The data folder holds note.txt, 7 bytes long, for the fs rows to read, stat and encode.
  // Relative paths are found inside this folder, while paths under /etc are refused as forbidden.
  fs::create_directories(data);
  std::ofstream(data / "note.txt", std::ios::binary) << "bonjour";
  facilities::FacilityRouter router(runtime, parts());

  // The store rows depend on their order: the set makes k present, so the first delete returns
  // true and the second false. For the unknown rid 99, cancel answers null while send and
  // read_body fail.
  const std::vector<Row> rows = {
      {"deep_link_get_current", "{}", "ok null"},
      {"fs_exists", R"({"path":"note.txt"})", "ok true"},
      {"fs_exists", R"({"path":"absent.txt"})", "ok false"},
      {"fs_read_text_file", R"({"path":"note.txt"})", R"(ok "bonjour")"},
      {"fs_read_file", R"({"path":"note.txt"})", R"(ok "Ym9uam91cg==")"},
      {"fs_read_file", R"({"path":"/etc/passwd"})", "err forbidden path*"},
      {"fs_read_dir", R"({"path":"/etc"})", "err forbidden path*"},
      {"fs_stat", R"({"path":"note.txt"})", R"(ok {"isFile":true,"isDirectory":false,*"size":7,*)"},
      {"fs_read_text_file", "{}",
       "err invalid args `path` for command `fs_read_text_file`: command fs_read_text_file missing "
       "required key path"},
      {"store_set", R"({"path":"s.json","key":"k","value":{"b":1}})", "ok null"},
      {"store_get", R"({"path":"s.json","key":"k"})", R"(ok {"b":1})"},
      {"store_get", R"({"path":"s.json","key":"other"})", "ok null"},
      {"store_has", R"({"path":"s.json","key":"k"})", "ok true"},
      {"store_keys", R"({"path":"s.json"})", R"(ok ["k"])"},
      {"store_save", R"({"path":"s.json"})", "ok null"},
      {"store_delete", R"({"path":"s.json","key":"k"})", "ok true"},
      {"store_delete", R"({"path":"s.json","key":"k"})", "ok false"},
      {"store_clear", R"({"path":"s.json"})", "ok null"},
      {"store_set", R"({"path":"s.json","key":"k"})",
       "err invalid args `value` for command `store_set`: command store_set missing required key "
       "value"},
      {"http_fetch", R"({"url":"http://example.com/"})",
       "err url not allowed on the configured scope: http://example.com/"},
      {"http_fetch_send", R"({"rid":99})", "err *"},
      {"http_fetch_read_body", R"({"rid":99})", "err *"},
      {"http_fetch_cancel", R"({"rid":99})", "ok null"},
      {"updater_check", "{}", "err the updater is not configured: no release feed address"},
      {"updater_download", "{}", "err the updater is not configured: no release feed address"},
      {"updater_install", "{}", "err the updater is not configured: no release feed address"},
      {"notification_is_permission_granted", "{}", "ok true"},
      {"notification_request_permission", "{}", R"(ok "granted")"},
      {"notification_notify", R"({"title":"Velka Drive","body":"Synchronisé"})", "ok null"},
      {"notification_notify", R"({"body":"b"})",
       "err invalid args `title` for command `notification_notify`: command notification_notify "
       "missing required key title"},
      {"opener_open_url", R"({"url":"https://app.velka.ai/x"})", "ok null"},
      {"opener_open_url", R"({"url":"https://example.com/"})",
       "err " + std::string(facilities::kOpenerRefused)},
      {"opener_open_url", R"({"url":"file:///etc/passwd"})",
       "err " + std::string(facilities::kOpenerRefused)},
  };
  for (const auto& row : rows) {
    const std::string got = send(router, row.command, row.args);
    EXPECT_TRUE(matches(got, row.answer))
        << row.command << " " << row.args << "\n  answered: " << got
        << "\n  expected: " << row.answer;
  }
  // The facilities router takes neither a name outside its table nor a drive command.
  EXPECT_EQ(send(router, "shell_open", R"({"path":"https://x"})"), "not taken");
  EXPECT_EQ(send(router, "drive_status", "{}"), "not taken");

  // Only the successful notify and open calls reached the fakes. Notices are recorded as
  // title|body, and the refused URLs were never passed on.
  EXPECT_EQ(notifier->notices, std::vector<std::string>{"Velka Drive|Synchronisé"});
  EXPECT_EQ(opener->opened, std::vector<std::string>{"https://app.velka.ai/x"});
}

}  // namespace
}  // namespace darsk::app
