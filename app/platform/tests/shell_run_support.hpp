// What the shell's run tests share: spinning the main loop until a condition holds, running a
// real shell to its end and ending its steps, and running script in its pages. The tests run under
// under-xvfb (a private X display and session bus); the acceptance suite runs its page scripts
// with the same eval.
#pragma once

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "darsk/app/platform/gtk_shell.hpp"

namespace darsk::app::gtk::test {

using Clock = std::chrono::steady_clock;
inline constexpr auto kTimeout = std::chrono::seconds(60);

// Spins the main loop until `done` holds; false when the generous timeout passed first.
inline bool spin_until(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kTimeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) g_usleep(1000);
  }
  return true;
}

// Runs a shell made from `options` as the program `program_name` and returns its exit status.
// `on_setup` takes the place of the options' setup step and is handed the running shell.
inline int run_shell(ShellOptions options, CommandRouter& router, std::string program_name,
                     std::function<std::optional<std::string>(Shell&)> on_setup) {
  Shell* running = nullptr;
  options.on_setup = [&]() { return on_setup(*running); };
  Shell shell(std::move(options), router);
  running = &shell;
  char* argv[] = {program_name.data(), nullptr};
  return shell.run(1, argv);
}

// Ends a run test's steps: they spin the loop themselves, so the exit (with `status`) is asked for
// only once they are over, also when one of them stops the test early; `finished` tells the test
// that they ran.
struct ExitAtEnd {
  Shell& shell;
  bool& finished;
  int status;
  ~ExitAtEnd() {
    finished = true;
    shell.request_exit(status);
  }
};

// Runs `body` as an async function in the page and returns its result as text: "" when it
// returns nothing (undefined or null), "js error: ..." when it throws.
inline std::string eval(WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    std::string text;
  } state;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
            gchar* text = jsc_value_to_string(value);
            s->text = text != nullptr ? text : "";
            g_free(text);
          }
          g_object_unref(value);
        } else {
          s->text = std::string("js error: ") + (error != nullptr ? error->message : "?");
          g_clear_error(&error);
        }
        s->done = true;
      },
      &state);
  EXPECT_TRUE(spin_until([&] { return state.done; })) << body;
  return state.text;
}

// True once the page has loaded and its bridge is in place.
inline bool bridge_ready(WebKitWebView* view) {
  return !webkit_web_view_is_loading(view) &&
         eval(view, "return typeof window.__DARSK__;") == "object";
}

}  // namespace darsk::app::gtk::test
