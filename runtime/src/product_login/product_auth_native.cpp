/*
 * Runs one browser sign-in against a loopback listener and hands its outcome to the session. The
 * controller binds the listener first, because its port goes into the redirect address, then has
 * the session begin an authorization and opens the browser last. The attempt it returns owns the
 * listener and answers connections one at a time until one brings back the right state, the user
 * cancels or the deadline passes. The flag shared with the caller moves from running to completing
 * just before the session gets the redirect. An attempt that ends before that handover cancels the
 * session's pending authorization.
 */
#include "product_login/product_auth_native.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "product_login/product_auth_callback.hpp"
#include "product_login/product_auth_native_transport.hpp"

namespace product_login {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Bounds both the reading of one request head and the writing of one answer, so a silent peer
// holds the single serving thread only briefly.
constexpr auto head_window = 250ms;
// The longest single wait in accept and poll, and so the delay before a cancellation is noticed
// there; also the grace period after the deadline.
constexpr auto poll_step = 10ms;
constexpr std::size_t read_piece = 1024;

// The views point at string literals, so an Answer can be copied and kept freely.
struct Answer {
  int status;
  std::string_view reason;
  std::string_view body;
};

Answer answer_for(int status) {
  switch (status) {
    case 200: return {200, "OK", "Authorization received. Return to Verlith."};
    case 400: return {400, "Bad Request", "The authorization callback was rejected."};
    case 403: return {403, "Forbidden", "The callback source was rejected."};
    case 404: return {404, "Not Found", "The callback path was not found."};
    case 413: return {413, "Payload Too Large", "The callback request was too large."};
    case 500:
      return {500, "Internal Server Error", "Verlith could not securely save your sign-in. Return to Verlith to retry."};
    default: return {status, "Bad Request", "The callback request was rejected."};
  }
}

NativeAuthError error(NativeAuthError::Kind kind) { return NativeAuthError::of(kind); }

}  // namespace

// A time before the epoch gives none: cast to unsigned it would become a huge number and look
// later than any deadline. Fractions are cut off, so 1.9 seconds counts as 1.
std::optional<std::uint64_t> SystemEpochClock::now_epoch_seconds() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool SystemBrowserLauncher::open(std::string_view url) { return opener_.open(url).has_value(); }

bool OsEntropy::fill(std::span<std::uint8_t> buffer) { return base::fill_random(buffer).has_value(); }

std::optional<std::array<std::uint8_t, 32>> MaintainedPkce::digest(std::string_view bytes) { return base::sha256(bytes); }

void write_http_response(base::net::Socket& connection, int status) {
  const Answer answer = answer_for(status);
  // The length counts the body's bytes, 42 for status 200, and has to follow any change of the
  // text, which is why it is computed here.
  const std::string bytes = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: "
      "no-store\r\nConnection: close\r\n\r\n{}",
      answer.status, answer.reason, answer.body.size(), answer.body);
  // A browser that went away gets no answer; the attempt goes on either way.
  base::ignore(connection.write_all(bytes, Steady::now() + head_window));
  connection.shutdown_write();
}

// Cancellation is checked between the steps, since each may take a while. Up to the session's
// begin_authorization a plain return is enough, as nothing is pending yet.
NativeResult<NativeAuthorizationAttempt> NativeAuthorizationController::begin_with_cancellation(
    const std::shared_ptr<ProductAuthSession>& session, const std::shared_ptr<CancellationFlag>& flag) const {
  const auto cancelled = [&] { return flag->load() == flag_cancelled; };
  if (cancelled()) return std::unexpected(error(NativeAuthError::Kind::Cancelled));
  auto listener = base::net::Listener::bind_loopback();
  if (!listener) return std::unexpected(error(NativeAuthError::Kind::Unavailable));
  const std::uint16_t port = listener->port();
  if (port == 0) return std::unexpected(error(NativeAuthError::Kind::Listener));
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}{}", port, callback_path);
  auto now = clock_->now_epoch_seconds();
  if (!now) return std::unexpected(error(NativeAuthError::Kind::Clock));
  if (cancelled()) return std::unexpected(error(NativeAuthError::Kind::Cancelled));
  OsEntropy entropy;
  MaintainedPkce digest;
  auto authorization = session->begin_authorization(redirect_uri, *now, entropy, digest);
  if (!authorization) return std::unexpected(NativeAuthError::of(authorization.error()));
  // From here on the attempt owns the pending authorization: dropping it cancels the session's.
  NativeAuthorizationAttempt attempt(std::move(*listener), redirect_uri, std::move(*authorization), session, clock_,
                                     flag);
  // From this line an early return destroys the attempt, and its destructor takes back the
  // authorization just begun.
  if (cancelled()) return std::unexpected(error(NativeAuthError::Kind::Cancelled));
  if (!browser_->open(attempt.authorization_url())) return std::unexpected(error(NativeAuthError::Kind::Browser));
  if (cancelled()) return std::unexpected(error(NativeAuthError::Kind::Cancelled));
  // The attempt is moved into the result. The local one is left with a null session, so its
  // destructor cancels nothing.
  return attempt;
}

