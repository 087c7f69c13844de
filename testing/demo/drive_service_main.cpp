// darsk-local-drive: the local drive service, so that the desktop application can be tried without
// an account on a real service, and "another device" that changes its drive over the same HTTP API.
//
//   darsk-local-drive [--port 8787] [--drive-dir DIR] [--port-file FILE] [--email E] [--password P]
//                     [--idle-timeout SECONDS] [--max-connections N]
//   darsk-local-drive device [--url URL] [--email E] [--password P] COMMAND ...
//
// The service listens on 127.0.0.1 (--port 0: a free port) and prints "listening on
// 127.0.0.1:PORT" once it does; --port-file also writes the port to FILE. It keeps its drive in
// DIR (a database and content files: not a folder to edit); without --drive-dir, in a temporary
// folder removed at the end. A connection silent for --idle-timeout (default 30) is closed; past
// --max-connections (default 128) open at once, the one idle longest is.
#include <httplib.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "darsk/rt/text.hpp"
#include "darsk/testing/local_drive.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Printed to standard error for an unknown flag, a flag given as the last argument with no value,
// or a device command with the wrong word or argument count; both modes then return 2.
constexpr const char* kUsage =
    "usage: darsk-local-drive [--port N] [--drive-dir DIR] [--port-file FILE] [--email E] "
    "[--password P]\n"
    "                         [--idle-timeout SECONDS] [--max-connections N]\n"
    "       darsk-local-drive device [--url URL] [--email E] [--password P] COMMAND\n"
    "commands of another device:\n"
    "  list                     every folder and file: id, kind, size, path\n"
    "  put LOCAL_FILE PATH      uploads a file (replaces the file at PATH)\n"
    "  mv PATH NEW_PATH         renames or moves\n"
    "  rm PATH                  deletes (a folder with everything in it)\n"
    "  edit PATH                replaces the content of the file at PATH with standard input\n";

// Takes decimal digits only, with nothing after them, from 0 to 65535; 0 passes through so the
// service picks a free port. "80x" fails because end stops at 'x'.
std::optional<std::uint16_t> parse_port(const std::string& text) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Seconds, fractions allowed, more than 0.
std::optional<std::chrono::milliseconds> parse_seconds(const std::string& text) {
  // The negated range test also rejects NaN, since every comparison with NaN is false. The value
  // is truncated to whole milliseconds: "1.5" gives 1500 ms and "0.0015" gives 1 ms.
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(value >= 0.001 && value <= 86400)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(value * 1000));
}

// Used for --max-connections: from 1 to 100000, with no trailing characters.
std::optional<std::size_t> parse_count(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 1 || value > 100000) return std::nullopt;
  return static_cast<std::size_t>(value);
}

// The service's port for others to read: written whole or not at all.
bool write_port_file(const fs::path& file, std::uint16_t port) {
  // The temporary file sits beside the target, so the rename stays on one filesystem and replaces
  // FILE in one step; a reader sees either the old file or the full line. If the flush fails, the
  // function returns false before renaming.
  const fs::path temp = file.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(temp, file, ec);
  return !ec;
}

