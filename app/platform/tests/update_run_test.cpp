// An update in a real run: this test program, copied into a temporary folder, plays the installed
// application. Its first start checks a release feed on 127.0.0.1, installs the signed new build
// (its own bytes with a version trailer) and restarts through the shell; the test then looks at
// what the restarted process is: the installed file, not the deleted old image, with the desktop
// entry naming that file. Runs under under-xvfb (a private X display and session bus).
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "darsk/app/desktop_entry.hpp"
#include "darsk/app/first_run.hpp"
#include "darsk/app/known_folders.hpp"
#include "darsk/app/notices.hpp"
#include "darsk/app/platform/gtk_shell.hpp"
#include "darsk/app/platform/gtk_shell_port.hpp"
#include "darsk/app/update_check.hpp"
#include "darsk/rt/runtime.hpp"
#include "shell_run_support.hpp"
#include "update_signing.hpp"

namespace darsk::app::gtk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTrailer = "\nDARSK-UPDATE-RUN-BUILD 0.25.0\n";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void append_line(const fs::path& path, const std::string& line) {
  std::ofstream(path, std::ios::binary | std::ios::app) << line << "\n";
}

std::string self_link() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// Tells the shell's notices on, and keeps the last one, so that a check that did not end in a
// restart ends the run instead of leaving it waiting.
class KeepingNotifier final : public Notifier {
 public:
  explicit KeepingNotifier(std::shared_ptr<Notifier> inner) : inner_(std::move(inner)) {}
  void notify(std::string_view title, std::string_view body) override {
    {
      std::lock_guard lock(mutex_);
      last_ = std::string(body);
    }
    inner_->notify(title, body);
  }
  std::string last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::shared_ptr<Notifier> inner_;
  std::mutex mutex_;
  std::string last_;
};

// The application's part, started by the test below with the feed and key in its environment.
TEST(UpdateRunChild, Start) {
  const char* feed = std::getenv("DARSK_UPDATE_RUN_FEED");
  const char* key = std::getenv("DARSK_UPDATE_RUN_KEY");
  const char* log = std::getenv("DARSK_UPDATE_RUN_LOG");
  if (feed == nullptr || key == nullptr || log == nullptr) GTEST_SKIP() << "started by UpdateRun";

  rt::Runtime runtime(rt::RuntimeOptions{.async_workers = 2, .blocking_workers = 1});
  CommandRouter router(runtime.executor());
  std::shared_ptr<KeepingNotifier> notifier;
  std::shared_ptr<ShellPort> port;  // the notices and the restart hold it weakly
  ShellOptions options;
  Shell* running = nullptr;
  options.on_setup = [&]() -> std::optional<std::string> {
    Shell& shell = *running;
    // What the real setup step does at every start.
    const auto entry = write_desktop_entry(LinuxKnownFolders(), program_path(), std::nullopt);
    if (!entry) return entry.error();
    const bool new_build = read_file(program_path()).ends_with(kTrailer);
    append_line(log, std::string(new_build ? "new " : "old ") + self_link());
    if (new_build) {
      shell.request_exit(0);
      return std::nullopt;
    }
    port = make_shell_port(shell);
    notifier = std::make_shared<KeepingNotifier>(make_shell_notifier(port));
    UpdateApp app{.runtime = &runtime,
                  .notifier = notifier,
                  .restarter = make_shell_restarter(port),
                  .settings = {.feed_url = feed,
                               .public_key = key,
                               .current_version = std::string(kAppVersion),
                               .executable = program_path(),
                               .state_folder = *app_data_folder(LinuxKnownFolders()),
                               .allow_loopback_http = true}};
    boost::asio::co_spawn(
        runtime.executor(),
        [](UpdateApp app, Shell& shell,
           std::shared_ptr<KeepingNotifier> notices) -> boost::asio::awaitable<void> {
          co_await check_for_updates(app, true);
          if (notices->last().find("redémarrage") == std::string::npos) {
            std::fprintf(stderr, "no restart: %s\n", notices->last().c_str());
            shell.request_exit(3);
          }
        }(std::move(app), shell, notifier),
        boost::asio::detached);
    return std::nullopt;
  };
  Shell shell(std::move(options), router);
  running = &shell;
  // The filter comes in the environment, so the restart's repeated command line holds no test
  // flag for the shell to read.
  std::string name = program_path().string();
  char* argv[] = {name.data(), nullptr};
  EXPECT_EQ(shell.run(1, argv), 0);
  runtime.shutdown();
}

TEST(UpdateRun, RestartsIntoTheInstalledBuild) {
  gchar* made = g_dir_make_tmp("darsk-update-run-XXXXXX", nullptr);
  ASSERT_NE(made, nullptr);
  const fs::path dir(made);
  g_free(made);
  const fs::path exe = dir / "darsk-drive";
  const fs::path log = dir / "starts.log";
  const std::string old_build = read_file("/proc/self/exe");
  ASSERT_FALSE(old_build.empty());
  std::ofstream(exe, std::ios::binary) << old_build;
  fs::permissions(exe, fs::perms(0755));
  const std::string new_build = old_build + std::string(kTrailer);

  testing::TestKey key;
  const std::vector<std::uint8_t> new_bytes(new_build.begin(), new_build.end());
  const std::string signature = key.sign(new_bytes, testing::SignOptions{}.version("0.25.0"));
  httplib::Server server;
  std::string feed;
  server.Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(feed, "application/json");
  });
  server.Get("/velka", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(new_build, "application/octet-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  feed = nlohmann::json{{"version", "0.25.0"}, {"url", base + "/velka"}, {"signature", signature}}
             .dump();
  std::thread thread([&] { server.listen_after_bind(); });

  std::vector<std::string> env = {"DARSK_UPDATE_RUN_FEED=" + base + "/latest.json",
                                   "DARSK_UPDATE_RUN_KEY=" + key.public_key_file(),
                                   "DARSK_UPDATE_RUN_LOG=" + log.string(),
                                   "GTEST_FILTER=UpdateRunChild.*"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("GTEST_FILTER=")) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe_text = exe.string();
  char* argv[] = {exe_text.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(exe_text.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);  // the restart keeps the process: same pid
  server.stop();
  thread.join();

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The second start is the installed build, run from its own file.
  EXPECT_EQ(read_file(log), "old " + exe.string() + "\nnew " + exe.string() + "\n");
  EXPECT_EQ(read_file(exe), new_build);
  const auto data = app_data_folder(LinuxKnownFolders());
  ASSERT_TRUE(data);
  EXPECT_EQ(read_file(*data / kInstalledVersionFile), "0.25.0\n");
  // The entry the restarted program wrote still starts it.
  const auto entry = read_file(*data / ".." / "applications" / kDesktopFileName);
  EXPECT_NE(entry.find("\nExec=" + quote_exec_argument(exe.string()) + " %u\n"), std::string::npos)
      << entry;
  EXPECT_EQ(entry.find("deleted"), std::string::npos) << entry;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace darsk::app::gtk
