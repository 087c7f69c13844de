/*
 * Provides the world the acceptance tests run the program against. LocalDriveService spawns the
 * drive service as a child on a free loopback port and can pause, resume and stop it; RefusingPort
 * holds a bound port that refuses connections. DesktopServices serves a tray watcher and a
 * notification server on its own session-bus connection, with a main loop on its own thread, and
 * records what the program sends into a mutex-guarded State shared through shared_ptr with
 * in-flight bus callbacks. OtherDevice signs in over HTTP and then reads and writes the drive's
 * top level through the API client, blocking on its own runtime.
 */
#include "session_services.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "darsk/api/token_source.hpp"
#include "darsk/rt/block_on.hpp"
#include "darsk/sync/disk/content_hash.hpp"

#ifndef DARSK_LOCAL_DRIVE_EXE
#error "DARSK_LOCAL_DRIVE_EXE names the service program"
#endif

namespace darsk::acceptance {
namespace {

using Clock = std::chrono::steady_clock;

// A port no one listens on now; the service is started on it (a clash is retried by start()).
int unused_port() { return RefusingPort().port(); }

// Any HTTP response to GET / counts, whatever its status; a probe is bounded by a 2-second connect
// and a 5-second read timeout.
bool answers(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(5, 0);
  return static_cast<bool>(client.Get("/"));
}

}  // namespace

LocalDriveService::LocalDriveService(std::filesystem::path drive_dir)
    : drive_dir_(std::move(drive_dir)) {}

// A service that is still running is stopped and its exit status checked.
LocalDriveService::~LocalDriveService() { stop(); }

// Meaningful only once start() has chosen the port.
std::string LocalDriveService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Up to five attempts: the first keeps a port set beforehand, every later one picks a fresh port.
// A port found free can be taken again before the service binds it, so a child that exits while
// starting counts as a clash and is retried. Each attempt waits up to 60 seconds for an answer,
// polling every 20 ms.
bool LocalDriveService::start() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (port_ == 0 || attempt > 0) port_ = unused_port();
    const std::string port = std::to_string(port_);
    const std::string dir = drive_dir_.string();
    // The strings point into `port` and `dir`, which outlive the spawn call.
    gchar* argv[] = {const_cast<gchar*>(DARSK_LOCAL_DRIVE_EXE), const_cast<gchar*>("--port"),
                     const_cast<gchar*>(port.c_str()), const_cast<gchar*>("--drive-dir"),
                     const_cast<gchar*>(dir.c_str()), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_STDOUT_TO_DEV_NULL),
                       nullptr, nullptr, &pid_, &error)) {
      ADD_FAILURE() << "cannot start darsk-local-drive: " << error->message;
      g_clear_error(&error);
      return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it ended: the port was taken
        g_spawn_close_pid(pid_);
        pid_ = 0;
        break;
      }
      if (answers(port_)) return true;
      ::usleep(20'000);
    }
    // Still running but silent after 60 seconds is a failure, not a clash, so there is no retry.
    if (pid_ > 0) {
      ADD_FAILURE() << "darsk-local-drive does not answer on " << url();
      stop();
      return false;
    }
  }
  ADD_FAILURE() << "darsk-local-drive could not listen";
  return false;
}

// A stopped process answers nothing, so requests hang until thaw() rather than being refused.
void LocalDriveService::freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void LocalDriveService::thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// Blocks until the child exits and expects exit status 0 after the SIGTERM; does nothing when no
// service runs.
void LocalDriveService::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a frozen service takes the SIGTERM only once it runs again
  int status = 0;
  ::waitpid(pid_, &status, 0);
  g_spawn_close_pid(pid_);
  pid_ = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "darsk-local-drive: " << status;
}

// Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back. The
// socket never listens, so connections to that port are refused while it stays bound.
RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
  EXPECT_NE(port_, 0) << "cannot bind a port on 127.0.0.1";
}

RefusingPort::~RefusingPort() {
  // Closing the socket frees the port for others.
  if (fd_ >= 0) ::close(fd_);
}

