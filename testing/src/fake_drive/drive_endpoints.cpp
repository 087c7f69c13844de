// The drive endpoints of the fake service: reading each request, calling the in-memory drive and
// writing the answer as the service would.
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "darsk/rt/text.hpp"
#include "drive_model.hpp"
#include "http_server.hpp"

namespace darsk::testing::detail {

using nlohmann::json;

// Hashes `data` with SHA-256 and returns the digest as lowercase hex; both files use it to compare
// declared content hashes with bodies and, in the model, to name stored content.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return rt::hex_lower({digest, len});
}

namespace {

// Percent-decoding of a path segment, where "+" stands for itself (in a query it is a space:
// rt::form_decode).
std::string percent_decode(std::string_view text) {
  // Decoding runs on each path segment after the split, so an encoded "%2F" stays inside one
  // segment instead of adding one.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a "%" followed by two hex digits is decoded; a lone or malformed "%", as in "%4" or
    // "%zz", is copied through unchanged.
    if (text[i] == '%' && i + 2 < text.size() && rt::hex_value(text[i + 1]) >= 0 &&
        rt::hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(rt::hex_value(text[i + 1]) * 16 + rt::hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Always returns at least one piece: empty text gives {""}, and "a,,b" gives {"a", "", "b"}, so
// callers see empty items and trailing separators.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(sep, start);
    out.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Returns the first pair whose decoded key equals `key`; a key with no "=" yields an empty value
// rather than none, while an absent key or empty query yields none.
std::optional<std::string> query_value(const RecordedRequest& req, std::string_view key) {
  if (req.query.empty()) return std::nullopt;
  for (const auto& pair : split(req.query, '&')) {
    std::size_t eq = pair.find('=');
    if (rt::form_decode(pair.substr(0, eq)) == key) {
      return eq == std::string::npos ? "" : rt::form_decode(std::string_view(pair).substr(eq + 1));
    }
  }
  return std::nullopt;
}

// Whole-text parsing only: empty text, text with anything after the digits such as "12x", or a
// value too large for `T` all give none.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ScriptedAnswer text_answer(int status, std::string text) {
  return {.status = status, .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
          .body = std::move(text)};
}

ScriptedAnswer json_answer(int status, const json& body) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}},
          .body = body.dump()};
}

ScriptedAnswer refused(const Refusal& r) { return text_answer(r.status, r.text); }

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Folders report sizeBytes 0 and a null contentHash here, while the change feed entries report a
// null sizeBytes for them.
json node_json(const FakeNode& n) {
  bool file = n.kind == FakeNodeKind::File;
  return {{"id", n.id},
          {"parentId", optional_text(n.parent_id)},
          {"kind", file ? "file" : "folder"},
          {"name", n.name},
          {"mimeType", optional_text(n.mime_type)},
          {"sizeBytes", file ? n.size : 0},
          {"contentHash", file ? optional_text(n.content_hash) : json(nullptr)},
          {"etag", n.etag},
          {"updatedAt", n.updated_at}};
}

// A JSON object body, or none when the request does not carry one.
std::optional<json> json_body(const RecordedRequest& req) {
  // Only a prefix match, so "application/json; charset=utf-8" is accepted as well.
  auto type = req.header("Content-Type");
  if (!type || type->rfind("application/json", 0) != 0) return std::nullopt;
  // Parses without throwing: malformed text becomes a discarded value, which is refused together
  // with non-object bodies.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

// Reads an optional parent id member: absent or null is the top of the drive.
bool read_parent(const json& body, std::optional<std::string>& parent) {
  auto it = body.find("parentId");
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  parent = it->get<std::string>();
  return true;
}

// If-Match: "*" or a list of quoted tags, compared strongly.
bool tag_matches(std::string_view header, const std::string& etag) {
  // Each comma-separated item is trimmed of spaces and compared with the quoted tag; a weak tag
  // such as W/"e3" never matches. Example: header "\"e3\", \"e4\"" with etag e4 matches on the
  // second item.
  for (const auto& item : split(header, ',')) {
    std::string_view v = item;
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    if (v == "*" || v == "\"" + etag + "\"") return true;
  }
  return false;
}

std::optional<Refusal> check_if_match(const RecordedRequest& req, const FakeNode& node) {
  // No If-Match header means no precondition, so the request passes.
  auto if_match = req.header("If-Match");
  if (if_match && !tag_matches(*if_match, node.etag)) {
    return Refusal{412, "entity tag does not match"};
  }
  return std::nullopt;
}

}  // namespace

