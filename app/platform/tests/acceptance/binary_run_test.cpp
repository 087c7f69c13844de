// The real darsk-drive executable, started as a user starts it on a private display: the first
// run's drive window, a password sign-in typed with the keyboard (xdotool), the token then in the
// keyring, and Quit from the tray ending it with 0.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "darsk/app/credential_store.hpp"
#include "darsk/app/secret_service_store.hpp"
#include "program_driver.hpp"
#include "session_services.hpp"

namespace darsk::acceptance {
namespace {

// The output of a shell command, trailing new lines removed.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

TEST(Binary, SignsInWithTheKeyboardAndQuitsFromTheTray) {
  LocalDriveService service(scratch() / "drive");
  ASSERT_TRUE(service.start());
  DesktopServices desktop({});
  Tray tray(desktop);

  gchar* argv[] = {const_cast<gchar*>(DARSK_DRIVE_EXE), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                            &pid, &error))
      << error->message;
  int status = -1;
  const auto ended = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };

  // The first run shows the drive window; the tray registers with its host.
  std::string window;
  ASSERT_TRUE(eventually([&] {
    window = output_of("xdotool search --onlyvisible --name '^Velka Drive$' 2>/dev/null | head -1");
    return !window.empty() && tray.registered();
  }));

  // Typed into the form, as a person at the keyboard: the field of the server, the disclosure of
  // the password route, e-mail, password, Enter. Typing again is harmless (each field is
  // selected first), so a page still loading costs one more round, not the test.
  const std::shared_ptr<app::CredentialStore> keyring = app::make_secret_service_store();
  const auto signed_in = [&] {
    auto token = keyring->lookup(app::kCredentialService, service.url());
    return token.has_value() && !token->empty();
  };
  const std::string key = "xdotool key --window " + window + " --delay 30 ";
  const std::string type = "xdotool type --window " + window + " --delay 20 ";
  bool done = false;
  for (int round = 0; round < 6 && !done && !ended(); ++round) {
    ASSERT_TRUE(run("xdotool mousemove --window " + window + " 240 30 click 1"));
    ASSERT_TRUE(run("xdotool windowfocus --sync " + window));
    ASSERT_TRUE(run(key + "Tab ctrl+a"));
    ASSERT_TRUE(run(type + "'" + service.url() + "'"));
    // device name, folder, browser button, then the disclosure, opened with the space bar
    ASSERT_TRUE(run(key + "Tab Tab Tab Tab space Tab ctrl+a"));
    ASSERT_TRUE(run(type + "'" + std::string(kDemoEmail) + "'"));
    ASSERT_TRUE(run(key + "Tab ctrl+a"));
    ASSERT_TRUE(run(type + "'" + std::string(kDemoPassword) + "'"));
    ASSERT_TRUE(run(key + "Return"));
    done = eventually(signed_in, std::chrono::milliseconds(200), std::chrono::seconds(20));
  }
  ASSERT_TRUE(done) << "no token in the keyring after the typed sign-in";
  ASSERT_TRUE(eventually([&] { return tray.title() == "Velka Drive \u2014 idle"; }));
  std::filesystem::create_directories(DARSK_SCREENSHOT_DIR);
  run("import -window " + window + " '" + std::string(DARSK_SCREENSHOT_DIR) +
      "/binary-signed-in.png'");

  ASSERT_TRUE(tray.click("Quit"));
  ASSERT_TRUE(eventually(ended, std::chrono::milliseconds(50)));
  g_spawn_close_pid(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace darsk::acceptance