// ---- the desktop's bus services ----

namespace {

// The interfaces are used below by position: 0 is the tray watcher, 1 the notification server.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

}  // namespace

// Shared with the bus callbacks on the service thread; the mutex guards item, notices and titles.
// item holds the bus name and object path of the last registered tray item, notices the summary
// and body of each Notify, and titles the tray's titles with consecutive duplicates collapsed;
// next_notice gives Notify ids from 1.
struct DesktopServices::State {
  mutable std::mutex mutex;
  std::optional<std::pair<std::string, std::string>> item;
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<std::string> titles;
  guint next_notice = 1;
  guint title_subscription = 0;
  GDBusConnection* connection = nullptr;
};

namespace {

// Reads the item's Title asynchronously; the reply is dispatched on the service thread's context,
// where both callers run. The heap copy of `keep` keeps State alive until the reply and is deleted
// whether or not one came; failed replies add nothing, and a title equal to the last one recorded
// is not added again.
void read_title(DesktopServices::State* state, const std::string& name, const std::string& path,
                std::shared_ptr<DesktopServices::State> keep) {
  g_dbus_connection_call(
      state->connection, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* held = static_cast<std::shared_ptr<DesktopServices::State>*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply != nullptr) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            std::lock_guard lock((*held)->mutex);
            std::string title = g_variant_get_string(value, nullptr);
            if ((*held)->titles.empty() || (*held)->titles.back() != title) {
              (*held)->titles.push_back(std::move(title));
            }
          }
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        delete held;
      },
      new std::shared_ptr<DesktopServices::State>(std::move(keep)));
}

}  // namespace

