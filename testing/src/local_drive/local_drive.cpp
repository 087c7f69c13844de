// The local drive service: the host check, its pages, the sign-in endpoints and the token check in
// front of the drive model, which writes each request's changes to the disk before it is answered.
#include "darsk/testing/local_drive.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <variant>

#include "../fake_drive/auth_endpoints.hpp"
#include "../fake_drive/drive_model.hpp"
#include "../fake_drive/http_server.hpp"
#include "darsk/rt/text.hpp"
#include "sqlite_storage.hpp"

namespace darsk::testing {

namespace detail {
std::string sha256_hex(std::string_view data);  // drive_endpoints.cpp
}  // namespace detail

namespace {

// 64 MiB, that is 67,108,864 bytes: the server answers 413 to a longer body, which covers the
// largest part or file the drive endpoints take in one request.
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

// A plain-text answer carrying only its Content-Type header, used for refusals and faults that no
// browser page needs to show.
ScriptedAnswer text(int status, std::string body) {
  return {.status = status, .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
          .body = std::move(body)};
}

// The page headers come first and `extra` is appended after them in its own order. no-store keeps
// pages holding form values out of caches, and DENY keeps browsers from showing them inside a
// frame.
ScriptedAnswer html(int status, std::string body, HeaderList extra = {}) {
  HeaderList headers{{"Content-Type", "text/html; charset=utf-8"},
                     {"Cache-Control", "no-store"},
                     {"X-Frame-Options", "DENY"}};
  for (auto& h : extra) headers.push_back(std::move(h));
  return {.status = status, .headers = std::move(headers), .body = std::move(body)};
}

// A 303 makes a browser follow with a GET even after a form POST. `extra` (the sign-in cookie, for
// one) is sent after Location and Cache-Control.
ScriptedAnswer redirect(std::string location, HeaderList extra = {}) {
  HeaderList headers{{"Location", std::move(location)}, {"Cache-Control", "no-store"}};
  for (auto& h : extra) headers.push_back(std::move(h));
  return {.status = 303, .headers = std::move(headers)};
}

// Replaces the five characters that could end a quoted attribute or open a tag, and copies every
// other byte, UTF-8 included, as is: "a<b" becomes "a&lt;b".
std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Splits on '&', then on the first '=' of each piece, and decodes both sides with rt::form_decode.
// A piece without '=' gets an empty value, and for a repeated key the first wins: "a=1&b&a=2"
// gives {a: "1", b: ""}. An empty body gives an empty map.
std::map<std::string, std::string> form_pairs(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view piece = body.substr(0, amp);
    std::size_t eq = piece.find('=');
    std::string key = rt::form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : rt::form_decode(piece.substr(eq + 1));
    out.try_emplace(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

// An absent key reads as an empty string, so the checks below treat a missing field and an empty
// one alike.
std::string value_of(const std::map<std::string, std::string>& pairs, const char* key) {
  auto it = pairs.find(key);
  return it == pairs.end() ? std::string() : it->second;
}

// Only `title` is escaped here; `body` is inserted as is, so callers escape every value they put
// into it.
std::string page(std::string_view title, std::string_view body) {
  return "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
         escape(title) +
         "</title><style>body{font-family:sans-serif;max-width:46em;margin:2em auto;"
         "padding:0 1em;color:#1d2330}label{display:block;margin:.8em 0 .2em}"
         "input[type=email],input[type=password]{width:100%;padding:.4em;box-sizing:border-box}"
         "button{margin-top:1em;padding:.5em 1.2em}.error{color:#b00020}"
         "ul{list-style:none;padding-left:1.2em}li{margin:.2em 0}.size{color:#667}"
         "</style></head><body>" +
         std::string(body) + "</body></html>";
}

// The e-mail field is refilled with the escaped address after a failed attempt; the password field
// is always left empty.
std::string sign_in_fields(std::string_view email) {
  return "<label for=\"email\">E-mail</label><input id=\"email\" name=\"email\" type=\"email\" "
         "required value=\"" +
         escape(email) +
         "\"><label for=\"password\">Mot de passe</label><input id=\"password\" name=\"password\" "
         "type=\"password\" required>";
}

// An empty error gives no paragraph at all.
std::string error_line(std::string_view error) {
  return error.empty() ? "" : "<p class=\"error\" role=\"alert\">" + escape(error) + "</p>";
}

// A path of this service ("/..."): never another host ("//evil", "/\evil"), and no byte a browser
// would drop or turn into a "/" on the way ("/\t/evil" is "//evil" to it), nor a space or a
// control byte that would break the Location header.
bool is_own_path(std::string_view next) {
  if (!next.starts_with('/')) return false;
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return false;
  // Allows only 0x21 through 0x7e minus the backslash: "/files?x=1" passes, "/a b" fails on the
  // space, "/\t/evil" on the tab. Bytes from 0x80 up fail whether char is signed (then negative)
  // or unsigned (then not below 0x7f). An empty string has already failed the first test.
  return std::ranges::all_of(next, [](char c) { return c > ' ' && c < 0x7f && c != '\\'; });
}

// Rounds down: 1023 gives "1023 o", 1536 gives "1 Ko", 5 MiB plus one byte gives "5 Mo".
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " o";
  if (bytes < 1024 * 1024) return std::to_string(bytes / 1024) + " Ko";
  return std::to_string(bytes / (1024 * 1024)) + " Mo";
}

}  // namespace

// Holds all the service's state; the handler and the token issuer reach it through `this`.
struct LocalDrive::Impl {
  // Members start in declaration order, so `options` is set before `storage` reads its folder from
  // it, and the storage opens and locks the folder before the model is read from it.
  explicit Impl(LocalDriveOptions o) : options(std::move(o)), storage(options.drive_dir) {
    model = std::make_unique<detail::DriveModel>(storage);
    // Loaded from the database, so devices authorized before a restart still pass the token check.
    tokens = storage.token_hashes();
    // The single account that can sign in, taken from the options.
    auth.accounts.push_back({.email = options.email,
                             .password = options.password,
                             .organization_id = "demo-org",
                             .organization_name = "Demo",
                             .device_token = {}});
    // Only the SHA-256 of the token is kept, on disk and in `tokens`; the plain token goes back to
    // the caller alone. It is written to disk before the set, so when add_token throws, the set is
    // left unchanged.
    auth.issue_token = [this](const DemoAccount& account, const std::string& device_id) {
      std::string token = detail::random_hex(32);
      std::string hash = detail::sha256_hex(token);
      storage.add_token(hash, account.email, device_id);
      tokens.insert(std::move(hash));
      return token;
    };
    server = std::make_unique<detail::HttpServer>(
        detail::HttpServer::Options{.port = options.port,
                                    .max_body = kMaxBody,
                                    .idle_timeout = options.idle_timeout,
                                    .max_connections = options.max_connections,
                                    // One request reaches the drive at a time (`mutex`); the others
                                    // read and send content meanwhile.
                                    .handler_threads = 4});
    // With port 0 the system chooses one, and this is where it becomes known; host_allowed
    // compares against it.
    port = server->port();
    // Only now: a client that knew the port may already be waiting on it.
    server->start([this](RecordedRequest req) { return handle(std::move(req)); });
  }