// port_ is read from the member listener_, as the parameter has already been moved from. This
// relies on listener_ being declared before port_ in the class.
NativeAuthorizationAttempt::NativeAuthorizationAttempt(base::net::Listener listener, std::string redirect_uri,
                                                       BrowserAuthorization authorization,
                                                       std::shared_ptr<ProductAuthSession> session,
                                                       std::shared_ptr<const EpochClock> clock,
                                                       std::shared_ptr<CancellationFlag> flag)
    : listener_(std::move(listener)),
      port_(listener_.port()),
      redirect_uri_(std::move(redirect_uri)),
      authorization_url_(std::move(authorization.authorization_url)),
      deadline_(authorization.expires_at),
      state_(std::move(authorization.state)),
      session_(std::move(session)),
      clock_(std::move(clock)),
      flag_(std::move(flag)) {}

// The null test covers a moved-from attempt: a move empties the shared pointer but merely copies
// finished_, which would still be false.
NativeAuthorizationAttempt::~NativeAuthorizationAttempt() {
  if (!finished_ && session_) session_->cancel_authorization();
}

// Taking the attempt by value closes its listener on return. A moved-from attempt must not be
// passed, because run() dereferences the flag and the clock, which are then null.
NativeResult<ProductSessionSnapshot> NativeAuthorizationAttempt::wait(NativeAuthorizationAttempt attempt) {
  auto result = attempt.run();
  // Every way out that did not reach the session leaves it signed out.
  if (!attempt.finished_) {
    attempt.session_->cancel_authorization();
    // Keeps the destructor, which runs right after, from cancelling a second time.
    attempt.finished_ = true;
  }
  return result;
}

NativeResult<ProductSessionSnapshot> NativeAuthorizationAttempt::run() {
  const auto cancelled = [&] { return flag_->load() == flag_cancelled; };
  if (cancelled()) return std::unexpected(error(NativeAuthError::Kind::Cancelled));
  bool final_pass = false;
  for (;;) {
    auto now = clock_->now_epoch_seconds();
    if (!now) return std::unexpected(error(NativeAuthError::Kind::Clock));
    // The deadline gets one last look. With deadline 1000 and the clock at 1000, the first lap
    // sleeps 10 ms and then accepts without waiting, so a redirect already queued is still served.
    // If there is none, or it is refused, the attempt ends with DeadlineElapsed.
    if (*now >= deadline_) {
      if (final_pass) return std::unexpected(error(NativeAuthError::Kind::DeadlineElapsed));
      std::this_thread::sleep_for(poll_step);
      if (cancelled()) return std::unexpected(error(NativeAuthError::Kind::Cancelled));
      final_pass = true;
    }
    auto accepted = listener_.accept(final_pass ? Steady::now() : Steady::now() + poll_step);
    if (!accepted) return std::unexpected(error(NativeAuthError::Kind::Listener));
    // An accept that worked but holds no socket means that nobody connected within the step.
    if (!*accepted) {
      if (final_pass) return std::unexpected(error(NativeAuthError::Kind::DeadlineElapsed));
      // The user's cancellation ends an idle wait too, within one accept step.
      if (cancelled()) return std::unexpected(error(NativeAuthError::Kind::Cancelled));
      continue;
    }
    base::net::Socket connection = std::move(**accepted);
    if (cancelled()) return std::unexpected(error(NativeAuthError::Kind::Cancelled));
    if (!connection.peer_is_loopback()) {
      write_http_response(connection, 403);
      if (cancelled()) return std::unexpected(error(NativeAuthError::Kind::Cancelled));
      continue;
    }
    auto served = serve(connection, final_pass);
    if (!served) return std::unexpected(served.error());
    // An empty value means this connection was refused and answered; the loop goes on to the next
    // one.
    if (*served) return std::move(**served);
  }
}

// A malformed query and a wrong state both give false. The comparison takes the same time wherever
// the two differ, so the delay of the refusal tells nothing about the expected value.
bool NativeAuthorizationAttempt::carries_state(std::string_view query) const {
  auto parsed = parse_callback_query(query);
  return parsed && base::constant_time_equal(parsed->state.str(), state_.str());
}