// Flags may come in any order, and each takes the next argument; a repeated flag overrides the
// earlier one. Returns 2 for bad usage and 1 for a runtime failure.
int serve(int argc, char** argv) {
  darsk::testing::LocalDriveOptions options;
  options.port = 8787;
  std::optional<fs::path> drive_dir;
  std::optional<fs::path> port_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // When a known flag is the last argument, has_value is false and the flag falls through to the
    // usage message.
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      auto port = parse_port(argv[++i]);
      if (!port) {
        std::fprintf(stderr, "darsk-local-drive: bad port %s\n", argv[i]);
        return 2;
      }
      options.port = *port;
    } else if (arg == "--idle-timeout" && has_value) {
      auto timeout = parse_seconds(argv[++i]);
      if (!timeout) {
        std::fprintf(stderr, "darsk-local-drive: bad --idle-timeout %s (seconds)\n", argv[i]);
        return 2;
      }
      options.idle_timeout = *timeout;
    } else if (arg == "--max-connections" && has_value) {
      auto count = parse_count(argv[++i]);
      if (!count) {
        std::fprintf(stderr, "darsk-local-drive: bad --max-connections %s\n", argv[i]);
        return 2;
      }
      options.max_connections = *count;
    } else if (arg == "--drive-dir" && has_value) {
      drive_dir = fs::path(argv[++i]);
    } else if (arg == "--port-file" && has_value) {
      port_file = fs::path(argv[++i]);
    } else if (arg == "--email" && has_value) {
      options.email = argv[++i];
    } else if (arg == "--password" && has_value) {
      options.password = argv[++i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // Set only when the folder is created here, so the cleanup at the end never removes a folder
  // given with --drive-dir.
  std::optional<fs::path> temporary;
  if (drive_dir) {
    options.drive_dir = *drive_dir;
  } else {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's mutable buffer;
    // afterwards pattern holds the path of the new folder.
    std::string pattern = (fs::temp_directory_path() / "darsk-local-drive-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("darsk-local-drive: mkdtemp");
      return 1;
    }
    temporary = options.drive_dir = pattern;
  }

  // Signals are taken by sigwait below, not by whichever thread they land on.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  // The mask is set before the drive is built, so any threads it starts inherit it, and the three
  // signals stay pending until sigwait collects them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  int status = 0;
  try {
    // The drive exists only inside the try block, so it is destroyed before its temporary folder
    // is removed below.
    darsk::testing::LocalDrive drive(options);
    // The exact line callers wait for. The flush after the messages makes it visible at once even
    // when stdout is a pipe and fully buffered.
    std::printf("listening on 127.0.0.1:%u\n", drive.port());
    std::printf("darsk-local-drive: sign in at http://127.0.0.1:%u as %s\n", drive.port(),
                options.email.c_str());
    std::printf("darsk-local-drive: the drive is kept in %s%s\n", options.drive_dir.c_str(),
                temporary ? " (removed at the end; give --drive-dir to keep it)" : "");
    std::fflush(stdout);
    // When the port file cannot be written, the service does not wait for a signal: status becomes
    // 1 and the drive is torn down at once.
    if (port_file && !write_port_file(*port_file, drive.port())) {
      std::fprintf(stderr, "darsk-local-drive: cannot write %s\n", port_file->c_str());
      status = 1;
    } else {
      int signal = 0;
      // Returns after SIGINT, SIGTERM or SIGHUP, leaving status 0.
      sigwait(&stop, &signal);
    }
  } catch (const std::exception& e) {
    // Any exception from building or running the drive gives status 1, and the temporary folder is
    // still removed.
    std::fprintf(stderr, "darsk-local-drive: %s\n", e.what());
    status = 1;
  }
  if (temporary) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing while the program is exiting.
    fs::remove_all(*temporary, ec);
  }
  return status;
}

// ---- another device ----

struct DeviceError {
  std::string message;
};

// Escapes one byte at a time, as form encoding does. Letters, digits and * - . _ are kept, a space
// becomes '+', and every other byte becomes %XX in upper-case hex. For example "a b/é" becomes
// "a+b%2F%C3%A9". This is needed because the client's own URL encoding is switched off.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // The byte is made unsigned so that bytes of 0x80 and above give hex digits 8 to F instead of
    // a negative shift.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// One listing item. path joins the names from the top with '/' and has no leading slash; top-level
// items have no parent_id.
struct Entry {
  std::string id;
  std::optional<std::string> parent_id;
  bool folder = false;
  std::uint64_t size = 0;
  std::string etag;
  std::string path;
};

// Signs in when constructed and sends the bearer header in auth_ with every later request. find
// and place each fetch a complete fresh listing, so one command may list the drive several times.
class Device {
 public:
  // Larger files go through an upload session (the service takes requests of up to 64 MiB).
  static constexpr std::uint64_t kOneRequest = 16 * 1024 * 1024;