// Routes by the path below /api/drive/; for example "/api/drive/nodes/n5/content" splits into
// {"nodes", "n5", "content"}. A trailing slash adds an empty segment, so such a path matches no
// shape and gets 404.
ScriptedAnswer DriveModel::handle(const RecordedRequest& req) {
  constexpr std::string_view kPrefix = "/api/drive/";
  if (req.path.rfind(kPrefix, 0) != 0) return text_answer(404, "no such endpoint");
  std::vector<std::string> seg = split(std::string_view(req.path).substr(kPrefix.size()), '/');
  for (auto& s : seg) s = percent_decode(s);
  const std::string& m = req.method;
  // "{}" in a shape matches any one segment; every other part must equal its segment exactly, and
  // the segment count must match.
  auto is = [&](std::initializer_list<std::string_view> shape) {
    if (seg.size() != shape.size()) return false;
    std::size_t i = 0;
    for (auto part : shape) {
      if (part != "{}" && seg[i] != part) return false;
      ++i;
    }
    return true;
  };
  // A path that matches but has another method gets 405 rather than 404.
  auto only = [&](std::string_view method, auto&& run) {
    return m == method ? run() : text_answer(405, "method not allowed");
  };

  if (is({"sync", "snapshot"})) return only("GET", [&] { return snapshot(req); });
  if (is({"sync", "changes"})) return only("GET", [&] { return changes(req); });
  if (is({"upload"})) return only("POST", [&] { return upload(req); });
  if (is({"uploads"})) return only("POST", [&] { return create_session(req); });
  if (is({"nodes"})) return only("POST", [&] { return post_folder(req); });
  if (is({"nodes", "{}"})) {
    if (m == "PATCH") return patch_node(req, seg[1]);
    if (m == "DELETE") {
      // Order of checks: the node must exist, the If-Match tag must match, and the seen cursor
      // must show nothing new below it, before anything is removed.
      const FakeNode* node = find(seg[1]);
      if (!node) return text_answer(404, "node not found");
      if (auto r = check_if_match(req, *node)) return refused(*r);
      // A folder's own tag does not change with what lies below it: the client names the feed
      // position its view was read at instead, and what came below the folder since stays.
      if (auto seen_text = req.header("X-Darsk-Seen-Cursor")) {
        // A header that is not a plain unsigned number is a client error, not a reason to skip the
        // check.
        auto seen = parse_number<std::uint64_t>(*seen_text);
        if (!seen) return text_answer(400, "invalid X-Darsk-Seen-Cursor");
        if (changed_below_since(seg[1], *seen)) {
          return text_answer(409, "the folder holds changes made since");
        }
      }
      remove(seg[1]);
      return {.status = 204};
    }
    return text_answer(405, "method not allowed");
  }
  if (is({"nodes", "{}", "content"})) {
    if (m == "GET") return download(req, seg[1]);
    if (m == "PUT") return overwrite(req, seg[1]);
    return text_answer(405, "method not allowed");
  }
  if (is({"uploads", "{}"})) {
    return only("DELETE", [&] {
      // Touched after the erase so that the next flush finds the session gone and stores it as
      // erased.
      if (sessions_.erase(seg[1]) == 0) return text_answer(404, "upload not found");
      touch_session(seg[1]);
      return ScriptedAnswer{.status = 204};
    });
  }
  if (is({"uploads", "{}", "parts", "{}"})) {
    return only("PUT", [&] { return put_part(req, seg[1], seg[3]); });
  }
  if (is({"uploads", "{}", "complete"})) {
    return only("POST", [&] { return complete(req, seg[1]); });
  }
  return text_answer(404, "no such endpoint");
}

