// FakeDrive: the request log, the scripted answers and the token check in front of the in-memory
// drive. One mutex guards all of it, so a request is logged and answered atomically.
#include "darsk/testing/fake_drive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <memory>
#include <random>
#include <span>
#include <thread>
#include <variant>

#include "auth_endpoints.hpp"
#include "drive_model.hpp"
#include "http_server.hpp"

namespace darsk::testing {

// Returns the value of the first header whose name matches under detail::iequals; a later header
// of the same name is never seen, and no match gives nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (detail::iequals(n, name)) return v;
  }
  return std::nullopt;
}

// The printer GoogleTest finds for PictureEntry in failure messages: a folder prints as just
// "folder", a file as its size and at most its first 64 bytes, with "..." after a longer content
// (a 100-byte file shows 64 bytes then "...").
void PrintTo(const PictureEntry& entry, std::ostream* os) {
  if (entry.kind == FakeNodeKind::Folder) {
    *os << "folder";
    return;
  }
  constexpr std::size_t kShown = 64;
  *os << "file(" << entry.content.size() << " bytes: \""
      << entry.content.substr(0, kShown) << (entry.content.size() > kShown ? "..." : "") << "\")";
}

namespace {

// "*" matches any run of characters, "/" included; everything else matches itself.
bool glob_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  // `star` is the pattern position of the last '*', `resume` the text position up to which that
  // star is assumed to have consumed.
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch after a star, the star swallows one more text character and the pattern
      // resumes just after it; without any star a mismatch is final.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars have already been skipped, so "/x*" matches "/x"; an empty pattern matches only
  // an empty text.
  return p == pattern.size();
}

// An empty method matches every method, but the path is always globbed, so an empty path matches
// only an empty request path.
bool request_matches(std::string_view method, std::string_view path, const RecordedRequest& req) {
  return (method.empty() || method == req.method) && glob_matches(path, req.path);
}

}  // namespace

struct FakeDrive::Impl {
  struct Rule {
    FaultRule rule;
    // Counts every matching request, so the first `skip` matches pass through untouched before the
    // rule starts to hit.
    std::size_t seen = 0;  // matching requests, the skipped ones included
    std::size_t hits = 0;
    // A counter rather than a flag: a held request notes the value when it starts waiting, so each
    // `release` frees every request held by that rule at the time, and later requests are held
    // anew.
    std::uint64_t releases = 0;  // bumped by `release`; a held request waits for a change
  };

  // What happened to one request, for its log entry.
  struct Outcome {
    bool reached_drive = false;
    RequestFault fault = RequestFault::None;
    bool random = false;
  };

  // Guards every member below, the model included, since the model has no lock of its own.
  mutable std::mutex mutex;
  // Signalled on every new request, fault hit and release.
  mutable std::condition_variable changed;
  bool stopping = false;
  std::optional<std::string> token = "test-token";
  std::deque<ScriptedAnswer> scripts;
  std::vector<RecordedRequest> log;
  // `cleared + index` is a request's number for the fake's whole life; a handler uses it to find
  // its own log entry after clear_requests has emptied the log.
  std::uint64_t cleared = 0;  // log entries removed by clear_requests
  // FaultId grows with each addition, so map order is addition order and the first matching rule
  // that still has hits left wins.
  std::map<FaultId, Rule> rules;  // in the order added
  FaultId next_rule = 1;
  std::optional<RandomFaults> random;
  std::mt19937_64 random_engine;
  std::size_t random_hits = 0;
  detail::DriveModel model;
  // Last, so that it stops (and no handler runs any more) before the state above is destroyed.
  // Handlers read the port from `port`, set before they can run: `server` itself is written
  // while they may run (at the end).
  std::unique_ptr<detail::HttpServer> server;
  std::uint16_t port = 0;