// The connection is made while the new context is the thread default, so its object handlers and
// signal subscriptions are dispatched on that context, which run() then drives on its own thread.
// Without a session bus the constructor returns with no loop or thread, and the destructor skips
// them.
DesktopServices::DesktopServices(Options options)
    : options_(options), state_(std::make_shared<State>()) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  state_->connection = connection_;
  if (connection_ == nullptr) {
    ADD_FAILURE() << "no session bus";
    g_main_context_pop_thread_default(context_);
    return;
  }

  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Captureless lambdas in one static table serve both objects, with `this` as their data.
  static const GDBusInterfaceVTable vtable = {
      // method calls
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
         const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<DesktopServices*>(data);
        const std::string m = method;
        if (std::string(interface) == "org.freedesktop.Notifications") {
          if (m == "Notify") {
            const gchar *app, *icon, *summary, *body;
            guint replaces = 0;
            // The app name, icon, actions, hints and timeout are skipped; replaces_id is read but
            // not used, so each Notify is recorded as a new entry with a new id.
            g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary,
                          &body, nullptr, nullptr, nullptr);
            guint id = 0;
            {
              std::lock_guard lock(self->state_->mutex);
              self->state_->notices.emplace_back(summary, body);
              id = self->state_->next_notice++;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
          } else if (m == "GetCapabilities") {
            const gchar* caps[] = {"body", "actions", nullptr};
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(^as)", caps));
          } else if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ssss)", "acceptance", "darsk", "1", "1.2"));
          } else {
            // CloseNotification and any other method get an empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
          }
          return;
        }
        // The argument may be an object path, with the sender as bus name, or a bus name using the
        // default path. For example, sender :1.5 passing /tray gives (:1.5, /tray), while passing
        // org.example.Tray gives (org.example.Tray, /StatusNotifierItem). A later registration
        // replaces the item.
        if (m == "RegisterStatusNotifierItem") {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          std::string name = sender, path = service;
          if (path.empty() || path[0] != '/') {
            name = service;
            path = "/StatusNotifierItem";
          }
          {
            std::lock_guard lock(self->state_->mutex);
            self->state_->item = {name, path};
          }
          // Every title change is read back, so that the tests see the states the tray went
          // through and not only the last one.
          struct Sub {
            std::shared_ptr<State> state;
            std::string name, path;
          };
          // Sub holds its own reference to State and is deleted by the subscription's destroy
          // notify.
          auto* sub = new Sub{self->state_, name, path};
          self->state_->title_subscription = g_dbus_connection_signal_subscribe(
              self->connection_, name.c_str(), "org.kde.StatusNotifierItem", nullptr,
              path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
              [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                 GVariant*, gpointer d) {
                auto* s = static_cast<Sub*>(d);
                if (std::string(signal) == "NewTitle" || std::string(signal) == "NewToolTip") {
                  read_title(s->state.get(), s->name, s->path, s->state);
                }
              },
              sub, [](gpointer d) { delete static_cast<Sub*>(d); });
          // The first read records the title the item has at registration, before any change
          // signal arrives.
          read_title(self->state_.get(), name, path, self->state_);
          g_dbus_method_invocation_return_value(invocation, nullptr);
          // The signal, like the RegisteredStatusNotifierItems property, names the item as its bus
          // name and path run together.
          g_dbus_connection_emit_signal(self->connection_, nullptr, "/StatusNotifierWatcher",
                                        "org.kde.StatusNotifierWatcher",
                                        "StatusNotifierItemRegistered",
                                        g_variant_new("(s)", (name + path).c_str()), nullptr);
          return;
        }
        // RegisterStatusNotifierHost, and any other watcher method, gets an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      // properties
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
         GError**, gpointer data) -> GVariant* {
        auto* self = static_cast<DesktopServices*>(data);
        const std::string p = property;
        // A host is always reported as registered, so the program sees a tray to show its item in.
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        // The remaining property is the item list, holding at most the one item registered last.
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->state_->mutex);
        if (self->state_->item) {
          const std::string text = self->state_->item->first + self->state_->item->second;
          g_variant_builder_add(&items, "s", text.c_str());
        }
        return g_variant_builder_end(&items);
      },
      nullptr,
      {}};
  // Without the tray_host option no watcher exists, which is how a desktop without a tray is
  // tested.
  if (options_.tray_host) {
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                      info->interfaces[0], &vtable, this, nullptr, nullptr);
  }
  g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                    info->interfaces[1], &vtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(info);

  // The names are taken before the program starts, so it finds them at once.
  const auto own = [&](const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    // Reply 1 means this connection became the name's primary owner; a failed call leaves 0.
    EXPECT_EQ(result, 1u) << "cannot own " << name;
  };
  if (options_.tray_host) own("org.kde.StatusNotifierWatcher");
  own("org.freedesktop.Notifications");
  // Popped here so that the service thread can make the context its own default in run().
  g_main_context_pop_thread_default(context_);

  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { run(); });
}

void DesktopServices::run() {
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
}