// Every page of one listing shows the drive as it stood at the first page and carries that
// page's cursor, so that nothing changed while the pages are read is missed: the change feed
// from that cursor replays it.
ScriptedAnswer DriveModel::snapshot(const RecordedRequest& req) {
  // Token example: "page-2-100" reads listing 2 from item 100 on; the dash search starts at index
  // 5 so the listing number ends at the second dash.
  std::size_t listing = 0;
  std::size_t offset = 0;
  Listing single;  // a listing of one page is answered without being kept
  const Listing* l = &single;
  if (auto token = query_value(req, "pageToken")) {
    // "page-<listing>-<offset>"
    std::string_view text = *token;
    std::size_t dash = text.starts_with("page-") ? text.find('-', 5) : std::string_view::npos;
    auto number = dash != std::string_view::npos
                      ? parse_number<std::size_t>(text.substr(5, dash - 5))
                      : std::nullopt;
    auto start = number ? parse_number<std::size_t>(text.substr(dash + 1)) : std::nullopt;
    // Refuses unknown listings, listings whose items were freed, and offsets past the end; an
    // offset equal to the item count gives an empty last page.
    if (!start || *number >= listings_.size() || listings_[*number].items.empty() ||
        *start > listings_[*number].items.size()) {
      return text_answer(400, "invalid page token");
    }
    listing = *number;
    offset = *start;
    l = &listings_[listing];
  } else {
    // The cursor is the feed position at the moment of the first page, and items are kept as
    // serialized JSON so later pages show that moment rather than the live drive.
    single.cursor = seq_;
    for (const FakeNode& node : ordered_nodes()) single.items.push_back(node_json(node).dump());
    if (single.items.size() > page_size_) {
      // Only listings longer than one page are kept; their index in listings_ is the number that
      // goes into the page token.
      listing = listings_.size();
      listings_.push_back(std::move(single));
      l = &listings_.back();
      // A service that runs for long keeps the recent listings only; an older page token is
      // then refused like any unknown one.
      constexpr std::size_t kKeptListings = 16;
      if (storage_ && listings_.size() > kKeptListings) {
        // Frees the items of the listing that just fell out of the last 16 while keeping its slot,
        // so the indexes of newer listings stay valid. Example: when the 17th listing is pushed,
        // listing 0 is emptied.
        std::vector<std::string>().swap(listings_[listings_.size() - kKeptListings - 1].items);
      }
    }
  }
  // Page bounds: with page_size_ 100 and 250 items, offset 200 yields items 200 to 249 and a null
  // nextPageToken.
  std::size_t end = std::min(l->items.size(), offset + page_size_);
  json items = json::array();
  for (std::size_t i = offset; i < end; ++i) items.push_back(json::parse(l->items[i]));
  json page = {{"items", items}, {"cursor", l->cursor}};
  page["nextPageToken"] = end < l->items.size()
                              ? json("page-" + std::to_string(listing) + "-" + std::to_string(end))
                              : json(nullptr);
  return json_answer(200, page);
}

ScriptedAnswer DriveModel::changes(const RecordedRequest& req) {
  auto cursor_text = query_value(req, "cursor");
  auto limit_text = query_value(req, "limit");
  auto cursor = cursor_text ? parse_number<std::uint64_t>(*cursor_text) : std::nullopt;
  auto limit = limit_text ? parse_number<std::uint32_t>(*limit_text) : std::nullopt;
  if (!cursor || !limit) return text_answer(400, "cursor and limit are required");
  // Valid cursors run from the oldest kept position up to the latest; a cursor ahead of seq_ is
  // treated as expired too.
  if (*cursor < oldest_valid_cursor_ || *cursor > seq_) return text_answer(410, "cursor expired");

  json entries = json::array();
  std::uint64_t next = *cursor;
  bool more = false;
  // A long-lived drive has a long feed: start at the cursor rather than at the first entry.
  auto from = std::upper_bound(feed_.begin(), feed_.end(), *cursor,
                               [](std::uint64_t c, const FakeChange& e) { return c < e.seq; });
  for (auto it = from; it != feed_.end(); ++it) {
    const FakeChange& c = *it;
    // The limit is checked before each entry, so hasMore is set only when at least one more entry
    // exists. Example: cursor 5, limit 2, feed 6, 7, 8 gives 6 and 7, nextCursor 7, hasMore true.
    if (entries.size() >= *limit) {
      more = true;
      break;
    }
    const FakeNode& n = c.node;
    bool file = n.kind == FakeNodeKind::File;
    entries.push_back({{"seq", c.seq},
                       {"op", c.deleted ? "delete" : "upsert"},
                       {"id", n.id},
                       {"parentId", optional_text(n.parent_id)},
                       {"kind", file ? "file" : "folder"},
                       {"name", n.name},
                       {"mimeType", optional_text(n.mime_type)},
                       {"sizeBytes", file ? json(n.size) : json(nullptr)},
                       {"contentHash", file ? optional_text(n.content_hash) : json(nullptr)},
                       {"etag", c.deleted ? json(nullptr) : json(n.etag)},
                       {"path", c.path},
                       {"oldPath", optional_text(c.old_path)}});
    // With no entries, nextCursor stays equal to the requested cursor.
    next = c.seq;
  }
  return json_answer(200, {{"changes", entries}, {"nextCursor", next}, {"hasMore", more},
                           {"latest", seq_}});
}