  // The body runs before any member is destroyed, so the server has stopped while everything its
  // handlers use, `port` included (declared after it), is still alive.
  ~Impl() { server.reset(); }  // no handler runs once it is gone

  bool host_allowed(const RecordedRequest& req) const {
    auto host = req.header("Host");
    if (!host) return false;
    const std::string suffix = ":" + std::to_string(port);
    return *host == "127.0.0.1" + suffix ||
           rt::equals_ignoring_ascii_case(*host, "localhost" + suffix);
  }

  // Refused hosts are answered before the lock, so they never wait on a running request. Exact
  // paths are routed first, then whatever answer_auth claims, then the "/api/drive/" prefix (rfind
  // at 0 tests the prefix).
  ScriptedAnswer handle(RecordedRequest req) {
    // Anything else may be a page elsewhere that renamed itself to reach this port.
    if (!host_allowed(req)) return text(421, "this service answers only 127.0.0.1 and localhost");
    // Held for the whole request, sign-in included, since answer_auth may call issue_token, which
    // writes `storage` and `tokens`.
    std::lock_guard lock(mutex);
    try {
      if (req.path == "/" || req.path == "/index.html") return drive_page(req);
      if (req.path == "/sign-in") return browser_sign_in(req);
      if (req.path == "/desktop/authorize") return authorize(req);
      if (auto answer = detail::answer_auth(auth, req)) return std::move(*answer);
      if (req.path.rfind("/api/drive/", 0) == 0) return drive(req);
      return text(404, "no such page");
    } catch (const std::exception& e) {
      return failed(e.what());
    }
  }

