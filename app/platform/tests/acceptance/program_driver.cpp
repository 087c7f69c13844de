/*
 * Drives the running drive program from inside its own process. Page helpers run JavaScript in the
 * drive window's web view and read its answers back as text, the Tray helpers query and click the
 * tray item's exported menu over the session bus, and the file helpers work in the session's
 * scratch folder. All waiting goes through eventually, which spins the default main context so the
 * program keeps working while a test waits. The quit helpers stamp g_quit_clicked; run_program
 * clears it before a run, uses it to choose between ending the program with 7 or arming a
 * 120-second hang guard, and afterwards turns it into the time last_quit_duration reports.
 */
#include "program_driver.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "../shell_run_support.hpp"

// Last: the X11 headers define macros (None, Bool) that other headers use as names.
#include <gdk/gdkx.h>

#ifndef DARSK_DRIVE_EXE
#error "DARSK_DRIVE_EXE names the program"
#endif
#ifndef DARSK_SCREENSHOT_DIR
#error "DARSK_SCREENSHOT_DIR names the pictures' folder"
#endif

namespace darsk::acceptance {
namespace {

using Clock = std::chrono::steady_clock;

// Serialises text as a JSON string literal, with quotes and escapes, which is also a valid
// JavaScript string literal; for example a"b becomes "a\"b", so any text can be spliced into an
// evaluated script.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// Keeps the labels the badge showed in the page, so that short states are seen too.
constexpr const char* kBadgeHistory = R"(
  if (!window.__badges) {
    window.__badges = [];
    const note = () => {
      const label = document.querySelector('.badge-label')?.textContent ?? '';
      if (label && window.__badges[window.__badges.length - 1] !== label) window.__badges.push(label);
    };
    new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});
    note();
  }
  return JSON.stringify(window.__badges);)";

// When the steps asked the program to end; empty means they never did, and run_program then ends
// it with 7 itself.
std::optional<Clock::time_point> g_quit_clicked;
// Time from the quit request until run_drive_program returned, set only by a run that had a
// request; other runs leave the previous value in place.
std::chrono::milliseconds g_quit_duration{0};

}  // namespace

// ASSERT_TRUE returns from this function when no tray item ever registers, leaving the stamp
// unset.
void quit_from_tray(const Tray& tray) {
  ASSERT_TRUE(eventually([&] { return tray.registered(); }));
  // Stamped before the click, so the reported duration includes the menu round trips of the click
  // itself.
  g_quit_clicked = Clock::now();
  if (!eventually([&] { return tray.click("Quit"); }, std::chrono::milliseconds(200))) {
    // Without the stamp run_program sees the steps as not having ended the program and requests
    // exit 7 itself.
    g_quit_clicked.reset();
    ADD_FAILURE() << "no Quit in the tray's menu";
  }
}

// The stamp tells run_program that the program was ended on purpose, so it arms the hang guard
// instead of ending it with 7.
void end_program(app::gtk::Shell& shell, int code) {
  g_quit_clicked = Clock::now();
  shell.request_exit(code);
}

// gtk_window_close sends the same delete request as the window's close button; whether that ends
// the program is up to the program.
void close_window_to_quit(app::gtk::Shell& shell, std::string_view label) {
  g_quit_clicked = Clock::now();
  gtk_window_close(shell.window(label));
}

std::chrono::milliseconds last_quit_duration() { return g_quit_duration; }

// The condition is checked first, so one that already holds returns true at once. Between checks
// the loop is iterated without blocking until `every` has passed. The deadline is only compared
// after a failed check, so a slow `done` can run past it. With the defaults, 100 ms and 120 s,
// that is about 1200 checks.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds every,
                std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  while (!done()) {
    if (Clock::now() > until) return false;
    const auto next = Clock::now() + every;
    while (Clock::now() < next) {
      // A pending event is dispatched at once; with none, a 2 ms sleep keeps this from spinning
      // the CPU.
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
  }
  return true;
}

// Null until the shell has made the drive window's web view; ready() tests for that first.
WebKitWebView* DrivePage::view() const { return shell_.web_view(app::kDriveWindow); }

std::string DrivePage::eval(const std::string& body) const {
  return app::gtk::test::eval(view(), body);
}

// The order matters: the view is checked for null before it is asked whether it is loading, and
// the page must both expose window.__DARSK__ and show a screen other than none or "boot".
bool DrivePage::ready() const {
  return view() != nullptr && !webkit_web_view_is_loading(view()) &&
         eval("return typeof window.__DARSK__;") == "object" && !screen().empty() &&
         screen() != "boot";
}

