// darsk-local-drive: the fake drive service as a program of its own, so that the desktop
// application can be tried without an account on a real service. It listens on 127.0.0.1 (a fixed
// port, forwarded to the fake's own), has one demo account, and with --drive-dir keeps the drive's
// files in that folder, so that a restart finds them again.
//
//   darsk-local-drive [--port 8787] [--drive-dir DIR] [--email E] [--password P]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "darsk/testing/fake_drive.hpp"
#if __has_include("darsk/testing/fake_auth.hpp")
#include "darsk/testing/fake_auth.hpp"
#define DARSK_DEMO_HAS_SIGN_IN 1
#endif

namespace fs = std::filesystem;
using darsk::testing::FakeDrive;
using darsk::testing::FakeNodeKind;

namespace {

std::atomic<bool> g_stop{false};

struct Options {
  int port = 8787;
  std::optional<fs::path> drive_dir;
  std::string email = "demo@velka.test";
  std::string password = "velka-demo";
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      o.port = std::atoi(argv[++i]);
    } else if (arg == "--drive-dir" && has_value) {
      o.drive_dir = fs::path(argv[++i]);
    } else if (arg == "--email" && has_value) {
      o.email = argv[++i];
    } else if (arg == "--password" && has_value) {
      o.password = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: darsk-local-drive [--port N] [--drive-dir DIR] [--email E] "
                   "[--password P]\n");
      return std::nullopt;
    }
  }
  if (o.port <= 0 || o.port > 65535) {
    std::fprintf(stderr, "darsk-local-drive: bad port\n");
    return std::nullopt;
  }
  return o;
}

// Seeds the drive from the files and folders below `dir`, parents first.
void load_drive(FakeDrive& drive, const fs::path& dir) {
  std::map<fs::path, std::string> ids;  // relative folder path -> node id
  std::error_code ec;
  std::vector<fs::path> entries;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());  // a folder sorts before what it holds
  for (const auto& path : entries) {
    const fs::path rel = fs::relative(path, dir, ec);
    const fs::path parent = rel.parent_path();
    std::optional<std::string> parent_id;
    if (!parent.empty()) {
      const auto p = ids.find(parent);
      if (p == ids.end()) continue;
      parent_id = p->second;
    }
    if (fs::is_directory(path, ec)) {
      ids[rel] = drive.add_folder(parent_id, rel.filename().string()).id;
    } else if (fs::is_regular_file(path, ec)) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      drive.add_file(parent_id, rel.filename().string(), content.str());
    }
  }
}

// Writes the drive's picture to `dir`, replacing it as a whole: the new tree is written beside it
// first, so an interrupted save leaves the previous one in place.
bool save_drive(const FakeDrive& drive, const fs::path& dir) {
  std::error_code ec;
  const fs::path fresh = dir.string() + ".saving";
  const fs::path old = dir.string() + ".old";
  fs::remove_all(fresh, ec);
  fs::create_directories(fresh, ec);
  if (ec) return false;
  std::map<std::string, fs::path> paths;  // node id -> path below the drive
  for (const auto& node : drive.nodes()) {  // parents before their children
    // A name that would leave the folder is not written (the drive itself keeps it).
    if (node.name.empty() || node.name == "." || node.name == ".." ||
        node.name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      continue;
    }
    fs::path rel = fs::path(node.name);
    if (node.parent_id) {
      const auto parent = paths.find(*node.parent_id);
      if (parent == paths.end()) continue;
      rel = parent->second / node.name;
    }
    paths[node.id] = rel;
    const fs::path target = fresh / rel;
    const auto& entry = node;
    if (entry.kind == FakeNodeKind::Folder) {
      fs::create_directories(target, ec);
    } else {
      fs::create_directories(target.parent_path(), ec);
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      out.write(entry.content.data(), static_cast<std::streamsize>(entry.content.size()));
      if (!out) return false;
    }
  }
  fs::remove_all(old, ec);
  if (fs::exists(dir)) {
    fs::rename(dir, old, ec);
    if (ec) return false;
  }
  fs::rename(fresh, dir, ec);
  if (ec) return false;
  fs::remove_all(old, ec);
  return true;
}

