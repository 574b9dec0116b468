/*
 * Runs the HTTPS client against a local server and checks what counts as an answer and what as an
 * error. A status such as 404 or a redirect is still an answer, while plain http, an untrusted
 * certificate and a cancelled call give an error sentence. A request succeeds only once it carries
 * the test server's own authority as trust anchor.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/http.hpp"
#include "https_server_support.hpp"
#include "wait_until.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace base_http_test {

namespace {

using https_test::DocumentServer;

TEST(HttpsClient, KeepsTheBodyUpToItsBoundAndAnswersEveryStatus) {
  DocumentServer server;
  server.route("/doc", {200, "0123456789"});
  server.route("/moved", {302, "elsewhere"});
  server.route("/gone", {410, "{}"});
  base::http::Request request;
  request.trust_anchors = server.authority();

  struct Case {
    std::string path;
    std::size_t bound;
    long status;
    std::string body;
  } cases[] = {
      {"/doc", 10, 200, "0123456789"},
      {"/doc", 9, 200, "0123456789"},  // one byte over the bound tells the caller the body is longer
      {"/doc", 4, 200, "01234"},
      {"/moved", 100, 302, "elsewhere"},  // a redirect is answered as it is, never followed
      {"/gone", 100, 410, "{}"},
      {"/missing", 100, 404, "not found"},
  };
  for (const auto& c : cases) {
    request.url = server.address() + c.path;
    // The body keeps at most one byte more than the bound: with 4 it is "01234", so a caller knows
    // a cut body by its size being above the bound.
    auto answer = base::http::get(request, c.bound);
    ASSERT_TRUE(answer) << c.path << ": " << answer.error();
    EXPECT_EQ(answer->status, c.status) << c.path;
    EXPECT_EQ(answer->body, c.body) << c.path << " " << c.bound;
  }
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/doc", "/doc", "/doc", "/moved", "/gone", "/missing"}));
  EXPECT_EQ(base::http::status_sentence(503), "Server answered with HTTP status 503");
}

TEST(HttpsClient, RefusesPlainHttpUntrustedServersAndStopsWhenAsked) {
  DocumentServer server;
  server.route("/slow", {200, "late", "", 30});
  base::http::Request request;
  request.url = "http://127.0.0.1:9/doc";
  auto plain = base::http::get(request, 100);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("http"), std::string::npos) << plain.error();

  request.url = server.address() + "/slow";
  // The trust anchors are not set yet, so the handshake fails before a request is sent and the
  // server's list stays empty, which the wait below depends on.
  auto untrusted = base::http::get(request, 100);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("SSL certificate problem")) << untrusted.error();

  request.trust_anchors = server.authority();
  std::stop_source stop;
  request.stop = stop.get_token();
  // get() blocks, so the stop has to come from another thread, and only after the server has seen
  // the request; otherwise a call not yet under way would be cancelled. Declared last, the thread
  // is joined before the objects it refers to are destroyed.
  std::jthread asker([&] {
    test_support::wait_until([&] { return !server.requests().empty(); }, std::chrono::seconds(60),
                             std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_EQ(base::http::get(request, 100).error(), "Request cancelled");
}

}  // namespace

}  // namespace base_http_test
