/*
 * Runs the GTK application with two WebKit windows, main and drive, which show the compiled-in
 * pages through the asset scheme and talk to the program through the injected bridge. Shell is a
 * thin front whose calls post work to Impl on the main loop, and Impl owns the web context, the
 * views and the listeners. A page call arrives in on_message, is checked against the ACL by its
 * view's committed URL, and goes to the command router, the on_facility hook or the built-in
 * shell_open; the answer is sent on the main thread. Events leave through emit, to the pages and
 * to listeners added with listen.
 */
#include "darsk/app/platform/gtk_shell.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "asset_scheme.hpp"
#include "bridge_script.hpp"
#include "darsk/app/facilities/facility_args.hpp"
#include "darsk/app/second_instance.hpp"
#include "darsk/app/web_app_address.hpp"

#ifndef DARSK_WEB_APP_URL
#define DARSK_WEB_APP_URL "https://app.velka.ai"
#endif
#ifndef DARSK_SIGN_IN_URL
#define DARSK_SIGN_IN_URL "https://accounts.velka.ai"
#endif

namespace darsk::app::gtk {

namespace {

// Chosen once, at the first use, so that every part of the run sees the same address.
const WebAppAddress& web_app_address() {
  // The environment variable is read only on this first call. A refused value is reported on
  // stderr, and the returned choice is kept as it is.
  static const WebAppAddress address = [] {
    const char* value = std::getenv(std::string(kWebAppUrlVariable).c_str());
    auto chosen = choose_web_app_address(
        DARSK_WEB_APP_URL, value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
    if (chosen.refused) {
      std::fprintf(stderr, "%s is not used: %s\n", std::string(kWebAppUrlVariable).c_str(),
                   chosen.refused->c_str());
    }
    return chosen;
  }();
  return address;
}

}  // namespace

std::string_view web_app_url() { return web_app_address().url; }
std::string_view sign_in_url() { return DARSK_SIGN_IN_URL; }

// Resolves /proc/self/exe once; a failed read leaves an empty path, which restart reports as
// unknown.
const std::filesystem::path& program_path() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
  }();
  return path;
}

// When the build's address does not parse as an origin pattern, a fixed pattern is used instead;
// the local origin is the asset scheme and host.
AclOrigins default_origins() {
  auto remote = OriginPattern::parse(web_app_url());
  if (!remote) remote = OriginPattern::parse("https://app.velka.ai/*");
  return {Origin{std::string(kAssetScheme), std::string(kAssetHost), std::nullopt}, *remote};
}

// emit delivers these names only to views whose committed page classifies as local.
bool Shell::is_local_only_event(std::string_view name) {
  return name == "drive://event" || name == "deep-link" || name == "drive://auth-complete";
}