// The loop is stopped and its thread joined before anything is torn down, so no handler runs
// during teardown. After the connection closes, the remaining pending sources are dispatched, such
// as title-read replies, so their callbacks run and release what they hold before the context is
// unref'd.
DesktopServices::~DesktopServices() {
  if (loop_ != nullptr) {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  if (connection_ != nullptr) {
    if (state_->title_subscription != 0) {
      g_dbus_connection_signal_unsubscribe(connection_, state_->title_subscription);
    }
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (context_ != nullptr) {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
}

// Empty until the program registers its item, or after forget_tray_item.
std::optional<std::pair<std::string, std::string>> DesktopServices::tray_item() const {
  std::lock_guard lock(state_->mutex);
  return state_->item;
}

// registered() is false afterwards until an item registers again, for example after a new start of
// the program.
void DesktopServices::forget_tray_item() {
  std::lock_guard lock(state_->mutex);
  state_->item.reset();
}

std::vector<std::pair<std::string, std::string>> DesktopServices::notices() const {
  std::lock_guard lock(state_->mutex);
  return state_->notices;
}

std::vector<std::string> DesktopServices::titles() const {
  std::lock_guard lock(state_->mutex);
  return state_->titles;
}

// Uses the same rule as read_title: a title equal to the last one recorded is not added again.
void DesktopServices::note_title(std::string title) {
  std::lock_guard lock(state_->mutex);
  if (state_->titles.empty() || state_->titles.back() != title) {
    state_->titles.push_back(std::move(title));
  }
}

// ---- the other device ----

OtherDevice::OtherDevice(std::string base_url, const std::string& email,
                         const std::string& password) {
  // Signs in with email and password, then uses the session cookie to ask for a device token, and
  // builds the API client on that token. On either failure the constructor returns with no client
  // made.
  httplib::Client http(base_url);
  const auto signed_in =
      http.Post("/api/auth/sign-in/email",
                nlohmann::json{{"email", email}, {"password", password}}.dump(),
                "application/json");
  if (!signed_in || signed_in->status != 200) {
    ADD_FAILURE() << "the other device cannot sign in";
    return;
  }
  std::string cookie = signed_in->get_header_value("Set-Cookie");
  // Keeps only the cookie's name=value; with no ';' the whole header is kept.
  cookie = cookie.substr(0, cookie.find(';'));
  const auto device = http.Post(
      "/api/auth/device/token", httplib::Headers{{"Cookie", cookie}},
      nlohmann::json{{"name", "other device"}, {"platform", "linux"}, {"appVersion", "1.0.0"}}
          .dump(),
      "application/json");
  if (!device || device->status != 200) {
    ADD_FAILURE() << "the other device gets no token";
    return;
  }
  // A reply without a token field gives ''.
  const auto token = nlohmann::json::parse(device->body).value("token", std::string());
  client_ = std::make_unique<api::ApiClient>(
      std::move(base_url), std::make_shared<api::InMemoryTokenSource>(token));
}

OtherDevice::~OtherDevice() {
  // The client is released before the runtime is shut down.
  client_.reset();
  runtime_.shutdown();
}

// Follows next_page_token until none is given, keeping only nodes without a parent, keyed by name,
// so a later node of the same name replaces an earlier one. A failed page returns what was
// gathered before it.
std::map<std::string, api::NodeDto> OtherDevice::top_level() {
  std::map<std::string, api::NodeDto> out;
  std::optional<std::string> page;
  do {
    auto got = rt::block_on(runtime_, client_->snapshot(page));
    if (!got) {
      ADD_FAILURE() << "snapshot: " << got.error().detail;
      return out;
    }
    for (auto& node : got->items) {
      if (!node.parent_id) out[node.name] = node;
    }
    page = got->next_page_token;
  } while (page);
  return out;
}

std::optional<std::string> OtherDevice::content(const std::string& name) {
  const auto nodes = top_level();
  const auto it = nodes.find(name);
  // nullopt when no top-level node has that name, or when its download fails.
  if (it == nodes.end()) return std::nullopt;
  auto got = rt::block_on(runtime_, client_->download(it->second.id, std::nullopt));
  if (!got) return std::nullopt;
  return std::string(got->bytes.begin(), got->bytes.end());
}

// A name not yet at the top level is uploaded there as a new file; an existing one is overwritten,
// passing the etag the snapshot reported. Either way the content's SHA-256 in hex goes along, and
// the result is whether the call succeeded.
bool OtherDevice::put(const std::string& name, const std::string& content) {
  const auto nodes = top_level();
  const auto it = nodes.find(name);
  api::Bytes bytes(content.begin(), content.end());
  const std::string hash = sync::sha256_hex(std::string_view(content));
  if (it == nodes.end()) {
    return rt::block_on(runtime_, client_->upload(std::nullopt, name, std::move(bytes), hash))
        .has_value();
  }
  return rt::block_on(runtime_, client_->overwrite(it->second.id, std::move(bytes), hash,
                                                   it->second.etag))
      .has_value();
}

// False when the name is not at the top level or the delete fails.
bool OtherDevice::remove(const std::string& name) {
  const auto nodes = top_level();
  const auto it = nodes.find(name);
  if (it == nodes.end()) return false;
  return rt::block_on(runtime_, client_->delete_node(it->second.id)).has_value();
}

}  // namespace darsk::acceptance