// The data-screen value of the first element carrying one, or '' when the page has none.
std::string DrivePage::screen() const {
  return eval("return document.querySelector('[data-screen]')?.dataset.screen ?? '';");
}

std::string DrivePage::badge() const {
  return eval("return document.querySelector('.badge-label')?.textContent ?? '';");
}

// The texts of all error banners, joined by newlines; '' when there are none.
std::string DrivePage::errors() const {
  return eval(
      "return [...document.querySelectorAll('.banner-error')].map((e) => e.textContent)"
      ".join('\\n');");
}

std::string DrivePage::text() const { return eval("return document.body.innerText;"); }

// The name is quoted twice: the inner JSON string keeps its double quotes inside the outer
// JavaScript literal, so the selector becomes input[name="x"] for a name x. The value goes through
// HTMLInputElement.prototype's own value setter, not through a setter the element itself may
// override, and the input event bubbles so listeners on ancestors see it.
void DrivePage::fill(const std::string& name, const std::string& value) const {
  const std::string result = eval(
      "const el = document.querySelector('input[name=' + " + quoted(quoted(name)) + " + ']');"
      "if (!el) return 'no field';"
      "el.focus();"
      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, " +
      quoted(value) +
      ");"
      "el.dispatchEvent(new Event('input', {bubbles: true}));"
      "return 'ok';");
  // "no field" means no input with that name existed when the script ran.
  EXPECT_EQ(result, "ok") << "the field " << name;
}

// '' both for an empty input and for one that does not exist.
std::string DrivePage::value_of(const std::string& name) const {
  return eval("return document.querySelector('input[name=' + " + quoted(quoted(name)) +
              " + ']')?.value ?? '';");
}

// Takes the first button or summary whose trimmed text equals label exactly and is not disabled; a
// summary has no disabled property, so it always qualifies.
bool DrivePage::click(const std::string& label) const {
  return eval("const el = [...document.querySelectorAll('button, summary')]"
              "  .find((e) => e.textContent.trim() === " +
              quoted(label) +
              " && !e.disabled);"
              "if (!el) return 'none';"
              "el.click();"
              "return 'ok';") == "ok";
}

// The script installs the MutationObserver on its first run, so the history starts with the label
// shown at that moment. Text that does not parse, or is not an array, gives an empty list because
// parse runs with exceptions off.
std::vector<std::string> DrivePage::badge_history() const {
  const auto parsed = nlohmann::json::parse(eval(kBadgeHistory), nullptr, false);
  if (!parsed.is_array()) return {};
  return parsed.get<std::vector<std::string>>();
}

void DrivePage::forget_badge_history() const {
  // Running the recording script first makes sure the observer exists, so later changes are still
  // recorded after the reset below.
  badge_history();  // the recording is in place
  // The history restarts from the label now shown, so the next badge_history reads only what
  // changed after this call.
  eval("window.__badges = [document.querySelector('.badge-label')?.textContent ?? ''];");
}

// Makes an asynchronous bus call to the registered tray item and spins the loop until its callback
// ran. The returned reply belongs to the caller, who must unref it; null means no item is
// registered or the call failed. `state` lives on this frame, and the 30-second call timeout makes
// the callback come well inside the wait's 120-second deadline.
GVariant* Tray::call(const std::string& path, const char* interface, const char* method,
                     GVariant* params, const GVariantType* reply) const {
  const auto item = services_.tray_item();
  if (!item) {
    // g_dbus_connection_call would have consumed a floating params value; here it is sunk and
    // released instead so that it is not leaked.
    if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
    return nullptr;
  }
  struct State {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;
  } state;
  g_dbus_connection_call(
      services_.connection(), item->first.c_str(), path.c_str(), interface, method, params, reply,
      G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        s->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error != nullptr) s->error = error->message;
        g_clear_error(&error);
        s->done = true;
      },
      &state);
  // Polled every millisecond, since each of these calls is a short round trip.
  EXPECT_TRUE(eventually([&] { return state.done; }, std::chrono::milliseconds(1)));
  // A failed call answers nothing; the callers wait for what they need (a new start's item
  // exports its menu a moment after it registered).
  return state.value;
}

// A Title that is not a string reads as ''. Each value read is also noted in the services' title
// history, so states read here count as well as those seen through signals.
std::string Tray::title() const {
  const auto item = services_.tray_item();
  if (!item) return "";
  GVariant* reply = call(item->second, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"),
                         G_VARIANT_TYPE("(v)"));
  if (reply == nullptr) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                        ? g_variant_get_string(value, nullptr)
                        : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  services_.note_title(out);
  return out;
}

