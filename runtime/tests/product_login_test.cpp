// The browser sign-in's loopback listener against raw sockets and curl as the browser, the
// sign-in controller over real storage (memory, a real gnome-keyring, no keyring at all) and the
// discovery authority.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "base/fs/read_deadline.hpp"
#include "base/hash.hpp"
#include "identity_server_support.hpp"
#include "other_user.hpp"
#include "platform_credentials/product_credential_store.hpp"
#include "product_login/product_auth_native_transport.hpp"
#include "product_login/product_login.hpp"
#include "secret_service_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace product_login_test {

namespace {

using namespace product_login;
using namespace std::chrono_literals;
using identity_test::IdentityServer;
using SessionStore = platform_credentials::PlatformProductCredentialStore<platform_credentials::SessionCredentialBackend>;

// Each call yields a new name from a counter, so vaults claimed by different fixtures in this
// process never ask for the same scope. The first call gives "product-login-native-0", the next
// one ends in 1.
std::string unique_scope() {
  static std::atomic<int> next{0};
  return "product-login-native-" + std::to_string(next++);
}

// A browser that never comes back: the test plays it with raw sockets.
class SilentBrowser final : public BrowserLauncher {
 public:
  // Returning true reports a browser that opened, so the attempt goes on to wait for a redirect.
  // The lock is needed because the controller tests reach this from a worker thread.
  bool open(std::string_view url) override {
    std::lock_guard lock(mutex_);
    urls_.emplace_back(url);
    return true;
  }
  // Hands out a copy made under the lock, so the caller can index it while another open() appends.
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> urls_;
};

// Sends the bytes to the listener and reads the whole answer.
std::string send_raw(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds pause = 0ms) {
  auto endpoint = base::net::parse_endpoint("127.0.0.1:" + std::to_string(port));
  auto socket = base::net::connect(*endpoint, std::chrono::steady_clock::now() + 5s);
  // The error travels back as if it were an answer, so the comparison in the test fails and prints
  // the reason for the failed connection.
  if (!socket) return "connect failed: " + socket.error();
  // A failed write is no verdict by itself: the listener may refuse and close before it has taken
  // all the bytes. What counts is the answer read below.
  if (!bytes.empty()) base::ignore(socket->write_all(bytes, std::chrono::steady_clock::now() + 5s));
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
  std::string answer;
  // One deadline covers the whole answer; it is not renewed for each read. A peer that drips bytes
  // cannot hold the test longer than these 10 s.
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto read = base::fs::read_until_deadline(socket->fd(), 4096, until);
    // An empty read is the end of the stream, so a complete answer needs the listener to close the
    // connection. On an error or at the deadline, whatever has arrived so far is returned.
    if (!read || read->bytes.empty()) break;
    answer += read->bytes;
  }
  return answer;
}

// Without a line break find() gives npos and substr() keeps the whole text, so a "connect failed"
// message comes through uncut.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The order of the members matters: config needs the running server, and make_runtime() reads
// config, store, browser, clock and server. Members are built from top to bottom, so runtime has
// to stay below all of these; it is also released before them.
struct NativeFixture {
  IdentityServer server;
  ProductAuthConfig config = ProductAuthConfig::verlith_development(server.issuer());
  // Kept beside the runtime, which reaches the same object through a StoreAdapter. A test can
  // therefore put a credential straight into the storage that the sign-in will use.
  std::shared_ptr<SessionStore> store = make_store();
  std::shared_ptr<identity_test::SettableClock> clock =
      std::make_shared<identity_test::SettableClock>(std::uint64_t{1'000'000});
  std::shared_ptr<SilentBrowser> browser = std::make_shared<SilentBrowser>();
  std::shared_ptr<NativeProductAuth> runtime = make_runtime();
  // Shared by the test, the attempt and the guard in Serving; writing flag_cancelled to it ends
  // the wait.
  std::shared_ptr<CancellationFlag> flag = std::make_shared<CancellationFlag>(flag_running);

  // Uses the session backend, so the listener tests need neither a bus nor a keyring.
  static std::shared_ptr<SessionStore> make_store() {
    auto vault = platform_credentials::CredentialVault<platform_credentials::SessionCredentialBackend>::claim(
        unique_scope(), platform_credentials::SessionCredentialBackend());
    return std::make_shared<SessionStore>(std::move(*vault));
  }
  std::shared_ptr<NativeProductAuth> make_runtime() {
    auto made = NativeProductAuth::create(config, std::make_shared<StoreAdapter>(store), browser, clock,
                                          server.authority());
    return *made;
  }
  // An attempt served on another thread; a test that ends early cancels it, so nothing waits.
  struct Serving {
    std::uint16_t port = 0;
    std::future<NativeResult<ProductSessionSnapshot>> waiting;
    // Has to stay the last member. Members are destroyed in reverse order, and the destructor of a
    // future from std::async blocks until its task ends. The flag must be flipped first, or a test
    // leaving early through an ASSERT would hang in that destructor.
    struct Cancel {
      std::shared_ptr<CancellationFlag> flag;
      ~Cancel() {
        std::uint8_t running = flag_running;
        // Only a flag still at flag_running is changed; any other value that is already there
        // stays as it is.
        flag->compare_exchange_strong(running, flag_cancelled);
      }
    } cancel;
  };
  // Begins on the caller's thread and moves only the waiting to another one. When this returns,
  // the port is known and the browser has been handed its address, so a test can connect or read
  // urls() at once.
  Serving begin() {
    auto attempt = runtime->controller().begin_with_cancellation(runtime->session(), flag);
    if (!attempt) throw std::runtime_error("begin failed");
    // Read before the attempt is moved into the lambda below; afterwards the local object no
    // longer holds it.
    const std::uint16_t port = attempt->port();
    // The async policy is required: a deferred task would not run until get(), and nobody would
    // answer the raw requests sent before that. The lambda is mutable because wait() takes the
    // attempt by move.
    auto waiting = std::async(std::launch::async, [attempt = std::move(*attempt)]() mutable {
      return NativeAuthorizationAttempt::wait(std::move(attempt));
    });
    // The braces build the result in place. A temporary Serving would run the Cancel destructor
    // when it died and cancel the attempt that has just begun.
    return {port, std::move(waiting), {flag}};
  }
  // Each header line in extra must bring its own CRLF, because the last CRLF written here is the
  // blank line that ends the head. With extra left empty the head is the request line, Host and
  // that blank line.
  std::string head(std::uint16_t port, const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
  }
};