  ScriptedAnswer handle(RecordedRequest req) {
    std::unique_lock lock(mutex);
    // E.g. with 3 entries cleared and 2 in the log, this request gets number 5 and log index 2.
    const std::uint64_t number = cleared + log.size();
    log.push_back(req);
    // Logged and signalled before any fault applies, so wait_for_requests sees a request even
    // while a Hold keeps it from being answered.
    changed.notify_all();
    Outcome outcome;
    ScriptedAnswer answer = decide(lock, req, outcome);
    // The entry may have been cleared meanwhile (while the request was held).
    if (number >= cleared && number - cleared < log.size()) {
      RecordedRequest& entry = log[number - cleared];
      // A truncated answer still sends its status line; a closed connection records status 0.
      bool sent = answer.fault == ScriptedAnswer::Fault::None ||
                  answer.fault == ScriptedAnswer::Fault::TruncateBody;
      entry.status = sent ? answer.status : 0;
      entry.reached_drive = outcome.reached_drive;
      entry.fault = outcome.fault;
      entry.random_fault = outcome.random;
    }
    return answer;
  }

  ScriptedAnswer decide(std::unique_lock<std::mutex>& lock, const RecordedRequest& req,
                        Outcome& outcome) {
    // Scripted answers come first, in the order queued, and never reach the token check or the
    // model, so `reached_drive` stays false for them.
    if (!scripts.empty()) {
      ScriptedAnswer answer = std::move(scripts.front());
      scripts.pop_front();
      outcome.fault = RequestFault::Scripted;
      return answer;
    }
    for (auto& [id, r] : rules) {
      if (!request_matches(r.rule.method, r.rule.path, req)) continue;
      // `seen` rises even when the rule turns out to be spent; a spent rule (times reached, 0
      // meaning no limit) lets the next matching rule be tried.
      if (++r.seen <= r.rule.skip) continue;
      if (r.rule.times != 0 && r.hits >= r.rule.times) continue;
      ++r.hits;
      // Wakes wait_for_fault_hits.
      changed.notify_all();
      return apply(lock, req, outcome, r.rule, id);
    }
    // The engine advances only for requests that match the random filter: one draw for the rate,
    // one for the kind, so a seed replays the same faults for the same sequence of matching
    // requests.
    if (random && request_matches(random->method, random->path, req) &&
        std::uniform_real_distribution<double>(0.0, 1.0)(random_engine) < random->rate) {
      ++random_hits;
      outcome.random = true;
      FaultRule hit;
      // Seven kinds, equally likely: four statuses, a drop before the drive, a drop after the
      // drive has applied the change, and a truncation at half the body (a 10-byte body stops
      // after 5 bytes). An empty body cannot be cut, so that case drops the connection instead,
      // with the change already applied.
      switch (std::uniform_int_distribution<int>(0, 6)(random_engine)) {
        case 0: hit.status = 500; break;
        case 1: hit.status = 503; break;
        case 2: hit.status = 409; break;
        case 3: hit.status = 412; break;
        case 4: hit.action = FaultAction::Drop; break;
        case 5: hit.action = FaultAction::Drop; hit.after_drive = true; break;
        default: {
          ScriptedAnswer answer = drive(req, outcome);
          if (answer.body.empty()) {
            outcome.fault = RequestFault::Dropped;
            return {.fault = ScriptedAnswer::Fault::CloseWithoutAnswer};
          }
          outcome.fault = RequestFault::Truncated;
          answer.fault = ScriptedAnswer::Fault::TruncateBody;
          answer.truncate_at = answer.body.size() / 2;
          return answer;
        }
      }
      if (hit.action == FaultAction::Status) hit.body = "injected fault";
      // Id 0 belongs to no rule (ids start at 1); it is harmless because no random kind is a Hold.
      return apply(lock, req, outcome, hit, 0);
    }
    return drive(req, outcome);
  }

