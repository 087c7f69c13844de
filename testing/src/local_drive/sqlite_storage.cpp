/*
 * Keeps the local drive on disk. A SQLite database in WAL mode with synchronous=FULL holds nodes,
 * the change feed, upload sessions, counters and device-token hashes, mostly as JSON records; file
 * contents live in content/ named by their SHA-256, and upload parts in uploads/<id>/<number>. The
 * constructor lays out the folder, takes an exclusive flock so one service uses it, narrows the
 * database files to 0600, creates the tables and adds the unique (parent, name) index. load reads
 * everything back and then sweeps files no record names; save writes one DriveDelta in one
 * transaction. Files are written to tmp/, synced and renamed into place.
 */
#include "sqlite_storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "darsk/rt/text.hpp"

namespace darsk::testing::detail {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Appends the text of the current errno, so it is meant to be called right after the system call
// that failed.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Owns one descriptor and closes it once; -1 means none. Copying is deleted so that two owners
// never close the same descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Loops because write may take fewer bytes than asked. EINTR is retried, while an error or a
// zero-byte write throws.
void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write " + path.string());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A rename or a new entry only survives a crash once its directory has been synced.
void sync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0 || ::fsync(fd.fd) != 0) fail("cannot sync " + dir.string());
}

// Writes `bytes` to `temp`, syncs it and renames it to `target`, so that `target` is either
// absent or whole.
void write_durably(const fs::path& temp, const fs::path& target, std::string_view bytes) {
  {
    // O_TRUNC overwrites whatever an earlier attempt left under this name; 0600 keeps the file the
    // owner's.
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.fd < 0) fail("cannot create " + temp.string());
    write_all(fd.fd, bytes, temp);
    // Synced before the rename, or after a crash the new name could point at incomplete data.
    if (::fsync(fd.fd) != 0) fail("cannot sync " + temp.string());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) fail("cannot rename to " + target.string());
  sync_dir(target.parent_path());
}

