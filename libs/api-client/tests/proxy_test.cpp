// The HTTP client through a CONNECT proxy: only the service's own reply is ever read as the
// answer, and a tunnel that fails or is refused is a transport failure with curl's reason.

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "darsk/testing/connect_proxy.hpp"
#include "darsk/testing/fake_drive.hpp"
#include "http_client.hpp"

namespace darsk::api::detail {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using testing::ConnectProxy;
using testing::FakeDrive;
using testing::ScriptedAnswer;

HttpOutcome send_through(const ConnectProxy& proxy, HttpRequest request) {
  // The client (and its thread, which posts the completion) ends before the io_context.
  asio::io_context io;
  HttpClientOptions options;
  options.proxy = proxy.url();
  options.proxy_tunnel = true;
  HttpClient client(std::move(options));
  auto outcome = asio::co_spawn(io, client.send(std::move(request)), asio::use_future);
  io.run();
  return outcome.get();
}

TEST(HttpClientProxy, TunnelledReplyIsTheServicesOwnHeaderBlock) {
  FakeDrive fake;
  fake.script(ScriptedAnswer{.status = 200, .headers = {{"ETag", "\"e1\""}}, .body = "content"});
  ConnectProxy proxy;

  std::vector<std::pair<int, std::vector<Header>>> seen;
  HttpRequest request;
  request.url = fake.base_url() + "/api/drive/nodes/n1/content";
  // As a download does: a 2xx without an ETag is declined.
  request.accept_headers = [&seen](int status, const std::vector<Header>& headers) {
    seen.emplace_back(status, headers);
    return find_header(headers, "ETag").has_value();
  };
  auto outcome = send_through(proxy, std::move(request));

  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->status, 200);
  EXPECT_FALSE(outcome->body_error);
  EXPECT_EQ(outcome->body_text(), "content");
  EXPECT_EQ(outcome->header("ETag"), "\"e1\"");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(find_header(seen[0].second, "ETag"), "\"e1\"");
  EXPECT_THAT(proxy.connects(), ::testing::ElementsAre(fake.base_url().substr(7)));
}

TEST(HttpClientProxy, TunnelThatEndsBeforeTheServiceAnswersIsATransportError) {
  // The tunnel stands, but the service never answers: the DELETE was not done, whatever the
  // proxy's "200 Connection established" said.
  FakeDrive fake;
  fake.script(ScriptedAnswer{.fault = ScriptedAnswer::Fault::CloseWithoutAnswer});
  ConnectProxy proxy;
  HttpRequest request;
  request.method = Method::Delete;
  request.url = fake.base_url() + "/api/drive/nodes/n1";
  auto outcome = send_through(proxy, std::move(request));
  ASSERT_FALSE(outcome) << "read as status " << outcome->status;
  EXPECT_THAT(outcome.error().message, HasSubstr("error sending request for url ("));
}

TEST(HttpClientProxy, ProxysOwnRefusalIsATransportErrorWithCurlsReason) {
  const struct {
    ConnectProxy::Mode mode;
    std::string reason;
  } cases[] = {
      {ConnectProxy::Mode::Forbid, "CONNECT tunnel failed, response 403"},
      {ConnectProxy::Mode::RequireAuth, "CONNECT tunnel failed, response 407"},
      {ConnectProxy::Mode::UnreachableTarget, "CONNECT tunnel failed, response 502"},
  };
  FakeDrive fake;
  for (const auto& c : cases) {
    ConnectProxy proxy(c.mode);
    for (Method method : {Method::Get, Method::Delete}) {
      HttpRequest request;
      request.method = method;
      request.url = fake.base_url() + "/api/drive/nodes/n1";
      bool accept_called = false;
      request.accept_headers = [&accept_called](int, const std::vector<Header>&) {
        accept_called = true;
        return true;
      };
      auto outcome = send_through(proxy, std::move(request));
      ASSERT_FALSE(outcome) << c.reason << ": read as status " << outcome->status;
      EXPECT_THAT(outcome.error().message, HasSubstr(c.reason));
      EXPECT_FALSE(accept_called) << c.reason;
    }
  }
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace darsk::api::detail
