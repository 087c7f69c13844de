// What a user's desktop holds around the program, as the acceptance suite provides it: the local
// drive service as its own process, a tray host and a notification server on the session bus, and
// another device that changes the drive over the service's HTTP API.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "darsk/api/api_client.hpp"
#include "darsk/rt/runtime.hpp"

namespace darsk::acceptance {

// darsk-local-drive on 127.0.0.1 with its drive kept in `drive_dir`; the same port across
// restarts, so that a signed-in program finds it again.
class LocalDriveService {
 public:
  explicit LocalDriveService(std::filesystem::path drive_dir);
  ~LocalDriveService();
  LocalDriveService(const LocalDriveService&) = delete;
  LocalDriveService& operator=(const LocalDriveService&) = delete;

  // Starts the program and waits until it answers; false (with a test failure) when it did not.
  bool start();
  // Ends it politely and waits for its end; it saves its drive first.
  void stop();
  // Holds the running service still (SIGSTOP) and lets it go on (SIGCONT): requests made
  // meanwhile wait unanswered on an open connection, as behind a stalled link.
  void freeze();
  void thaw();
  bool running() const { return pid_ > 0; }
  std::string url() const;
  int port() const { return port_; }
  const std::filesystem::path& drive_dir() const { return drive_dir_; }

 private:
  std::filesystem::path drive_dir_;
  int port_ = 0;
  GPid pid_ = 0;
};

// A port on 127.0.0.1 that refuses every connection: bound for as long as this lives, so no one
// else can listen on it, and never listening itself.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A tray host (org.kde.StatusNotifierWatcher) and a notification server, served from a thread and
// a bus connection of their own so that the program's blocking calls to them are answered.
class DesktopServices {
 public:
  struct Options {
    bool tray_host = true;
  };
  explicit DesktopServices(Options options);
  ~DesktopServices();
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  // The registered tray item's bus name and object path; nullopt before it registered.
  std::optional<std::pair<std::string, std::string>> tray_item() const;
  // Forgets the registered item, for a new start of the program to register its own.
  void forget_tray_item();
  // The summary and body of every Notify call, in order.
  std::vector<std::pair<std::string, std::string>> notices() const;
  // The titles the tray item announced (NewTitle) or showed, in order.
  std::vector<std::string> titles() const;
  void note_title(std::string title);

  GDBusConnection* connection() const { return connection_; }

  struct State;

 private:
  void run();
  Options options_;
  std::shared_ptr<State> state_;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// The other device: signed in with its own device token, acting on the drive's top level.
class OtherDevice {
 public:
  OtherDevice(std::string base_url, const std::string& email, const std::string& password);
  ~OtherDevice();

  bool signed_in() const { return client_ != nullptr; }
  // The files and folders at the top of the drive, by name.
  std::map<std::string, api::NodeDto> top_level();
  std::optional<std::string> content(const std::string& name);
  bool put(const std::string& name, const std::string& content);  // new or overwritten
  bool remove(const std::string& name);

 private:
  rt::Runtime runtime_{rt::RuntimeOptions{.async_workers = 1, .blocking_workers = 1}};
  std::unique_ptr<api::ApiClient> client_;
};

}  // namespace darsk::acceptance