namespace {

struct WindowSpec {
  std::string_view label;
  std::string_view title;
  int width, height, min_width, min_height;
  bool visible_at_start;
  bool taskbar_button;
};

// on_startup takes the first entry as the main window and the second as the drive window, so the
// order matters here. Only the main window is shown at start and has a taskbar button.
constexpr WindowSpec kWindows[] = {
    {kMainWindow, "Velka", 1200, 800, 800, 600, true, true},
    {kDriveWindow, "Velka Drive", 480, 640, 380, 480, false, false},
};

// Creates `folder` and its missing parents with mode 0700; an existing folder of ours is narrowed
// to 0700, since an older start may have left WebKit's 0755 on it.
void make_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  const std::filesystem::path parent = folder.parent_path();
  // Recursion climbs to the first existing ancestor; the parent != folder test stops it at a root,
  // whose parent is itself.
  if (!parent.empty() && parent != folder && !std::filesystem::exists(parent)) {
    make_private_folder(parent);
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return;
  struct stat st {};
  // Only a directory owned by the effective user that has a group or other bit set is narrowed:
  // 0755 & 077 is 055, so it becomes 0700. lstat does not follow links, so a symbolic link in that
  // place is left alone.
  if (errno == EEXIST && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    ::chmod(folder.c_str(), 0700);
  }
}

std::string answer_ok(const nlohmann::ordered_json& value) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["ok"] = true;
  answer["value"] = value;
  // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing, and
  // ordered_json keeps ok ahead of value in the text.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string answer_error(std::string_view text) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["ok"] = false;
  answer["error"] = text;
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One pending page call; answered once, on the main thread.
class PendingReply {
 public:
  // Takes its own references to the reply and the JS context, so an answer sent after on_message
  // has returned still has both.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const std::string& json_text) {
    // The answer goes back as a JS string; the relay's promise resolves with it and the bridge
    // parses it.
    JSCValue* value = jsc_value_new_string(context_, json_text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Static GTK callbacks receive a View* as user data and reach the shell through impl. The View
// lives in a unique_ptr, so that address stays fixed while views grows.
struct View {
  Shell::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  // The URL of the document the web view shows (set when a load commits), so a page that is
  // still running while another loads is judged by its own URL.
  std::string committed_uri;
};

}  // namespace

struct Shell::Impl {
  Impl(ShellOptions o, CommandRouter& r) : options(std::move(o)), router(r) {}

  ShellOptions options;
  CommandRouter& router;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<View>> views;
  std::map<std::string, std::vector<std::function<void(const std::string&)>>, std::less<>>
      listeners;
  std::vector<std::string> argv;
  int exit_code = 0;
  // True while the startup hold is in force, so that quit releases it only once.
  bool held = false;

  // The heap copy is owned by the idle source. It runs once at default priority on the main loop
  // and is then freed by the destroy notify.
  void post(std::function<void()> work) {
    auto* heap = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  View* find(std::string_view label) const {
    for (const auto& v : views) {
      if (v->label == label) return v.get();
    }
    return nullptr;
  }

  PageOrigin origin_of(const View& v) const {
    return classify_page(v.committed_uri, options.origins);
  }

  // Windows are destroyed and the list is cleared before the application quits, so a second call
  // only sets the code and quits again; held keeps the release from running twice.
  void quit(int code) {
    exit_code = code;
    if (held) {
      held = false;
      g_application_release(G_APPLICATION(app));
    }
    for (const auto& v : views) gtk_widget_destroy(v->window);
    views.clear();
    g_application_quit(G_APPLICATION(app));
  }

  // --- page calls -------------------------------------------------------------------------------

  void handle_call(View& v, const std::string& message, std::shared_ptr<PendingReply> reply) {
    // Parsed without exceptions: malformed text yields a discarded value, which fails is_object
    // and gets the generic error.
    const auto parsed = nlohmann::json::parse(message, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("command") || !parsed["command"].is_string()) {
      reply->send(answer_error("invalid command message"));
      return;
    }
    const std::string command = parsed["command"].get<std::string>();
    // Missing args become an empty object, the same as the bridge sends when the page passes
    // undefined.
    nlohmann::json args = parsed.contains("args") ? parsed["args"] : nlohmann::json::object();
    const PageOrigin origin = origin_of(v);
    // The ACL check runs before any routing, by the window's label and its page's origin, so a
    // refused name is never looked up.
    if (!command_granted(v.label, origin, command)) {
      reply->send(answer_error(acl_refusal(command)));
      return;
    }
    if (is_drive_command(command)) {
      // The result callback may run off the main thread. The answer text is built there, and only
      // the send is posted back; both captures keep the shared reply alive.
      const bool taken = router.dispatch(command, std::move(args), [this, reply](CommandResult r) {
        std::string text = r ? answer_ok(*r) : answer_error(r.error());
        post([reply, text = std::move(text)] { reply->send(text); });
      });
      if (!taken) reply->send(answer_error(command_not_found(command)));
      return;
    }
    // When the hook returns false, the name falls through to the shell's own facility.
    if (options.on_facility) {
      const bool taken = options.on_facility(command, args, [this, reply](CommandResult r) {
        std::string text = r ? answer_ok(*r) : answer_error(r.error());
        post([reply, text = std::move(text)] { reply->send(text); });
      });
      if (taken) return;
    }
    reply->send(run_facility(v, origin, command, args));
  }

  // Shell open, the one page facility the shell answers itself (the others come through
  // on_facility); every other granted name finds no handler.
  std::string run_facility(View&, PageOrigin, const std::string& command,
                           const nlohmann::json& args) {
    if (command != "shell_open") return answer_error(command_not_found(command));
    facilities::ArgReader reader(command, args);
    const std::string url = reader.text("url");
    if (reader.error()) return answer_error(*reader.error());
    if (!shell_open_allowed(url)) {
      return answer_error("shell open refused: only http, https and mailto URLs may be opened");
    }
    // The launch gets the URL with mail attachments taken out, while the check above ran on the
    // URL as the page gave it.
    const std::string target = without_mail_attachments(url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
      std::string text = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return answer_error(text);
    }
    // Success carries a null value, giving {"ok":true,"value":null}.
    return answer_ok(nullptr);
  }

  // Returns TRUE on every path, since each one answers through the PendingReply, either at once or
  // later from the main loop.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* v = static_cast<View*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
      pending->send(answer_error("invalid command message"));
      return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    // A null conversion becomes empty text, which then fails to parse and is answered as an
    // invalid command message.
    const std::string message = text != nullptr ? text : "";
    g_free(text);
    v->impl->handle_call(*v, message, std::move(pending));
    return TRUE;
  }

