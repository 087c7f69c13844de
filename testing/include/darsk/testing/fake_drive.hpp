// The fake drive service: an HTTP/1.1 server on 127.0.0.1 (port chosen by the system) that speaks
// the drive endpoints under "/api/drive/" over an in-memory drive, for the client's and the
// engine's tests.
//
// Besides the drive itself a test can
//   - read back every request exactly as it arrived (raw request-target, headers in arrival order),
//   - script the answer to the next requests (any status, headers and body, or a transport fault),
//   - lay faults on requests chosen by method and path (a status, a dropped connection, a held
//     request, a truncated or corrupted body), counted per rule, or at random at a given rate,
//   - seed, change ("as another user") and inspect the drive directly, bypassing HTTP.
//
// The server runs on its own threads (one for the network, and one per request being handled at
// the time, kept for the next ones). Every member function may be called from any thread. The
// destructor stops the server, also with clients stalled on a scripted `Stall` or held by a `Hold`
// rule, and joins its threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace darsk::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the fake did with a request besides (or instead of) answering it plainly.
enum class RequestFault {
  None,
  Scripted,   // answered by `script`
  Status,     // a fault rule's status answer
  Dropped,    // the connection was closed without an answer
  Held,       // held by a `Hold` rule, then answered (or dropped when the fake was destroyed)
  Truncated,  // the body broke off
  Corrupted,  // the body was sent with its bytes changed
};

struct RecordedRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the raw request-target as received, e.g. "/api/drive/nodes/a%2Fb?x=1"
  std::string path;    // target before "?", not percent-decoded
  std::string query;   // raw text after "?" ("" when there is none)
  HeaderList headers;  // in arrival order, names spelt as sent
  std::string body;    // after de-chunking, when the request was chunked

  // Filled in once the request has been dealt with (still the defaults while it is in progress).
  int status = 0;          // the status line sent; 0 when none was (dropped, stalled, held)
  // The drive handled it (token check, then the endpoint), so a change it allowed was made.
  bool reached_drive = false;
  RequestFault fault = RequestFault::None;
  bool random_fault = false;   // the fault came from `set_random_faults`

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

  // A body read in pieces while it is sent, never held whole: `size` bytes, `read(offset, out)`
  // filling `out` from `offset` on and returning the count it filled. Called on one of the
  // server's threads after the handler returned, so it shares nothing with the drive but what it
  // captured.
  // Fewer bytes than announced (0, or a throw) end the connection mid-body.
  struct Stream {
    std::uint64_t size = 0;
    std::function<std::size_t(std::uint64_t offset, std::span<char> out)> read;
  };

  int status = 200;
  // Sent as given. A Content-Length is added (the body's size) unless one is listed here.
  HeaderList headers{};
  std::string body{};
  Fault fault = Fault::None;
  std::size_t truncate_at = 0;
  // In place of `body` (the local drive service's content downloads; the fake's own answers, and
  // so its fault rules, always carry `body`).
  std::optional<Stream> stream{};
};

// A fault laid on the requests that match `method` and `path`.
enum class FaultAction {
  Status,    // answer `status` with `body` (text/plain)
  Drop,      // close the connection without an answer
  Hold,      // keep the request waiting until `release` (or the fake's end), then go on
  Truncate,  // send the drive's answer with its full Content-Length, `truncate_at` body bytes, close
  Corrupt,   // send the drive's answer with every body byte inverted (same length, same headers)
  Pad,       // send the drive's answer with `pad_bytes` more body bytes ('x') after it
  Rewrite,   // send the drive's answer with, in its body, every first text of `rewrite`'s pairs
             // replaced by the second
};

struct FaultRule {
  std::string method{};     // "GET", "PUT", ...; empty: every method
  // Glob over the request path (not percent-decoded): "*" stands for any run of characters, "/"
  // included; everything else stands for itself. E.g. "/api/drive/nodes/*/content".
  std::string path = "*";
  FaultAction action = FaultAction::Status;
  int status = 500;         // Status
  std::string body{};       // Status
  // Status, Drop, Hold: the drive handles the request first, so its change is made, and then its
  // answer is replaced, lost or held (an answer lost on the way back). Otherwise the drive never
  // sees a Status or Drop request, and a held one is handled when released. Truncate and Corrupt
  // always start from the drive's answer. (With an empty body there is nothing to truncate.)
  bool after_drive = false;
  std::size_t truncate_at = 0;  // Truncate
  std::size_t pad_bytes = 0;    // Pad
  std::vector<std::pair<std::string, std::string>> rewrite{};  // Rewrite
  std::size_t skip = 0;         // matching requests let through before the rule starts to hit
  std::size_t times = 1;        // matching requests hit after that; 0: every one
};

using FaultId = std::size_t;

