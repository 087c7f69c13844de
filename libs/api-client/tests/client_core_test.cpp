/*
 * Exercises ApiClient's request handling against the fake drive from ClientTest: token use,
 * base-URL joining, default headers, transport failures, connection reuse, cancellation, stall
 * timeouts and how node ids are placed in paths. Each test scripts answers on fake, runs client
 * calls to completion with run, then inspects the returned ApiError or the request log the fake
 * keeps. A scripted answer goes to the next request that reaches the fake, so tests that abandon a
 * request first wait until it has arrived. HalfAnswerServer is a raw socket server used where a
 * reply must stop partway through its body.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "request.hpp"

namespace darsk::api {
namespace {

namespace asio = boost::asio;
using Answer = testing::ScriptedAnswer;

// Gives the tests in this file their own suite name over the shared fixture.
class ClientCoreTest : public ClientTest {};

// Answers one connection with a fixed prefix of a reply and then sends nothing more, keeping the
// connection open until destroyed.
class HalfAnswerServer {
 public:
  // Binds loopback with sin_port left at zero so the kernel picks a free port, then reads the
  // chosen port back with getsockname; a backlog of one is enough because only one connection is
  // ever accepted.
  explicit HalfAnswerServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    // ntohs because sin_port is stored in network byte order.
    port_ = ntohs(address.sin_port);
    // The thread accepts one connection, reads at most one buffer of the request, sends the
    // partial answer and then blocks on done_ until the destructor sets stopping_, so the socket
    // stays open and the client sees a transfer that stalls rather than one that ends.
    thread_ = std::thread([this] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      // accept returns an error once the destructor shuts down and closes the listener, for
      // instance when no client ever connected, and the thread then simply exits.
      if (connection < 0) return;
      char buffer[4096];
      (void)::recv(connection, buffer, sizeof buffer, 0);
      (void)::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      std::unique_lock lock(mutex_);
      done_.wait(lock, [this] { return stopping_; });
      ::close(connection);
    });
  }
  // stopping_ is set under the mutex before notifying so the waiting thread cannot miss it, and
  // the listener is shut down so a still-pending accept returns; only after both can join finish
  // instead of blocking forever.
  ~HalfAnswerServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    done_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  // Has no trailing slash, so the client's API paths append directly.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable done_;
  // Guarded by mutex_; the predicate form of the wait rechecks it, so a spurious wakeup does not
  // close the connection early.
  bool stopping_ = false;
  std::thread thread_;
};

// The smallest well-formed changes page, for tests that only need a success.
constexpr std::string_view kPage = R"({"changes":[],"nextCursor":7,"hasMore":false,"latest":7})";

// With no token every operation fails with the same authentication error and nothing reaches the
// fake; the ".." id would otherwise be refused as Terminal, so that row shows the token is checked
// before the id is validated.
TEST_F(ClientCoreTest, WithoutATokenNothingIsSent) {
  tokens->set_token(std::nullopt);
  const ApiError expected = ApiError::authentication("no token available");
  EXPECT_EQ(run(client->snapshot(std::nullopt)).error(), expected);
  EXPECT_EQ(run(client->changes(0, 500)).error(), expected);
  EXPECT_EQ(run(client->create_folder(std::nullopt, "a")).error(), expected);
  EXPECT_EQ(run(client->rename_node("n1", "b")).error(), expected);
  EXPECT_EQ(run(client->move_node("n1", std::nullopt)).error(), expected);
  EXPECT_EQ(run(client->delete_node("n1")).error(), expected);
  EXPECT_EQ(run(client->delete_node("..")).error(), expected);  // the token is read first
  EXPECT_EQ(expected.message(), "authentication error: no token available");
  EXPECT_TRUE(fake.requests().empty());
}

// The first request carries the fixture's token; the empty token set afterwards already applies to
// the next request, so the token source is read each time. The fake refuses the empty token, which
// comes back as an authentication error.
TEST_F(ClientCoreTest, ReadsTheTokenAfreshForEveryRequest) {
  ASSERT_TRUE(run(client->changes(0, 1)).has_value());
  tokens->set_token("");
  auto refused = run(client->changes(0, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ApiError::authentication("invalid token"));
  auto log = requests_after(2);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer test-token");
  // An empty token is sent as it is: "Bearer " (the server may trim the trailing space).
  EXPECT_TRUE(log[1].header("Authorization") == "Bearer " ||
              log[1].header("Authorization") == "Bearer");
}

// Trailing slashes are stripped from the base URL, while a path prefix in it is kept in front of
// /api; both clients' requests land in the fake's one log in order.
TEST_F(ClientCoreTest, TrailingSlashesLeaveTheBaseUrl) {
  ApiClient slashed(fake.base_url() + "//", tokens);
  EXPECT_EQ(slashed.base_url(), fake.base_url());
  fake.script(Answer{.status = 200, .body = std::string(kPage)});
  ASSERT_TRUE(run(slashed.changes(3, 10)).has_value());

  ApiClient prefixed(fake.base_url() + "/tenant/", tokens);
  fake.script(Answer{.status = 200, .body = std::string(kPage)});
  ASSERT_TRUE(run(prefixed.changes(3, 10)).has_value());
  auto log = requests_after(2);
  EXPECT_EQ(log[0].target, "/api/drive/sync/changes?cursor=3&limit=10");
  EXPECT_EQ(log[1].target, "/tenant/api/drive/sync/changes?cursor=3&limit=10");
}

// Only the defaults reach the wire: no User-Agent, no Content-Type on a GET without a body, and no
// Expect header.
TEST_F(ClientCoreTest, SendsNoHeadersOfItsOwnBeyondTheDefaults) {
  ASSERT_TRUE(run(client->changes(0, 1)).has_value());
  auto log = requests_after(1);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_FALSE(log[0].header("User-Agent"));
  EXPECT_FALSE(log[0].header("Content-Type"));
  EXPECT_FALSE(log[0].header("Expect"));
}

// Tokens holding CR/LF, NUL or DEL are refused before sending as Transient, and the error detail
// never echoes the token. Tab and non-ASCII bytes pass; fake.set_token(nullopt) turns off the
// fake's own check so that last request succeeds, and a log of exactly one request shows the
// refused ones were never sent.
TEST_F(ClientCoreTest, RefusesATokenThatWouldInjectHeaders) {
  for (std::string token : {std::string("abc\r\nX-Injected: 1"), std::string("a\0b", 3),
                            std::string("a\x7f")}) {
    tokens->set_token(token);
    auto result = run(client->changes(0, 1));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ApiErrorKind::Transient);
    EXPECT_EQ(result.error().detail.find(token), std::string::npos);
  }
  tokens->set_token("tab\tand \xC3\xA9 are allowed");
  fake.set_token(std::nullopt);
  EXPECT_TRUE(run(client->changes(0, 1)).has_value());
  EXPECT_EQ(fake.requests().size(), 1u);
}

// Three failures, all Transient: the fake closes without answering, loopback port 1 is expected to
// refuse the connection, and a host with a space and an out-of-range port fail before any
// connection as "builder error".
TEST_F(ClientCoreTest, NoAnswerIsTransient) {
  fake.script(Answer{.fault = Answer::Fault::CloseWithoutAnswer});
  auto result = run(client->changes(0, 1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ApiErrorKind::Transient);
  // The detail quotes the full URL, built as base URL, then path, then query.
  const std::string url = fake.base_url() + "/api/drive/sync/changes?cursor=0&limit=1";
  EXPECT_TRUE(result.error().detail.starts_with("error sending request for url (" + url + ")"))
      << result.error().detail;

  ApiClient nowhere("http://127.0.0.1:1", tokens);
  auto refused = run(nowhere.changes(0, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ApiErrorKind::Transient);

  ApiClient unparsable("http://exa mple.com:99999", tokens);
  EXPECT_EQ(run(unparsable.changes(0, 1)).error(), ApiError::transient("builder error"));
}

// Successes, a 404 mapped to Deleted and a folder creation all share one kept-alive connection, so
// an error answer does not make the client drop it.
TEST_F(ClientCoreTest, ReusesOneConnection) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(run(client->changes(0, 1)).has_value());
  ASSERT_TRUE(run(client->delete_node("unknown")).error().kind == ApiErrorKind::Deleted);
  ASSERT_TRUE(run(client->create_folder(std::nullopt, "docs")).has_value());
  EXPECT_EQ(fake.connections_accepted(), 1u);
}

// Runs `task` on the runtime with a signal that can cancel it.
template <class T>
std::future<T> spawn_cancellable(rt::Runtime& runtime, asio::cancellation_signal& signal,
                                 asio::awaitable<T> task) {
  // Binding the signal's slot to the completion token lets emit cancel the coroutine, and
  // use_future hands its result back to the test thread.
  return asio::co_spawn(runtime.executor(), std::move(task),
                        asio::bind_cancellation_slot(signal.slot(), asio::use_future));
}

// The stalled request occupies one connection, so the second request must open another, giving the
// count of two. emit is posted to the runtime's executor, where the request's handlers run.
// Terminal cancellation must end the stalled request with "request cancelled", and later requests
// still work.
TEST_F(ClientCoreTest, RunsRequestsConcurrentlyAndCancelsAnAbandonedOne) {
  fake.script(Answer{.fault = Answer::Fault::Stall});
  asio::cancellation_signal signal;
  auto stalled = spawn_cancellable(runtime, signal, client->changes(1, 1));
  ASSERT_TRUE(fake.wait_for_requests(1));

  // The stalled request holds its connection; another one proceeds beside it.
  fake.script(Answer{.status = 200, .body = std::string(kPage)});
  auto other = run(client->changes(2, 1));
  ASSERT_TRUE(other.has_value());

  asio::post(runtime.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  // The 30-second bound keeps a cancellation that never lands from hanging the suite.
  ASSERT_EQ(stalled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto cancelled = stalled.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), ApiError::transient("request cancelled"));
  EXPECT_EQ(fake.connections_accepted(), 2u);
  fake.script(Answer{.status = 200, .body = std::string(kPage)});
  EXPECT_TRUE(run(client->changes(3, 1)).has_value());
}

// The || operator runs both awaitables and cancels the one that loses; index 1 means reached won,
// so changes was abandoned mid-request, and the following request must still get its own scripted
// answer.
TEST_F(ClientCoreTest, AnOperationLosingARaceIsAbandoned) {
  using namespace boost::asio::experimental::awaitable_operators;
  fake.script(Answer{.fault = Answer::Fault::Stall});
  // The other side of the race waits until the stalled request has reached the service: abandoned
  // any earlier, it would leave the scripted stall to the next request.
  auto reached = [](testing::FakeDrive& drive, asio::any_io_executor executor) -> asio::awaitable<void> {
    // Polls the fake's log every 5 ms until the stalled request shows up.
    asio::steady_timer timer(executor);
    while (drive.requests().empty()) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  auto race = [&](ApiClient& api, asio::any_io_executor executor) -> asio::awaitable<bool> {
    auto winner = co_await (api.changes(1, 1) || reached(fake, executor));
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(run(race(*client, runtime.executor())));
  fake.script(Answer{.status = 200, .body = std::string(kPage)});
  EXPECT_TRUE(run(client->changes(2, 1)).has_value());
}

// An asio awaitable does nothing until it is awaited, so the unawaited call sends nothing and the
// log holds only the second request.
TEST_F(ClientCoreTest, AnOperationNeverAwaitedSendsNothing) {
  { auto unused = client->changes(0, 1); }
  EXPECT_TRUE(run(client->changes(0, 1)).has_value());
  EXPECT_EQ(fake.requests().size(), 1u);
}

// Resetting the client while a request stalls must finish that request with a Transient error
// rather than leave the future pending; the signal is never emitted here.
TEST_F(ClientCoreTest, DestroyingTheClientEndsRequestsInFlight) {
  fake.script(Answer{.fault = Answer::Fault::Stall});
  asio::cancellation_signal signal;
  auto stalled = spawn_cancellable(runtime, signal, client->changes(1, 1));
  ASSERT_TRUE(fake.wait_for_requests(1));
  client.reset();
  ASSERT_EQ(stalled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(stalled.get().error().kind, ApiErrorKind::Transient);
}

// With stall_timeout at one second, a request that gets no answer ends as a Transient error
// instead of waiting.
TEST_F(ClientCoreTest, AStalledTransferFailsAsTransient) {
  ApiClient impatient(fake.base_url(), tokens,
                      ApiClientOptions{.stall_timeout = std::chrono::seconds(1)});
  fake.script(Answer{.fault = Answer::Fault::Stall});
  auto result = run(impatient.changes(0, 1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ApiErrorKind::Transient);

  // Also when the headers arrived and the body stops (curl averages the speed over a few
  // seconds, so the bytes that did arrive delay the verdict a little).
  HalfAnswerServer half("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"changes\"");
  // The half server's headers promise 100 bytes but only part of the body follows, so the transfer
  // starts and then stops.
  ApiClient stalled_body(half.base_url(), tokens,
                         ApiClientOptions{.stall_timeout = std::chrono::seconds(1)});
  auto mid_body = run(stalled_body.changes(0, 1));
  ASSERT_FALSE(mid_body.has_value());
  EXPECT_EQ(mid_body.error().kind, ApiErrorKind::Transient);
  // The service answered: that transfer stalled, not the way to the service.
  EXPECT_TRUE(mid_body.error().detail.starts_with(kStalledText)) << mid_body.error().detail;
  // kStalledText marks only a reply that had begun; the first stall, with no answer at all, gets a
  // different detail.
  EXPECT_FALSE(result.error().detail.starts_with(kStalledText)) << result.error().detail;
}

// An id and the single path segment it must become.
struct SegmentCase {
  std::string_view id;
  std::string_view segment;
};

// Unreserved characters and dots stay as they are, while slash, question mark, hash, percent,
// space, backslash and non-ASCII bytes are percent-encoded, so an id can never add a path level, a
// query or a fragment.
constexpr SegmentCase kSegments[] = {
    {"n1", "n1"},
    {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
    {"a~b_c.d", "a~b_c.d"},
    {"../uploads/u7", "..%2Fuploads%2Fu7"},
    {"a?b#c", "a%3Fb%23c"},
    {"50%", "50%25"},
    {"a b\\c", "a%20b%5Cc"},
    {"\xC3\xA9", "%C3%A9"},
    {"...", "..."},
};

// Empty, "." and ".." are refused as Terminal, since as segments they would not name a node; "..."
// is an ordinary name and passes.
TEST(PathSegment, EncodesAnIdAsOneSegment) {
  for (const auto& c : kSegments) EXPECT_EQ(detail::path_segment(c.id), c.segment) << c.id;
  for (std::string_view bad : {"", ".", ".."}) {
    auto refused = detail::path_segment(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ApiErrorKind::Terminal);
  }
}

// Unlike path_segment, a space becomes + and ~ is percent-encoded, while * stays.
TEST(FormUrlencode, FollowsTheFormSerializer) {
  EXPECT_EQ(detail::form_urlencode("aZ09*-._"), "aZ09*-._");
  EXPECT_EQ(detail::form_urlencode("a b+c/d=e~&"), "a+b%2Bc%2Fd%3De%7E%26");
  EXPECT_EQ(detail::form_urlencode("\xC3\xA9"), "%C3%A9");
}

// Checks the same encoding end to end through delete_node, then that invalid ids stop delete,
// rename and move before any request, leaving the cleared log empty.
TEST_F(ClientCoreTest, IdsReachTheServerAsOneSegment) {
  for (const auto& c : kSegments) {
    fake.clear_requests();
    (void)run(client->delete_node(std::string(c.id)));
    auto log = requests_after(1);
    EXPECT_EQ(log[0].path, "/api/drive/nodes/" + std::string(c.segment)) << c.id;
  }
  fake.clear_requests();
  for (std::string_view bad : {"", ".", ".."}) {
    EXPECT_EQ(run(client->delete_node(std::string(bad))).error().kind, ApiErrorKind::Terminal);
    EXPECT_EQ(run(client->rename_node(std::string(bad), "x")).error().kind,
              ApiErrorKind::Terminal);
    EXPECT_EQ(run(client->move_node(std::string(bad), "p")).error().kind, ApiErrorKind::Terminal);
  }
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace darsk::api
