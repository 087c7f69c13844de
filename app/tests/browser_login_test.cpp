/*
 * Tests the browser sign-in flow: begin stores a pending attempt and opens the authorize URL
 * through a recording opener, and handle_deep_link finishes that attempt by exchanging the code
 * with the fake drive server and calling the recorded bring-up. The fixture injects the clock,
 * opener, emit and spawn hooks into BrowserLogin. Spawn blocks on the runtime, so a completion's
 * whole effect is visible when handle_deep_link returns. Emitted events collect in a list that
 * take_events drains. The opener reads the pending slot through a pointer that is set only after
 * login exists.
 */
#include "darsk/app/browser_login.hpp"

#include "darsk/app/service_url.hpp"
#include "sign_in_fixture.hpp"

namespace darsk::app {
namespace {

using namespace std::chrono_literals;

// Records each URL it is asked to open, with what the pending slot held at that moment.
class RecordingOpener final : public UrlOpener {
 public:
  // Takes a pointer to the fixture's pointer, because the fixture can fetch login.pending() only
  // after login is built. open_url dereferences it on every call, so it must not run before the
  // fixture constructor body has set slot.
  explicit RecordingOpener(const PendingAuthState* const* slot) : slot_(slot) {}
  // Records the URL, and whether an attempt was already pending at that moment, before it checks
  // failure. A URL is therefore recorded even when the open is reported as failed.
  std::expected<void, std::string> open_url(const std::string& url) override {
    // Held for the whole call, so urls and pending_at_open always grow together and stay
    // index-aligned.
    std::lock_guard lock(mutex);
    urls.push_back(url);
    pending_at_open.push_back((*slot_)->peek().has_value());
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> urls;
  std::vector<bool> pending_at_open;
  std::optional<std::string> failure;

 private:
  const PendingAuthState* const* slot_;
};

// One emitted event: its name and its JSON payload serialized with dump(), so that tests compare
// exact text.
struct Event {
  std::string name;
  std::string payload;
};

class BrowserLoginTest : public SignInFixture {
 protected:
  // Members are initialised in declaration order: now, slot, opener, then login. The emit lambda
  // uses events_mutex and events, which are declared after login, so emit must not fire while
  // login is being constructed.
  BrowserLoginTest()
      : opener(std::make_shared<RecordingOpener>(&slot)),
        login(runtime, {.opener = opener,
                        .bring_up = recording_bring_up(),
                        .emit = [this](std::string_view name, const nlohmann::ordered_json& p) {
                          std::lock_guard lock(events_mutex);
                          events.push_back({std::string(name), p.dump()});
                        },
                        // Runs the completion to its end, so that a test sees its whole effect.
                        .spawn = [this](boost::asio::awaitable<void> task) {
                          // Completions run synchronously to the end instead of being scheduled,
                          // which keeps the assertions free of timing.
                          rt::block_on(runtime, std::move(task));
                        },
                        .now = [this] { return now; }}) {
    // Completes the link the opener needs; from here on open_url can tell whether an attempt is
    // pending.
    slot = &login.pending();
  }

  // Adds a trailing slash to the base URL, so tests can check that the stored attempt keeps the
  // URL without it. Returns the last URL opened, or an empty string if nothing was opened.
  std::string begin(std::optional<std::string_view> device = "Desk") {
    auto begun = login.begin(drive.base_url() + "/", device);
    EXPECT_TRUE(begun.has_value()) << begun.error();
    return opener->urls.empty() ? "" : opener->urls.back();
  }

  // Swaps the list out under the lock, so each call returns only the events that arrived since the
  // previous call.
  std::vector<Event> take_events() {
    std::lock_guard lock(events_mutex);
    return std::exchange(events, {});
  }