TEST(ProductAuthListener, RefusedRequestsKeepTheAttemptWaitingUntilTheRedirect) {
  NativeFixture f;
  auto serving = f.begin();
  const std::uint16_t port = serving.port;
  auto& waiting = serving.waiting;
  ASSERT_EQ(f.browser->urls().size(), 1u);
  const std::string p = std::to_string(port);
  struct Case {
    std::string name;
    std::string bytes;
    std::string status;
  };
  // The Host header has to name the numeric address with the port, since the same port under
  // "localhost" is refused. A wrong path gives 404, an oversized head 413, and the other malformed
  // requests 400.
  const std::vector<Case> cases = {
      {"host naming localhost", "GET /oauth/callback?code=a&state=b HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST", "POST /oauth/callback?code=a&state=b HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a body", f.head(port, "/oauth/callback?code=a&state=b", "Content-Length: 5\r\n") + "hello",
       "HTTP/1.1 400 Bad Request"},
      {"chunked", f.head(port, "/oauth/callback?code=a&state=b", "Transfer-Encoding: chunked\r\n"),
       "HTTP/1.1 400 Bad Request"},
      {"two hosts", f.head(port, "/oauth/callback?code=a&state=b", "Host: 127.0.0.1:" + p + "\r\n"),
       "HTTP/1.1 400 Bad Request"},
      {"page icon", f.head(port, "/favicon.ico"), "HTTP/1.1 404 Not Found"},
      {"no query", f.head(port, "/oauth/callback"), "HTTP/1.1 400 Bad Request"},
      {"empty query", f.head(port, "/oauth/callback?"), "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.0", "GET /oauth/callback?code=a&state=b HTTP/1.0\r\nHost: 127.0.0.1:" + p + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"8193-byte head", f.head(port, "/x", "X-Fill: " + std::string(8193, 'a') + "\r\n").substr(0, 8189) + "\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const Case& test : cases) {
    // The head is cut to 8189 bytes and closed with the 4 bytes of a blank line: 8189 + 4 = 8193.
    // Cutting makes the size independent of how many digits the port has; this check guards that
    // arithmetic.
    if (test.name == "8193-byte head") {
      ASSERT_EQ(test.bytes.size(), 8193u);
    }
    // Each case opens its own connection, one after the other, so the listener must return to
    // accepting after every refusal for the next case to be answered.
    EXPECT_EQ(status_line(send_raw(port, test.bytes)), test.status) << test.name;
  }
  // Half a head and a stall: answered once the 250 ms are over.
  const auto started = std::chrono::steady_clock::now();
  // The request has no blank line and send_raw() keeps its side open, so the listener sees neither
  // the end of the head nor the end of the stream. Only its time limit can bring the answer.
  EXPECT_EQ(status_line(send_raw(port, "GET /oauth/callback?code=a")), "HTTP/1.1 400 Bad Request");
  // The lower bound shows that the listener did wait for more bytes; it sits 10 ms under the limit
  // to allow for timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 240ms);
  // A wait of 0 ms only asks whether the result is there. A timeout means that none of the refused
  // requests has ended the attempt.
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);

  // The real redirect, with a Content-Length of 0, signs in.
  const std::string location = browser_redirect(f.server, f.browser->urls()[0]);
  // Keeps the question mark, so the query can be appended directly to the callback path.
  const std::string query = location.substr(location.find('?'));
  // A declared length of 0 means no body and is accepted, whereas the case above with a length of
  // 5 is refused.
  const std::string answer = send_raw(port, f.head(port, "/oauth/callback" + query, "Content-Length: 0\r\n"));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(answer.ends_with("\r\n\r\nAuthorization received. Return to Verlith."));
  EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos);
  auto result = waiting.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->state, ProductSessionState::SignedIn);
}

