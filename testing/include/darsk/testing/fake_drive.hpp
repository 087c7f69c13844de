// The fake drive service: an HTTP/1.1 server on 127.0.0.1 (port chosen by the system) that speaks
// the drive endpoints under "/api/drive/" over an in-memory drive, for the client's and the
// engine's tests.
//
// Besides the drive itself a test can
//   - read back every request exactly as it arrived (raw request-target, headers in arrival order),
//   - script the answer to the next requests (any status, headers and body, or a transport fault),
//   - seed and inspect the drive directly, bypassing HTTP.
//
// The server runs on its own threads (one accept thread, one per connection). Every member function
// may be called from any thread. The destructor stops the server, also with clients stalled on a
// scripted `Stall`, and joins its threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace darsk::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the raw request-target as received, e.g. "/api/drive/nodes/a%2Fb?x=1"
  std::string path;    // target before "?", not percent-decoded
  std::string query;   // raw text after "?" ("" when there is none)
  HeaderList headers;  // in arrival order, names spelt as sent
  std::string body;    // after de-chunking, when the request was chunked

  // First value of the header `name` (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedAnswer {
  enum class Fault {
    None,
    CloseWithoutAnswer,  // close the connection before any byte of an answer
    TruncateBody,        // announce the full Content-Length, send `truncate_at` bytes, close
    Stall,               // send nothing, keep the connection open until the fake is destroyed
  };

  int status = 200;
  // Sent as given. A Content-Length is added (the body's size) unless one is listed here.
  HeaderList headers{};
  std::string body{};
  Fault fault = Fault::None;
  std::size_t truncate_at = 0;
};

enum class FakeNodeKind { File, Folder };

// One node of the in-memory drive, as the service would describe it.
struct FakeNode {
  std::string id;
  std::optional<std::string> parent_id;  // none: at the top of the drive
  FakeNodeKind kind = FakeNodeKind::File;
  std::string name;
  std::optional<std::string> mime_type;
  std::string content;                     // files only
  std::optional<std::string> content_hash; // as the uploader declared it (seeding: SHA-256 hex)
  std::string etag;                        // without quotes; renewed on every change
  std::string updated_at;
};

class FakeDrive {
 public:
  FakeDrive();  // listening when the constructor returns
  ~FakeDrive();
  FakeDrive(const FakeDrive&) = delete;
  FakeDrive& operator=(const FakeDrive&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // The accepted bearer token, default "test-token": a request without "Authorization: Bearer
  // <token>" gets 401. None turns the check off.
  void set_token(std::optional<std::string> token);

  // The next request, whatever its endpoint, gets this answer instead of the drive's own (and
  // changes nothing in the drive). Answers queue up first in, first out.
  void script(ScriptedAnswer answer);

  std::vector<RecordedRequest> requests() const;  // every request received, in order
  void clear_requests();
  // Waits until at least `count` requests have been received; false when `timeout` passed first.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  std::size_t connections_accepted() const;  // TCP connections opened so far

  // ---- The in-memory drive: seeding and inspection, bypassing HTTP. ----
  // Each change made here is recorded in the change feed like one made over HTTP. A change the
  // drive refuses (unknown id or parent, name clash) records a test failure and returns an empty
  // node.
  FakeNode add_folder(std::optional<std::string> parent_id, std::string name);
  FakeNode add_file(std::optional<std::string> parent_id, std::string name, std::string content);
  // A change made "by another device": new content, renamed, moved, deleted.
  FakeNode modify_file(const std::string& id, std::string content);
  FakeNode rename(const std::string& id, std::string name);
  FakeNode move(const std::string& id, std::optional<std::string> new_parent_id);
  void remove(const std::string& id);  // a folder with everything below it

  std::optional<FakeNode> node(const std::string& id) const;
  // By names from the top of the drive joined by "/", e.g. "docs/a.txt".
  std::optional<FakeNode> node_by_path(std::string_view path) const;
  std::vector<FakeNode> nodes() const;  // every node, parents before their children
  std::size_t open_upload_sessions() const;

  std::uint64_t latest_cursor() const;  // the sequence number of the newest change (0: none)
  // Every cursor older than the newest change is answered with 410 from now on.
  void expire_cursors();
  // Default 100. The pages of one listing show the drive as it stood at the first page, and all
  // carry that page's cursor.
  void set_snapshot_page_size(std::size_t items);
  void set_part_size(std::uint64_t bytes);         // the partSize of new sessions; default 4 MiB

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace darsk::testing