  // The clock starts 1000 s past its epoch, and tests move it to probe the age limit of an
  // attempt.
  MonotonicTime now = MonotonicTime{} + 1000s;
  const PendingAuthState* slot = nullptr;
  std::shared_ptr<RecordingOpener> opener;
  BrowserLogin login;
  std::mutex events_mutex;
  std::vector<Event> events;
};

TEST_F(BrowserLoginTest, OpensTheAuthorizePageWithTheEncodedPairs) {
  // Outer spaces are trimmed from the device name. The inner tilde and the accented letters are
  // kept and percent-encoded in the URL, with spaces written as '+'.
  std::string url = begin("  Mon PC ~ été ");
  auto pending = login.pending().peek();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->base_url, drive.base_url());
  EXPECT_EQ(pending->device_name, "Mon PC ~ été");
  EXPECT_EQ(pending->created, now);
  // Fixes the parameter order: challenge (S256 of the stored verifier), state, device name,
  // platform.
  EXPECT_EQ(url, drive.base_url() + "/desktop/authorize?code_challenge=" +
                     s256_challenge(pending->code_verifier) + "&state=" + pending->state +
                     "&device_name=Mon+PC+%7E+%C3%A9t%C3%A9&platform=windows");
  // The attempt was already stored when the browser was asked, so even a completion that arrives
  // at once finds it.
  EXPECT_EQ(opener->pending_at_open, std::vector<bool>{true});
}

TEST_F(BrowserLoginTest, MissingOrBlankDeviceNamesGetTheDefault) {
  // Absent, empty, ASCII-blank, and an ideographic space plus a tab all count as blank and give
  // the default name.
  for (std::optional<std::string_view> name :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>("   "), std::optional<std::string_view>("\u3000\t")}) {
    std::string url = begin(name);
    EXPECT_TRUE(url.ends_with("&device_name=Velka+Drive+Desktop&platform=windows")) << url;
  }
}

TEST_F(BrowserLoginTest, RefusalsRecordNothingAndOpenNothing) {
  // Each refusal happens before any attempt is stored or any URL is opened; the two checks at the
  // end confirm both.
  EXPECT_EQ(login.begin("http://drive.example.com", "d").error(), "base_url must use https");
  EXPECT_EQ(login.begin("https://a:b@drive.example.com", "d").error(),
            "base_url must not contain credentials");
  EXPECT_EQ(login.begin("drive.example.com", "d").error(), "invalid base_url: Bad scheme");
  EXPECT_TRUE(opener->urls.empty());
  EXPECT_FALSE(login.pending().peek().has_value());

}

// Without a browser the attempt stays, and the page gets the address to open by hand; the
// opener is asked afresh each time, so a browser registered meanwhile is used at the next try.
TEST_F(BrowserLoginTest, WithoutABrowserTheAttemptWaitsForTheAddressOpenedByHand) {
  opener->failure = "Operation not supported";
  ::testing::internal::CaptureStderr();
  // The failed open is logged, but begin still succeeds and reports opened false with the URL, so
  // the page can show it.
  auto begun = login.begin(drive.base_url(), "d");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(begun.has_value()) << begun.error();
  EXPECT_FALSE(begun->opened);
  EXPECT_TRUE(begun->authorize_url.starts_with(drive.base_url() + "/desktop/authorize?"));
  EXPECT_EQ(browser_login_begun_json(*begun).dump(),
            R"({"authorizeUrl":")" + begun->authorize_url + R"(","opened":false})");
  EXPECT_NE(log.find("Operation not supported"), std::string::npos) << log;
  // Checks that the log holds the opener's error but never the authorize URL, which carries the
  // state.
  EXPECT_EQ(log.find("state="), std::string::npos) << "the address stays out of the log";

  // The user opened the address by hand and approved: the completion finishes the route.
  login.handle_deep_link(auth.approve(begun->authorize_url, "ana@example.com"));
  // The completion works even though the open failed, because the attempt stayed pending.
  EXPECT_EQ(take_events().at(0).payload, R"({"ok":true})");

  opener->failure.reset();
  auto again = login.begin(drive.base_url(), "d");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->opened);
}

