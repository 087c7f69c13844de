/*
 * Tests the two-step password sign-in against a scripted service. The first POST signs in by
 * e-mail; the second, carrying the session cookie that the first reply set, asks for a device
 * token. The token reply then goes to a recording bring-up. The tests check the exact requests
 * sent and the page text chosen for each kind of error. They also check what is logged and what
 * never is, the checks on the base address, the time bound and its setting, the cap on reply size,
 * and cancelling.
 */
#include "darsk/app/password_login.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "darsk/app/sign_in_requests.hpp"
#include "sign_in_fixture.hpp"

namespace darsk::app {
namespace {

using testing::ScriptedAnswer;

// The page text for a refused sign-in, whether the sign-in request or the device request refused
// it.
constexpr const char* kRefused = "Adresse e-mail ou mot de passe incorrect.";

class DriveLoginTest : public SignInFixture {
 protected:
  // Runs drive_login to the end on the fixture's runtime with a fixed e-mail and the recording
  // bring-up. The test then reads the requests and bring-up calls afterwards.
  std::expected<SignedInDevice, std::string> login(std::string base, std::string password,
                                                   std::string device = "Desk") {
    return rt::block_on(runtime, drive_login(runtime,
                                             {.base_url = std::move(base),
                                              .email = "ana@example.com",
                                              .password = std::move(password),
                                              .device_name = std::move(device)},
                                             recording_bring_up()));
  }

  // The login's result and what it wrote to standard error meanwhile.
  std::pair<std::expected<SignedInDevice, std::string>, std::string> login_logged(
      std::string base, std::string password) {
    ::testing::internal::CaptureStderr();
    auto result = login(std::move(base), std::move(password));
    // Returns the login's result together with all the standard error captured during the login.
    return {std::move(result), ::testing::internal::GetCapturedStderr()};
  }

  // The page text for a transient failure, naming the base address.
  std::string unreachable_text() const {
    return "Le serveur " + drive.base_url() +
           " ne répond pas ou est indisponible : vérifiez son adresse et votre connexion, puis "
           "réessayez.";
  }
  // The page text for a terminal failure, naming the base address.
  std::string failed_text() const {
    return "La connexion au serveur " + drive.base_url() + " a échoué. Réessayez plus tard.";
  }
};

TEST_F(DriveLoginTest, SignsInWithTheSessionCookieAndHandsTheTokenOn) {
  // The base ends in three slashes and the device name has spaces at both ends. Requests still go
  // to clean paths, and the name is sent and recorded untrimmed.
  auto result = login(drive.base_url() + "///", "correct horse", "  Mon PC  ");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->organization_id, "org-1");
  // The page's JSON carries the device and organization ids but never the token.
  EXPECT_EQ(signed_in_device_json(*result).dump(),
            R"({"deviceId":")" + result->device_id + R"(","organizationId":"org-1"})");

  auto requests = drive.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/auth/sign-in/email");
  EXPECT_EQ(requests[0].body, R"({"email":"ana@example.com","password":"correct horse"})");
  EXPECT_EQ(requests[1].target, "/api/auth/device/token");
  EXPECT_EQ(requests[1].body, R"({"appVersion":"0.1.0","name":"  Mon PC  ","platform":"windows"})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.header("Authorization").has_value());
  }
  // The first request has no cookie; the second carries the session cookie from the first reply.
  EXPECT_FALSE(requests[0].header("Cookie").has_value());
  EXPECT_TRUE(requests[1].header("Cookie").value_or("").starts_with("session="));