// Exactly 64 lowercase hex digits: uppercase is refused, and no '/' or ".." can get through into a
// path.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Upload ids are the service's own ("u" and digits); anything else never names a folder.
bool is_upload_id(std::string_view id) {
  // "u7" and "u012" pass; "u", "x1" and "u1/.." fail.
  if (id.size() < 2 || id.front() != 'u') return false;
  for (char c : id.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An absent optional is stored as JSON null and read back as nullopt by optional_text.
json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
std::optional<std::string> optional_text(const json& v) {
  return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}

// The JSON form kept in the nodes table and inside each change record; node_from reads the same
// keys back.
json node_record(const FakeNode& n) {
  return {{"id", n.id},
          {"parentId", optional_json(n.parent_id)},
          {"kind", n.kind == FakeNodeKind::File ? "file" : "folder"},
          {"name", n.name},
          {"mimeType", optional_json(n.mime_type)},
          {"contentHash", optional_json(n.content_hash)},
          {"size", n.size},
          {"etag", n.etag},
          {"updatedAt", n.updated_at}};
}

FakeNode node_from(const json& j) {
  FakeNode n;
  n.id = j.at("id").get<std::string>();
  n.parent_id = optional_text(j.at("parentId"));
  // Any kind other than "file" reads back as a folder.
  n.kind = j.at("kind").get<std::string>() == "file" ? FakeNodeKind::File : FakeNodeKind::Folder;
  n.name = j.at("name").get<std::string>();
  n.mime_type = optional_text(j.at("mimeType"));
  n.content_hash = optional_text(j.at("contentHash"));
  n.size = j.at("size").get<std::uint64_t>();
  n.etag = j.at("etag").get<std::string>();
  n.updated_at = j.at("updatedAt").get<std::string>();
  return n;
}

// Parts are kept as an array of [number, size] pairs; on reading, a repeated number keeps its last
// size.
json session_record(const StoredSession& s) {
  json parts = json::array();
  for (const auto& [n, size] : s.part_sizes) parts.push_back({n, size});
  return {{"id", s.id},
          {"parentId", optional_json(s.parent_id)},
          {"name", s.name},
          {"size", s.size},
          {"mimeType", optional_json(s.mime_type)},
          {"overwrite", s.overwrite},
          {"partSize", s.part_size},
          {"parts", parts}};
}

StoredSession session_from(const json& j) {
  StoredSession s;
  s.id = j.at("id").get<std::string>();
  s.parent_id = optional_text(j.at("parentId"));
  s.name = j.at("name").get<std::string>();
  s.size = j.at("size").get<std::uint64_t>();
  s.mime_type = optional_text(j.at("mimeType"));
  s.overwrite = j.at("overwrite").get<bool>();
  s.part_size = j.at("partSize").get<std::uint64_t>();
  for (const auto& p : j.at("parts")) {
    s.part_sizes[p.at(0).get<std::uint32_t>()] = p.at(1).get<std::uint64_t>();
  }
  return s;
}

// One prepared statement, finalized when it goes out of scope. run resets it, so one statement
// serves every row of a loop.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("drive database: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the call. The
    // explicit length means no terminator is needed and embedded NULs are kept.
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, std::uint64_t value) {
    // A value above the int64 range is stored as a negative number and comes back unchanged
    // through number's cast.
    sqlite3_bind_int64(stmt_, i, static_cast<sqlite3_int64>(value));
    return *this;
  }
  // True while there is a row.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("drive database: ") + sqlite3_errmsg(db_));
  }
  // Ignores any row, then resets the statement and clears its bindings so the next bind starts
  // fresh.
  void run() {
    step();
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::string text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    // A NULL column reads as an empty string; the length comes from column_bytes, asked after
    // column_text.
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::uint64_t number(int col) const {
    return static_cast<std::uint64_t>(sqlite3_column_int64(stmt_, col));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The change's seq is not part of the record: it is the row key of the changes table.
json change_record(const FakeChange& c) {
  return {{"deleted", c.deleted},
          {"node", node_record(c.node)},
          {"path", c.path},
          {"oldPath", optional_json(c.old_path)}};
}

}  // namespace

SqliteDriveStorage::SqliteDriveStorage(fs::path dir) : dir_(std::move(dir)) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) throw std::runtime_error("cannot create " + dir_.string() + ": " + ec.message());
  const fs::path db_path = dir_ / "drive.db";
  // Without a database, the folder may hold only this service's own entries. Any other entry stops
  // the start, rather than an empty drive being begun over it.
  if (!fs::exists(db_path)) {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const auto name = entry.path().filename().string();
      if (name != "content" && name != "uploads" && name != "tmp" && name != "lock") {
        throw std::runtime_error(
            dir_.string() +
            " holds files but no drive database (a drive folder of an earlier version?); "
            "move them elsewhere, start with an empty folder and add them with "
            "`darsk-local-drive device put`");
      }
    }
  }
  // Two services over one folder would each answer from their own picture of it.
  const fs::path lock_path = dir_ / "lock";
  // The lock file is opened and kept for the object's whole life; the flock lasts until lock_fd_
  // is closed in the destructor.
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) fail("cannot open " + lock_path.string());
  // LOCK_NB fails at once, instead of waiting, when another process holds the lock.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd_);
    throw std::runtime_error("another local drive service keeps its drive in " + dir_.string());
  }
  for (const char* sub : {"content", "uploads", "tmp"}) {
    fs::create_directories(dir_ / sub, ec);
    if (ec) throw std::runtime_error("cannot create " + (dir_ / sub).string() + ": " + ec.message());
  }
  // The database holds the device tokens' hashes: the owner's alone. SQLite gives its -wal and
  // -shm files the database's mode; those an older service left are narrowed too.
  {
    // Creates the database with 0600 before SQLite opens it, and narrows an existing one through
    // fchmod.
    Fd db(::open(db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (db.fd < 0 || ::fchmod(db.fd, 0600) != 0) fail("cannot open " + db_path.string());
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path side = db_path.string() + suffix;
    // ENOENT is expected: the side files exist only once the database has been used in WAL mode.
    if (::chmod(side.c_str(), 0600) != 0 && errno != ENOENT) fail("cannot protect " + side.string());
  }
  // With NOMUTEX the connection does no locking of its own, so calls on one storage must not
  // overlap.
  if (sqlite3_open_v2(db_path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open may still return a handle, which must be closed; it is null only when nothing
    // could be allocated.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open " + db_path.string() + ": " + message);
  }
  // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA journal_mode=WAL");
  // Every commit reaches the disk before the client hears of it.
  exec("PRAGMA synchronous=FULL");
  // Records are JSON text. The parent and name columns repeat parentId and name so that the unique
  // index can see them.
  exec("CREATE TABLE IF NOT EXISTS counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
       // parent: '' at the top of the drive (ids are never empty; NULLs would never clash).
       "CREATE TABLE IF NOT EXISTS nodes (id TEXT PRIMARY KEY, record TEXT NOT NULL,"
       " parent TEXT NOT NULL DEFAULT '', name TEXT NOT NULL DEFAULT '');"
       "CREATE TABLE IF NOT EXISTS changes (seq INTEGER PRIMARY KEY, record TEXT NOT NULL);"
       "CREATE TABLE IF NOT EXISTS uploads (id TEXT PRIMARY KEY, record TEXT NOT NULL);"
       "CREATE TABLE IF NOT EXISTS tokens (hash TEXT PRIMARY KEY, email TEXT NOT NULL,"
       " device_id TEXT NOT NULL)");
  add_name_index();
}

// A folder never holds two nodes of one name, whatever a request does: the database refuses the
// change that would. A drive written before the index existed gets its columns from its rows.
void SqliteDriveStorage::add_name_index() {
  // Looks for the parent column among the nodes table's columns to tell an older database from a
  // current one.
  bool has_parent = false;
  {
    Statement columns(db_, "SELECT name FROM pragma_table_info('nodes')");
    while (columns.step()) has_parent = has_parent || columns.text(0) == "parent";
  }
  // IMMEDIATE takes the write lock first, so the columns, their filling and the index commit
  // together or not at all.
  exec("BEGIN IMMEDIATE");
  try {
    if (!has_parent) {
      // A null parentId is stored as '', matching what save writes for the top of the drive.
      exec("ALTER TABLE nodes ADD COLUMN parent TEXT NOT NULL DEFAULT '';"
           "ALTER TABLE nodes ADD COLUMN name TEXT NOT NULL DEFAULT '';"
           "UPDATE nodes SET parent = coalesce(json_extract(record, '$.parentId'), ''),"
           " name = json_extract(record, '$.name')");
    }
    // On an older drive whose rows already clash, this fails, the migration rolls back and the
    // constructor throws.
    exec("CREATE UNIQUE INDEX IF NOT EXISTS nodes_by_name ON nodes (parent, name)");
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

SqliteDriveStorage::~SqliteDriveStorage() {
  sqlite3_close(db_);
  ::close(lock_fd_);
}

void SqliteDriveStorage::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("drive database: " + message);
  }
}

// Counters absent from the table keep StoredDrive's defaults, and unknown counter names are
// ignored. Changes come back in seq order.
StoredDrive SqliteDriveStorage::load() {
  StoredDrive out;
  {
    Statement s(db_, "SELECT name, value FROM counters");
    while (s.step()) {
      const std::string name = s.text(0);
      if (name == "seq") out.counters.seq = s.number(1);
      if (name == "oldest_valid_cursor") out.counters.oldest_valid_cursor = s.number(1);
      if (name == "next_id") out.counters.next_id = s.number(1);
      if (name == "next_tag") out.counters.next_tag = s.number(1);
    }
  }
  try {
    Statement nodes(db_, "SELECT record FROM nodes");
    while (nodes.step()) out.nodes.push_back(node_from(json::parse(nodes.text(0))));
    Statement changes(db_, "SELECT seq, record FROM changes ORDER BY seq");
    while (changes.step()) {
      json j = json::parse(changes.text(1));
      out.feed.push_back({changes.number(0), j.at("deleted").get<bool>(), node_from(j.at("node")),
                          j.at("path").get<std::string>(), optional_text(j.at("oldPath"))});
    }
    Statement uploads(db_, "SELECT record FROM uploads");
    while (uploads.step()) out.sessions.push_back(session_from(json::parse(uploads.text(0))));
  } catch (const json::exception& e) {
    // Malformed JSON or a missing key becomes one runtime_error naming the damaged row.
    throw std::runtime_error(std::string("drive database: a damaged row: ") + e.what());
  }
  // Every load also deletes the files that the records just read do not name.
  sweep(out);
  return out;
}

// Keeps a content file only when some file node names its hash, and an upload folder only when a
// session has its id; tmp/ is emptied. Errors are ignored, so a file that cannot be removed simply
// stays.
void SqliteDriveStorage::sweep(const StoredDrive& drive) {
  std::set<std::string> used;
  for (const auto& n : drive.nodes) {
    if (n.kind == FakeNodeKind::File && n.content_hash) used.insert(*n.content_hash);
  }
  std::set<std::string> open;
  for (const auto& s : drive.sessions) open.insert(s.id);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_ / "content", ec)) {
    if (!used.contains(entry.path().filename().string())) fs::remove(entry.path(), ec);
  }
  for (const auto& entry : fs::directory_iterator(dir_ / "uploads", ec)) {
    if (!open.contains(entry.path().filename().string())) fs::remove_all(entry.path(), ec);
  }
  for (const auto& entry : fs::directory_iterator(dir_ / "tmp", ec)) fs::remove(entry.path(), ec);
}

