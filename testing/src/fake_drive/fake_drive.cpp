// FakeDrive: the request log, the scripted answers and the token check in front of the in-memory
// drive. One mutex guards all of it, so a request is logged and answered atomically.
#include "darsk/testing/fake_drive.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "auth_endpoints.hpp"
#include "drive_model.hpp"
#include "http_server.hpp"

namespace darsk::testing {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (detail::iequals(n, name)) return v;
  }
  return std::nullopt;
}

struct FakeDrive::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable request_cv;
  std::optional<std::string> token = "test-token";
  std::deque<ScriptedAnswer> scripts;
  std::vector<RecordedRequest> log;
  detail::DriveModel model;
  // Last, so that it stops (and no handler runs any more) before the state above is destroyed.
  std::unique_ptr<detail::HttpServer> server;

  ScriptedAnswer handle(RecordedRequest req) {
    std::lock_guard lock(mutex);
    log.push_back(req);
    request_cv.notify_all();
    if (!scripts.empty()) {
      ScriptedAnswer answer = std::move(scripts.front());
      scripts.pop_front();
      return answer;
    }
    if (auto answer = detail::answer_auth_request(server->port(), req)) return std::move(*answer);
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
  impl_->server = std::make_unique<detail::HttpServer>(
      [impl = impl_.get()](RecordedRequest req) { return impl->handle(std::move(req)); });
}

FakeDrive::~FakeDrive() { impl_->server.reset(); }

std::string FakeDrive::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->server->port());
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
  return impl_->log;
}

void FakeDrive::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

bool FakeDrive::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->request_cv.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

std::size_t FakeDrive::connections_accepted() const {
  return impl_->server->connections_accepted();
}

FakeNode FakeDrive::add_folder(std::optional<std::string> parent_id, std::string name) {
  std::lock_guard lock(impl_->mutex);
  return expect_node(impl_->model.create_folder(parent_id, name), "add_folder");
}

FakeNode FakeDrive::add_file(std::optional<std::string> parent_id, std::string name,
                             std::string content) {
  std::lock_guard lock(impl_->mutex);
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

std::uint64_t FakeDrive::latest_cursor() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->model.latest();
}

void FakeDrive::expire_cursors() {
  std::lock_guard lock(impl_->mutex);
  impl_->model.expire_cursors();
}

void FakeDrive::set_snapshot_page_size(std::size_t items) {
  std::lock_guard lock(impl_->mutex);
  impl_->model.set_page_size(items);
}

void FakeDrive::set_part_size(std::uint64_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->model.set_part_size(bytes);
}

}  // namespace darsk::testing