  auto calls = bring_up_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The bring-up gets the base address exactly as passed, slashes included.
  EXPECT_EQ(calls[0].base_url, drive.base_url() + "///");  // as passed
  EXPECT_EQ(calls[0].device_label, "  Mon PC  ");
  // The token and organization name come from the device-token reply.
  EXPECT_EQ(calls[0].response.token, "test-token");
  EXPECT_EQ(calls[0].response.organization_name, "Acme");
  ASSERT_EQ(auth.devices().size(), 1u);
  EXPECT_EQ(auth.devices()[0].name, "  Mon PC  ");
}

TEST_F(DriveLoginTest, RefusedPasswordStopsBeforeTheDeviceRequest) {
  auto [result, log] = login_logged(drive.base_url(), "wrong horse");
  ASSERT_FALSE(result.has_value());
  // The page gets its own text; the service's wording goes to the log, the password nowhere.
  EXPECT_EQ(result.error(), kRefused);
  // The log keeps the service's JSON message under the authentication error kind.
  EXPECT_NE(log.find(R"(authentication error: {"message":"Invalid email or password"})"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("wrong horse"), std::string::npos) << log;
  // Only the sign-in request went out.
  EXPECT_EQ(drive.requests().size(), 1u);
  EXPECT_TRUE(bring_up_calls().empty());
}

TEST_F(DriveLoginTest, ErrorRepliesOfEitherRequestGiveAPageTextByKindAndLogTheirDetail) {
  const ScriptedAnswer ok_sign_in{.status = 200, .headers = {{"Set-Cookie", "session=x"}}};
  auto text = [](int status, std::string body) {
    return ScriptedAnswer{
        .status = status, .headers = {{"Content-Type", "text/plain"}}, .body = std::move(body)};
  };
  struct Case {
    std::vector<ScriptedAnswer> answers;
    std::string error;   // what the page shows
    std::string logged;  // the technical text, in the log only
    std::size_t requests;
  };
  // A 400 gives the failure text and logs status, reason and body. A 503 gives the unreachable
  // text as a transient error. A 401 gives the refusal text and logs the body alone. The last
  // three pass sign-in, then fail on the device request with a 400, a reply without a token, and a
  // reply that is not JSON.
  const Case cases[] = {
      {{text(400, "bad email")}, failed_text(), "terminal error: 400 Bad Request: bad email", 1},
      {{text(503, "later")}, unreachable_text(), "transient error: 503 Service Unavailable: later",
       1},
      {{text(401, "expired")}, kRefused, "authentication error: expired", 1},
      {{ok_sign_in, text(400, "no name")}, failed_text(),
       "terminal error: 400 Bad Request: no name", 2},
      {{ok_sign_in, {.status = 200, .body = R"({"deviceId":"d","expiresAt":"e","organizationId":"o"})"}},
       failed_text(), "terminal error: invalid device/token response: error decoding response body",
       2},
      {{ok_sign_in, {.status = 200, .body = "not json"}}, failed_text(),
       "terminal error: invalid device/token response: error decoding response body", 2},
  };
  for (const auto& c : cases) {
    // Clears the recorded requests so that each case counts only its own.
    drive.clear_requests();
    // Answers are queued in the order the requests take them.
    for (const auto& a : c.answers) drive.script(a);
    auto [result, log] = login_logged(drive.base_url(), "correct horse");
    ASSERT_FALSE(result.has_value()) << c.logged;
    EXPECT_EQ(result.error(), c.error) << c.logged;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("correct horse"), std::string::npos) << log;
    EXPECT_EQ(drive.requests().size(), c.requests) << c.logged;
  }
  EXPECT_TRUE(bring_up_calls().empty());
}

TEST_F(DriveLoginTest, AnySuccessfulSignInReplyCountsAndNoCookieMeansNone) {
  // 204 without a cookie: the device request goes out bare and the service refuses it.
  drive.script({.status = 204});
  // A 204 counts as a successful sign-in, so the device request still goes out, and the refusal
  // comes from it.
  auto result = login(drive.base_url(), "correct horse");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kRefused);
  auto requests = drive.requests();
  ASSERT_EQ(requests.size(), 2u);
  // With no Set-Cookie in the sign-in reply, the device request carries no Cookie header.
  EXPECT_FALSE(requests[1].header("Cookie").has_value());

  // A body that is not JSON is not read at all.
  drive.script({.status = 200, .headers = {{"Set-Cookie", "a=b"}}, .body = "<html>"});
  // This device reply has no organization name, so the bring-up gets an empty one.
  drive.script({.status = 200,
                .body = R"({"deviceId":"d","token":"t","expiresAt":"e","organizationId":"o"})"});
  result = login(drive.base_url(), "whatever");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(bring_up_calls().back().response.organization_name, "");
}

TEST_F(DriveLoginTest, RefusesUnsafeBaseUrlsBeforeAnyRequest) {
  std::string port = drive.base_url().substr(drive.base_url().rfind(':'));
  EXPECT_EQ(login("http://drive.example.com", "correct horse").error(), "base_url must use https");
  EXPECT_EQ(login("http://ana:pw@127.0.0.1" + port, "correct horse").error(),
            "base_url must not contain credentials");
  // An address with no scheme does not parse as a base address.
  EXPECT_TRUE(login("127.0.0.1" + port, "correct horse").error().starts_with("invalid base_url: "));
  // None of the three refusals sent a request.
  EXPECT_TRUE(drive.requests().empty());
  // localhost names the same loopback service.
  EXPECT_TRUE(login("http://localhost" + port, "correct horse").has_value());
}

TEST_F(DriveLoginTest, TransportFailuresSayTheServerDoesNotAnswer) {
  // A connection closed without any answer counts as transient and gives the unreachable text.
  drive.script({.fault = ScriptedAnswer::Fault::CloseWithoutAnswer});
  auto [result, log] = login_logged(drive.base_url(), "correct horse");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), unreachable_text());
  EXPECT_NE(log.find("transient error: "), std::string::npos) << log;
  EXPECT_EQ(log.find("correct horse"), std::string::npos) << log;
}