// There are three outcomes: an error ends the whole attempt, an empty value refuses just this
// connection, and a snapshot is the finished sign-in.
NativeResult<std::optional<ProductSessionSnapshot>> NativeAuthorizationAttempt::serve(base::net::Socket& connection,
                                                                                      bool final_pass) {
  const auto checks = [&]() -> std::optional<NativeAuthError> {
    if (flag_->load() == flag_cancelled) return error(NativeAuthError::Kind::Cancelled);
    auto now = clock_->now_epoch_seconds();
    if (!now) return error(NativeAuthError::Kind::Clock);
    // On the final pass the deadline has already gone by, so testing it again would drop the very
    // connection that pass was meant to serve.
    if (*now >= deadline_ && !final_pass) return error(NativeAuthError::Kind::DeadlineElapsed);
    return std::nullopt;
  };
  // The head may carry an authorization code: it is wiped on every way out.
  struct WipedText {
    std::string text;
    ~WipedText() { base::wipe(text); }
  } head;
  std::string& data = head.text;
  const auto refuse = [&](int status) -> NativeResult<std::optional<ProductSessionSnapshot>> {
    write_http_response(connection, status);
    return std::optional<ProductSessionSnapshot>{};
  };
  if (auto stop = checks()) return std::unexpected(*stop);
  // Fixed once for the whole head and not renewed by arriving data, so a peer sending a byte at a
  // time is cut off as well.
  const Steady::time_point window_end = Steady::now() + head_window;
  char piece[read_piece];
  for (;;) {
    if (auto stop = checks()) return std::unexpected(*stop);
    // Tested after each read, so the buffer can pass the limit by one piece: 8192 bytes are still
    // allowed, another 1024 make 9216 and are refused. It comes before the search, so an oversized
    // head is refused even when complete.
    if (data.size() > max_callback_head_bytes) return refuse(413);
    // The whole buffer is searched each time, which also finds a blank line split over two reads.
    if (data.find("\r\n\r\n") != std::string::npos) break;
    const auto left = window_end - Steady::now();
    if (left <= Steady::duration::zero()) return refuse(400);
    const auto step = std::min<Steady::duration>(left, poll_step);
    pollfd entry{connection.fd(), POLLIN, 0};
    // Rounded up, because a rest of 0.4 ms cut to 0 would make poll return at once and the loop
    // spin.
    const int ready =
        ::poll(&entry, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count()));
    if (ready < 0 && errno != EINTR) return refuse(400);
    // A timeout or an interrupted poll goes back to the cancellation, deadline and window checks.
    if (ready <= 0) continue;
    const ssize_t got = ::recv(connection.fd(), piece, sizeof piece, 0);
    if (got > 0) {
      data.append(piece, static_cast<std::size_t>(got));
      continue;
    }
    // The peer closed its side before the head was complete.
    if (got == 0) return refuse(400);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return refuse(400);
  }
  CallbackHead verdict = judge_callback_head(data, port_);
  if (verdict.status != 0) return refuse(verdict.status);
  if (!carries_state(verdict.query)) {
    base::wipe(verdict.query);
    return refuse(400);
  }

  // The state is checked before this swap because a refusal keeps the attempt running, and it must
  // stay cancellable. The swap succeeds from running alone: a cancellation that came first wins,
  // and the session never sees the redirect.
  std::uint8_t expected = flag_running;
  if (!flag_->compare_exchange_strong(expected, flag_completing)) {
    base::wipe(verdict.query);
    return std::unexpected(error(NativeAuthError::Kind::Cancelled));
  }
  // The address is built from the attempt's own redirect address and the judged query, not from
  // anything else the request says about its host.
  std::string callback = redirect_uri_ + "?" + verdict.query;
  base::wipe(verdict.query);
  // Read anew, since receiving the head took time. On failure finished_ is still false, so wait()
  // cancels the pending authorization.
  auto now = clock_->now_epoch_seconds();
  if (!now) {
    base::wipe(callback);
    return std::unexpected(error(NativeAuthError::Kind::Clock));
  }
  auto completed = session_->complete_authorization(callback, *now);
  base::wipe(callback);
  // Set before the result is looked at: once the session has had the redirect, success or not,
  // there is nothing left for this attempt to cancel.
  finished_ = true;
  if (completed) {
    write_http_response(connection, 200);
    return std::optional<ProductSessionSnapshot>(std::move(*completed));
  }
  write_http_response(connection, completed.error().kind == ProductAuthError::Kind::Storage ? 500 : 400);
  // Unlike a refusal before the swap, this is an error, so run() stops listening.
  return std::unexpected(NativeAuthError::of(completed.error()));
}

NativeResult<std::shared_ptr<NativeProductAuth>> NativeProductAuth::create(
    ProductAuthConfig config, std::shared_ptr<ProductCredentialStore> store, std::shared_ptr<BrowserLauncher> browser,
    std::shared_ptr<const EpochClock> clock, std::optional<std::filesystem::path> trust_anchors) {
  auto transport = BoundedOAuthTransport::create(std::move(trust_anchors));
  if (!transport) return std::unexpected(error(NativeAuthError::Kind::Unavailable));
  return with_transport(std::move(config), std::move(store), std::move(transport), std::move(browser),
                        std::move(clock));
}

NativeResult<std::shared_ptr<NativeProductAuth>> NativeProductAuth::with_transport(
    ProductAuthConfig config, std::shared_ptr<ProductCredentialStore> store,
    std::shared_ptr<ProductOAuthTransport> transport, std::shared_ptr<BrowserLauncher> browser,
    std::shared_ptr<const EpochClock> clock) {
  auto session = ProductAuthSession::create(std::move(config), std::move(store), std::move(transport));
  if (!session) return std::unexpected(NativeAuthError::of(session.error()));
  NativeAuthorizationController controller(std::move(browser), std::move(clock));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<NativeProductAuth>(new NativeProductAuth(std::move(*session), std::move(controller)));
}

}  // namespace product_login
