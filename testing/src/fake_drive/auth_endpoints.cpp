// The sign-in endpoints of the fake service. A FakeAuth registers its state under its drive's
// port; the drive's request handler looks it up there, so the drive needs no member of its own
// for sign-in. Lock order: the drive's mutex, then the registry's, then the state's.
#include "auth_endpoints.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <map>
#include <stdexcept>
#include <mutex>
#include <nlohmann/json.hpp>

#include "darsk/rt/text.hpp"
#include "darsk/testing/fake_auth.hpp"
#include "http_server.hpp"

namespace darsk::testing {

using nlohmann::json;

namespace {

// Maps a drive's port to the state of the FakeAuth attached to it. The constructor adds the entry,
// the destructor removes it, and answer_auth_request looks it up for each request.
std::mutex g_registry_mutex;
std::map<std::uint16_t, std::shared_ptr<FakeAuth::State>> g_registry;

// Derives the PKCE S256 challenge: the SHA-256 of the verifier in unpadded base64url. exchange
// compares it with the challenge that approve_device stored.
std::string s256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return rt::base64url_unpadded(std::span(digest, len));
}

// Splits the query between the first "?" and any "#" into form-decoded pairs. A piece without "="
// maps to "", and for a repeated key the first value wins because try_emplace keeps it. For
// example, "x?a=1&b&a=2#f" gives {a:"1", b:""}.
std::map<std::string, std::string> query_pairs(std::string_view url) {
  std::map<std::string, std::string> out;
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    std::size_t eq = piece.find('=');
    std::string key = rt::form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : rt::form_decode(piece.substr(eq + 1));
    out.try_emplace(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Extra headers follow Content-Type in the order given; the body is the compact JSON dump.
ScriptedAnswer json_reply(int status, const json& body, HeaderList extra = {}) {
  HeaderList headers{{"Content-Type", "application/json"}};
  for (auto& h : extra) headers.push_back(std::move(h));
  return {.status = status, .headers = std::move(headers), .body = body.dump()};
}

ScriptedAnswer problem(int status, std::string_view message) {
  return json_reply(status, {{"message", message}});
}

// Accepts a Content-Type that starts with application/json (so "; charset=..." passes) and a body
// that is a JSON object. Parsing runs without exceptions, so malformed text gives nullopt instead
// of a throw.
std::optional<json> object_body(const RecordedRequest& req) {
  auto type = req.header("Content-Type");
  if (!type || type->rfind("application/json", 0) != 0) return std::nullopt;
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

// A member that is absent or is not a string counts as missing, so a number where text is expected
// gives the endpoint's 400.
std::optional<std::string> text_member(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Walks the Cookie header's ";"-separated items, skipping leading spaces, and returns the value of
// the first one named session. For example, "a=1; session=ab12" yields "ab12".
std::optional<std::string> session_cookie(const RecordedRequest& req) {
  auto cookie = req.header("Cookie");
  if (!cookie) return std::nullopt;
  std::string_view rest = *cookie;
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    std::string_view item = rest.substr(0, semi);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.rfind("session=", 0) == 0) return std::string(item.substr(8));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

// Exact e-mail match in insertion order, so with duplicate e-mails the account added first wins.
const DemoAccount* find_account(const FakeAuth::State& s, std::string_view email) {
  for (const auto& a : s.accounts) {
    if (a.email == email) return &a;
  }
  return nullptr;
}

// Device ids count up from State::next_device. The token comes from the State's issue_token hook
// when one is set, otherwise from the account's device_token. Every caller shown holds the State's
// mutex.
ScriptedAnswer issue_device(FakeAuth::State& s, const DemoAccount& account, RegisteredDevice device) {
  std::string id = "device-" + std::to_string(s.next_device++);
  s.devices.push_back(std::move(device));
  std::string token = s.issue_token ? s.issue_token(account, id) : account.device_token;
  json reply = {{"deviceId", id},
                {"token", token},
                {"expiresAt", "2099-01-01T00:00:00.000Z"},
                {"organizationId", account.organization_id}};
  if (!account.organization_name.empty()) reply["organizationName"] = account.organization_name;
  return json_reply(200, reply);
}

// A missing field, a non-JSON body or a wrong Content-Type gives 400. An unknown e-mail and a
// wrong password give the same 401. On success, a fresh session id goes out in Set-Cookie.
ScriptedAnswer sign_in(FakeAuth::State& s, const RecordedRequest& req) {
  auto body = object_body(req);
  auto email = body ? text_member(*body, "email") : std::nullopt;
  auto password = body ? text_member(*body, "password") : std::nullopt;
  if (!email || !password) return problem(400, "email and password are required");
  const DemoAccount* account = find_account(s, *email);
  if (!account || account->password != *password) return problem(401, "Invalid email or password");
  std::string session = detail::open_session(s, account->email);
  return json_reply(200, {{"user", {{"email", account->email}}}},
                    {{"Set-Cookie", "session=" + session + "; Path=/; HttpOnly; SameSite=Lax"}});
}

// The session is checked before the body, so a request without a valid session cookie gets 401
// whatever its body says.
ScriptedAnswer device_token(FakeAuth::State& s, const RecordedRequest& req) {
  auto email = detail::session_account(s, req);
  if (!email) return problem(401, "Unauthorized");
  auto body = object_body(req);
  auto name = body ? text_member(*body, "name") : std::nullopt;
  auto platform = body ? text_member(*body, "platform") : std::nullopt;
  auto version = body ? text_member(*body, "appVersion") : std::nullopt;
  if (!name || !platform || !version) return problem(400, "name, platform and appVersion are required");
  const DemoAccount* account = find_account(s, *email);
  if (!account) return problem(401, "Unauthorized");
  return issue_device(s, *account, {account->email, *name, *platform, *version});
}

ScriptedAnswer exchange(FakeAuth::State& s, const RecordedRequest& req) {
  auto body = object_body(req);
  auto code = body ? text_member(*body, "code") : std::nullopt;
  auto verifier = body ? text_member(*body, "code_verifier") : std::nullopt;
  auto version = body ? text_member(*body, "appVersion") : std::nullopt;
  if (!code || !verifier || !version) return problem(400, "code, code_verifier and appVersion are required");
  auto it = s.codes.find(*code);
  // An unknown code and a used code get the same 400.
  if (it == s.codes.end() || it->second.used) return problem(400, "invalid or expired code");
  // Any attempt uses the code up, so a wrong verifier cannot be followed by guesses.
  it->second.used = true;
  if (s256(*verifier) != it->second.challenge) return problem(400, "code_verifier does not match");
  const DemoAccount* account = find_account(s, it->second.email);
  if (!account) return problem(400, "invalid or expired code");
  // The device name and platform come from the authorize page recorded with the code; only
  // appVersion comes from this request.
  return issue_device(s, *account,
                      {account->email, it->second.device_name, it->second.platform, *version});
}

std::uint16_t port_of(const FakeDrive& drive) {
  std::string url = drive.base_url();
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

}  // namespace

FakeAuth::FakeAuth(const FakeDrive& drive)
    : port_(port_of(drive)), state_(std::make_shared<State>()) {
  std::lock_guard lock(g_registry_mutex);
  // A second FakeAuth on the same drive records a test failure and stays unregistered, so the
  // first one keeps answering.
  if (!g_registry.emplace(port_, state_).second) ADD_FAILURE() << "a FakeAuth is already attached";
}

FakeAuth::~FakeAuth() {
  std::lock_guard lock(g_registry_mutex);
  auto it = g_registry.find(port_);
  // Erases only an entry holding this object's own state, so destroying an unregistered second
  // FakeAuth leaves the first attached.
  if (it != g_registry.end() && it->second == state_) g_registry.erase(it);
}

void FakeAuth::add_account(DemoAccount account) {
  std::lock_guard lock(state_->mutex);
  state_->accounts.push_back(std::move(account));
}

// The URL is parsed before the lock is taken; the account and challenge checks then run under the
// State's mutex, the same lock that is held while requests are answered.
std::string FakeAuth::approve(std::string_view authorize_url, std::string_view email) {
  auto pairs = query_pairs(authorize_url);
  std::lock_guard lock(state_->mutex);
  if (!find_account(*state_, email)) {
    ADD_FAILURE() << "fake auth: no demo account " << email;
    return "";
  }
  if (pairs.find("code_challenge") == pairs.end()) {
    ADD_FAILURE() << "fake auth: no code_challenge in " << authorize_url;
    return "";
  }
  return detail::approve_device(*state_, pairs, email);
}

std::vector<RegisteredDevice> FakeAuth::devices() const {
  std::lock_guard lock(state_->mutex);
  return state_->devices;
}

namespace detail {

// Hex of `bytes` random bytes, so 16 gives 32 characters; throws if OpenSSL cannot supply them.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return rt::hex_lower(raw);
}

// Letters, digits and "*-._" stay as they are, a space becomes "+", and every other byte becomes
// %XX in upper-case hex. For example, "a b/c" gives "a+b%2Fc".
std::string form_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += rt::hex_digit_upper(b >> 4);
      out += rt::hex_digit_upper(b & 15);
    }
  }
  return out;
}

std::map<std::string, std::string> url_query_pairs(std::string_view url) { return query_pairs(url); }

const DemoAccount* check_password(const FakeAuth::State& s, std::string_view email,
                                  std::string_view password) {
  const DemoAccount* account = find_account(s, email);
  // Null both for an unknown e-mail and for a wrong password.
  return account && account->password == password ? account : nullptr;
}

// Each call adds a new 32-character id mapped to the e-mail, leaving any earlier session of the
// same account in the map.
std::string open_session(FakeAuth::State& s, const std::string& email) {
  std::string session = random_hex(16);
  s.sessions[session] = email;
  return session;
}

std::optional<std::string> session_account(const FakeAuth::State& s, const RecordedRequest& req) {
  auto session = session_cookie(req);
  // No cookie and an unknown session id both lead to nullopt.
  auto it = session ? s.sessions.find(*session) : s.sessions.end();
  if (it == s.sessions.end()) return std::nullopt;
  return it->second;
}

std::string approve_device(FakeAuth::State& s, const std::map<std::string, std::string>& pairs,
                           std::string_view email) {
  // Query members that are missing become empty strings.
  auto value = [&](const char* key) {
    auto it = pairs.find(key);
    return it == pairs.end() ? std::string() : it->second;
  };
  std::string code = random_hex(16);
  // The code is stored unused, together with the challenge, device name and platform, for exchange
  // to check.
  s.codes[code] = {std::string(email), value("code_challenge"), value("device_name"),
                   value("platform"), false};
  // The page's state comes back form-encoded, so a state of "a b" ends the URL with "&state=a+b".
  return "velka://drive-auth?code=" + code + "&state=" + form_encode(value("state"));
}

// The registry lock is released before the State's lock is taken. The copied shared_ptr keeps the
// State alive even if its FakeAuth is destroyed meanwhile. nullopt means no FakeAuth is attached.
std::optional<ScriptedAnswer> answer_auth_request(std::uint16_t port, const RecordedRequest& req) {
  std::shared_ptr<FakeAuth::State> state;
  {
    std::lock_guard lock(g_registry_mutex);
    auto it = g_registry.find(port);
    if (it == g_registry.end()) return std::nullopt;
    state = it->second;
  }
  std::lock_guard lock(state->mutex);
  return answer_auth(*state, req);
}

std::optional<ScriptedAnswer> answer_auth(FakeAuth::State& state, const RecordedRequest& req) {
  using Endpoint = ScriptedAnswer (*)(FakeAuth::State&, const RecordedRequest&);
  // Only these three paths are claimed. Any other path returns nullopt for the drive to handle,
  // and a listed path with a method other than POST gets 405.
  static const std::map<std::string_view, Endpoint> kEndpoints = {
      {"/api/auth/sign-in/email", sign_in},
      {"/api/auth/device/token", device_token},
      {"/api/auth/device/token/exchange", exchange},
  };
  auto endpoint = kEndpoints.find(req.path);
  if (endpoint == kEndpoints.end()) return std::nullopt;
  if (req.method != "POST") return problem(405, "method not allowed");
  return endpoint->second(state, req);
}

}  // namespace detail
}  // namespace darsk::testing