TEST_F(BrowserLoginTest, RandomSourceFailureIsReportedBeforeAnythingElse) {
  BrowserLogin failing(runtime, {.opener = opener,
                                 .bring_up = recording_bring_up(),
                                 .emit = {},
                                 .spawn = {},
                                 .now = [] { return MonotonicTime{}; },
                                 .random = [](std::span<unsigned char>) -> std::expected<void, std::string> {
                                   return std::unexpected(std::string("no entropy"));
                                 }});
  // The base URL is http, which would normally be refused; getting the RNG error instead shows
  // that randomness is drawn before the URL is validated.
  EXPECT_EQ(failing.begin("http://drive.example.com", std::nullopt).error(),
            "terminal error: RNG unavailable: no entropy");
  EXPECT_TRUE(opener->urls.empty());
}

TEST_F(BrowserLoginTest, CompletionExchangesTheCodeOnceAndBringsTheEngineUp) {
  std::string completion = auth.approve(begin("  Mon PC "), "ana@example.com");
  // Drops the requests made by approving, so only the exchange made by the completion is counted.
  drive.clear_requests();
  login.handle_deep_link(completion);

  EXPECT_EQ(take_events().size(), 1u);
  auto requests = drive.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/auth/device/token/exchange");
  // The exchange carries no cookie and no authorization header; the code and verifier alone
  // authenticate it.
  EXPECT_FALSE(requests[0].header("Cookie").has_value());
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
  auto body = nlohmann::json::parse(requests[0].body);
  // Re-serialising the parsed body yields the raw body only if the keys were sent in sorted order
  // and in compact form.
  EXPECT_EQ(body.dump(), requests[0].body);  // keys in byte order
  EXPECT_EQ(body["appVersion"], "0.1.0");

  auto calls = bring_up_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].base_url, drive.base_url());
  EXPECT_EQ(calls[0].device_label, "Mon PC");
  EXPECT_EQ(calls[0].response.token, "test-token");
  // A successful completion empties the slot, so the same code cannot be exchanged twice.
  EXPECT_FALSE(login.pending().peek().has_value());
  EXPECT_EQ(auth.devices().at(0).name, "Mon PC");

  // The same URL again finds the slot empty: no request, no event.
  login.handle_deep_link(completion);
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(drive.requests().size(), 1u);
}

TEST_F(BrowserLoginTest, SuccessAndFailureEventPayloads) {
  login.handle_deep_link(auth.approve(begin(), "ana@example.com"));
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "drive://auth-complete");
  EXPECT_EQ(events[0].payload, R"({"ok":true})");

  std::string completion = auth.approve(begin(), "ana@example.com");
  // A scripted 400 with a plain-text body makes the exchange fail. The event carries a localised
  // message that names the server, not the response body.
  drive.script({.status = 400, .headers = {{"Content-Type", "text/plain"}}, .body = "expired"});
  login.handle_deep_link(completion);
  events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"ok":false,"error":"La connexion au serveur )" + drive.base_url() +
                                   R"( a échoué. Réessayez plus tard."})");
  EXPECT_FALSE(login.pending().peek().has_value());  // used up whatever the outcome

  // A bring-up failure is passed to the page verbatim as the event's error.
  bring_up_error = "Platform secure storage failure: locked";
  login.handle_deep_link(auth.approve(begin(), "ana@example.com"));
  EXPECT_EQ(take_events().at(0).payload,
            R"({"ok":false,"error":"Platform secure storage failure: locked"})");
}

TEST_F(BrowserLoginTest, UsesTheFirstCodeAndTheFirstState) {
  std::string completion = auth.approve(begin(), "ana@example.com");
  auto state = login.pending().peek()->state;
  // Takes the text between "code=" and the first '&', which relies on code being the first
  // parameter of the approved URL.
  std::string code = completion.substr(completion.find("code=") + 5,
                                       completion.find('&') - completion.find("code=") - 5);
  // An empty leading pair is skipped, and of repeated keys only the first code and the first state
  // count.
  login.handle_deep_link("velka://drive-auth?&code=" + code + "&code=bogus&state=" + state +
                         "&state=other");
  EXPECT_EQ(take_events().at(0).payload, R"({"ok":true})");
}