ScriptedAnswer DriveModel::download(const RecordedRequest& req, const std::string& id) {
  const FakeNode* node = find(id);
  if (!node) return text_answer(404, "node not found");
  if (node->kind != FakeNodeKind::File) return text_answer(409, "not a file");
  ScriptedAnswer answer{.status = 200,
                        .headers = {{"Content-Type", "application/octet-stream"},
                                    {"ETag", "\"" + node->etag + "\""}}};
  // Only the declared or computed content hash is sent; a node without one gets no such header.
  if (node->content_hash) answer.headers.emplace_back("X-Darsk-Content-Hash", *node->content_hash);
  const std::uint64_t size = node->size;
  auto range = req.header("Range");
  if (!range) {
    fill_body(answer, *node);
    return answer;
  }
  std::optional<std::uint64_t> first, last;
  // Accepts "bytes=first-last" and "bytes=first-" (open end); a suffix range such as "bytes=-500"
  // or a list such as "bytes=0-1,5-6" fails to parse and gets 400.
  if (range->rfind("bytes=", 0) == 0) {
    std::string spec = range->substr(6);
    std::size_t dash = spec.find('-');
    if (dash != std::string::npos) {
      first = parse_number<std::uint64_t>(std::string_view(spec).substr(0, dash));
      last = dash + 1 == spec.size()
                 ? std::optional<std::uint64_t>(UINT64_MAX)
                 : parse_number<std::uint64_t>(std::string_view(spec).substr(dash + 1));
    }
  }
  if (!first || !last) return text_answer(400, "invalid range");
  // Any range on an empty file lands here, since the first byte is never below a size of 0.
  if (*first > *last || *first >= size) {
    return {.status = 416, .headers = {{"Content-Range", "bytes */" + std::to_string(size)}}};
  }
  *last = std::min<std::uint64_t>(*last, size - 1);
  answer.status = 206;
  answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(*first) + "-" +
                                                   std::to_string(*last) + "/" +
                                                   std::to_string(size));
  fill_body(answer, *node, *first, *last - *first + 1);
  return answer;
}

ScriptedAnswer DriveModel::upload(const RecordedRequest& req) {
  auto name = query_value(req, "name");
  auto parent_text = query_value(req, "parentId");
  if (!name || !parent_text) return text_answer(400, "name and parentId are required");
  std::optional<std::string> parent;
  // The literal "root" stands for the top of the drive, which the model holds as no parent id.
  if (*parent_text != "root") parent = *parent_text;
  auto hash = req.header("X-Darsk-Content-Hash");
  // A declared hash must match the body; without the header the model computes one.
  if (hash && *hash != sha256_hex(req.body)) return text_answer(422, "content hash mismatch");

  auto if_none_match = req.header("If-None-Match");
  // With "If-None-Match: *" the upload may only create; an existing file gives 412 here, while a
  // folder of that name is left to put_file, which refuses with 409.
  bool create_only = if_none_match && *if_none_match == "*";
  if (create_only) {
    const FakeNode* existing = child(parent, *name);
    if (existing && existing->kind == FakeNodeKind::File) {
      return text_answer(412, "a file with this name exists");
    }
  }
  bool overwritten = false;
  auto result = put_file(parent, *name, req.body, hash, std::nullopt, !create_only, &overwritten);
  if (auto* r = std::get_if<Refusal>(&result)) return refused(*r);
  // 200 when an existing file was replaced, 201 when a node was created.
  return json_answer(overwritten ? 200 : 201,
                     {{"node", node_json(std::get<FakeNode>(result))}, {"overwritten", overwritten}});
}