  // --- events -----------------------------------------------------------------------------------

  void emit(const std::string& name, const std::string& payload) {
    // Every view gets the event, except that local-only names skip views whose committed page is
    // not local. The a{sv} dictionary supplies the name and payload arguments that kEmitCall
    // reads.
    const bool local_only = Shell::is_local_only_event(name);
    for (const auto& v : views) {
      if (local_only && origin_of(*v) != PageOrigin::Local) continue;
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(name.c_str()));
      g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
      webkit_web_view_call_async_javascript_function(
          v->web_view, kEmitCall, -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value != nullptr) g_object_unref(value);
            g_clear_error(&error);  // a page that went away misses the event
          },
          nullptr);
    }
    const auto it = listeners.find(name);
    if (it != listeners.end()) {
      // Copied first, so a listener that adds another listener for this name cannot invalidate the
      // loop; the new one runs from the next emit.
      const auto copy = it->second;
      for (const auto& listener : copy) listener(payload);
    }
  }

  // --- navigation -------------------------------------------------------------------------------

  // Hands an http(s) address to the user's browser: a link out of the app's own pages is the
  // user's to follow, just not inside a window without an address bar.
  void open_in_browser(const std::string& target) {
    // Anything but http and https is dropped silently. When the open_in_browser option is set, it
    // replaces the system launch.
    const auto scheme = url_scheme(target);
    if (!scheme || (*scheme != "https" && *scheme != "http")) return;
    if (options.open_in_browser) {
      options.open_in_browser(target);
      return;
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
      std::fprintf(stderr, "cannot open %s: %s\n", target.c_str(),
                   error != nullptr ? error->message : "unknown error");
      g_clear_error(&error);
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* v = static_cast<View*>(data);
    // Response decisions only stop what the view cannot display; every other response gets the
    // default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // What the view cannot show would become a download: none is made in the views.
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    // A user gesture or a clicked link counts as the user's own, and that decides whether a
    // refused target is handed to the browser.
    const bool by_user = webkit_navigation_action_is_user_gesture(action) ||
                         webkit_navigation_action_get_navigation_type(action) ==
                             WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    const PageOrigin target_origin = classify_page(target, v->impl->options.origins);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // No second window: a link meant for one opens in the user's browser.
      if (by_user && target_origin != PageOrigin::Local) v->impl->open_in_browser(target);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Any other decision type gets WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    const PageOrigin current = v->impl->origin_of(*v);
    bool allowed = false;
    if (target_origin == PageOrigin::Local) {
      // Only the shell's own loads and local pages reach local pages: a page of another origin
      // that got here would be judged local while its script still runs.
      allowed = v->committed_uri.empty() || current == PageOrigin::Local;
    } else if (v->label == kMainWindow) {
      // The main window stays on the app's own pages and the remote web application; the
      // documents that carry no origin of their own (about:blank, data:, blob:) stay as before.
      const auto scheme = url_scheme(target);
      // Example: a clicked link from the main window to an outside https page is not allowed, so
      // it opens in the browser. In the drive window every non-local target is refused, and none
      // is opened anywhere.
      allowed = target_origin == PageOrigin::Remote ||
                (scheme && (*scheme == "about" || *scheme == "data" || *scheme == "blob")) ||
                (!scheme && target.starts_with("about:"));
      if (!allowed && by_user) v->impl->open_in_browser(target);
    }
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // No download is made in the views, whatever started it.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
  }

  static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* v = static_cast<View*>(data);
    const char* uri = webkit_web_view_get_uri(web_view);
    // Updated on every commit, including loads the policy let through, so origin_of follows the
    // document actually shown.
    v->committed_uri = uri != nullptr ? uri : "";
  }

  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* v = static_cast<View*>(data);
    gtk_widget_hide(window);  // closing only hides; the process lives on in the tray
    // Where nothing else leads back to the program, closing ends it: from the loop, not from
    // within this window's own signal.
    if (v->impl->options.quit_on_close && v->impl->options.quit_on_close(v->label)) {
      v->impl->post([impl = v->impl] { impl->quit(0); });
    }
    return TRUE;
  }

  // --- start-up ---------------------------------------------------------------------------------

  void create_context() {
    std::filesystem::path data = options.data_dir;
    // Without a configured folder, the user data directory joined with the application id is used.
    if (data.empty()) data = std::filesystem::path(g_get_user_data_dir()) / options.application_id;
    const std::filesystem::path web_data = data / "webview";
    const std::filesystem::path web_cache = data / "webview-cache";
    // Made private before WebKit makes them world-readable: they hold the pages' storage and
    // cookies. The HSTS store goes into the cache folder rather than beside them.
    for (const auto& folder : {data, web_data, web_cache}) make_private_folder(folder);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(),
        "hsts-cache-directory", web_cache.c_str(), nullptr);
    // The context keeps its own reference to the manager, so the local one is released.
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // The web processes run pages of a remote origin: confined, as WebKit can.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    // Registered before any window exists, so the first loads already find the scheme.
    register_asset_scheme(context, std::string(kAssetScheme), std::string(kAssetHost));
  }

  void create_window(const WindowSpec& spec, const std::string& page) {
    auto v = std::make_unique<View>();
    v->impl = this;
    v->label = std::string(spec.label);
    v->window = gtk_application_window_new(app);
    GtkWindow* window = GTK_WINDOW(v->window);
    const std::string title(spec.title);
    gtk_window_set_title(window, title.c_str());
    gtk_window_set_default_size(window, spec.width, spec.height);
    GdkGeometry geometry{};
    geometry.min_width = spec.min_width;
    geometry.min_height = spec.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_decorated(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, spec.taskbar_button ? FALSE : TRUE);
    gtk_window_set_focus_on_map(window, TRUE);
    // v.get() is the signal data for every handler of this view, and it stays valid after the move
    // into views.
    g_signal_connect(v->window, "delete-event", G_CALLBACK(on_delete), v.get());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge runs in the page's world and the relay in kBridgeWorld, both at document start of
    // the top frame. The reply handler is registered in kBridgeWorld alone, so only the relay can
    // post to it.
    WebKitUserScript* script = webkit_user_script_new(
        kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(relay);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, kMessageHandler, kBridgeWorld);
    // The detail part limits the signal to messages sent to kMessageHandler.
    const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), v.get());

    v->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                               "user-content-manager", content, nullptr));
    // The web view holds the content manager now, so this reference is released.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(v->web_view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Console output goes to stdout only when DARSK_SHELL_CONSOLE is set, to any value.
    if (g_getenv("DARSK_SHELL_CONSOLE") != nullptr) {
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }
    g_signal_connect(v->web_view, "decide-policy", G_CALLBACK(on_decide_policy), v.get());
    g_signal_connect(v->web_view, "load-changed", G_CALLBACK(on_load_changed), v.get());
    gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->web_view));
    gtk_widget_show(GTK_WIDGET(v->web_view));

    // The compiled-in start page leads to the build's address; one given at run time is opened
    // directly.
    const bool direct = v->label == kMainWindow && web_app_address().from_environment;
    const std::string uri = direct ? web_app_address().url
                                   : fmt::format("{}://{}/{}", kAssetScheme, kAssetHost, page);
    webkit_web_view_load_uri(v->web_view, uri.c_str());
    // A hidden window stays hidden after its load starts, until show_window or show_main shows it.
    if (spec.visible_at_start) gtk_window_present(window);
    views.push_back(std::move(v));
  }

  static void on_startup(GApplication* application, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    g_application_hold(application);  // hidden windows and the tray keep the process alive
    self->held = true;
    // Order matters: the context must exist before either window, and both windows before
    // on_setup, which may show and raise the drive window. A setup failure quits with code 1.
    self->create_context();
    self->create_window(kWindows[0], self->options.main_page);
    self->create_window(kWindows[1], self->options.drive_page);
    if (self->options.on_setup) {
      if (auto failure = self->options.on_setup()) {
        std::fprintf(stderr, "Failed to setup app: %s\n", failure->c_str());
        self->quit(1);
      }
    }
  }

  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The primary's own start is no hand-over.
    if (!g_application_command_line_get_is_remote(command_line)) return 0;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    // Deep links go to on_deep_link one at a time; a raise request falls back to show_main when no
    // on_raise is set.
    const auto action = route_second_instance(args);
    for (const auto& link : action.deep_links) {
      if (self->options.on_deep_link) self->options.on_deep_link(link);
    }
    if (action.raise_main_window) {
      if (self->options.on_raise) {
        self->options.on_raise();
      } else {
        self->show_main();
      }
    }
    return 0;
  }

  void show_main() {
    if (View* v = find(kMainWindow)) {
      GtkWindow* window = GTK_WINDOW(v->window);
      gtk_widget_show(v->window);
      gtk_window_deiconify(window);
      gtk_window_present(window);
    }
  }
};