  // Expects exactly "Bearer " and the token, with the scheme's case as written. The hash of the
  // rest must be in `tokens`, so an unknown, malformed or missing token all get the same 401.
  ScriptedAnswer drive(const RecordedRequest& req) {
    auto authorization = req.header("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (!authorization || !authorization->starts_with(kBearer) ||
        !tokens.contains(detail::sha256_hex(authorization->substr(kBearer.size())))) {
      return text(401, "invalid token");
    }
    if (!model) return text(503, "the drive could not be read back from the disk");
    // When flush throws, `answer` is never sent: the exception reaches handle, whose call to
    // failed reloads the model from the disk and answers 500.
    ScriptedAnswer answer = model->handle(req);
    model->flush();  // before the client hears of the change
    return answer;
  }

  // A change the disk refused is dropped with what it touched: the model is read back as last
  // written.
  ScriptedAnswer failed(const std::string& what) {
    try {
      model = std::make_unique<detail::DriveModel>(storage);
    } catch (const std::exception&) {
      model.reset();
    }
    return text(500, std::string("local drive: ") + what);
  }

  // `next` travels in a hidden field so that the POST can send the browser back there.
  std::string sign_in_page(std::string_view next, std::string_view email, std::string_view error) {
    return page("Connexion — Velka",
                "<h1>Connexion</h1>" + error_line(error) +
                    "<form method=\"post\" action=\"/sign-in\">" + sign_in_fields(email) +
                    "<input type=\"hidden\" name=\"next\" value=\"" + escape(next) +
                    "\"><button type=\"submit\">Se connecter</button></form>");
  }

  ScriptedAnswer browser_sign_in(const RecordedRequest& req) {
    if (req.method != "POST") return text(405, "method not allowed");
    auto form = form_pairs(req.body);
    const std::string email = value_of(form, "email");
    // Only a page of this service; never an address elsewhere.
    std::string next = value_of(form, "next");
    if (!is_own_path(next)) next = "/";
    if (!detail::check_password(auth, email, value_of(form, "password"))) {
      return html(401, sign_in_page(next, email, "E-mail ou mot de passe incorrect."));
    }
    std::string session = detail::open_session(auth, email);
    // HttpOnly keeps the cookie from page scripts, and SameSite=Lax keeps browsers from sending it
    // with cross-site POSTs.
    return redirect(next, {{"Set-Cookie", "session=" + session + "; Path=/; HttpOnly; SameSite=Lax"}});
  }

  ScriptedAnswer drive_page(const RecordedRequest& req) {
    if (req.method != "GET") return text(405, "method not allowed");
    // Without a session the sign-in page itself is the answer, with status 200 and "/" to come
    // back to.
    if (!detail::session_account(auth, req)) return html(200, sign_in_page("/", "", ""));
    if (!model) return text(503, "the drive could not be read back from the disk");
    // Children are grouped by parent id, with nullopt standing for the top of the drive, and each
    // group keeps the order of ordered_nodes.
    std::map<std::optional<std::string>, std::vector<FakeNode>> children;
    for (auto& node : model->ordered_nodes()) children[node.parent_id].push_back(std::move(node));
    std::string list;
    // Recursive through `self`: each folder's children are nested in its own <li>, and a folder
    // with no children adds no <ul>. Nodes whose parent is never reached from the top are not
    // shown.
    auto render = [&](auto& self, const std::optional<std::string>& parent) -> void {
      auto it = children.find(parent);
      if (it == children.end()) return;
      list += "<ul>";
      for (const FakeNode& n : it->second) {
        if (n.kind == FakeNodeKind::Folder) {
          list += "<li class=\"folder\"><strong>" + escape(n.name) + "/</strong>";
          self(self, n.id);
          list += "</li>";
        } else {
          list += "<li class=\"file\">" + escape(n.name) + " <span class=\"size\">" +
                  size_text(n.size) + "</span></li>";
        }
      }
      list += "</ul>";
    };
    render(render, std::nullopt);
    // Empty only when no node sits at the top of the drive.
    if (list.empty()) list = "<p>Le drive est vide.</p>";
    return html(200, page("Mon drive — Velka",
                          "<h1>Mon drive</h1><p>Les dossiers et fichiers du drive (lecture "
                          "seule).</p>" +
                              list));
  }