  // `rule` is a copy or lives in `rules`; it is not used after a Hold has waited.
  ScriptedAnswer apply(std::unique_lock<std::mutex>& lock, const RecordedRequest& req,
                       Outcome& outcome, const FaultRule& rule, FaultId id) {
    switch (rule.action) {
      case FaultAction::Status: {
        // With `after_drive` the drive applies the request and its real answer is thrown away, as
        // when a change lands but its reply is lost.
        if (rule.after_drive) drive(req, outcome);
        outcome.fault = RequestFault::Status;
        return {.status = rule.status, .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                .body = rule.body};
      }
      case FaultAction::Drop:
        if (rule.after_drive) drive(req, outcome);
        outcome.fault = RequestFault::Dropped;
        return {.fault = ScriptedAnswer::Fault::CloseWithoutAnswer};
      case FaultAction::Hold: {
        // Read before waiting, since clear_faults may destroy the rule during the wait.
        bool after = rule.after_drive;
        ScriptedAnswer answer;
        if (after) answer = drive(req, outcome);
        outcome.fault = RequestFault::Held;
        const std::uint64_t seen_releases = rules.at(id).releases;
        // The wait releases the mutex, so other requests and test calls go on meanwhile; it ends
        // on a release, on clear_faults removing the rule, or on shutdown.
        changed.wait(lock, [&] {
          auto it = rules.find(id);
          return stopping || it == rules.end() || it->second.releases != seen_releases;
        });
        if (stopping) return {.fault = ScriptedAnswer::Fault::CloseWithoutAnswer};
        // A hold before the drive makes the change land only once the request is freed.
        if (!after) answer = drive(req, outcome);
        return answer;
      }
      case FaultAction::Truncate: {
        ScriptedAnswer answer = drive(req, outcome);
        outcome.fault = RequestFault::Truncated;
        answer.fault = ScriptedAnswer::Fault::TruncateBody;
        answer.truncate_at = rule.truncate_at;
        return answer;
      }
      case FaultAction::Corrupt: {
        ScriptedAnswer answer = drive(req, outcome);
        outcome.fault = RequestFault::Corrupted;
        // Each byte is inverted, so the length stays the same while the content no longer parses.
        for (char& c : answer.body) c = static_cast<char>(~c);
        return answer;
      }
      case FaultAction::Pad: {
        ScriptedAnswer answer = drive(req, outcome);
        outcome.fault = RequestFault::Corrupted;
        answer.body.append(rule.pad_bytes, 'x');
        return answer;
      }
      case FaultAction::Trickle: {
        ScriptedAnswer answer = drive(req, outcome);
        outcome.fault = RequestFault::Corrupted;
        // One byte per pause: 4 bytes per second gives 250000 µs per byte, and 0 is taken as 1,
        // i.e. one byte a second; above 1000000 bytes per second the integer division yields no
        // pause.
        const auto pause = std::chrono::microseconds(1'000'000 / std::max<std::size_t>(
                                                                   rule.trickle_bytes_per_second, 1));
        // The body moves into a shared string that the read callback owns, so it stays alive after
        // the answer has left this lock.
        auto body = std::make_shared<const std::string>(std::move(answer.body));
        answer.body.clear();
        answer.stream = ScriptedAnswer::Stream{
            body->size(), [body, pause](std::uint64_t offset, std::span<char> out) -> std::size_t {
              if (out.empty() || offset >= body->size()) return 0;
              std::this_thread::sleep_for(pause);
              out[0] = (*body)[static_cast<std::size_t>(offset)];
              return 1;
            }};
        return answer;
      }
      case FaultAction::Rewrite: {
        ScriptedAnswer answer = drive(req, outcome);
        // Pairs apply in order over the whole body. An empty `find` would match everywhere and
        // never advance, so it is skipped. The search resumes after each replacement, so "a" ->
        // "aa" on "ab" gives "aab" rather than looping. The fault is marked only when something
        // was replaced.
        for (const auto& [find, replace] : rule.rewrite) {
          if (find.empty()) continue;
          for (std::size_t at = answer.body.find(find); at != std::string::npos;
               at = answer.body.find(find, at + replace.size())) {
            answer.body.replace(at, find.size(), replace);
            outcome.fault = RequestFault::Corrupted;
          }
        }
        return answer;
      }
    }
    // Reached only for an action value the switch does not list.
    return drive(req, outcome);
  }