void SqliteDriveStorage::save(const DriveDelta& delta) {
  // All of the delta or none: any failure rolls the transaction back and rethrows.
  exec("BEGIN IMMEDIATE");
  try {
    // Erased first, so that a name they leave free can be taken in the same change. Not INSERT OR
    // REPLACE: that would delete, unasked, a node whose name clashes.
    Statement erase_node(db_, "DELETE FROM nodes WHERE id = ?1");
    // Erased ids that are absent delete nothing.
    for (const auto& id : delta.erased) erase_node.bind(1, id).run();
    // ON CONFLICT keeps the row and updates it, so the (parent, name) index still refuses a move
    // or rename onto a name already taken.
    Statement put_node(db_,
                       "INSERT INTO nodes (id, record, parent, name) VALUES (?1, ?2, ?3, ?4)"
                       " ON CONFLICT (id) DO UPDATE SET record = excluded.record,"
                       " parent = excluded.parent, name = excluded.name");
    for (const auto& n : delta.upserted) {
      put_node.bind(1, n.id)
          .bind(2, node_record(n).dump())
          .bind(3, n.parent_id.value_or(""))
          .bind(4, n.name)
          .run();
    }
    Statement put_change(db_, "INSERT INTO changes (seq, record) VALUES (?1, ?2)");
    // A seq already stored fails the insert, and with it the whole delta.
    for (const auto& c : delta.changes) put_change.bind(1, c.seq).bind(2, change_record(c).dump()).run();
    Statement put_upload(db_, "INSERT OR REPLACE INTO uploads (id, record) VALUES (?1, ?2)");
    for (const auto& s : delta.sessions_upserted) {
      put_upload.bind(1, s.id).bind(2, session_record(s).dump()).run();
    }
    Statement erase_upload(db_, "DELETE FROM uploads WHERE id = ?1");
    // Erased after the upserts, so a session both written and erased in one delta ends up erased.
    for (const auto& id : delta.sessions_erased) erase_upload.bind(1, id).run();
    // All four counters are rewritten in every save.
    Statement counter(db_, "INSERT OR REPLACE INTO counters (name, value) VALUES (?1, ?2)");
    counter.bind(1, "seq").bind(2, delta.counters.seq).run();
    counter.bind(1, "oldest_valid_cursor").bind(2, delta.counters.oldest_valid_cursor).run();
    counter.bind(1, "next_id").bind(2, delta.counters.next_id).run();
    counter.bind(1, "next_tag").bind(2, delta.counters.next_tag).run();
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

fs::path SqliteDriveStorage::content_path(const std::string& sha256) const {
  if (!is_sha256_hex(sha256)) throw std::runtime_error("not a content hash: " + sha256);
  return dir_ / "content" / sha256;
}

fs::path SqliteDriveStorage::temp_path() {
  // "w", the process id and a per-object counter, for example "w4242-3", so no two writes of this
  // storage share a temp file.
  return dir_ / "tmp" / ("w" + std::to_string(::getpid()) + "-" + std::to_string(++temp_counter_));
}

void SqliteDriveStorage::put_content(const std::string& sha256, std::string_view bytes) {
  const fs::path target = content_path(sha256);
  std::error_code ec;
  // Content is named by its hash, so an existing file is taken to hold these bytes and is not
  // rewritten. The bytes are not hashed here.
  if (fs::exists(target, ec)) return;
  write_durably(temp_path(), target, bytes);
}

namespace {

class FileReader final : public ContentReader {
 public:
  FileReader(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  // pread reads at the given offset without moving a shared position, so reads at any offsets can
  // follow one another. It returns fewer bytes than asked near the end, and 0 past it.
  std::size_t read(std::uint64_t offset, std::span<char> out) override {
    while (true) {
      ssize_t n = ::pread(fd_.fd, out.data(), out.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot read " + path_.string());
      return static_cast<std::size_t>(n);
    }
  }

 private:
  Fd fd_;
  fs::path path_;
};

}  // namespace

std::shared_ptr<ContentReader> SqliteDriveStorage::open_content(const std::string& sha256) {
  const fs::path path = content_path(sha256);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + path.string());
  // The open descriptor keeps the file readable even if drop_content removes its name meanwhile.
  return std::make_shared<FileReader>(fd, path);
}

void SqliteDriveStorage::drop_content(const std::string& sha256) {
  std::error_code ec;
  fs::remove(content_path(sha256), ec);  // a file left over is swept at the next start
}

// The part file is named by its decimal number, so sending a number again replaces the earlier
// part.
void SqliteDriveStorage::put_part(const std::string& upload_id, std::uint32_t number,
                                  std::string_view bytes) {
  if (!is_upload_id(upload_id)) throw std::runtime_error("not an upload id: " + upload_id);
  const fs::path folder = dir_ / "uploads" / upload_id;
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());
    // The new folder's entry is synced before any part is renamed into it.
    sync_dir(folder.parent_path());
  }
  write_durably(temp_path(), folder / std::to_string(number), bytes);
}

// Concatenates the parts in the order of `numbers` into a temp file while hashing them. On a size
// or hash mismatch the temp file is removed and `out` returns without setting `kept`, but with the
// size and hash it found. The parts themselves stay until drop_parts.
AssembledContent SqliteDriveStorage::assemble(const std::string& upload_id,
                                              const std::vector<std::uint32_t>& numbers,
                                              std::uint64_t expected_size,
                                              const std::string& expected_sha256) {
  if (!is_upload_id(upload_id)) throw std::runtime_error("not an upload id: " + upload_id);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  const fs::path temp = temp_path();
  AssembledContent out;
  {
    Fd dst(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (dst.fd < 0) fail("cannot create " + temp.string());
    // A 1 MiB buffer: each part is copied in pieces, never loaded whole.
    std::string buf(1 << 20, '\0');
    for (std::uint32_t n : numbers) {
      const fs::path part = dir_ / "uploads" / upload_id / std::to_string(n);
      Fd src(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
      if (src.fd < 0) fail("cannot open " + part.string());
      while (true) {
        ssize_t got = ::read(src.fd, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail("cannot read " + part.string());
        if (got == 0) break;
        const std::string_view piece(buf.data(), static_cast<std::size_t>(got));
        EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
        write_all(dst.fd, piece, temp);
        out.size += piece.size();
      }
    }
    if (::fsync(dst.fd) != 0) fail("cannot sync " + temp.string());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  // Lowercase hex, the form content_path accepts; expected_sha256 matches only when it is
  // lowercase as well.
  out.sha256 = rt::hex_lower({digest, len});
  std::error_code ec;
  if (out.size != expected_size || out.sha256 != expected_sha256) {
    fs::remove(temp, ec);
    return out;
  }
  const fs::path target = content_path(out.sha256);
  // The same bytes are already stored, so this copy is simply dropped.
  if (fs::exists(target, ec)) {
    fs::remove(temp, ec);
  } else {
    if (::rename(temp.c_str(), target.c_str()) != 0) fail("cannot rename to " + target.string());
    sync_dir(target.parent_path());
  }
  out.kept = true;
  return out;
}

void SqliteDriveStorage::drop_parts(const std::string& upload_id) {
  // An id that is not the service's own is ignored here rather than thrown on.
  if (!is_upload_id(upload_id)) return;
  std::error_code ec;
  fs::remove_all(dir_ / "uploads" / upload_id, ec);
}

std::set<std::string> SqliteDriveStorage::token_hashes() {
  std::set<std::string> out;
  Statement s(db_, "SELECT hash FROM tokens");
  while (s.step()) out.insert(s.text(0));
  return out;
}

void SqliteDriveStorage::add_token(const std::string& token_sha256, const std::string& email,
                                   const std::string& device_id) {
  // The same hash again replaces the account and device stored with it.
  Statement s(db_, "INSERT OR REPLACE INTO tokens (hash, email, device_id) VALUES (?1, ?2, ?3)");
  s.bind(1, token_sha256).bind(2, email).bind(3, device_id).run();
}

}  // namespace darsk::testing::detail