  // The four request fields are carried as hidden inputs so the POST sends them back; a missing
  // one becomes an empty value.
  std::string authorize_page(const std::map<std::string, std::string>& pairs,
                             std::string_view email, std::string_view error) {
    std::string hidden;
    for (const char* key : {"code_challenge", "state", "device_name", "platform"}) {
      hidden += std::string("<input type=\"hidden\" name=\"") + key + "\" value=\"" +
                escape(value_of(pairs, key)) + "\">";
    }
    const std::string device = value_of(pairs, "device_name");
    return page("Autoriser l'appareil — Velka",
                "<h1>Autoriser l'appareil</h1><p>Connectez-vous pour autoriser « " +
                    escape(device.empty() ? "Velka Drive Desktop" : device) +
                    " » à accéder à votre drive.</p>" + error_line(error) +
                    "<form method=\"post\" action=\"/desktop/authorize\">" + hidden +
                    sign_in_fields(email) +
                    "<button type=\"submit\">Autoriser</button></form>");
  }

  // GET shows the form from the query. POST checks the same fields again from the body, because it
  // can be sent without the page. Both require a non-empty code_challenge and state.
  ScriptedAnswer authorize(const RecordedRequest& req) {
    if (req.method == "GET") {
      auto pairs = detail::url_query_pairs(req.target);
      if (value_of(pairs, "code_challenge").empty() || value_of(pairs, "state").empty()) {
        return html(400, page("Velka", "<h1>Lien incomplet</h1><p>Ce lien de connexion est "
                                       "incomplet. Recommencez depuis l'application.</p>"));
      }
      return html(200, authorize_page(pairs, "", ""));
    }
    if (req.method != "POST") return text(405, "method not allowed");
    auto form = form_pairs(req.body);
    if (value_of(form, "code_challenge").empty() || value_of(form, "state").empty()) {
      return html(400, page("Velka", "<h1>Lien incomplet</h1><p>Ce lien de connexion est "
                                     "incomplet. Recommencez depuis l'application.</p>"));
    }
    const std::string email = value_of(form, "email");
    if (!detail::check_password(auth, email, value_of(form, "password"))) {
      return html(401, authorize_page(form, email, "E-mail ou mot de passe incorrect."));
    }
    // On success the browser goes to the address approve_device returns for this form and account.
    return redirect(detail::approve_device(auth, form, email));
  }

  LocalDriveOptions options;
  // Serializes every handler's use of `storage`, `model`, `tokens` and `auth`; taken in handle.
  std::mutex mutex;
  detail::SqliteDriveStorage storage;
  std::unique_ptr<detail::DriveModel> model;  // none: it could not be read back after a fault
  std::set<std::string> tokens;               // SHA-256 of the device tokens issued
  FakeAuth::State auth;
  // Last, so that it stops before the state above is destroyed. Handlers read `port`, set before
  // they can run; `server` is written while they may run (at the end).
  std::unique_ptr<detail::HttpServer> server;
  // Set in the constructor before the handler can run, and only read after that.
  std::uint16_t port = 0;
};

// Once this returns, the service listens and answers; it throws whatever opening the folder or
// listening throws.
LocalDrive::LocalDrive(LocalDriveOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

LocalDrive::~LocalDrive() = default;

// The port actually in use, which is the system's choice when the options asked for 0.
std::uint16_t LocalDrive::port() const { return impl_->port; }

}  // namespace darsk::testing