// A server that takes the connection and never answers, as a hung server or a captive portal
// does: the bound ends the request, the page reads that the server does not answer, and the
// bound is a setting of the environment.
TEST_F(DriveLoginTest, AServerThatNeverAnswersFreesTheFormWithinTheBound) {
  drive.script({.fault = ScriptedAnswer::Fault::Stall});
  // Sets a one-second bound through the environment. It is unset right after the login so that it
  // cannot reach later tests.
  ASSERT_EQ(setenv(kSignInTimeoutVariable, "1", 1), 0);
  auto [result, log] = login_logged(drive.base_url(), "correct horse");
  unsetenv(kSignInTimeoutVariable);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), unreachable_text());
  EXPECT_NE(log.find("transient error: "), std::string::npos) << log;
  // A login ended by the bound never calls the bring-up.
  EXPECT_TRUE(bring_up_calls().empty());
}

TEST_F(DriveLoginTest, TheBoundCoversBothRequestsAndIgnoresBadSettings) {
  // An empty value, zero, a negative number, a unit suffix and a value that is too large each fall
  // back to 60 seconds.
  for (const char* bad : {"", "0", "-3", "12s", "99999999"}) {
    ASSERT_EQ(setenv(kSignInTimeoutVariable, bad, 1), 0);
    EXPECT_EQ(sign_in_limits().total, std::chrono::seconds(60)) << bad;
  }
  ASSERT_EQ(setenv(kSignInTimeoutVariable, "5", 1), 0);
  EXPECT_EQ(sign_in_limits().total, std::chrono::seconds(5));
  // The connect bound never exceeds the total.
  EXPECT_LE(sign_in_limits().connect, std::chrono::seconds(5));
  unsetenv(kSignInTimeoutVariable);

  // The first request answers, the second never does: the second gets what the first left.
  drive.script({.status = 200, .headers = {{"Set-Cookie", "session=x"}}});
  drive.script({.fault = ScriptedAnswer::Fault::Stall});
  SignInControl control;
  // Sets the total bound directly on the control instead of through the environment.
  control.limits.total = std::chrono::seconds(1);
  // Performs both requests without any bring-up and returns the service error together with its
  // kind.
  auto reply = sign_in_with_password(drive.base_url(), "ana@example.com", "correct horse", "Desk",
                                     control);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, api::ApiErrorKind::Transient) << reply.error().message();
  // Both requests went out, so one second covered the pair and cut the second short.
  EXPECT_EQ(drive.requests().size(), 2u);
}

TEST_F(DriveLoginTest, AReplyBodyAboveTheCapIsRefusedWithoutBeingKept) {
  // Pads the sign-in reply with 2 << 20 bytes, which is 2,097,152, above the cap.
  drive.add_fault({.method = "POST", .path = "/api/auth/sign-in/email",
                   .action = testing::FaultAction::Pad, .pad_bytes = 2 << 20});
  auto [result, log] = login_logged(drive.base_url(), "correct horse");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), failed_text());
  // The log names the size refusal, while the page gets the general failure text.
  EXPECT_NE(log.find(std::string(kReplyTooLargeText)), std::string::npos) << log;
  EXPECT_TRUE(bring_up_calls().empty());
}

// "Annuler" on the busy form: the request in flight ends, and a sign-in is never brought up
// behind the user's back.
TEST_F(DriveLoginTest, ACancelEndsTheRequestInFlightAndBringsNothingUp) {
  drive.script({.fault = ScriptedAnswer::Fault::Stall});
  // The cancel is shared with the running login, and the test keeps its own handle to trigger it.
  auto cancel = std::make_shared<SignInCancel>();
  // Spawned on the runtime's executor with use_future, so this thread stays free to cancel while
  // the login runs.
  auto pending = boost::asio::co_spawn(
      runtime.executor(),
      drive_login(runtime,
                  {.base_url = drive.base_url(), .email = "ana@example.com",
                   .password = "correct horse", .device_name = "Desk"},
                  recording_bring_up(), cancel),
      boost::asio::use_future);
  while (drive.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // By now the stalled request has reached the service, so the cancel ends a request in flight.
  cancel->cancel();
  // Blocks until the login coroutine has finished.
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kSignInCancelledPageText);
  EXPECT_TRUE(bring_up_calls().empty());

  // A later attempt takes a fresh ticket and goes through.
  EXPECT_TRUE(rt::block_on(runtime, drive_login(runtime,
                                                {.base_url = drive.base_url(),
                                                 .email = "ana@example.com",
                                                 .password = "correct horse",
                                                 .device_name = "Desk"},
                                                recording_bring_up(), cancel))
                  .has_value());
}

TEST_F(DriveLoginTest, BringUpFailureTextIsPassedOnUnchanged) {
  bring_up_error = "Platform secure storage failure: locked";
  // The bring-up's error text reaches the page unchanged.
  EXPECT_EQ(login(drive.base_url(), "correct horse").error(),
            "Platform secure storage failure: locked");
}

}  // namespace
}  // namespace darsk::app