ScriptedAnswer DriveModel::overwrite(const RecordedRequest& req, const std::string& id) {
  const FakeNode* node = find(id);
  if (!node) return text_answer(404, "node not found");
  if (node->kind != FakeNodeKind::File) return text_answer(409, "not a file");
  // Overwriting by id needs a precondition: a missing If-Match is 428, a stale one 412 from
  // check_if_match.
  if (!req.header("If-Match")) return text_answer(428, "If-Match is required");
  if (auto r = check_if_match(req, *node)) return refused(*r);
  auto hash = req.header("X-Darsk-Content-Hash");
  if (hash && *hash != sha256_hex(req.body)) return text_answer(422, "content hash mismatch");
  auto result = set_content(id, req.body, hash);
  if (auto* r = std::get_if<Refusal>(&result)) return refused(*r);
  return json_answer(200, {{"node", node_json(std::get<FakeNode>(result))}});
}

// The body must be a JSON object with a string name; parentId may be absent or null for the top.
ScriptedAnswer DriveModel::post_folder(const RecordedRequest& req) {
  auto body = json_body(req);
  std::optional<std::string> parent;
  if (!body || !body->contains("name") || !(*body)["name"].is_string() ||
      !read_parent(*body, parent)) {
    return text_answer(400, "invalid folder request");
  }
  auto result = create_folder(parent, (*body)["name"].get<std::string>());
  if (auto* r = std::get_if<Refusal>(&result)) return refused(*r);
  return json_answer(201, {{"node", node_json(std::get<FakeNode>(result))}});
}

ScriptedAnswer DriveModel::patch_node(const RecordedRequest& req, const std::string& id) {
  const FakeNode* node = find(id);
  if (!node) return text_answer(404, "node not found");
  auto body = json_body(req);
  // The body is checked before the tag, so a malformed request is 400 even when the tag is stale.
  if (!body) return text_answer(400, "invalid node request");
  if (auto r = check_if_match(req, *node)) return refused(*r);
  std::optional<std::string> parent = node->parent_id;
  std::string name = node->name;
  bool changed = false;
  if (body->contains("parentId")) {
    // Reset first because read_parent leaves the value unchanged on null; thus {"parentId": null}
    // moves the node to the top of the drive.
    parent.reset();
    if (!read_parent(*body, parent)) return text_answer(400, "invalid parentId");
    changed = true;
  }
  if (auto it = body->find("name"); it != body->end()) {
    if (!it->is_string()) return text_answer(400, "invalid name");
    name = it->get<std::string>();
    changed = true;
  }
  // A body naming neither member changes nothing and is refused, so the node's tag and the feed
  // are left alone.
  if (!changed) return text_answer(400, "nothing to change");
  auto result = relocate(id, parent, name);
  if (auto* r = std::get_if<Refusal>(&result)) return refused(*r);
  return json_answer(200, {{"node", node_json(std::get<FakeNode>(result))}});
}

ScriptedAnswer DriveModel::create_session(const RecordedRequest& req) {
  auto body = json_body(req);
  StoredSession s;
  if (!body || !read_parent(*body, s.parent_id)) return text_answer(400, "invalid upload request");
  auto name = body->find("name");
  auto size = body->find("sizeBytes");
  auto mime = body->find("mimeType");
  auto overwrite_flag = body->find("overwrite");
  // sizeBytes must be a non-negative JSON integer; mimeType may be absent, null or a string;
  // overwrite may be absent or a boolean.
  if (name == body->end() || !name->is_string() || size == body->end() ||
      !size->is_number_unsigned() ||
      (mime != body->end() && !mime->is_null() && !mime->is_string()) ||
      (overwrite_flag != body->end() && !overwrite_flag->is_boolean())) {
    return text_answer(400, "invalid upload request");
  }
  s.name = name->get<std::string>();
  s.size = size->get<std::uint64_t>();
  if (mime != body->end() && mime->is_string()) s.mime_type = mime->get<std::string>();
  s.overwrite = overwrite_flag != body->end() && overwrite_flag->get<bool>();
  // The part size is fixed per session at creation, so a later change of part_size_ does not
  // affect uploads already started.
  s.part_size = part_size_;
  if (auto r = check_parent(s.parent_id)) return refused(*r);
  // Clashes are refused early here and checked again at completion, since the drive can change
  // while parts are sent.
  if (const FakeNode* existing = child(s.parent_id, s.name)) {
    if (existing->kind == FakeNodeKind::Folder || !s.overwrite) {
      return text_answer(409, "name already exists");
    }
  }
  // Upload ids draw from the same counter as node ids, with a "u" prefix instead of "n".
  std::string upload_id = "u" + std::to_string(next_id_++);
  s.id = upload_id;
  sessions_[upload_id] = Session{std::move(s), {}};
  touch_session(upload_id);
  return json_answer(201, {{"uploadId", upload_id}, {"partSize", part_size_}});
}