// Anyone on the machine can reach the listener. A redirect that does not bring back the attempt's
// state, sent by another user's process, is answered 400 and ends nothing: the browser's redirect
// that follows still signs in.
TEST(ProductAuthListener, AWrongStateIsRefusedAndTheAttemptWaitsForTheRightOne) {
  NativeFixture f;
  auto serving = f.begin();
  const std::uint16_t port = serving.port;
  auto& waiting = serving.waiting;
  // Fetched before the forged requests, so one target can pair the real code with a foreign state
  // and the unchanged query can be sent at the end.
  const std::string location = browser_redirect(f.server, f.browser->urls()[0]);
  const std::string query = location.substr(location.find('?'));
  const std::size_t state_at = query.find("state=");
  ASSERT_NE(state_at, std::string::npos) << location;
  const std::size_t state_end = query.find('&', state_at);
  // The 6 is the length of "state=". In "?code=x&state=abc&k=v" the name starts at 8, the value at
  // 14 and the next "&" is at 17, so the length is 17 - 8 - 6 = 3. When state comes last, the rest
  // of the query is taken.
  const std::string state = query.substr(state_at + 6, state_end == std::string::npos ? std::string::npos : state_end - state_at - 6);
  std::string real_code_other_state = query;
  // The replacement is as long as the real state, so the refusal cannot be due to a difference in
  // length.
  real_code_other_state.replace(state_at + 6, state.size(), std::string(state.size(), 'A'));
  // Covers a foreign state with a code, with an error and with the real code, then the right state
  // with one character too many, and no state at all. The error case matters because an accepted
  // denial would end the attempt.
  const std::string targets[] = {
      "/oauth/callback?code=abc&state=wrong",
      "/oauth/callback?error=access_denied&state=wrong",
      "/oauth/callback" + real_code_other_state,
      "/oauth/callback?code=abc&state=" + state + "A",
      "/oauth/callback?code=abc",
  };
  for (const std::string& target : targets) {
    // The request comes from a separate process running as another user, and its output is
    // compared with the status line alone.
    auto peer = other_user::start_peer({"get", "127.0.0.1:" + std::to_string(port), target});
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_EQ(other_user::output(*peer), "HTTP/1.1 400 Bad Request\n") << target;
    // Checked after each target, so a failure names the request that ended the attempt.
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout) << target;
  }
  // The session has not moved either: it is still in the state that the right redirect needs.
  EXPECT_EQ(f.runtime->session()->snapshot().state, ProductSessionState::Authorizing);

  // This code already went past once with a foreign state. That refusal must not have spoiled it
  // or the pending attempt.
  const std::string answer = send_raw(port, f.head(port, "/oauth/callback" + query));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  auto result = waiting.get();
  ASSERT_TRUE(result) << static_cast<int>(result.error().kind);
  EXPECT_EQ(result->state, ProductSessionState::SignedIn);
}

// Provokes a failed save without a broken backend: another account's credential already occupies
// the place where the sign-in wants to store its own. The browser must then see a 500 and the
// waiting side an error of kind Storage.
TEST(ProductAuthListener, StorageFailureIsAnswered500) {
  NativeFixture f;
  StoredProductCredential other;
  other.subject = "subject-0002";
  other.display_name = "Someone Else";
  other.access_token = "at-other-0001";
  other.refresh_token = "rt-other-0001";
  other.scopes = {"identity.basic"};
  other.expires_at_epoch_seconds = 2'000'000;
  // Written directly to the store under the locator from the runtime's own config; under another
  // locator the two credentials would not collide. The runtime's session is not told about it.
  ASSERT_TRUE(f.store->commit(f.config.locator, CommitMode::Create, 0, other));
  auto serving = f.begin();
  const std::uint16_t port = serving.port;
  auto& waiting = serving.waiting;
  const std::string location = browser_redirect(f.server, f.browser->urls()[0]);
  const std::string answer = send_raw(port, f.head(port, "/oauth/callback" + location.substr(location.find('?'))));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(answer.ends_with("Verlith could not securely save your sign-in. Return to Verlith to retry."));
  // The reason sits in the session part of the native error. It is the same failure the browser
  // was told about, seen from the application's side.
  EXPECT_EQ(waiting.get().error().session.kind, ProductAuthError::Kind::Storage);
}

// Ends one attempt through the flag and one through the clock, with no request sent in either
// case, so the listener has to notice both while it sits idle.
TEST(ProductAuthListener, CancellationAndDeadlineEndTheWait) {
  NativeFixture f;
  {
    auto serving = f.begin();
    auto& waiting = serving.waiting;
    // Gives the other thread time to enter its wait, so that the cancellation meets a listener
    // already waiting.
    std::this_thread::sleep_for(50ms);
    const auto cancelled_at = std::chrono::steady_clock::now();
    f.flag->store(flag_cancelled);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    // Well before the listener's own deadline; a busy machine may take a while to schedule it.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
    EXPECT_EQ(waiting.get().error(), NativeAuthError::of(NativeAuthError::Kind::Cancelled));
    EXPECT_EQ(f.runtime->session()->snapshot().state, ProductSessionState::SignedOut);
  }
  // The flag is shared and still says cancelled from the block above; a new attempt has to start
  // with it running.
  f.flag->store(flag_running);
  {
    auto serving = f.begin();
    auto& waiting = serving.waiting;
    // The attempt's deadline is measured on the injected clock, so moving that clock 300 s ahead
    // ends the wait without the test spending the time. The flag stays untouched, which leaves the
    // deadline as the only cause.
    f.clock->advance(300);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), NativeAuthError::of(NativeAuthError::Kind::DeadlineElapsed));
    EXPECT_EQ(f.runtime->session()->snapshot().state, ProductSessionState::SignedOut);
  }
}

TEST(ProductAuthListener, CurlAsTheBrowserFollowsTheRedirectIntoTheListener) {
  NativeFixture f;
  // A second runtime on the same store and clock but with curl as its browser; the fixture's own
  // runtime is tied to the silent one.
  auto runtime = *NativeProductAuth::create(f.config, std::make_shared<StoreAdapter>(f.store),
                                            identity_test::curl_browser(f.server), f.clock, f.server.authority());
  auto attempt = runtime->controller().begin_with_cancellation(runtime->session(), f.flag);
  ASSERT_TRUE(attempt);
  // Can wait on the test's own thread because curl follows the redirect by itself. With the silent
  // browser this call would block, as nobody would send the request.
  auto result = NativeAuthorizationAttempt::wait(std::move(*attempt));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->display_name, "Ada Lovelace");
  // The browser's address carries only the state and the challenge of the secrets.
  const std::string authorize = f.server.requests().front();
  EXPECT_EQ(authorize,
            "GET /oauth/authorize response_type,client_id,environment,redirect_uri,scope,state,code_challenge,"
            "code_challenge_method");
}

// ---------------------------------------------------------------------------------------------
// The controller.