// Faults at random: each request matching `method` and `path` (as in FaultRule) is hit with the
// probability `rate`, drawn from a generator seeded with `seed`. A hit is, with equal chance: 500,
// 503, 409 or 412 (the drive never sees the request), a dropped connection before or after the
// drive handled the request, or the drive's answer with its body cut in half (the connection
// dropped after the drive when the body is empty).
struct RandomFaults {
  double rate = 0.1;
  std::uint64_t seed = 1;
  std::string method{};
  std::string path = "*";
};

enum class FakeNodeKind { File, Folder };

// How the change feed reports the deletion of a folder.
enum class FolderDeletionFeed {
  PerDescendant,  // one "delete" entry per node, descendants before their folder (the default)
  FolderOnly,     // one "delete" entry for the folder alone
};

// One node of the in-memory drive, as the service would describe it.
struct FakeNode {
  std::string id;
  std::optional<std::string> parent_id;  // none: at the top of the drive
  FakeNodeKind kind = FakeNodeKind::File;
  std::string name;
  std::optional<std::string> mime_type;
  std::string content;                     // files only (empty in the local drive service,
                                           // which keeps content on disk)
  std::uint64_t size = 0;                  // files only: the content's length in bytes
  std::optional<std::string> content_hash; // as the uploader declared it (seeding: SHA-256 hex)
  std::string etag;                        // without quotes; renewed on every change
  std::string updated_at;
};

// One entry of the change feed.
struct FakeChange {
  std::uint64_t seq = 0;
  bool deleted = false;
  FakeNode node;  // the node as it was after the change (before it, for a deletion)
  std::string path;  // "/docs/a.txt" at the time of the change
  std::optional<std::string> old_path;  // before a rename or move
};

// The drive as a picture, for comparing trees: path (names joined by "/", no leading "/") to
// kind and content.
struct PictureEntry {
  FakeNodeKind kind = FakeNodeKind::File;
  std::string content;  // files only

  static PictureEntry folder() { return {FakeNodeKind::Folder, {}}; }
  static PictureEntry file(std::string content) { return {FakeNodeKind::File, std::move(content)}; }
  friend bool operator==(const PictureEntry&, const PictureEntry&) = default;
};
using DrivePicture = std::map<std::string, PictureEntry>;
void PrintTo(const PictureEntry& entry, std::ostream* os);  // for gtest's failure messages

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
  // The requests received so far that match `method` ("": any) and the glob `path` (FaultRule).
  std::size_t count_requests(std::string_view method, std::string_view path = "*") const;
  void clear_requests();
  // Waits until at least `count` requests have been received; false when `timeout` passed first.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  std::size_t connections_accepted() const;  // TCP connections opened so far

  // ---- Faults. A request meets, in this order: the scripted answers, the fault rules, the random
  // faults, and then the drive (the token check, then the endpoint). Rules are checked in the
  // order added; a request is hit by the first rule that matches it and has hits left. ----
  FaultId add_fault(FaultRule rule);
  std::size_t fault_hits(FaultId id) const;  // requests the rule has hit so far
  bool wait_for_fault_hits(FaultId id, std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Lets every request the `Hold` rule holds now go on; later matches are held again while the
  // rule has hits left.
  void release(FaultId id);
  void clear_faults();  // removes every rule and its count (held requests go on); ids stay unique

  // Random faults on top of the rules (a request a rule hit is not hit again); rate 0 turns them
  // off, as does `stop_random_faults`.
  void set_random_faults(RandomFaults faults);
  void stop_random_faults();
  std::size_t random_fault_hits() const;

  // ---- The in-memory drive: seeding and inspection, bypassing HTTP. ----
  // Each change made here is recorded in the change feed like one made over HTTP. A change the
  // drive refuses (unknown id or parent, name clash) records a test failure and returns an empty
  // node.
  FakeNode add_folder(std::optional<std::string> parent_id, std::string name);
  FakeNode add_file(std::optional<std::string> parent_id, std::string name, std::string content);
  // A change made "by another user": new content, renamed, moved, deleted.
  FakeNode modify_file(const std::string& id, std::string content);
  FakeNode rename(const std::string& id, std::string name);
  FakeNode move(const std::string& id, std::optional<std::string> new_parent_id);
  // A folder with everything below it; the feed reports it as `set_folder_deletion_feed` says.
  void remove(const std::string& id);

  std::optional<FakeNode> node(const std::string& id) const;
  // By names from the top of the drive joined by "/", e.g. "docs/a.txt".
  std::optional<FakeNode> node_by_path(std::string_view path) const;
  std::vector<FakeNode> nodes() const;  // every node, parents before their children
  std::size_t open_upload_sessions() const;
  DrivePicture picture() const;
  std::vector<FakeChange> change_feed() const;  // every entry so far, oldest first

  // Default true: a rename or a move gives the node a new entity tag, like any change. False: the
  // node keeps its tag (the feed entry then carries the unchanged tag).
  void set_renew_etag_on_rename(bool renew);
  void set_folder_deletion_feed(FolderDeletionFeed mode);  // default PerDescendant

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