  Device(const std::string& url, const std::string& email, const std::string& password)
      : client_(url) {
    client_.set_url_encode(false);  // paths and queries are encoded here, byte for byte
    client_.set_connection_timeout(10, 0);
    // Long read and write timeouts let a part of up to 16 MiB go through on a slow link.
    client_.set_read_timeout(300, 0);
    client_.set_write_timeout(300, 0);
    auto signed_in = client_.Post("/api/auth/sign-in/email",
                                  json{{"email", email}, {"password", password}}.dump(),
                                  "application/json");
    expect(signed_in, 200, "sign-in");
    std::string cookie = signed_in->get_header_value("Set-Cookie");
    // Keeps only the cookie's name=value, dropping attributes after the first ';', to send back on
    // the token request.
    cookie = cookie.substr(0, cookie.find(';'));
    auto token = client_.Post(
        "/api/auth/device/token", {{"Cookie", cookie}},
        json{{"appVersion", "0.1.0"}, {"name", "another device"}, {"platform", "linux"}}.dump(),
        "application/json");
    expect(token, 200, "device sign-in");
    // A body without "token" throws a JSON exception, which device() reports as an error.
    auth_ = {{"Authorization", "Bearer " + json::parse(token->body).at("token").get<std::string>()}};
  }

  // Follows nextPageToken until it is null. Each path is built from its parent's path already
  // stored in the map: a folder "docs" with id A, then a file "a.txt" whose parent is A, gives
  // "docs/a.txt".
  std::vector<Entry> list() {
    std::vector<Entry> out;
    std::map<std::string, std::string> paths;  // id -> path; parents come before their children
    std::string target = "/api/drive/sync/snapshot";
    while (true) {
      auto page = client_.Get(target.c_str(), auth_);
      expect(page, 200, "listing");
      json body = json::parse(page->body);
      for (const auto& item : body.at("items")) {
        Entry e;
        e.id = item.at("id").get<std::string>();
        if (!item.at("parentId").is_null()) e.parent_id = item.at("parentId").get<std::string>();
        e.folder = item.at("kind") == "folder";
        e.size = item.at("sizeBytes").get<std::uint64_t>();
        e.etag = item.at("etag").get<std::string>();
        const std::string name = item.at("name").get<std::string>();
        e.path = e.parent_id ? paths[*e.parent_id] + "/" + name : name;
        paths[e.id] = e.path;
        out.push_back(std::move(e));
      }
      if (body.at("nextPageToken").is_null()) return out;
      // The token is encoded here because the client sends targets exactly as given.
      target = "/api/drive/sync/snapshot?pageToken=" +
               form_encode(body.at("nextPageToken").get<std::string>());
    }
  }

  // Returns a copy of the first entry whose joined path matches exactly; each call lists the drive
  // again.
  std::optional<Entry> find(const std::string& path) {
    for (auto& e : list()) {
      if (e.path == path) return e;
    }
    return std::nullopt;
  }

  // The folder that is to hold `path` ("root" at the top) and the last name of `path`.
  std::pair<std::string, std::string> place(const std::string& path) {
    // Splits at the last slash: "a/b/c.txt" looks up the folder "a/b" and gives the name "c.txt",
    // while "c.txt" goes to "root". Folders in between are not created, and a missing folder or a
    // file at that path throws.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"root", path};
    const std::string folder = path.substr(0, slash);
    auto parent = find(folder);
    if (!parent || !parent->folder) throw DeviceError{"no folder " + folder + " on the drive"};
    return {parent->id, path.substr(slash + 1)};
  }