struct ControllerFixture {
  IdentityServer server;
  std::shared_ptr<identity_test::SettableClock> clock =
      std::make_shared<identity_test::SettableClock>(std::uint64_t{1'000'000});
  // Server and clock must be declared above, since they are used here. The owner scope is drawn
  // once per fixture, so controllers made by the same fixture compete for the same vault; the
  // keyring tests rely on that.
  ProductLoginEnvironment environment{.browser = identity_test::curl_browser(server),
                                      .clock = clock,
                                      .owner_scope = unique_scope(),
                                      .trust_anchors = server.authority()};

  // Reads environment at the time of the call, so a test that wants another browser replaces it
  // first. An empty optional stands for a host without a configuration.
  std::unique_ptr<ProductLoginController> make(std::optional<ProductAuthConfig> config) {
    return std::make_unique<ProductLoginController>(std::move(config), environment);
  }
  std::unique_ptr<ProductLoginController> ready() {
    return make(ProductAuthConfig::verlith_development(server.issuer()));
  }
};

template <class Predicate>
bool poll_until(ProductLoginController& controller, Predicate done, std::chrono::seconds limit = 30s) {
  // Worker results reach the controller's state through poll(), so waiting without calling it
  // would not get anywhere. The condition is tested right after each poll, and false means that
  // the limit ran out.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    controller.poll();
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Both questions are needed: preparing the storage runs separately from operations such as
// sign-in, and either one may still have a result to deliver.
bool idle(const ProductLoginController& c) { return !c.operation_pending() && !c.preparation_running(); }

// The session-only storage that a host without a Secret Service falls back to.
std::unique_ptr<ProductLoginController> session_only(ControllerFixture& f,
                                                     secret_service_test::PrivateBus& bare) {
  auto controller = f.ready();
  // Building the controller already starts the preparation, which is why the state is checked
  // before the first poll.
  EXPECT_EQ(controller->state().operation, ProductLoginOperation::Preparing);
  EXPECT_TRUE(poll_until(*controller, [&] { return idle(*controller); }));
  EXPECT_EQ(controller->state().storage, ProductStorageState::NativeUnavailable);
  EXPECT_EQ(controller->state().failure, ProductLoginFailure::StorageUnavailable);
  // Session-only storage is not taken silently: until it is chosen, a sign-in is refused and the
  // storage failure stays visible.
  EXPECT_FALSE(controller->sign_in());
  EXPECT_EQ(controller->state().failure, ProductLoginFailure::StorageUnavailable);
  controller->choose_session_only();
  // The choice starts another preparation, so the controller has to be polled to idle a second
  // time before its storage can be used.
  EXPECT_TRUE(poll_until(*controller, [&] { return idle(*controller); }));
  EXPECT_EQ(controller->state().storage, ProductStorageState::SessionOnly);
  EXPECT_EQ(controller->state().support, (StoreSupport{.persistent = false, .session_only = true}));
  EXPECT_FALSE(controller->state().failure);
  return controller;
}

// The bus and the runtime folder (where the vault's lock files live) of this process.
struct UseRuntime {
  // Empty when the variable was not set at all, so the destructor can tell that apart from a
  // variable set to an empty text.
  std::optional<std::string> previous;
  explicit UseRuntime(const std::filesystem::path& folder) {
    // Copies the text before setenv() runs, because the pointer from getenv() may not survive a
    // change to the variable.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) previous = old;
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  // The environment belongs to the whole process, so the old value has to return or later tests
  // would look for their lock files in this folder.
  ~UseRuntime() {
    if (previous) ::setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
};

// The order counts: use and runtime depend on bus and are undone before it goes away. In the tests
// this object is declared before the controller, so the controller is destroyed while the bus and
// folder still exist.
struct BareBus {
  secret_service_test::PrivateBus bus{secret_service_test::PrivateBus::Kind::Bare};
  secret_service_test::UseBus use{bus};
  UseRuntime runtime{bus.home() / "run"};
};

TEST(ProductLoginController, SignInSignOutAndRetryOverSessionOnlyStorage) {
  ControllerFixture f;
  BareBus bare;
  auto controller = session_only(f, bare.bus);
  EXPECT_FALSE(controller->discovery_authority());
  ASSERT_TRUE(controller->sign_in());
  // Two preparations and a refused sign-in came before this one, so a count of 2 shows that not
  // every one of them takes an operation number.
  EXPECT_EQ(controller->next_operation_for_testing(), 2u);
  EXPECT_EQ(controller->state().operation, ProductLoginOperation::Authorizing);
  // A second sign-in is refused while the first runs. The refusal sets a failure but leaves the
  // running operation alone, and the success below clears it again.
  EXPECT_FALSE(controller->sign_in());
  EXPECT_EQ(controller->state().failure, ProductLoginFailure::ActionUnavailable);
  ASSERT_TRUE(poll_until(*controller, [&] { return idle(*controller); }));
  EXPECT_EQ(controller->state().session, ProductSessionState::SignedIn);
  EXPECT_EQ(controller->state().display_name, "Ada Lovelace");
  // The clock stands at 1'000'000 and the token lives 3'600 s, which gives 1'003'600.
  EXPECT_EQ(controller->state().expires_at, 1'003'600u);
  EXPECT_FALSE(controller->state().failure);
  auto authority = controller->discovery_authority();
  ASSERT_TRUE(authority);
  EXPECT_TRUE(authority->is_current());

  // Makes the service answer the revocation with an error, to separate the local sign-out from the
  // one at the service.
  f.server.control(R"({"revoke":"500"})");
  ASSERT_TRUE(controller->sign_out());
  EXPECT_FALSE(controller->sign_out());
  // No poll has happened since sign_out(), so the authority must lose its validity in that call
  // itself and not when the worker reports back.
  EXPECT_FALSE(authority->is_current());
  EXPECT_FALSE(controller->discovery_authority());
  ASSERT_TRUE(poll_until(*controller, [&] { return idle(*controller); }));
  EXPECT_EQ(controller->state().session, ProductSessionState::SignedOut);
  // The local sign-out stands although the service refused the revocation; what is still owed is
  // remembered for retry_revocation().
  EXPECT_TRUE(controller->state().revocation_pending);
  f.server.control("{}");
  ASSERT_TRUE(controller->retry_revocation());
  ASSERT_TRUE(poll_until(*controller, [&] { return idle(*controller); }));
  EXPECT_FALSE(controller->state().revocation_pending);

  // The same account signs in again: the old authority stays stale, a new one is current.
  ASSERT_TRUE(controller->sign_in());
  ASSERT_TRUE(poll_until(*controller, [&] { return idle(*controller); }));
  EXPECT_FALSE(authority->is_current());
  auto again = controller->discovery_authority();
  ASSERT_TRUE(again);
  // The binding is the same because the account is the same. An authority handed out before a
  // sign-out stays stale all the same, so an equal binding does not revive it.
  EXPECT_EQ(again->account_binding(), authority->account_binding());
  EXPECT_EQ(authority->with_fresh_bearer(60, [](std::string_view) { return 1; }).error(),
            ProductDiscoveryAuthorityError::StaleAuthority);
  // The callback's own result is passed through on success, so this checks the token's prefix and
  // the absence of an error in one comparison.
  EXPECT_EQ(again->with_fresh_bearer(60, [](std::string_view token) { return token.starts_with("at-"); }), true);
}

TEST(ProductLoginController, CancelAndSignOutDuringTheBrowserSignIn) {
  ControllerFixture f;
  f.environment.browser = std::make_shared<SilentBrowser>();
  BareBus bare;
  auto controller = session_only(f, bare.bus);
  ASSERT_TRUE(controller->sign_in());
  // Lets the worker get as far as waiting for the redirect, so cancel() meets a sign-in in
  // progress.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(controller->cancel());
  // The clock does not advance in this test, so the attempt's own deadline cannot end it. Becoming
  // idle within 5 s has to come from the cancellation.
  ASSERT_TRUE(poll_until(*controller, [&] { return idle(*controller); }, 5s));
  // A cancellation the user asked for is not shown as a failure, although map_native_error() has a
  // value for it.
  EXPECT_FALSE(controller->state().failure);
  EXPECT_EQ(controller->state().session, ProductSessionState::SignedOut);
  EXPECT_FALSE(controller->cancel());

  ASSERT_TRUE(controller->sign_in());
  std::this_thread::sleep_for(100ms);
  // Unlike a second sign-in, a sign-out is accepted while the browser sign-in is pending, and it
  // replaces that operation.
  ASSERT_TRUE(controller->sign_out());
  ASSERT_TRUE(poll_until(*controller, [&] { return idle(*controller); }, 5s));
  EXPECT_EQ(controller->state().session, ProductSessionState::SignedOut);
  EXPECT_FALSE(controller->state().failure);
}

TEST(ProductLoginController, DroppedDuringTheBrowserSignInSignsTheSessionOutOnceTheLockIsFree) {
  ControllerFixture f;
  f.environment.browser = std::make_shared<SilentBrowser>();
  BareBus bare;
  auto controller = session_only(f, bare.bus);
  // Keeps the runtime alive beyond the controller, so its session can still be watched after the
  // reset.
  auto runtime = controller->runtime_for_testing();
  ASSERT_TRUE(controller->sign_in());
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Reads the session directly instead of polling the controller, as the worker sets this state
  // itself. Dropping the controller earlier could miss the case being tested.
  while (runtime->session()->snapshot().state != ProductSessionState::Authorizing &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(runtime->session()->snapshot().state, ProductSessionState::Authorizing);
  controller.reset();
  const auto settled = std::chrono::steady_clock::now() + 5s;
  // The sign-out may finish after the controller's destructor has returned, so the state is
  // awaited and not expected at once.
  while (runtime->session()->snapshot().state != ProductSessionState::SignedOut &&
         std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(runtime->session()->snapshot().state, ProductSessionState::SignedOut);
}

TEST(ProductLoginController, RefusalsWithoutConfigurationOrStorage) {
  ControllerFixture f;
  auto missing = f.make(std::nullopt);
  EXPECT_EQ(missing->state().configuration, ConfigurationStatus::Missing);
  EXPECT_FALSE(missing->preparation_running());
  // Each action must refuse on its own and name the missing configuration, instead of starting a
  // worker that has nothing to talk to.
  for (auto action : {&ProductLoginController::sign_in, &ProductLoginController::refresh,
                      &ProductLoginController::sign_out, &ProductLoginController::inspect_and_restore}) {
    EXPECT_FALSE(((*missing).*action)());
    EXPECT_EQ(missing->state().failure, ProductLoginFailure::NotConfigured);
  }
  auto broken = ProductAuthConfig::verlith_development(f.server.issuer());
  // A configuration that is present but does not pass validation must be told apart from a missing
  // one.
  broken.scopes = {"workspace.directory.read"};
  auto invalid = f.make(broken);
  EXPECT_EQ(invalid->state().configuration, ConfigurationStatus::Invalid);
  EXPECT_FALSE(invalid->sign_in());
  EXPECT_EQ(invalid->state().failure, ProductLoginFailure::InvalidConfiguration);
  // The storage choice reports NotConfigured here, although sign_in() on the same controller says
  // InvalidConfiguration.
  invalid->choose_session_only();
  EXPECT_EQ(invalid->state().failure, ProductLoginFailure::NotConfigured);

  // Deliberately not polled: even if the preparation has already finished on its worker, its
  // result is not in the state yet, so the refusal does not depend on timing.
  auto early = f.ready();
  EXPECT_FALSE(early->sign_in());
  EXPECT_EQ(early->state().failure, ProductLoginFailure::StorageNotSelected);
  EXPECT_FALSE(early->confirm_recover_corrupt());
  EXPECT_EQ(early->state().failure, ProductLoginFailure::ActionUnavailable);
}

TEST(ProductLoginController, AWorkerThatCannotStartLeavesNothingPending) {
  ControllerFixture f;
  BareBus bare;
  auto controller = session_only(f, bare.bus);
  // Installed after session_only(), whose preparations need real threads. Returning false plays a
  // system that cannot start another one.
  controller->start_thread_for_testing = [](std::function<void()>) { return false; };
  EXPECT_FALSE(controller->sign_in());
  EXPECT_EQ(controller->state().failure, ProductLoginFailure::AdapterUnavailable);
  // If the operation stayed pending, no worker would ever report back to clear it, and later
  // actions would be refused.
  EXPECT_FALSE(controller->operation_pending());
  EXPECT_FALSE(controller->state().operation);
}

TEST(ProductLoginController, StaleResultsAreDiscarded) {
  ControllerFixture f;
  BareBus bare;
  auto controller = session_only(f, bare.bus);
  // Works are held back so that results arrive after the operation was replaced.
  std::vector<std::function<void()>> held;
  // Keeps the work and claims that it was started, so the test decides when and in which order the
  // workers run.
  controller->start_thread_for_testing = [&](std::function<void()> work) {
    held.push_back(std::move(work));
    return true;
  };
  ASSERT_TRUE(controller->inspect_and_restore());
  // Accepted although the restore is still pending; from here on the restore's result belongs to
  // an operation that has been replaced.
  ASSERT_TRUE(controller->sign_out());
  ASSERT_EQ(held.size(), 2u);
  // Runs the works one after the other, each on its own thread as in real use. Both results have
  // then arrived before the single poll below has to sort them.
  for (auto& work : held) std::thread(std::move(work)).join();
  controller->poll();
  EXPECT_FALSE(controller->operation_pending());
  EXPECT_EQ(controller->state().session, ProductSessionState::SignedOut);
  EXPECT_FALSE(controller->state().failure);
}

TEST(ProductLoginController, TheFrameNeverWaitsForAStalledRefresh) {
  ControllerFixture f;
  BareBus bare;
  auto controller = session_only(f, bare.bus);
  ASSERT_TRUE(controller->sign_in());
  ASSERT_TRUE(poll_until(*controller, [&] { return idle(*controller); }));
  f.server.control(R"({"token":"stall","stall":3})");
  ASSERT_TRUE(controller->refresh());
  // Past the token's expiry the failure stays until the service answers again.
  f.clock->set(1'004'000);
  // Gives the refresh time to reach the stalled service before the frames are measured.
  std::this_thread::sleep_for(200ms);
  auto slowest = std::chrono::steady_clock::duration::zero();
  const auto until = std::chrono::steady_clock::now() + 1s;
  // Plays the frames of a user interface for one second: poll, fetch the authority and ask whether
  // it is current. Any of these waiting for the refresh would show up in slowest.
  while (std::chrono::steady_clock::now() < until) {
    const auto start = std::chrono::steady_clock::now();
    controller->poll();
    auto authority = controller->discovery_authority();
    if (authority) (void)authority->is_current();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(2ms);
  }
  // The service stalls for 3 s: a poll that waited on it would take that long.
  EXPECT_LT(slowest, 1s);
  // About 1.2 s have passed since the refresh began and the stall lasts 3 s, so the frames above
  // did run during a refresh.
  EXPECT_EQ(controller->state().operation, ProductLoginOperation::Refreshing);
  ASSERT_TRUE(poll_until(*controller, [&] { return idle(*controller); }));
  EXPECT_EQ(controller->state().failure, ProductLoginFailure::ServiceUnreachable);
  // A service that cannot be reached does not sign the user out, even with the token past its
  // expiry.
  EXPECT_EQ(controller->state().session, ProductSessionState::SignedIn);
  // Signed in with an expiry in the future: the failure goes by itself.
  f.clock->set(1'000'100);
  controller->poll();
  EXPECT_FALSE(controller->state().failure);
}

TEST(ProductLoginController, MappingTables) {
  EXPECT_EQ(map_session_error(ProductAuthError::of(OAuthFailure::NotSent)), ProductLoginFailure::RequestNotSent);
  EXPECT_EQ(map_session_error(ProductAuthError::of(OAuthFailure::InvalidGrant)),
            ProductLoginFailure::AuthorizationIncomplete);
  EXPECT_EQ(map_session_error(ProductAuthError::of(ProductAuthError::Kind::InvalidState)),
            ProductLoginFailure::ActionUnavailable);
  EXPECT_EQ(map_session_error(ProductAuthError::of(CallbackError{})), ProductLoginFailure::CallbackRejected);
  EXPECT_EQ(map_session_error(ProductAuthError::of(AuthorizationRequestError::ClockOverflow)),
            ProductLoginFailure::AuthorizationIncomplete);
  EXPECT_EQ(map_session_error(ProductAuthError::of(ProductStoreError::Corrupt)),
            ProductLoginFailure::StoredCredentialUnreadable);
  const std::pair<InteractionReason, ProductLoginFailure> reasons[] = {
      {InteractionReason::ScopeUpgrade, ProductLoginFailure::ScopeUpgradeRequired},
      {InteractionReason::AuthorizationFailed, ProductLoginFailure::AuthorizationIncomplete},
      {InteractionReason::StoreConflict, ProductLoginFailure::StoredCredentialChanged},
      {InteractionReason::StoreFailed, ProductLoginFailure::StorageUnavailable},
      {InteractionReason::InvalidSession, ProductLoginFailure::InvalidSession},
      {InteractionReason::RefreshRejected, ProductLoginFailure::CredentialRejected},
      {InteractionReason::Revoked, ProductLoginFailure::CredentialRevoked}};
  // A reason can arrive alone or wrapped in a session error. Both ways must lead to the same
  // failure, or the user would read different messages for one cause.
  for (auto [reason, failure] : reasons) {
    EXPECT_EQ(map_interaction(reason), failure);
    EXPECT_EQ(map_session_error(ProductAuthError::of(reason)), failure);
  }
  EXPECT_EQ(map_native_error(NativeAuthError::of(NativeAuthError::Kind::Browser)),
            ProductLoginFailure::AuthorizationIncomplete);
  EXPECT_EQ(map_native_error(NativeAuthError::of(NativeAuthError::Kind::Cancelled)),
            ProductLoginFailure::AuthorizationCancelled);
  EXPECT_EQ(map_native_error(NativeAuthError::of(NativeAuthError::Kind::DeadlineElapsed)),
            ProductLoginFailure::AuthorizationDeadlineElapsed);
  using E = platform_credentials::CredentialVaultError;
  EXPECT_EQ(claim_storage_state(E::InvalidName), ProductStorageState::NativeError);
  // A vault held by someone else and an owner lock that cannot be had both count as busy;
  // Unavailable is the one that leads to the offer of session-only storage.
  EXPECT_EQ(claim_storage_state(E::AlreadyOwned), ProductStorageState::NativeBusy);
  EXPECT_EQ(claim_storage_state(E::OwnerLockUnavailable), ProductStorageState::NativeBusy);
  EXPECT_EQ(claim_storage_state(E::Unavailable), ProductStorageState::NativeUnavailable);
  // Without an id the plain scope is used; with one, the id is appended, so each id gets a vault
  // of its own.
  EXPECT_EQ(owner_scope_for(nullptr), "product-login");
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(owner_scope_for(&id), "product-login.p.0123456789abcdef0123456789abcdef");
}

TEST(ProductLoginPreparation, ExistingStoreIsReusedAndSignOutOfASignedOutSessionOnlyCancels) {
  NativeFixture f;
  ProductLoginEnvironment environment{.browser = f.browser, .clock = f.clock, .owner_scope = "", .trust_anchors = {}};
  // An invalid owner scope: an Existing preparation never claims, so it never sees it.
  auto prepared = prepare_runtime(f.config,
                                  {.kind = StorePreparationKind::Existing,
                                   .storage = ProductStorageState::SessionOnly,
                                   .support = f.store->support(),
                                   .store = f.store},
                                  environment, std::make_shared<TokenLock>());
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->store, f.store);
  EXPECT_EQ(prepared->storage, ProductStorageState::SessionOnly);
  // The same environment, but this kind has to claim a vault, so the failure that the Existing
  // preparation did not meet appears here.
  auto claimed = prepare_runtime(f.config, {.kind = StorePreparationKind::SessionOnly}, environment,
                                 std::make_shared<TokenLock>());
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().kind, RuntimePreparationFailure::Kind::StoreClaim);
  EXPECT_EQ(claim_storage_state(claimed.error().claim), ProductStorageState::NativeError);

  auto session = prepared->runtime->session();
  OsEntropy entropy;
  MaintainedPkce digest;
  // Brings the session into a pending authorization without any listener; the redirect address
  // only has to be part of the request and is not contacted.
  ASSERT_TRUE(session->begin_authorization("http://127.0.0.1:9/oauth/callback", 1'000'000, entropy, digest));
  auto out = sign_out_session(*session, *f.clock);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->state, ProductSessionState::SignedOut);
  // False means there was nothing left to cancel, so sign_out_session() had already withdrawn the
  // pending authorization.
  EXPECT_FALSE(session->cancel_authorization()) << "nothing is left pending";
}

// ---------------------------------------------------------------------------------------------
// Protected storage in a real keyring.

struct KeyringFixture {
  // As in BareBus, the bus comes first and outlives the two members that point the process at it.
  secret_service_test::PrivateBus bus{secret_service_test::PrivateBus::Kind::Keyring};
  secret_service_test::UseBus use{bus};
  UseRuntime runtime{bus.home() / "run"};
};

TEST(ProductLoginKeyring, SignInIsRestoredByTheNextControllerAndASecondClaimIsBusy) {
  KeyringFixture keyring;
  ControllerFixture f;
  {
    // The inner block ends the first controller's life and so gives up its claim; without that,
    // the restarted one would find the vault busy as well.
    auto first = f.ready();
    ASSERT_TRUE(poll_until(*first, [&] { return idle(*first); }));
    ASSERT_EQ(first->state().storage, ProductStorageState::NativePersistent);
    EXPECT_EQ(first->state().support, (StoreSupport{.persistent = true, .session_only = false}));
    // Made by the same fixture, so it asks for the scope that the first controller still holds.
    auto second = f.ready();
    ASSERT_TRUE(poll_until(*second, [&] { return idle(*second); }));
    EXPECT_EQ(second->state().storage, ProductStorageState::NativeBusy);
    EXPECT_EQ(second->state().failure, ProductLoginFailure::StoredCredentialChanged);
    ASSERT_TRUE(first->sign_in());
    ASSERT_TRUE(poll_until(*first, [&] { return idle(*first); }));
    ASSERT_EQ(first->state().session, ProductSessionState::SignedIn);
  }
  auto restarted = f.ready();
  ASSERT_TRUE(poll_until(*restarted, [&] { return idle(*restarted); }));
  // Preparing the storage does not sign in by itself; the saved session is read when this is asked
  // for.
  ASSERT_TRUE(restarted->inspect_and_restore());
  ASSERT_TRUE(poll_until(*restarted, [&] { return idle(*restarted); }));
  EXPECT_EQ(restarted->state().session, ProductSessionState::SignedIn);
  EXPECT_EQ(restarted->state().display_name, "Ada Lovelace");
  // Still the one authorization from the first controller, so the restored session came from the
  // keyring and not from another trip through the browser.
  EXPECT_EQ(f.server.count("GET /oauth/authorize"), 1u);
}

TEST(ProductLoginKeyring, UnreadableSavedSignInNeedsExplicitRecovery) {
  KeyringFixture keyring;
  ControllerFixture f;
  const auto config = ProductAuthConfig::verlith_development(f.server.issuer());
  const auto key = platform_credentials::product_key(config.locator);
  // Built with the same helpers, owner scope and locator as the real storage, so the planted entry
  // lies where the controller will look.
  const std::string target = platform_credentials::target(
      f.environment.owner_scope, platform_credentials::CredentialKey{platform_credentials::CredentialKind::Product, *key});
  // Stores plain text where an encoded credential belongs; secret-tool takes the secret from its
  // standard input. The attributes have to match those used by the storage, or the entry would
  // simply not be found.
  auto stored = keyring.bus.run("secret-tool",
                                {"store", "--label", "Morvane Deskloom protected credential", "application",
                                 "Morvane.Deskloom", "schema", "com.morvane.deskloom.credential.v2", "target", target},
                                "not a credential");
  ASSERT_EQ(stored.code, 0) << stored.err;
  auto controller = f.make(config);
  ASSERT_TRUE(poll_until(*controller, [&] { return idle(*controller); }));
  ASSERT_TRUE(controller->inspect_and_restore());
  ASSERT_TRUE(poll_until(*controller, [&] { return idle(*controller); }));
  EXPECT_TRUE(controller->state().recovery_required);
  EXPECT_EQ(controller->state().failure, ProductLoginFailure::StoredCredentialUnreadable);
  // A sign-in would replace the unreadable entry without asking, so it stays refused until the
  // recovery is confirmed.
  EXPECT_FALSE(controller->sign_in());
  EXPECT_EQ(controller->state().failure, ProductLoginFailure::ActionUnavailable);
  ASSERT_TRUE(controller->confirm_recover_corrupt());
  ASSERT_TRUE(poll_until(*controller, [&] { return idle(*controller); }));
  EXPECT_FALSE(controller->state().recovery_required);
  EXPECT_FALSE(controller->state().failure);
  // Asks the keyring itself, since a cleared flag in the controller would not prove that the entry
  // is gone.
  auto looked = keyring.bus.run("secret-tool", {"lookup", "target", target});
  EXPECT_TRUE(looked.out.empty());
}

// ---------------------------------------------------------------------------------------------
// The authority.

TEST(ProductDiscoveryAuthority, BindingVector) {
  // Four parts, one of them empty, against a fixed result: a change in how the parts are combined
  // shows up here, even if the code still agrees with itself.
  const auto binding = product_discovery_account_binding({"a", "bc", "", "d"});
  EXPECT_EQ(base::to_hex(std::span<const std::uint8_t>(binding)),
            "3672dd546b566d09d47f9649608a983a392376663bdb088d3ce79fc9f5856bff");
}

TEST(ProductDiscoveryAuthority, RefreshesWithinTheMarginAndGoesStaleForAnotherAccount) {
  ControllerFixture f;
  BareBus bare;
  auto controller = session_only(f, bare.bus);
  // The token will expire at 1'000'030 while the clock stays at 1'000'000, so 30 s remain
  // throughout the checks below.
  f.server.control(R"({"expires_in":30})");
  ASSERT_TRUE(controller->sign_in());
  ASSERT_TRUE(poll_until(*controller, [&] { return idle(*controller); }));
  auto authority = controller->discovery_authority();
  ASSERT_TRUE(authority);
  // Back to the usual lifetime before the refresh, so the refreshed token does not fall within the
  // margin again.
  f.server.control("{}");
  // Asks for 10 s of remaining life and the token has 30, so it is used as it is and no refresh
  // request is counted.
  const std::string first_token = *authority->with_fresh_bearer(10, [](std::string_view t) { return std::string(t); });
  EXPECT_EQ(f.server.count("POST /oauth/token grant_type,client_id,refresh_token"), 0u);
  // Asks for 60 s, more than the 30 that are left, so the token is refreshed before the callback
  // sees it.
  const std::string refreshed = *authority->with_fresh_bearer(60, [](std::string_view t) { return std::string(t); });
  EXPECT_EQ(f.server.count("POST /oauth/token grant_type,client_id,refresh_token"), 1u);
  EXPECT_NE(refreshed, first_token);

  // The session comes to hold another account without a sign-out through the controller.
  auto session = controller->runtime_for_testing()->session();
  // Goes to the session directly; a sign-out through the controller would make the authority stale
  // at once and hide the case tested here.
  ASSERT_TRUE(session->logout());
  f.server.control(R"({"subject":"subject-0002"})");
  MaintainedPkce digest;
  OsEntropy entropy;
  auto began = session->begin_authorization("http://127.0.0.1:9/oauth/callback", 1'000'000, entropy, digest);
  ASSERT_TRUE(began);
  ASSERT_TRUE(session->complete_authorization(browser_redirect(f.server, began->authorization_url), 1'000'000));
  // is_current() does not notice the change of account. The difference comes to light when a
  // bearer is requested, so a caller must be ready for StaleAuthority even after a positive answer
  // here.
  EXPECT_TRUE(authority->is_current());
  EXPECT_EQ(authority->with_fresh_bearer(60, [](std::string_view) { return 0; }).error(),
            ProductDiscoveryAuthorityError::StaleAuthority);
}

}  // namespace

}  // namespace product_login_test