// Takes two calls: the Menu property gives the menu's object path, then GetLayout with parent 0,
// depth -1 and an empty property list (meaning all properties) gives the whole tree. Only the
// root's direct children are listed; submenus are not flattened. Separators read as "-", items
// without a label keep '', invisible items are dropped, and enabled and visible count as true when
// absent.
std::vector<TrayMenuEntry> Tray::menu() const {
  const auto item = services_.tray_item();
  if (!item) return {};
  GVariant* path_reply = call(item->second, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                              G_VARIANT_TYPE("(v)"));
  if (path_reply == nullptr) return {};
  GVariant* path_value = nullptr;
  g_variant_get(path_reply, "(v)", &path_value);
  const std::string menu_path = g_variant_get_string(path_value, nullptr);
  g_variant_unref(path_value);
  g_variant_unref(path_reply);

  // The empty, null-terminated property-name list of GetLayout.
  const gchar* none[] = {nullptr};
  GVariant* layout = call(menu_path, "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (layout == nullptr) return {};
  std::vector<TrayMenuEntry> out;
  // Child 1 of the (u(ia{sv}av)) reply is the root item; its child 2 holds the children, each
  // boxed in a variant.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    TrayMenuEntry entry;
    GVariant* props = nullptr;
    // The nullptr skips the child's own children.
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
    const gchar* text = nullptr;
    const gchar* type = nullptr;
    gboolean enabled = TRUE, visible = TRUE;
    g_variant_lookup(props, "enabled", "b", &enabled);
    g_variant_lookup(props, "visible", "b", &visible);
    // The type is checked before the label, so a separator that also has a label still reads as
    // "-".
    if (g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator") {
      entry.label = "-";
    } else if (g_variant_lookup(props, "label", "&s", &text)) {
      entry.label = text;
    }
    entry.enabled = enabled == TRUE;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    if (visible) out.push_back(std::move(entry));
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return out;
}

// The first visible entry's label, or '' when the menu is empty or unreadable.
std::string Tray::status_item() const {
  const auto entries = menu();
  return entries.empty() ? "" : entries.front().label;
}

// Only the first entry whose label matches exactly and is enabled is clicked; the function returns
// after it, whatever the outcome. The menu path is fetched again for the Event call, which sends
// "clicked" with an int32 0 as data and timestamp 0; a null reply type accepts any answer.
bool Tray::click(const std::string& label) const {
  const auto item = services_.tray_item();
  if (!item) return false;
  for (const auto& entry : menu()) {
    if (entry.label != label || !entry.enabled) continue;
    GVariant* path_reply = call(item->second, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                G_VARIANT_TYPE("(v)"));
    if (path_reply == nullptr) return false;
    GVariant* path_value = nullptr;
    g_variant_get(path_reply, "(v)", &path_value);
    const std::string menu_path = g_variant_get_string(path_value, nullptr);
    g_variant_unref(path_value);
    g_variant_unref(path_reply);
    GVariant* done = call(menu_path, "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0),
                                        static_cast<guint32>(0)),
                          nullptr);
    if (done == nullptr) return false;
    g_variant_unref(done);
    return true;
  }
  return false;
}