bool same_name(const std::string& a, const char* b) {
  const std::string_view other(b);
  if (a.size() != other.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(other[i]))) {
      return false;
    }
  }
  return true;
}

// Forwards every request to the fake drive as it came and its answer back as it went.
void forward(const std::string& fake_host, int fake_port, const httplib::Request& req,
             httplib::Response& res) {
  httplib::Client client(fake_host, fake_port);
  client.set_read_timeout(300, 0);
  client.set_write_timeout(300, 0);
  httplib::Headers headers;
  for (const auto& [name, value] : req.headers) {
    if (same_name(name, "Host") ||
        same_name(name, "Content-Length") ||
        same_name(name, "Transfer-Encoding") ||
        same_name(name, "REMOTE_ADDR") ||
        same_name(name, "REMOTE_PORT") ||
        same_name(name, "LOCAL_ADDR") ||
        same_name(name, "LOCAL_PORT")) {
      continue;
    }
    headers.emplace(name, value);
  }
  httplib::Request out;
  out.method = req.method;
  out.path = req.target;
  out.headers = std::move(headers);
  out.body = req.body;
  if (req.has_header("Content-Type")) out.set_header("Content-Type", req.get_header_value("Content-Type"));
  auto result = client.send(out);
  if (!result) {
    res.status = 502;
    res.set_content("the local drive did not answer", "text/plain");
    return;
  }
  res.status = result->status;
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : result->headers) {
    if (same_name(name, "Content-Length") ||
        same_name(name, "Transfer-Encoding") ||
        same_name(name, "Connection") ||
        same_name(name, "Keep-Alive")) {
      continue;
    }
    if (same_name(name, "Content-Type")) {
      content_type = value;
      continue;
    }
    res.headers.emplace(name, value);
  }
  res.set_content(result->body, content_type);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) return 2;

  FakeDrive drive;
#ifdef DARSK_DEMO_HAS_SIGN_IN
  darsk::testing::FakeAuth auth(drive);
  darsk::testing::DemoAccount account;
  account.email = options->email;
  account.password = options->password;
  account.organization_id = "demo-org";
  account.organization_name = "Demo";
  auth.add_account(account);
#endif
  if (options->drive_dir) {
    std::error_code ec;
    fs::create_directories(*options->drive_dir, ec);
    load_drive(drive, *options->drive_dir);
  }

  const std::string fake = drive.base_url();  // "http://127.0.0.1:<port>"
  const auto colon = fake.rfind(':');
  const std::string fake_host = "127.0.0.1";
  const int fake_port = std::atoi(fake.c_str() + colon + 1);

  httplib::Server server;
  const auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    forward(fake_host, fake_port, req, res);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  if (!server.bind_to_port("127.0.0.1", options->port)) {
    std::fprintf(stderr, "darsk-local-drive: cannot listen on 127.0.0.1:%d\n", options->port);
    return 1;
  }

  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  std::thread listener([&server] { server.listen_after_bind(); });

  std::printf("darsk-local-drive: serving http://127.0.0.1:%d\n", options->port);
#ifdef DARSK_DEMO_HAS_SIGN_IN
  std::printf("darsk-local-drive: sign in as %s with the password %s\n", options->email.c_str(),
              options->password.c_str());
#else
  std::printf("darsk-local-drive: this build's fake drive has no sign-in endpoints\n");
#endif
  if (options->drive_dir) {
    std::printf("darsk-local-drive: the drive is kept in %s\n", options->drive_dir->c_str());
  } else {
    std::printf("darsk-local-drive: the drive is kept in memory (give --drive-dir to keep it)\n");
  }
  std::fflush(stdout);

  std::uint64_t saved_cursor = drive.latest_cursor();
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (options->drive_dir && drive.latest_cursor() != saved_cursor) {
      saved_cursor = drive.latest_cursor();
      if (!save_drive(drive, *options->drive_dir)) {
        std::fprintf(stderr, "darsk-local-drive: could not save the drive to %s\n",
                     options->drive_dir->c_str());
      }
    }
  }
  server.stop();
  listener.join();
  if (options->drive_dir && drive.latest_cursor() != saved_cursor) {
    save_drive(drive, *options->drive_dir);
  }
  return 0;
}