  // The drive's own answer: the token check, then the endpoint.
  ScriptedAnswer drive(const RecordedRequest& req, Outcome& outcome) {
    // Set before the checks, so a 401 or a sign-in answer still counts as having reached the
    // drive.
    outcome.reached_drive = true;
    // Sign-in requests carry no bearer token.
    if (auto answer = detail::answer_auth_request(port, req)) return std::move(*answer);
    // With no token set every request passes; otherwise the header must equal "Bearer " plus the
    // token exactly.
    if (token) {
      auto auth = req.header("Authorization");
      if (!auth || *auth != "Bearer " + *token) {
        return {.status = 401, .headers = {{"Content-Type", "text/plain"}}, .body = "invalid token"};
      }
    }
    return model.handle(req);
  }
};

namespace {

// A refused seeding call marks the test failed without stopping it and yields an empty FakeNode,
// so the test goes on with a visibly wrong node.
FakeNode expect_node(std::variant<FakeNode, detail::Refusal> result, std::string_view what) {
  if (auto* refusal = std::get_if<detail::Refusal>(&result)) {
    ADD_FAILURE() << "fake drive: " << what << " refused: " << refusal->status << " "
                  << refusal->text;
    return {};
  }
  return std::get<FakeNode>(std::move(result));
}

}  // namespace

FakeDrive::FakeDrive() : impl_(std::make_unique<Impl>()) {
  // The port is read before `start`, so handlers never read `server` while it is being assigned.
  impl_->server = std::make_unique<detail::HttpServer>();
  impl_->port = impl_->server->port();
  impl_->server->start(
      [impl = impl_.get()](RecordedRequest req) { return impl->handle(std::move(req)); });
}

FakeDrive::~FakeDrive() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the lock so no held request misses it between its predicate check and its wait.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();  // held requests end without an answer
  // Stopping the server comes after held requests have been woken; until then they would still be
  // waiting on `changed`.
  impl_->server.reset();
}

std::string FakeDrive::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeDrive::set_token(std::optional<std::string> token) {
  std::lock_guard lock(impl_->mutex);
  impl_->token = std::move(token);
}

void FakeDrive::script(ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(answer));
}

std::vector<RecordedRequest> FakeDrive::requests() const {
  std::lock_guard lock(impl_->mutex);
  // A copy of the entries since the last clear_requests.
  return impl_->log;
}

std::size_t FakeDrive::count_requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& req : impl_->log) n += request_matches(method, path, req) ? 1 : 0;
  return n;
}

void FakeDrive::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  // Keeps request numbers continuous across clears; see `handle`.
  impl_->cleared += impl_->log.size();
  impl_->log.clear();
}

bool FakeDrive::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts only entries since the last clear; false on timeout.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

std::size_t FakeDrive::connections_accepted() const {
  // Not under the mutex: `server` is assigned only in the constructor and destructor.
  return impl_->server->connections_accepted();
}

FaultId FakeDrive::add_fault(FaultRule rule) {
  std::lock_guard lock(impl_->mutex);
  // Ids start at 1 and are never reused, even after clear_faults.
  FaultId id = impl_->next_rule++;
  impl_->rules.emplace(id, Impl::Rule{.rule = std::move(rule)});
  return id;
}

std::size_t FakeDrive::fault_hits(FaultId id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->rules.find(id);
  // A cleared or unknown id reports 0 hits.
  return it == impl_->rules.end() ? 0 : it->second.hits;
}

bool FakeDrive::wait_for_fault_hits(FaultId id, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    auto it = impl_->rules.find(id);
    return it != impl_->rules.end() && it->second.hits >= count;
  });
}

void FakeDrive::release(FaultId id) {
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->rules.find(id);
    // An unknown id is ignored; the notify happens outside the lock.
    if (it != impl_->rules.end()) ++it->second.releases;
  }
  impl_->changed.notify_all();
}

void FakeDrive::clear_faults() {
  {
    std::lock_guard lock(impl_->mutex);
    // Requests held by these rules see their rule gone, wake up and go on to the drive.
    impl_->rules.clear();
  }
  impl_->changed.notify_all();
}

void FakeDrive::set_random_faults(RandomFaults faults) {
  std::lock_guard lock(impl_->mutex);
  // Reseeded even when the rate turns the faults off; `random_hits` is never reset.
  impl_->random_engine.seed(faults.seed);
  if (faults.rate > 0) {
    impl_->random = std::move(faults);
  } else {
    impl_->random.reset();
  }
}

