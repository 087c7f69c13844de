/*
 * Starts this same program again as a child with posix_spawn. The child gets this process's
 * environment plus overrides, a close-on-exec pipe as its standard output and a log file appended
 * to as its standard error. The parent reads the pipe in chunks, keeps the complete lines in
 * lines_ and holds an unfinished tail in partial_. wait_for shows each line once to a stop
 * predicate and polls in between; wait_exit drains what is left and reaps the child. Both kill and
 * wait_exit set reaped_, so the destructor kills only a child that nobody reaped.
 */
#include "crash_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace darsk::sync::crash {
namespace {

// /proc/self/exe is the Linux link to the running program; the child is the same binary, and main
// sends it to run_child on --crash-child.
std::filesystem::path self_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot find this program: " + ec.message());
  return path;
}

// The text before the first '='; an entry without '=' is its own name, since find gives npos and
// substr then takes the whole string.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> args, const std::vector<std::string>& env,
                           const std::filesystem::path& log) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // An inherited entry is dropped when any override has the same name, so XDG_DATA_HOME=/x
    // replaces an inherited XDG_DATA_HOME instead of adding a second entry for it.
    for (const std::string& extra : env) replaced = replaced || name_of(extra) == name_of(entry);
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());

  const std::string program = self_path().string();
  args.insert(args.begin(), program);
  // argv and envp point into args and environment, which must not change or be destroyed until
  // posix_spawn returns.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the spawned program; the dup2 to standard output gives
  // the child a copy without that flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(),
                                    envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The write end has just been closed here in every case, so once the child, the only writer
  // left, exits or dies, read returns 0.
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(spawned));
  }
  out_ = pipe_fds[0];
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) kill();
  if (out_ >= 0) ::close(out_);
}

// One read of at most 4096 bytes. EINTR counts as more to come, while 0 or any other error means
// the end. Complete lines go to lines_, and a trailing piece without a newline waits in partial_
// for the next read.
bool ChildProcess::read_available() {
  char buffer[4096];
  const ssize_t n = ::read(out_, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  partial_.append(buffer, static_cast<std::size_t>(n));
  for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
    lines_.push_back(partial_.substr(0, end));
    partial_.erase(0, end + 1);
  }
  return true;
}

bool ChildProcess::wait_for(const std::function<bool(const std::string&)>& stop,
                            const std::function<bool()>& between,
                            std::chrono::milliseconds every) {
  for (;;) {
    // scanned_ persists across calls, so a later wait_for never shows stop a line an earlier one
    // already showed it.
    for (; scanned_ < lines_.size(); ++scanned_) {
      if (stop && stop(lines_[scanned_])) {
        ++scanned_;
        return true;
      }
    }
    if (between && between()) return true;
    pollfd p{out_, POLLIN, 0};
    // With between, poll waits at most `every`, so between runs at least that often; without it,
    // poll blocks until output arrives or the pipe closes.
    const int ready = ::poll(&p, 1, between ? static_cast<int>(every.count()) : -1);
    if (ready < 0 && errno != EINTR) return false;
    // At the end of output, the lines completed by the last successful read are still shown to
    // stop before giving up.
    if (ready > 0 && !read_available()) {
      for (; scanned_ < lines_.size(); ++scanned_) {
        if (stop && stop(lines_[scanned_])) {
          ++scanned_;
          return true;
        }
      }
      return false;
    }
  }
}

void ChildProcess::kill() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  // waitpid is retried on EINTR so that the child is reaped and status_ holds its end.
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

int ChildProcess::wait_exit(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // With no stop predicate, wait_for returns true only through between, that is, once the deadline
  // passed; false means the output ended.
  const bool ended = wait_for({}, [&] { return std::chrono::steady_clock::now() > deadline; },
                              std::chrono::milliseconds(200));
  if (ended) {
    kill();  // the deadline passed: a hung child
    return kTimedOut;
  }
  // The output can end before the process does, so this waitpid blocks until the child has exited.
  if (!reaped_) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A child ended by a signal gives the negated signal number, e.g. -9 for SIGKILL; kTimedOut
  // (-1000) lies outside both exit codes and these.
  if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
  return -1;
}

// partial_ is appended as it stands, so an unfinished last line appears without a newline.
std::string ChildProcess::output() const {
  std::string out;
  for (const std::string& line : lines_) out += line + "\n";
  return out + partial_;
}

}  // namespace darsk::sync::crash
