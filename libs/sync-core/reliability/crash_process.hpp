// A child process of the crash suite: this same program re-run with --crash-child, its standard
// output on a pipe the parent reads line by line, its standard error in a log file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace darsk::sync::crash {

class ChildProcess {
 public:
  // `env` entries ("NAME=value") are added to this process's environment, replacing the same
  // names.
  ChildProcess(std::vector<std::string> args, const std::vector<std::string>& env,
               const std::filesystem::path& log);
  ~ChildProcess();  // kills a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads the child's output until `stop` returns true for one of its lines (true), or until its
  // output ends (false). `between` runs between reads, at least every `every`, and stops the wait
  // when it returns true (true).
  bool wait_for(const std::function<bool(const std::string& line)>& stop,
                const std::function<bool()>& between = {},
                std::chrono::milliseconds every = std::chrono::milliseconds(20));

  static constexpr int kTimedOut = -1000;

  void kill();  // SIGKILL, then reaped
  // Reads the rest of the output and reaps the child: its exit code, or -signal. A child still
  // running after `limit` (only a hung one: the limit is generous) is killed: kTimedOut.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(240));

  const std::vector<std::string>& lines() const { return lines_; }
  std::string output() const;  // every line so far, joined

 private:
  bool read_available();  // false at the end of the output

  pid_t pid_ = -1;
  int out_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t scanned_ = 0;  // lines already shown to wait_for's `stop`
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace darsk::sync::crash
