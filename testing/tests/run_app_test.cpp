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
    // The application's stand-in: says it started, then waits to be stopped (by INT or TERM, as
    // the real one is; perl, since a shell could not take back the INT it inherits ignored), or
    // ends by itself with the status in the file "exit" once that appears.
    const fs::path app = build / "bin" / "darsk-drive";
    const std::string at = dir.path().string() + "/";
    std::ofstream(app) << "#!/usr/bin/perl\n"
                          "$SIG{INT} = $SIG{TERM} = sub { open(my $g, '>', '" << at << "app-stopped'); print $g \"stopped\\n\"; close $g; exit 0; };\n"
                          "open(my $f, '>', '" << at << "app-started'); print $f \"$ENV{DARSK_WEB_APP_URL}\\n\"; close $f;\n"
                          "select(undef, undef, undef, 0.05) while !-s '" << at << "exit';\n"
                          "open(my $e, '<', '" << at << "exit'); my $code = <$e>; exit int($code);\n";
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
    // A process group of its own, as a terminal's foreground job: Ctrl-C reaches all of it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    ASSERT_EQ(::posix_spawn(&script, argv[0], &actions, &attr, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(eventually([&] { return read_file(dir.path() / "app-started").ends_with('\n'); }))
        << read_file(dir.path() / "err");
  }

  void TearDown() override {
    if (script > 0) {
      ::kill(script, SIGTERM);
      ::waitpid(script, nullptr, 0);
    }
  }

  // The service among the script's descendants.
  pid_t service_pid() const {
    std::vector<pid_t> pending{script};
    while (!pending.empty()) {
      const pid_t parent = pending.back();
      pending.pop_back();
      std::istringstream children(read_file("/proc/" + std::to_string(parent) + "/task/" +
                                            std::to_string(parent) + "/children"));
      for (pid_t pid = 0; children >> pid;) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() ==
            "darsk-local-drive") {
          return pid;
        }
        pending.push_back(pid);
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
  // The service was the script's: it is gone (reaped) once the script is.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(service)); }));
}

TEST_F(RunAppTest, CtrlCQuitsTheApplicationThenStopsTheServiceAsANormalEnd) {
  const pid_t service = service_pid();
  ASSERT_GT(service, 0);
  ::kill(-script, SIGINT);
  EXPECT_EQ(script_status(), 0) << read_file(dir.path() / "err");
  EXPECT_EQ(read_file(dir.path() / "app-stopped"), "stopped\n");
  const std::string err = read_file(dir.path() / "err");
  EXPECT_EQ(err.find("stopped:"), std::string::npos) << err;
  EXPECT_EQ(err.find("exited with"), std::string::npos) << err;
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(service)); }));
}

}  // namespace
}  // namespace darsk::testing