Shell::Shell(ShellOptions options, CommandRouter& router)
    : impl_(std::make_unique<Impl>(std::move(options), router)) {
  (void)program_path();  // read now, before an update can replace the file
}

// Views are destroyed before the context they use, and the application is released last.
Shell::~Shell() {
  for (const auto& v : impl_->views) gtk_widget_destroy(v->window);
  impl_->views.clear();
  if (impl_->context != nullptr) g_object_unref(impl_->context);
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

int Shell::run(int argc, char** argv) {
  // Kept for restart, which re-executes the program with these same arguments.
  impl_->argv.assign(argv, argv + argc);
  impl_->app = gtk_application_new(impl_->options.application_id.c_str(),
                                   G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl_->app, "startup", G_CALLBACK(Impl::on_startup), impl_.get());
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(Impl::on_command_line), impl_.get());
  // Ctrl-C and a polite kill end the application through its own quit, with a code.
  const auto on_signal = [](gpointer data) -> gboolean {
    static_cast<Impl*>(data)->quit(0);
    return G_SOURCE_CONTINUE;  // removed below, once the loop has ended
  };
  const guint int_source = g_unix_signal_add(SIGINT, on_signal, impl_.get());
  const guint term_source = g_unix_signal_add(SIGTERM, on_signal, impl_.get());
  // Blocks until quit. Example: when setup fails, quit(1) sets exit_code, so run returns 1
  // whatever g_application_run reports.
  const int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  g_source_remove(int_source);
  g_source_remove(term_source);
  // A second start ends with the hand-over's status (0); the primary with the code it was given.
  return impl_->exit_code != 0 ? impl_->exit_code : status;
}