ScriptedAnswer DriveModel::put_part(const RecordedRequest& req, const std::string& id,
                                    std::string_view number) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return text_answer(404, "upload not found");
  auto n = parse_number<std::uint32_t>(number);
  // Part numbers start at 1 and take no leading zero, so "01" is refused and each part has one
  // spelling.
  if (!n || *n == 0 || number.front() == '0') return text_answer(400, "invalid part number");
  Session& s = it->second;
  // Any part may be shorter than the part size here; completion checks that only the last one is.
  if (req.body.size() > s.kept.part_size) return text_answer(413, "part too large");
  if (storage_) {
    storage_->put_part(id, *n, req.body);
  } else {
    s.parts[*n] = req.body;
  }
  // Sending a part number again replaces its bytes and its recorded size.
  s.kept.part_sizes[*n] = req.body.size();
  touch_session(id);
  json received = json::array();
  // The received numbers come out in ascending order, as complete walks them.
  for (const auto& [k, v] : s.kept.part_sizes) received.push_back(k);
  return json_answer(200, {{"received", received}});
}

ScriptedAnswer DriveModel::complete(const RecordedRequest& req, const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return text_answer(404, "upload not found");
  auto hash = req.header("X-Darsk-Content-Hash");
  if (!hash) return text_answer(400, "X-Darsk-Content-Hash is required");
  const StoredSession& s = it->second.kept;
  std::uint64_t total = 0;
  std::vector<std::uint32_t> numbers;
  std::uint32_t expected = 1;
  // The parts must be numbered 1 to N with no gap, all but the last exactly partSize long, and sum
  // to sizeBytes. Example: size 10 with part size 4 accepts 4, 4, 2 but refuses 4, 3, 3 at part 2.
  for (const auto& [n, part_size] : s.part_sizes) {
    if (n != expected) return text_answer(422, "part " + std::to_string(expected) + " is missing");
    ++expected;
    bool last = n == s.part_sizes.rbegin()->first;
    if (!last && part_size != s.part_size) {
      return text_answer(422, "part " + std::to_string(n) + " is not partSize bytes long");
    }
    total += part_size;
    numbers.push_back(n);
  }
  // With no parts at all the total is 0, so a session declared with sizeBytes 0 completes as an
  // empty file.
  if (total != s.size) return text_answer(422, "size does not match sizeBytes");
  bool overwritten = false;
  std::variant<FakeNode, Refusal> result = Refusal{500, ""};
  if (storage_) {
    // Joined on disk: a large file never sits in memory whole.
    AssembledContent joined = storage_->assemble(id, numbers, s.size, *hash);
    if (!joined.kept) return text_answer(422, "content hash mismatch");
    result = place_file(s.parent_id, s.name, s.mime_type, s.overwrite, &overwritten,
                        [&](FakeNode& node) {
                          release_content(node.content_hash);
                          node.content.clear();
                          node.content_hash = joined.sha256;
                          use_content(node.content_hash);
                          node.size = joined.size;
                        });
    // A refusal leaves the joined content to no node.
    if (std::holds_alternative<Refusal>(result)) dropped_content_.push_back(joined.sha256);
  } else {
    std::string content;
    for (const auto& [n, part] : it->second.parts) content += part;
    // In memory the parts are joined in part-number order and the declared hash is checked against
    // the result.
    if (sha256_hex(content) != *hash) return text_answer(422, "content hash mismatch");
    result = put_file(s.parent_id, s.name, std::move(content), *hash, s.mime_type, s.overwrite,
                      &overwritten);
  }
  if (auto* r = std::get_if<Refusal>(&result)) return refused(*r);
  // The session is erased only on success, so a refused completion can be fixed by sending parts
  // again and retried.
  sessions_.erase(it);
  touch_session(id);
  return json_answer(200,
                     {{"node", node_json(std::get<FakeNode>(result))}, {"overwritten", overwritten}});
}

}  // namespace darsk::testing::detail