  // The size is checked and the parent folder is looked up before any content is read, so a
  // missing folder fails without loading the file.
  void put(const fs::path& local, const std::string& path) {
    std::ifstream in(local, std::ios::binary);
    std::error_code ec;
    const std::uint64_t size = fs::file_size(local, ec);
    if (!in || ec) throw DeviceError{"cannot read " + local.string()};
    auto [parent, name] = place(path);
    if (size > kOneRequest) {
      put_in_parts(in, local, size, parent, name);
      return;
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw DeviceError{"cannot read " + local.string()};
    auto answer = client_.Post(
        ("/api/drive/upload?name=" + form_encode(name) + "&parentId=" + form_encode(parent)).c_str(),
        auth_, content, "application/octet-stream");
    // Status 0 accepts any 2xx answer to the single upload.
    expect(answer, 0, "upload");
  }

  // Through an upload session, as a client sends a large file: one part in memory at a time,
  // and no request past the size the service takes. A file that changed while it was read is
  // refused by the service (its size or hash no longer match), and the session is ended.
  void put_in_parts(std::ifstream& in, const fs::path& local, std::uint64_t size,
                    const std::string& parent, const std::string& name) {
    // Here "root" becomes JSON null for parentId, while the single upload sends the literal "root"
    // as a query value.
    const json request = {{"name", name},
                          {"parentId", parent == "root" ? json(nullptr) : json(parent)},
                          {"sizeBytes", size},
                          {"overwrite", true}};
    auto opened = client_.Post("/api/drive/uploads", auth_, request.dump(), "application/json");
    expect(opened, 201, "upload session");
    const json session = json::parse(opened->body);
    const std::string id = session.at("uploadId").get<std::string>();
    const std::uint64_t part_size = session.at("partSize").get<std::uint64_t>();
    // The part size comes from the service, so it is checked: it must be nonzero and no larger
    // than one request.
    if (part_size == 0 || part_size > kOneRequest) throw DeviceError{"upload session: bad partSize"};
    try {
      // The SHA-256 covers exactly the bytes sent, in part order, and is sent as lower-case hex
      // when the session is completed.
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
      std::string part(part_size, '\0');
      // Parts are numbered from 1. For 40 MiB with 16 MiB parts: parts 1 and 2 are full, part 3
      // holds 8 MiB and ends the loop. For exactly 32 MiB, a third read gets 0 bytes and the loop
      // ends without a third part.
      for (std::uint32_t number = 1;; ++number) {
        in.read(part.data(), static_cast<std::streamsize>(part.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        // A short read at end of file sets eofbit and failbit but not badbit, and gcount still
        // gives the bytes read; only badbit counts as a read error.
        if (in.bad()) throw DeviceError{"cannot read " + local.string()};
        if (got == 0) break;
        EVP_DigestUpdate(ctx.get(), part.data(), got);
        auto sent = client_.Put(("/api/drive/uploads/" + id + "/parts/" + std::to_string(number)).c_str(),
                                auth_, part.data(), got, "application/octet-stream");
        expect(sent, 200, "upload part");
        if (got < part.size()) break;
      }
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(ctx.get(), digest, &len);
      auto headers = auth_;
      headers.emplace("X-Darsk-Content-Hash", darsk::rt::hex_lower({digest, len}));
      auto done = client_.Post(("/api/drive/uploads/" + id + "/complete").c_str(), headers, "",
                               "application/octet-stream");
      expect(done, 200, "upload");
    } catch (...) {
      client_.Delete(("/api/drive/uploads/" + id).c_str(), auth_);
      throw;
    }
  }

  // The quoted etag in If-Match makes the service's answer depend on the node being unchanged
  // since it was listed; the source and the destination folder are looked up in separate listings.
  void mv(const std::string& from, const std::string& to) {
    auto entry = find(from);
    if (!entry) throw DeviceError{"no " + from + " on the drive"};
    auto [parent, name] = place(to);
    json body = {{"name", name},
                 {"parentId", parent == "root" ? json(nullptr) : json(parent)}};
    auto headers = auth_;
    headers.emplace("If-Match", "\"" + entry->etag + "\"");
    auto answer = client_.Patch(("/api/drive/nodes/" + form_encode(entry->id)).c_str(), headers,
                                body.dump(), "application/json");
    expect(answer, 200, "move");
  }

  // Deletes with the same If-Match precondition and expects 204 with no body.
  void rm(const std::string& path) {
    auto entry = find(path);
    if (!entry) throw DeviceError{"no " + path + " on the drive"};
    auto headers = auth_;
    headers.emplace("If-Match", "\"" + entry->etag + "\"");
    auto answer = client_.Delete(("/api/drive/nodes/" + form_encode(entry->id)).c_str(), headers);
    expect(answer, 204, "delete");
  }

  // Folders are refused here, before any request is sent; the whole new content goes in one PUT.
  void edit(const std::string& path, const std::string& content) {
    auto entry = find(path);
    if (!entry || entry->folder) throw DeviceError{"no file " + path + " on the drive"};
    auto headers = auth_;
    headers.emplace("If-Match", "\"" + entry->etag + "\"");
    auto answer = client_.Put(("/api/drive/nodes/" + form_encode(entry->id) + "/content").c_str(),
                              headers, content, "application/octet-stream");
    expect(answer, 200, "edit");
  }

 private:
  // `status` 0: any 2xx.
  static void expect(const httplib::Result& result, int status, const char* what) {
    // An empty result means no HTTP answer arrived, for example a refused connection or a timeout;
    // httplib's error name is added to the message.
    if (!result) {
      throw DeviceError{std::string(what) + ": no answer (" + httplib::to_string(result.error()) +
                        ")"};
    }
    const bool ok = status == 0 ? result->status / 100 == 2 : result->status == status;
    if (!ok) {
      throw DeviceError{std::string(what) + ": " + std::to_string(result->status) + " " +
                        result->body};
    }
  }

  httplib::Client client_;
  httplib::Headers auth_;
};

// argv starts after the word "device". Options are read in pairs while a word starts with "--" and
// has a word after it; the first other word is the command. A lone trailing "--x" becomes args[0]
// and fails the command check.
int device(int argc, char** argv) {
  std::string url = "http://127.0.0.1:8787";
  std::string email = "demo@velka.test";
  std::string password = "velka-demo";
  int i = 0;
  for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
    const std::string arg = argv[i];
    if (arg == "--url") {
      url = argv[i + 1];
    } else if (arg == "--email") {
      email = argv[i + 1];
    } else if (arg == "--password") {
      password = argv[i + 1];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  std::vector<std::string> args(argv + i, argv + argc);
  // n counts the arguments after the command word: "put" needs exactly 2.
  auto arity = [&](std::size_t n) { return args.size() == n + 1; };
  if (args.empty() ||
      !((args[0] == "list" && arity(0)) || (args[0] == "put" && arity(2)) ||
        (args[0] == "mv" && arity(2)) || (args[0] == "rm" && arity(1)) ||
        (args[0] == "edit" && arity(1)))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // A service that refuses a request and closes the connection mid-body must give an error
  // here, not end the program without a word.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    Device d(url, email, password);
    if (args[0] == "list") {
      // One tab-separated line per entry, in listing order, so parents come before their children.
      for (const auto& e : d.list()) {
        std::printf("%s\t%s\t%llu\t%s\n", e.id.c_str(), e.folder ? "folder" : "file",
                    static_cast<unsigned long long>(e.size), e.path.c_str());
      }
    } else if (args[0] == "put") {
      d.put(args[1], args[2]);
    } else if (args[0] == "mv") {
      d.mv(args[1], args[2]);
    } else if (args[0] == "rm") {
      d.rm(args[1]);
    } else {
      // Reads standard input to its end; empty input replaces the file's content with nothing.
      std::ostringstream content;
      content << std::cin.rdbuf();
      d.edit(args[1], content.str());
    }
  } catch (const DeviceError& e) {
    std::fprintf(stderr, "darsk-local-drive device: %s\n", e.message.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "darsk-local-drive device: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // "device" is recognised only as the first argument; any other first word, or no argument at
  // all, runs the service with the full argument list.
  if (argc >= 2 && std::string_view(argv[1]) == "device") return device(argc - 2, argv + 2);
  return serve(argc, argv);
}