void Shell::post(std::function<void()> work) { impl_->post(std::move(work)); }

void Shell::emit_event(std::string name, std::string json_payload) {
  // Only the posting happens here; the pages and listeners are reached later from the main loop.
  impl_->post([impl = impl_.get(), name = std::move(name), payload = std::move(json_payload)] {
    impl->emit(name, payload);
  });
}

void Shell::listen(std::string name, std::function<void(const std::string&)> listener) {
  // Added at once rather than through the loop; on each emit of this name the listener gets the
  // payload text after the pages have been called.
  impl_->listeners[std::move(name)].push_back(std::move(listener));
}

void Shell::request_exit(int exit_code) {
  impl_->post([impl = impl_.get(), exit_code] { impl->quit(exit_code); });
}

void Shell::restart() {
  // All of this runs on the main loop. On success, execv does not return, so nothing after it runs
  // in this process.
  impl_->post([impl = impl_.get()] {
    const std::filesystem::path& program = program_path();
    if (program.empty()) {
      std::fprintf(stderr, "restart failed: the program's path is unknown\n");
      return;
    }
    std::vector<char*> args;
    for (auto& a : impl->argv) args.push_back(a.data());
    // An empty saved argv still gives execv the program path as argv[0].
    if (args.empty()) args.push_back(const_cast<char*>(program.c_str()));
    args.push_back(nullptr);
    // Without an application or its bus connection, the flush and the name release are skipped,
    // and execv is tried anyway.
    GDBusConnection* bus =
        impl->app != nullptr ? g_application_get_dbus_connection(G_APPLICATION(impl->app)) : nullptr;
    if (bus != nullptr) {
      // The notices posted before this are queued on the bus; exec would drop them.
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      // Given up now, so the new start becomes the primary instance instead of handing its
      // command line to this dying one.
      GVariant* released = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", impl->options.application_id.c_str()), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (released != nullptr) g_variant_unref(released);
    }
    execv(program.c_str(), args.data());
    // Only reached when the new start could not be made; the running instance stays.
    std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
  });
}

