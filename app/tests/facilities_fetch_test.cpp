// The page's HTTP fetch: which addresses may be fetched, what a request may carry, and real
// requests to a server on 127.0.0.1 (redirects checked hop by hop, cancel, the body read once).
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "darsk/app/facilities/http_fetch.hpp"

namespace darsk::app::facilities {
namespace {

TEST(FetchUrlAllowed, LoopbackHttpAndAnyHttps) {
  struct Case {
    const char* url;
    bool allowed;
  };
  constexpr Case kCases[] = {
      {"https://example.com/a?b", true},
      {"HTTPS://Example.com", true},
      {"http://localhost:8080/x", true},
      {"http://LOCALHOST/", true},
      {"http://127.0.0.1:1/", true},
      {"http://example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://127.0.0.2/", false},
      {"http://[::1]:80/", false},
      {"ftp://localhost/", false},
      {"file:///etc/passwd", false},
      {"localhost:8080", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(fetch_url_allowed(c.url), c.allowed) << c.url;
}

// A refusal holds an error text and no request. Refused: a method with a space, CONNECT, a header
// value with CR LF, a header name with a space, a header value that is not a string, and a body
// with no method. A lower-case method is upper-cased, so "post" becomes "POST".
TEST(MakeFetchRequest, RefusesWhatHttpCannotCarry) {
  // Fixes an https address, so each case below varies only the method, the headers and the body.
  const auto make = [](std::optional<std::string> method, nlohmann::json headers,
                       std::optional<std::string> body = std::nullopt) {
    return make_fetch_request(std::move(method), "https://example.com/", headers, std::move(body));
  };
  EXPECT_TRUE(make("post", {{"X-A", "1"}}, "b").has_value());
  EXPECT_EQ(make("post", nlohmann::json::object()).value().method, "POST");
  EXPECT_FALSE(make("GE T", nlohmann::json::object()).has_value());
  EXPECT_FALSE(make("CONNECT", nlohmann::json::object()).has_value());
  EXPECT_FALSE(make(std::nullopt, {{"X-A", "1\r\nX-Injected: 1"}}).has_value());
  EXPECT_FALSE(make(std::nullopt, {{"X A", "1"}}).has_value());
  EXPECT_FALSE(make(std::nullopt, {{"X-A", 1}}).has_value());
  EXPECT_FALSE(make(std::nullopt, nlohmann::json::object(), "body on a GET").has_value());
  // An http address whose host is not loopback fails the scope check, and the error text names the
  // address.
  const auto refused = make_fetch_request(std::nullopt, "http://example.com/", std::nullopt, {});
  EXPECT_EQ(refused.error(), "url not allowed on the configured scope: http://example.com/");
}

// A server on 127.0.0.1 whose handlers the test sets before it starts.
class LoopbackServer {
 public:
  httplib::Server server;
  // Binds a free port first so that url() knows it, then listens on a thread of its own. It spins
  // until the server runs, so no request can come before the listener.
  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  // Stops the listener before the join, since listen_after_bind only returns once the server is
  // stopped.
  ~LoopbackServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int port_ = 0;
  std::thread thread_;
};

// One HttpFetch handles several requests by id: open registers a request, send performs it and
// keeps the answer, and read_body hands the body over.
TEST(HttpFetch, SendsReadsAndFollowsRedirectsWithinScope) {
  LoopbackServer loopback;
  auto& server = loopback.server;
  server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Seen", req.get_header_value("X-Token"));
    // Joins the method, the body and the Content-Type with spaces, so an empty Content-Type leaves
    // a trailing space.
    res.set_content(req.method + " " + req.body + " " + req.get_header_value("Content-Type"),
                    "text/plain");
  });
  server.Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(loopback.url("/bytes"), 302);
  });
  server.Get("/bytes", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("\x00\x01\xfe", 3), "application/octet-stream");
  });
  server.Get("/away", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://example.invalid/", 302);  // outside the scope: never asked
  });
  loopback.start();

  HttpFetch fetch;
  const auto post = fetch.open(
      make_fetch_request("POST", loopback.url("/echo"), nlohmann::json{{"X-Token", "t1"}}, "hi")
          .value());
  const auto answer = fetch.send(post).value();
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.status_text, "Created");
  const auto json = fetch_response_json(answer, post);
  EXPECT_EQ(json.at("rid"), post);
  // Response headers come back as pairs with lower-cased names.
  EXPECT_NE(json.at("headers").dump().find(R"(["x-seen","t1"])"), std::string::npos);
  // No Content-Type of libcurl's own making when the page gave none.
  EXPECT_EQ(fetch.read_body(post).value(), "UE9TVCBoaSA=");  // "POST hi "
  EXPECT_FALSE(fetch.read_body(post).has_value());           // read once, then forgotten

  // No method gives a GET, and empty headers and body add nothing.
  const auto moved = fetch.open(make_fetch_request({}, loopback.url("/moved"), {}, {}).value());
  const auto followed = fetch.send(moved).value();
  EXPECT_EQ(followed.status, 200);
  // The answer's url is the address reached after the 302, not the one opened.
  EXPECT_EQ(followed.url, loopback.url("/bytes"));
  // Bodies come back as base64 text, so the zero and 0xfe bytes of /bytes pass through a JSON
  // string.
  EXPECT_EQ(fetch.read_body(moved).value(), "AAH+");

  const auto away = fetch.open(make_fetch_request({}, loopback.url("/away"), {}, {}).value());
  // Each redirect target is checked against the scope before it is followed, so the whole send
  // fails at the hop.
  EXPECT_EQ(fetch.send(away).error(),
            "redirect not allowed on the configured scope: http://example.invalid/");
  EXPECT_FALSE(fetch.send(away).has_value());  // a failed request is forgotten
  // An id that open never gave is refused in the same way.
  EXPECT_FALSE(fetch.send(12345).has_value());
}

TEST(HttpFetch, CancelEndsARunningTransfer) {
  // Declared before the server, so they outlive the handler thread the server joins on its way out.
  std::promise<void> released;
  auto release = released.get_future().share();
  // The handler sets this once the request has arrived, so the cancel below hits a running
  // transfer.
  std::atomic<bool> asked{false};
  LoopbackServer loopback;
  loopback.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    asked = true;
    release.wait();  // answers only once the test is done with it
    res.set_content("late", "text/plain");
  });
  loopback.start();

  HttpFetch fetch;
  const auto id = fetch.open(make_fetch_request({}, loopback.url("/slow"), {}, {}).value());
  // send blocks until an answer or a cancel comes, so it runs on its own thread.
  auto sent = std::async(std::launch::async, [&] { return fetch.send(id); });
  while (!asked) std::this_thread::yield();
  fetch.cancel(id);
  // Waits for send before the handler is released, so the result can only come from the cancel and
  // not from the late answer.
  const auto result = sent.get();
  // Lets the handler return, so the server thread can be stopped and joined.
  released.set_value();
  EXPECT_EQ(result.error(), "request cancelled");
  // A cancelled request leaves no body to read.
  EXPECT_FALSE(fetch.read_body(id).has_value());
}

}  // namespace
}  // namespace darsk::app::facilities
