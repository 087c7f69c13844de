// The crash suite's child: the engine's own daemon with the desktop file system, behind a counter
// of mutating file-system calls that can stop the process at the N-th one. The watcher stays off:
// the parent starts every cycle with SyncNow, so that the cycles, and the kill points counted in
// them, do not depend on when file events arrive.
#include "crash_child.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "daemon/daemon_options.hpp"
#include "darsk/api/api_client.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/rt/runtime.hpp"
#include "darsk/sync/disk/trash.hpp"

namespace darsk::sync::crash {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The child's command line as parse fills it; url, root and store must be given, while token may
// stay empty.
struct ChildOptions {
  std::string url;
  std::string token;
  fs::path root;
  fs::path store;
  // Upper bound on the cycles run_child starts; parse rejects any value below 1.
  int cycles = 12;
  // Compared with the numbers counted gives out, which start at 1, so 0 never matches and no call
  // parks.
  std::uint64_t kill_local_op = 0;  // 0: none
  bool kill_after = false;          // after the call has done its work, else before it
};

// Written with write(2): the parent reads lines as they come, and the process may die right after.
void say(const std::string& line) {
  std::string text = line + "\n";
  std::string_view rest = text;
  // write(2) may take only part of the text, so the loop sends the remainder until the whole line,
  // newline included, is out.
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    // On an error or a zero return the rest of the line is dropped and nothing is reported.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Tells the parent and waits for its SIGKILL; the thread never goes on.
[[noreturn]] void park() {
  // This line tells the parent the process has stopped at its chosen call; pause() can return
  // after a handled signal, so the loop waits again.
  say("kill-point");
  for (;;) ::pause();
}

// Counts the calls that change the disk (renames, trash, removals, files opened for writing); the
// chosen
// one parks the process before or after doing its work.
class KillingFileSystem final : public FileSystem {
 public:
  // kill_at picks the 1-based number of the counted call that parks; after chooses which side of
  // that call.
  KillingFileSystem(std::shared_ptr<FileSystem> inner, std::uint64_t kill_at, bool after)
      : inner_(std::move(inner)), kill_at_(kill_at), after_(after) {}

  // Total counted calls so far; run_child prints it as "local-ops N" once the daemon has shut
  // down.
  std::uint64_t count() const { return count_.load(); }

  // Defined before its callers, which deduce its type.
  template <class Call>
  auto counted(const char* what, const fs::path& a, const fs::path& b, Call&& call) {
    // The atomic pre-increment hands each counted call its own number, 1, 2, 3 and on, even when
    // calls run concurrently, so at most one call matches kill_at.
    const std::uint64_t n = ++count_;
    if (trace_) std::fprintf(stderr, "local-op %llu %s %s %s\n", static_cast<unsigned long long>(n),
                             what, a.c_str(), b.c_str());
    // Before mode: with kill_at 5 the process parks before the fifth counted call touches the
    // disk.
    if (n == kill_at_ && !after_) park();
    auto result = call();
    // After mode: the inner call has done its work, but its result never reaches the engine.
    if (n == kill_at_ && after_) park();
    return result;
  }

  // The lambda captures by reference; that holds because counted runs it before this override
  // returns.
  std::error_code rename_no_replace(const RootedPath& from, const RootedPath& to) override {
    return counted("rename", from.full(), to.full(),
                   [&] { return inner_->rename_no_replace(from, to); });
  }
  std::error_code rename_replace(const RootedPath& from, const RootedPath& to) override {
    return counted("replace", from.full(), to.full(),
                   [&] { return inner_->rename_replace(from, to); });
  }
  std::error_code rename_exchange(const RootedPath& from, const RootedPath& to) override {
    return counted("exchange", from.full(), to.full(),
                   [&] { return inner_->rename_exchange(from, to); });
  }
  // Only ever the engine's own temporary file's: no step of the user's data.
  std::error_code set_mode(const RootedPath& path, std::uint32_t mode) override {
    return inner_->set_mode(path, mode);
  }
  std::error_code trash(const RootedPath& path) override {
    return counted("trash", path.full(), {}, [&] { return inner_->trash(path); });
  }
  std::expected<File, std::error_code> open_write(const RootedPath& path, OpenMode mode) override {
    return counted("write", path.full(), {}, [&] { return inner_->open_write(path, mode); });
  }
  // Flushes pass through uncounted, as do reads, stats, listings and plain writes below, so they
  // never shift the numbering of kill points.
  std::error_code sync_file(File& file) override { return inner_->sync_file(file); }
  std::error_code sync_folder(const RootedPath& folder) override {
    return inner_->sync_folder(folder);
  }
  std::expected<FileStat, std::error_code> stat(const fs::path& path) override {
    return inner_->stat(path);
  }
  std::expected<FileStat, std::error_code> lstat(const RootedPath& path) override {
    return inner_->lstat(path);
  }
  std::expected<File, std::error_code> open_read(const RootedPath& path) override {
    return inner_->open_read(path);
  }
  std::error_code create_folders(const RootedPath& path) override {
    return inner_->create_folders(path);
  }
  std::error_code remove(const RootedPath& path) override {
    return counted("remove", path.full(), {}, [&] { return inner_->remove(path); });
  }
  std::expected<std::size_t, std::error_code> read(File& file,
                                                   std::span<std::byte> buffer) override {
    return inner_->read(file, buffer);
  }
  std::expected<std::size_t, std::error_code> read_at(File& file, std::span<std::byte> buffer,
                                                      std::uint64_t offset) override {
    return inner_->read_at(file, buffer, offset);
  }
  std::error_code write(File& file, std::span<const std::byte> bytes) override {
    return inner_->write(file, bytes);
  }
  std::expected<FileStat, std::error_code> stat_file(File& file) override {
    return inner_->stat_file(file);
  }
  std::expected<std::vector<std::string>, std::error_code> list_folder(
      const RootedPath& folder) override {
    return inner_->list_folder(folder);
  }

 private:
  std::shared_ptr<FileSystem> inner_;
  std::uint64_t kill_at_;
  bool after_;
  std::atomic<std::uint64_t> count_{0};
  // DARSK_CRASH_TRACE lists every counted call on standard error, for choosing kill points.
  const bool trace_ = std::getenv("DARSK_CRASH_TRACE") != nullptr;
};

// Flags are read from index 2 on, each with a value except --kill-after.
std::optional<ChildOptions> parse(int argc, char** argv) {
  ChildOptions o;
  // Accepts only text that is wholly a number fitting out's type: "12x" and "" both fail because
  // end must reach the text's end.
  auto number = [](std::string_view text, auto& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
  };
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--kill-after") {
      o.kill_after = true;
    } else if (!has_value) {
      return std::nullopt;
    } else if (arg == "--url") {
      o.url = argv[++i];
    } else if (arg == "--token") {
      o.token = argv[++i];
    } else if (arg == "--root") {
      o.root = argv[++i];
    } else if (arg == "--store") {
      o.store = argv[++i];
    } else if (arg == "--cycles") {
      if (!number(argv[++i], o.cycles) || o.cycles < 1) return std::nullopt;
    } else if (arg == "--kill-local-op") {
      if (!number(argv[++i], o.kill_local_op)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // An empty token passes this check; only these three are required.
  if (o.url.empty() || o.root.empty() || o.store.empty()) return std::nullopt;
  return o;
}

// What one cycle produced, gathered from daemon events until its status leaves Syncing.
struct CycleEnd {
  SyncStatus status;
  std::optional<SyncSummary> summary;
  std::vector<std::string> errors;
};

const char* status_word(const SyncStatus& status) {
  switch (status.kind()) {
    case SyncStatusKind::Idle: return "idle";
    case SyncStatusKind::Syncing: return "syncing";
    case SyncStatusKind::Paused: return "paused";
    case SyncStatusKind::Offline: return "offline";
    case SyncStatusKind::AuthRequired: return "auth-required";
    case SyncStatusKind::Error: return "error";
  }
  // Reached only if kind() returns a value outside the listed enumerators.
  return "?";
}

// Every cycle starts by setting Syncing and ends with another status.
asio::awaitable<std::optional<CycleEnd>> next_cycle_end(EventReceiver& events) {
  // The Idle status is a placeholder; next_cycle_end overwrites it before returning a CycleEnd.
  CycleEnd end{SyncStatus::idle(), std::nullopt, {}};
  // Statuses seen before the first Syncing are skipped, so a non-Syncing state that arrives before
  // this cycle starts cannot end it.
  bool started = false;
  for (;;) {
    auto event = co_await events.receive();
    if (!event) {
      // A closed stream means no further events; nullopt makes run_child stop cycling.
      if (event.error().kind == rt::BroadcastErrorKind::closed) co_return std::nullopt;
      continue;  // lagged: cannot happen at one cycle's few events
    }
    if (const auto* state = std::get_if<DaemonEvent::StateChanged>(&event->value)) {
      if (state->status.kind() == SyncStatusKind::Syncing) {
        started = true;
      } else if (started) {
        end.status = state->status;
        co_return end;
      }
    } else if (const auto* synced = std::get_if<DaemonEvent::WorkspaceSynced>(&event->value)) {
      // If several WorkspaceSynced events arrive in one cycle, the last summary is kept.
      end.summary = synced->summary;
    } else if (const auto* error = std::get_if<DaemonEvent::Error>(&event->value)) {
      end.errors.push_back(error->message);
    }
  }
}

}  // namespace

int run_child(int argc, char** argv) {
  const std::optional<ChildOptions> options = parse(argc, argv);
  if (!options) {
    std::fputs("crash child: bad command line\n", stderr);
    return 2;
  }
  // Stays 3 unless a cycle converges; 2 is returned earlier for a bad command line.
  int outcome = 3;
  {
    // The enclosing block destroys the daemon and runtime before the final verdict line is
    // written.
    rt::Runtime runtime({.async_workers = 2, .blocking_workers = 4});
    auto killing = std::make_shared<KillingFileSystem>(make_desktop_file_system(),
                                                       options->kill_local_op, options->kill_after);
    DaemonOptions daemon_options;
    daemon_options.fs = killing;
    // The replacement watcher always fails with a fatal Io error naming the root, so the daemon
    // runs without file events.
    daemon_options.start_watcher = [](rt::Runtime&, const fs::path& root, std::shared_ptr<EchoMap>,
                                      std::shared_ptr<DirtySet>)
        -> std::expected<WatchHandle, WatcherError> {
      return std::unexpected(WatcherError{WatcherError::Kind::Io, 0, root.string(), true});
    };
    auto api = std::make_shared<api::ApiClient>(
        options->url, std::make_shared<api::InMemoryTokenSource>(options->token));
    DaemonConfig config{options->root, options->store, "crash-test", std::chrono::hours(24), api};
    DaemonHandle daemon = start_daemon(runtime, std::move(config), std::move(daemon_options));
    EventReceiver events = daemon.subscribe();

    for (int cycle = 1; cycle <= options->cycles; ++cycle) {
      // Each cycle is started explicitly; block_on waits for the request, then for that cycle's
      // end.
      rt::block_on(runtime, daemon.sync_now());
      std::optional<CycleEnd> end = rt::block_on(runtime, next_cycle_end(events));
      // The event stream has closed: no more cycles run and outcome stays 3.
      if (!end) break;
      const SyncSummary s = end->summary.value_or(SyncSummary{});
      // Only the first error is printed, with newlines replaced so the report remains one line.
      std::string error = end->errors.empty() ? "-" : end->errors.front();
      for (char& c : error) c = c == '\n' ? ' ' : c;
      // For example "cycle 3 idle 0 0 0 0 0 0 -" for a quiet, error-free cycle.
      say(fmt::format("cycle {} {} {} {} {} {} {} {} {}", cycle, status_word(end->status),
                      s.uploaded, s.downloaded, s.moved, s.deleted, s.conflicts, s.skipped, error));
      // Converged: Idle, no errors, and a summary present that equals a default SyncSummary; a
      // cycle without any summary does not count.
      if (end->status == SyncStatus::idle() && end->errors.empty() && end->summary &&
          *end->summary == SyncSummary{}) {
        outcome = 0;
        break;
      }
    }
    // The daemon is shut down first, so the printed count includes any calls made during shutdown.
    rt::block_on(runtime, daemon.shutdown());
    say(fmt::format("local-ops {}", killing->count()));
  }
  say(outcome == 0 ? "converged" : "not converged");
  return outcome;
}

}  // namespace darsk::sync::crash