void Shell::show_window(std::string label) {
  // Each window call is posted and does nothing when no view has the label.
  impl_->post([impl = impl_.get(), label = std::move(label)] {
    if (View* v = impl->find(label)) gtk_widget_show(v->window);
  });
}

void Shell::hide_window(std::string label) {
  impl_->post([impl = impl_.get(), label = std::move(label)] {
    if (View* v = impl->find(label)) gtk_widget_hide(v->window);
  });
}

void Shell::unminimize_window(std::string label) {
  impl_->post([impl = impl_.get(), label = std::move(label)] {
    if (View* v = impl->find(label)) gtk_window_deiconify(GTK_WINDOW(v->window));
  });
}

void Shell::focus_window(std::string label) {
  impl_->post([impl = impl_.get(), label = std::move(label)] {
    if (View* v = impl->find(label)) gtk_window_present(GTK_WINDOW(v->window));
  });
}

void Shell::show_main_window() {
  impl_->post([impl = impl_.get()] { impl->show_main(); });
}

GtkWindow* Shell::window(std::string_view label) const {
  // Looked up directly rather than posted; before startup, or after quit has cleared the views, it
  // returns nullptr.
  View* v = impl_->find(label);
  return v != nullptr ? GTK_WINDOW(v->window) : nullptr;
}

WebKitWebView* Shell::web_view(std::string_view label) const {
  View* v = impl_->find(label);
  return v != nullptr ? v->web_view : nullptr;
}

}  // namespace darsk::app::gtk
