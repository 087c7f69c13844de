// scripts/run-app, what `make run` starts: the real local drive service beside a stand-in for the
// application (a script that waits to be stopped), so that what happens when either side ends
// can be seen without a display.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "darsk/testing/temp_dir.hpp"

extern char** environ;

namespace darsk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path service_program() {
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / "bin" / "darsk-local-drive")) return dir / "bin" / "darsk-local-drive";
  }
  return {};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits for `done` within a bound far past what it needs (no test waits for the bound).
template <class Done>
bool eventually(Done done) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class RunAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path service = service_program();
    ASSERT_FALSE(service.empty()) << "build darsk-local-drive (bin/ beside this test program)";
    fs::create_directories(build / "bin");
    fs::create_symlink(service, build / "bin" / "darsk-local-drive");
    // The application's stand-in: says it started, then waits to be stopped, or ends by itself
    // with the status in the file "exit" once that appears.
    const fs::path app = build / "bin" / "darsk-drive";
    std::ofstream(app) << "#!/bin/sh\n"
                          "trap 'echo stopped > \"" << (dir.path() / "app-stopped").string()
                       << "\"; exit 0' TERM INT\n"
                          "echo \"$DARSK_WEB_APP_URL\" > \"" << (dir.path() / "app-started").string()
                       << "\"\n"
                          "while [ ! -s \"" << (dir.path() / "exit").string() << "\" ]; do sleep 0.05; done\n"
                          "exit $(cat \"" << (dir.path() / "exit").string() << "\")\n";
    fs::permissions(app, fs::perms::owner_all);

    std::vector<std::string> args = {"/bin/bash", DARSK_RUN_APP_SCRIPT, build.string(), "0",
                                     (dir.path() / "drive").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir.path() / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir.path() / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::posix_spawn(&script, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / "app-started"); }))
        << read_file(dir.path() / "err");
  }

  void TearDown() override {
    if (script > 0) {
      ::kill(script, SIGTERM);
      ::waitpid(script, nullptr, 0);
    }
  }

  // The script's child that is the service.
  pid_t service_pid() const {
    std::istringstream children(read_file("/proc/" + std::to_string(script) + "/task/" +
                                          std::to_string(script) + "/children"));
    for (pid_t pid = 0; children >> pid;) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() ==
          "darsk-local-drive") {
        return pid;
      }
    }
    return -1;
  }

  // The script's exit status, -1 when it did not end within the bound.
  int script_status() {
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(script, &status, WNOHANG) == script; });
    if (!ended) return -1;
    script = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  TempDir dir;
  fs::path build = dir.path() / "build";
  pid_t script = -1;
};

TEST_F(RunAppTest, TheServiceEndingStopsTheApplicationAndSaysHowToStartItAlone) {
  const pid_t service = service_pid();
  ASSERT_GT(service, 0);
  ::kill(service, SIGKILL);
  EXPECT_EQ(script_status(), 1);
  EXPECT_EQ(read_file(dir.path() / "app-stopped"), "stopped\n");
  const std::string err = read_file(dir.path() / "err");
  EXPECT_NE(err.find("make run: the local drive service stopped: darsk-local-drive was ended by "
                     "signal 9 (KILL); stopping the application"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("make run: to start the service alone: " + build.string() +
                     "/bin/darsk-local-drive --port 0 --drive-dir " + (dir.path() / "drive").string()),
            std::string::npos)
      << err;
}

TEST_F(RunAppTest, TheApplicationsStatusIsTheScriptsAndTheServiceEndsWithIt) {
  const pid_t service = service_pid();
  ASSERT_GT(service, 0);
  EXPECT_NE(read_file(dir.path() / "app-started").find("http://127.0.0.1:"), std::string::npos);
  std::ofstream(dir.path() / "exit") << "3\n";
  EXPECT_EQ(script_status(), 3);
  EXPECT_NE(read_file(dir.path() / "err").find("make run: darsk-drive exited with status 3"),
            std::string::npos);
  // The service was the script's child: it is gone (reaped) once the script is.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(service)); }));
}

}  // namespace
}  // namespace darsk::testing
