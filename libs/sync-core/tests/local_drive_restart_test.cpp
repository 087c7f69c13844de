// The engine against the local drive service as the program `make run` starts (a child process
// keeping its drive on disk): the service is killed (SIGKILL) while a first sync uploads, and
// again when idle; each time it is started again on the same folder, and the client, which
// believes its stored ids, tags and cursor, must find a drive that agrees with them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "darsk/rt/block_on.hpp"
#include "engine_cycle_fixture.hpp"

extern char** environ;

namespace darsk::sync {
namespace local_test {
const std::filesystem::path& trash_home();  // engine_trash_test.cpp
}  // namespace local_test

namespace {

namespace fs = std::filesystem;

// The service program beside this test program's build: <build>/bin/darsk-local-drive.
fs::path service_program() {
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / "bin" / "darsk-local-drive")) return dir / "bin" / "darsk-local-drive";
  }
  return {};
}

// darsk-local-drive as a child process; killed with SIGKILL when it goes out of scope.
class ServiceProcess {
 public:
  ServiceProcess(const fs::path& program, const fs::path& drive_dir, std::uint16_t port) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string port_text = std::to_string(port);
    std::vector<std::string> args = {program.string(), "--port", port_text, "--drive-dir",
                                     drive_dir.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const int spawned =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
    }
    // The first line it prints once it listens: "listening on 127.0.0.1:PORT".
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    if (!line.starts_with(prefix)) throw std::runtime_error("the service did not start: " + line);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
  }
  ~ServiceProcess() { kill(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::uint16_t port() const { return port_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

class LocalDriveRestartTest : public cycle_test::CycleFixture {
 protected:
  void SetUp() override {
    (void)local_test::trash_home();
    program = service_program();
    ASSERT_FALSE(program.empty()) << "build darsk-local-drive (bin/ beside this test program)";
    open_engine(desktop_fs);
  }

  void start(std::uint16_t port) {
    service = std::make_unique<ServiceProcess>(program, dir.path() / "service", port);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(service->port()); }

  std::string sign_in() {
    httplib::Client http(base_url());
    auto signed_in = http.Post("/api/auth/sign-in/email",
                               R"({"email":"demo@velka.test","password":"velka-demo"})",
                               "application/json");
    if (!signed_in || signed_in->status != 200) return "";
    std::string cookie = signed_in->get_header_value("Set-Cookie");
    auto token = http.Post("/api/auth/device/token", {{"Cookie", cookie.substr(0, cookie.find(';'))}},
                           R"({"appVersion":"0.1.0","name":"test","platform":"linux"})",
                           "application/json");
    if (!token || token->status != 200) return "";
    return nlohmann::json::parse(token->body).at("token").get<std::string>();
  }

  // Every node on the service: path -> (id, tag), and the drive as a picture.
  std::map<std::string, std::pair<std::string, std::string>> remote_ids(testing::DrivePicture* picture) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    std::map<std::string, std::string> paths;
    std::optional<std::string> token;
    do {
      auto page = rt::block_on(runtime, service_client->snapshot(token));
      if (!page) {
        ADD_FAILURE() << page.error().message();
        return out;
      }
      for (const auto& n : page->items) {
        const std::string path = n.parent_id ? paths[*n.parent_id] + "/" + n.name : n.name;
        paths[n.id] = path;
        out[path] = {n.id, n.etag};
        if (!picture) continue;
        if (n.kind == api::NodeKind::Folder) {
          (*picture)[path] = testing::PictureEntry::folder();
        } else {
          auto body = rt::block_on(runtime, service_client->download(n.id, std::nullopt));
          if (!body) ADD_FAILURE() << body.error().message();
          (*picture)[path] = testing::PictureEntry::file(
              body ? std::string(body->bytes.begin(), body->bytes.end()) : std::string());
        }
      }
      token = page->next_page_token;
    } while (token);
    return out;
  }

  fs::path program;
  std::unique_ptr<ServiceProcess> service;
  std::shared_ptr<api::InMemoryTokenSource> service_token =
      std::make_shared<api::InMemoryTokenSource>();
  std::shared_ptr<api::ApiClient> service_client;
};

TEST_F(LocalDriveRestartTest, AKilledServiceComesBackAsTheClientKnowsIt) {
  constexpr int kFiles = 120;
  for (int i = 0; i < kFiles; ++i) {
    write("folder-" + std::to_string(i % 4) + "/file " + std::to_string(i) + ".txt",
          "content of file " + std::to_string(i) + std::string(4096, static_cast<char>('a' + i % 26)));
  }
  write("a+b.txt", "plus");
  write("\xC3\xA9t\xC3\xA9.txt", "accents");

  start(0);
  const std::uint16_t port = service->port();
  service_token->set_token(sign_in());
  ASSERT_FALSE(service_token->read_token().value_or("").empty());
  service_client = std::make_shared<api::ApiClient>(base_url(), service_token);
  engine.api = service_client;

  // The first sync, with the service killed once a part of it has reached the drive.
  std::atomic<bool> done{false};
  std::thread first([&] {
    cycle();
    done = true;
  });
  httplib::Client probe(base_url());
  const httplib::Headers auth = {{"Authorization", "Bearer " + *service_token->read_token()}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    auto page = probe.Get("/api/drive/sync/changes?cursor=0&limit=1000", auth);
    if (page && page->status == 200 &&
        nlohmann::json::parse(page->body).at("changes").size() >= 20) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  service->kill();
  first.join();

  // Back on the same folder and port: the sync finishes, and the drive holds the folder as it is.
  start(port);
  cycle_test::CycleResult finishing = cycle();
  EXPECT_EQ(finishing.status, SyncStatus::idle());
  EXPECT_TRUE(finishing.errors.empty()) << finishing.errors.front();
  EXPECT_EQ(synced_cycle(), SyncSummary{});
  testing::DrivePicture remote;
  const auto ids = remote_ids(&remote);
  EXPECT_EQ(local_picture(), remote);
  EXPECT_EQ(remote.size(), static_cast<std::size_t>(kFiles + 2 + 4));

  // Killed when idle and started again: the same ids and tags, and nothing for the client to do.
  service->kill();
  start(port);
  EXPECT_EQ(synced_cycle(), SyncSummary{}) << "the cycle after a restart";
  EXPECT_EQ(remote_ids(nullptr), ids);
  EXPECT_EQ(local_picture(), remote);

  // A change on either side after the restart goes to the right file.
  write("a+b.txt", "plus, edited");
  EXPECT_EQ(synced_cycle().uploaded, 1u);
  remote.clear();
  remote_ids(&remote);
  EXPECT_EQ(remote.at("a+b.txt").content, "plus, edited");
  EXPECT_EQ(local_picture(), remote);
}

}  // namespace
}  // namespace darsk::sync