// Does nothing when the shell has no window with that label. The picture is taken by window id
// through an external import command, which needs the X11 backend.
void screenshot(app::gtk::Shell& shell, std::string_view label, const std::string& name) {
  GtkWindow* window = shell.window(label);
  if (window == nullptr) return;
  gtk_window_present(window);
  // A moment for the raise and the page's last change to be drawn; the picture checks nothing.
  const auto settle = Clock::now() + std::chrono::milliseconds(800);
  while (Clock::now() < settle) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  std::filesystem::create_directories(DARSK_SCREENSHOT_DIR);
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
  const std::string file = (std::filesystem::path(DARSK_SCREENSHOT_DIR) / (name + ".png")).string();
  const std::string command = "import -window " + std::to_string(xid) + " '" + file + "'";
  // The exit status of the shell command must be 0; the command is printed on failure.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Runs the program synchronously in this frame, so the lambdas below can hold references to its
// locals. argv points into the strings of `args`, which live until the function returns, and ends
// with the null pointer that argc leaves out. The steps are posted to the shell's loop from
// on_started, so they run on the main thread after startup.
int run_program(const std::function<void(app::gtk::Shell&, app::DriveApp&)>& steps,
                std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  bool steps_done = false;
  guint hang_guard = 0;
  // Clears any stamp left by an earlier run, so only this run's quit request counts.
  g_quit_clicked.reset();
  app::gtk::DriveProgramHooks hooks;
  hooks.on_started = [&](app::gtk::Shell& shell, app::DriveApp& app) {
    shell.post([&steps, &steps_done, &hang_guard, running = &shell, state = &app] {
      app::gtk::Shell& shell = *running;
      steps(shell, *state);
      steps_done = true;
      if (!g_quit_clicked) {
        shell.request_exit(7);  // the steps did not end the program: a failure
        return;
      }
      // Quit ends the program by itself; one that hangs is ended with 9 after a generous wait.
      struct Guard {
        app::gtk::Shell* shell;
        guint* id;
      };
      // Static, so its address stays valid after this lambda returns until the timer fires; each
      // run overwrites it.
      static Guard guard;
      guard = {&shell, &hang_guard};
      hang_guard = g_timeout_add_seconds(
          120,
          [](gpointer data) {
            auto* g = static_cast<Guard*>(data);
            *g->id = 0;
            g->shell->request_exit(9);
            return G_SOURCE_REMOVE;
          },
          &guard);
    });
  };
  const int status =
      app::gtk::run_drive_program(static_cast<int>(args.size()), argv.data(), std::move(hooks));
  // A guard still pending when the program ended on its own is removed so that it cannot fire in a
  // later run.
  if (hang_guard != 0) g_source_remove(hang_guard);
  if (g_quit_clicked) {
    g_quit_duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *g_quit_clicked);
  }
  // False when the program ended before the posted steps finished, for example when it never
  // reached them.
  EXPECT_TRUE(steps_done) << "the program ended before its steps did";
  return status;
}

// DARSK_SCRATCH when it is set, otherwise the system's temporary folder.
std::filesystem::path scratch() {
  const char* dir = std::getenv("DARSK_SCRATCH");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
}

std::filesystem::path sync_folder() {
  // The account's own folder below ~/Velka Drive, made at the sign-in.
  const auto base = scratch() / "home" / "Velka Drive";
  std::filesystem::path found;
  const auto made = [&] {
    std::error_code ec;
    // With an error_code a base that does not exist yet gives no entries instead of throwing, so
    // polling goes on until it is made. When there are several subfolders, the last one iterated
    // wins.
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
      if (entry.is_directory()) found = entry.path();
    }
    return !found.empty();
  };
  if (!eventually(made)) ADD_FAILURE() << "no account folder below " << base;
  // Falls back to the base folder itself after the failure above.
  return found.empty() ? base : found;
}

std::filesystem::path trash_files() { return scratch() / "data" / "Trash" / "files"; }

std::string read_file(const std::filesystem::path& path) {
  // A missing or unreadable file gives '', because the failed stream yields no characters.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // Written beside the session's folders and moved in whole, as an application saving a file
  // would, so the folder never shows a half-written file.
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::create_directories(scratch() / "writing");
  // Only the file name is kept, so two files of the same name share one staging path. rename
  // throws filesystem_error when it cannot move the file, for example across filesystems.
  const auto part = scratch() / "writing" / path.filename();
  {
    // The inner scope closes the stream, so all bytes are flushed before the rename.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::filesystem::rename(part, path);
}

std::vector<std::filesystem::path> files_holding(const std::filesystem::path& dir,
                                                 const std::string& needle) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // Folders it may not read are skipped; any other error ends the walk, returning the matches
  // found so far.
  for (auto it = std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    // Each regular file is read whole into memory for the search.
    if (read_file(it->path()).find(needle) != std::string::npos) out.push_back(it->path());
  }
  return out;
}

// argv[0] is the program's own path, followed by `args`. The child is not reaped by GLib, so
// waitpid can collect its status. Returns its exit code, 128 plus the signal number when a signal
// ended it, or -1 when it could not start or did not end within the deadline.
int second_start(const std::vector<std::string>& args) {
  std::vector<gchar*> argv{const_cast<gchar*>(DARSK_DRIVE_EXE)};
  for (const auto& arg : args) argv.push_back(const_cast<gchar*>(arg.c_str()));
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                     &pid, &error)) {
    ADD_FAILURE() << error->message;
    g_clear_error(&error);
    return -1;
  }
  // The hand-over is answered by this process's loop, so it spins while the second start runs.
  int status = 0;
  bool ended = false;
  EXPECT_TRUE(eventually(
      [&] {
        // Checked every 20 ms without blocking, so the loop keeps answering the running program.
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        return ended;
      },
      std::chrono::milliseconds(20)));
  g_spawn_close_pid(pid);
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace darsk::acceptance
