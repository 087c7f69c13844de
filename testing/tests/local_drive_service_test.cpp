// darsk-local-drive, the program itself, against local processes that misbehave: bodies past its
// limit (a chunk size that would wrap a 64-bit sum among them), connections that stay silent,
// more connections than its cap, and too few file descriptors for all of them. Whatever they do,
// it keeps answering the others.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "darsk/testing/temp_dir.hpp"

extern char** environ;

namespace darsk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program beside this test program's build: <build>/bin/darsk-local-drive.
fs::path service_program() {
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / "bin" / "darsk-local-drive")) return dir / "bin" / "darsk-local-drive";
  }
  return {};
}

// The service as a child process on a port of its own; `fd_limit` > 0 starts it under
// `ulimit -n fd_limit`.
class Service {
 public:
  Service(const fs::path& dir, std::vector<std::string> flags, int fd_limit = 0) {
    const fs::path program = service_program();
    if (program.empty()) {
      ADD_FAILURE() << "build darsk-local-drive (bin/ beside this test program)";
      return;
    }
    const fs::path port_file = dir / "port";
    std::vector<std::string> args;
    if (fd_limit > 0) {
      args = {"/bin/sh", "-c", "ulimit -n " + std::to_string(fd_limit) + " && exec \"$0\" \"$@\""};
    }
    args.push_back(program.string());
    args.insert(args.end(), {"--port", "0", "--drive-dir", (dir / "drive").string(),
                             "--port-file", port_file.string()});
    for (auto& f : flags) args.push_back(std::move(f));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << argv[0];
      return;
    }
    // It writes its port once it listens.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      std::ifstream in(port_file);
      if (in >> port_ && port_ != 0) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "darsk-local-drive ended before it listened";
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "darsk-local-drive did not listen";
  }

  ~Service() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // What a client gets for GET / (the sign-in page): its status, 0 without an answer.
  int page_status() const {
    httplib::Client http("127.0.0.1", port_);
    http.set_connection_timeout(30);
    http.set_read_timeout(60);
    auto res = http.Get("/");
    return res ? res->status : 0;
  }

  int threads() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Socket {
  int fd = -1;
  explicit Socket(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
  }
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void send(std::string_view bytes) const {
    // The service may close the connection before all of it is sent: that is what some cases
    // are about.
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  void finish() const { ::shutdown(fd, SHUT_WR); }

  // Everything the service sends until it closes the connection; `closed` false when it had not
  // within `bound` (a bound far past any timeout under test: no test waits for it).
  std::string read_to_end(bool& closed, std::chrono::seconds bound = 60s) const {
    std::string out;
    closed = false;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed = true;
        return out;
      }
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }
};

std::string head_for(int port, std::string_view request_line, std::string_view headers) {
  return std::string(request_line) + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         std::string(headers) + "\r\n";
}

TEST(LocalDriveService, BodiesPastItsLimitAreRefusedWithoutBeingBuffered) {
  TempDir dir;
  Service service(dir.path(), {});
  ASSERT_GT(service.port(), 0);
  const std::string upload = "POST /api/drive/upload?name=a&parentId=root HTTP/1.1";
  struct Case {
    const char* what;
    std::string headers;
    std::string body;
    const char* status;
  };
  const std::vector<Case> cases = {
      // Added to the 16 bytes before, this size wraps a 64-bit sum to almost nothing.
      {"a chunk that wraps the running total", "Transfer-Encoding: chunked\r\n",
       "10\r\n0123456789abcdef\r\nfffffffffffffff8\r\nxxxx", "413"},
      {"the largest chunk size", "Transfer-Encoding: chunked\r\n", "ffffffffffffffff\r\nx", "413"},
      {"one chunk past the limit", "Transfer-Encoding: chunked\r\n", "4000001\r\nx", "413"},
      {"chunks past the limit together", "Transfer-Encoding: chunked\r\n",
       "3000000\r\n" + std::string(0x3000000, 'x') + "\r\n1000001\r\nx", "413"},
      {"a chunk size past 64 bits", "Transfer-Encoding: chunked\r\n",
       "10000000000000000\r\nx", "400"},
      {"an announced length past the limit", "Content-Length: 67108865\r\n", "x", "413"},
      {"a length past 64 bits", "Content-Length: 99999999999999999999\r\n", "x", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Socket client(service.port());
    client.send(head_for(service.port(), upload, c.headers) + c.body);
    client.finish();
    bool closed = false;
    const std::string answer = client.read_to_end(closed);
    EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status)) << answer.substr(0, 80);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(service.page_status(), 200);
}

TEST(LocalDriveService, AConnectionSilentPastItsTimeoutIsClosed) {
  TempDir dir;
  Service service(dir.path(), {"--idle-timeout", "0.3"});
  ASSERT_GT(service.port(), 0);
  struct Case {
    const char* what;
    std::string sent;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"nothing sent", "", false},
      {"half a head, never finished", "GET / HTTP/1.1\r\nHost: 127.0.0.1", false},
      {"a body that stops coming",
       head_for(service.port(), "POST /sign-in HTTP/1.1", "Content-Length: 100\r\n") + "email=",
       false},
      {"kept alive after an answer", head_for(service.port(), "GET / HTTP/1.1", ""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Socket client(service.port());
    client.send(c.sent);
    bool closed = false;
    const std::string answer = client.read_to_end(closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.starts_with("HTTP/1.1 200"), c.answered) << answer.substr(0, 80);
  }
  EXPECT_EQ(service.page_status(), 200);
}

TEST(LocalDriveService, MoreIdleConnectionsThanItsCapNeitherStallItNorCostThreads) {
  TempDir dir;
  Service service(dir.path(), {"--max-connections", "8"});
  ASSERT_GT(service.port(), 0);
  ASSERT_EQ(service.page_status(), 200);
  const int threads = service.threads();
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Socket>(service.port()));
  EXPECT_EQ(service.page_status(), 200);
  // Room was made by closing those that had waited longest.
  bool closed = false;
  idle.front()->read_to_end(closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(service.threads(), threads);
}

TEST(LocalDriveService, OutOfFileDescriptorsItKeepsAccepting) {
  TempDir dir;
  Service service(dir.path(), {}, 40);
  ASSERT_GT(service.port(), 0);
  // Far more connections than descriptors left to it: each accept past them fails (EMFILE)
  // until an idle one is closed for room.
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Socket>(service.port()));
  EXPECT_EQ(service.page_status(), 200);
  bool closed = false;
  idle.front()->read_to_end(closed);
  EXPECT_TRUE(closed);
  idle.clear();
  EXPECT_EQ(service.page_status(), 200);
}

}  // namespace
}  // namespace darsk::testing