void FakeDrive::stop_random_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->random.reset();
}

std::size_t FakeDrive::random_fault_hits() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->random_hits;
}

FakeNode FakeDrive::add_folder(std::optional<std::string> parent_id, std::string name) {
  std::lock_guard lock(impl_->mutex);
  // Seeding calls go straight to the model: they bypass the log, the faults and the token check.
  return expect_node(impl_->model.create_folder(parent_id, name), "add_folder");
}

FakeNode FakeDrive::add_file(std::optional<std::string> parent_id, std::string name,
                             std::string content) {
  std::lock_guard lock(impl_->mutex);
  // `replace` is false and no overwrite flag is wanted.
  return expect_node(impl_->model.put_file(parent_id, name, std::move(content), std::nullopt,
                                           std::nullopt, false, nullptr),
                     "add_file");
}

FakeNode FakeDrive::modify_file(const std::string& id, std::string content) {
  std::lock_guard lock(impl_->mutex);
  return expect_node(impl_->model.set_content(id, std::move(content), std::nullopt),
                     "modify_file");
}

FakeNode FakeDrive::rename(const std::string& id, std::string name) {
  std::lock_guard lock(impl_->mutex);
  return expect_node(impl_->model.rename(id, name), "rename");
}

FakeNode FakeDrive::move(const std::string& id, std::optional<std::string> new_parent_id) {
  std::lock_guard lock(impl_->mutex);
  return expect_node(impl_->model.move(id, new_parent_id), "move");
}

void FakeDrive::remove(const std::string& id) {
  std::lock_guard lock(impl_->mutex);
  if (auto refusal = impl_->model.remove(id)) {
    ADD_FAILURE() << "fake drive: remove refused: " << refusal->status << " " << refusal->text;
  }
}

std::optional<FakeNode> FakeDrive::node(const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  const FakeNode* n = impl_->model.find(id);
  return n ? std::optional<FakeNode>(*n) : std::nullopt;
}

std::optional<FakeNode> FakeDrive::node_by_path(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  const FakeNode* n = impl_->model.find_by_path(path);
  return n ? std::optional<FakeNode>(*n) : std::nullopt;
}

std::vector<FakeNode> FakeDrive::nodes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->model.ordered_nodes();
}

std::size_t FakeDrive::open_upload_sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->model.open_sessions();
}

DrivePicture FakeDrive::picture() const {
  std::lock_guard lock(impl_->mutex);
  DrivePicture out;
  std::map<std::string, std::string> path_by_id;
  for (const FakeNode& n : impl_->model.ordered_nodes()) {  // parents before their children
    // Top-level nodes have no leading slash: folder "a" holding file "b" gives "a" and "a/b". `at`
    // throws if a child came before its parent.
    std::string path = n.parent_id ? path_by_id.at(*n.parent_id) + "/" + n.name : n.name;
    // Folders carry no content in the picture.
    out[path] = {n.kind, n.kind == FakeNodeKind::File ? n.content : std::string()};
    path_by_id[n.id] = std::move(path);
  }
  return out;
}

std::vector<FakeChange> FakeDrive::change_feed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->model.feed();
}

void FakeDrive::set_renew_etag_on_rename(bool renew) {
  std::lock_guard lock(impl_->mutex);
  impl_->model.set_renew_etag_on_rename(renew);
}

void FakeDrive::set_folder_deletion_feed(FolderDeletionFeed mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->model.set_folder_deletion_feed(mode);
}

std::uint64_t FakeDrive::latest_cursor() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->model.latest();
}

void FakeDrive::expire_cursors() {
  std::lock_guard lock(impl_->mutex);
  impl_->model.expire_cursors();
}

void FakeDrive::set_snapshot_page_size(std::size_t items) {
  // An `items` of 0 becomes 1 in the model.
  std::lock_guard lock(impl_->mutex);
  impl_->model.set_page_size(items);
}

void FakeDrive::set_part_size(std::uint64_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->model.set_part_size(bytes);
}

}  // namespace darsk::testing