TEST_F(BrowserLoginTest, IgnoredCompletionsKeepTheAttempt) {
  std::string completion = auth.approve(begin(), "ana@example.com");
  auto attempt = login.pending().peek();
  std::string code = completion.substr(completion.find("code=") + 5,
                                       completion.find('&') - completion.find("code=") - 5);
  drive.clear_requests();

  login.handle_deep_link("velka://drive-auth?code=" + code);                   // no state
  login.handle_deep_link("velka://drive-auth?code=" + code + "&state=other");  // another state
  // One nanosecond past the age limit is enough for the completion to be ignored without consuming
  // the attempt.
  now = attempt->created + kMaxPendingAuthAge + 1ns;                            // just too old
  login.handle_deep_link(completion);
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(drive.requests().empty());
  EXPECT_TRUE(login.pending().peek().has_value());

  // The limit is inclusive: an attempt exactly kMaxPendingAuthAge old is still accepted.
  now = attempt->created + kMaxPendingAuthAge;  // exactly 600 s is still in time
  login.handle_deep_link(completion);
  EXPECT_EQ(take_events().at(0).payload, R"({"ok":true})");
}

TEST_F(BrowserLoginTest, ASecondBeginReplacesTheFirstAttempt) {
  std::string first = auth.approve(begin(), "ana@example.com");
  begin();
  // The second begin replaced the state, so the first approval no longer matches; it is ignored
  // and the new attempt stays. cancel then clears it.
  login.handle_deep_link(first);
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(login.pending().peek().has_value());
  login.cancel();
  EXPECT_FALSE(login.pending().peek().has_value());
}

TEST_F(BrowserLoginTest, RoutesOnlyTheAuthHostToTheCompletion) {
  begin();
  drive.clear_requests();
  // An auth-host link that lacks either code or state is dropped with no event and no request.
  login.handle_deep_link("velka://drive-auth");
  login.handle_deep_link("velka://drive-auth?state=x");
  login.handle_deep_link("velka://drive-auth?code=");  // an empty code is still a code
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(login.pending().peek().has_value());

  login.handle_deep_link("velka://Drive-Auth?code=c&state=s");
  login.handle_deep_link("velka://open/file?id=7");
  auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "deep-link");
  EXPECT_EQ(events[0].payload, R"("velka://Drive-Auth/?code=c&state=s")");
  EXPECT_EQ(events[1].payload, R"("velka://open/file?id=7")");
  EXPECT_TRUE(drive.requests().empty());
}

TEST_F(BrowserLoginTest, NewUrlEventIsRoutedWholeOrDropped) {
  // Each of these payloads is dropped whole: a non-string element, an element that is not a URL,
  // trailing text, an object, a bare string, or empty input.
  for (std::string_view payload :
       {R"(["velka://a/1", 5])", R"(["velka://a/1", "not a url"])", R"(["velka://a/1"] x)",
        R"({"url": "velka://a/1"})", "velka://a/1", ""}) {
    login.handle_open_url_event(payload);
    EXPECT_TRUE(take_events().empty()) << payload;
  }
  // Whitespace around a valid array is accepted, and each URL is routed in order as its own event.
  login.handle_open_url_event(R"( ["velka://a/1", "velka://a/2"] )");
  auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, R"("velka://a/1")");
  EXPECT_EQ(events[1].payload, R"("velka://a/2")");
}

TEST(SystemUrlOpener, ReportsAFailureForAnUnhandledScheme) {
  // Uses the real system opener, so the result depends on the host: a scheme with no handler must
  // produce a non-empty error, not success.
  auto opener = make_system_url_opener();
  auto opened = opener->open_url("darsk-no-such-scheme-handler://x");
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().empty());
}

}  // namespace
}  // namespace darsk::app
