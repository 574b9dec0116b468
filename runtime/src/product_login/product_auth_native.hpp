#pragma once
// The sign-in on this desktop: the session built with the real token client, the system's random
// source, SHA-256, clock and browser, and one browser sign-in from start to finish.
//
// A sign-in is two steps on one worker thread. `begin_with_cancellation` opens a loopback
// listener on 127.0.0.1 with a port the system chooses, asks the session for the authorization
// address and opens it in the browser; `wait` serves that listener until the browser's redirect
// arrives, hands it to the session, answers the browser with a short plain-text page and returns
// the session's result. Both watch a shared cancellation flag at least every 10 ms.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/net/loopback.hpp"
#include "base/url_opener.hpp"
#include "product_login/product_auth.hpp"

namespace product_login {

inline constexpr std::string_view callback_path = "/oauth/callback";
inline constexpr std::size_t max_callback_head_bytes = 8192;

// Whole seconds since the Unix epoch, or none when the clock is before it.
class EpochClock {
 public:
  virtual ~EpochClock() = default;
  virtual std::optional<std::uint64_t> now_epoch_seconds() const = 0;
};

class SystemEpochClock final : public EpochClock {
 public:
  std::optional<std::uint64_t> now_epoch_seconds() const override;
};

// Opens an address in the user's browser; false when that failed.
class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  virtual bool open(std::string_view url) = 0;
};

// The desktop's default browser through the opener program, the address as its one argument.
class SystemBrowserLauncher final : public BrowserLauncher {
 public:
  // Another opener program and its leading arguments (tests use curl as the browser).
  explicit SystemBrowserLauncher(std::string program = "xdg-open", std::vector<std::string> leading_args = {})
      : opener_(std::move(program), std::move(leading_args)) {}
  bool open(std::string_view url) override;

 private:
  base::UrlOpener opener_;
};

class OsEntropy final : public SecureEntropy {
 public:
  bool fill(std::span<std::uint8_t> buffer) override;
};

class MaintainedPkce final : public PkceS256 {
 public:
  std::optional<std::array<std::uint8_t, 32>> digest(std::string_view bytes) override;
};

// 0 running, 1 cancellation requested, 2 the redirect is being completed (no longer cancellable).
using CancellationFlag = std::atomic<std::uint8_t>;
inline constexpr std::uint8_t flag_running = 0;
inline constexpr std::uint8_t flag_cancelled = 1;
inline constexpr std::uint8_t flag_completing = 2;

struct NativeAuthError {
  enum class Kind : std::uint8_t { Session, Unavailable, Listener, Clock, Browser, Cancelled, DeadlineElapsed };
  Kind kind = Kind::Unavailable;
  ProductAuthError session{};

  static NativeAuthError of(Kind kind) { return {.kind = kind}; }
  static NativeAuthError of(ProductAuthError error) { return {.kind = Kind::Session, .session = std::move(error)}; }
  bool operator==(const NativeAuthError& other) const {
    return kind == other.kind && (kind != Kind::Session || session == other.session);
  }
};

template <class T>
using NativeResult = base::Expected<T, NativeAuthError>;

// What a complete request head at the listener asks for: the query of the redirect (status 0),
// or the status that refuses it (400, or 404 for another path).
struct CallbackHead {
  int status = 400;
  std::string query;
};
CallbackHead judge_callback_head(std::string_view data, std::uint16_t port);

// The plain-text answer to the browser for a status.
void write_http_response(base::net::Socket& connection, int status);

class NativeAuthorizationAttempt;

class NativeAuthorizationController {
 public:
  NativeAuthorizationController(std::shared_ptr<BrowserLauncher> browser, std::shared_ptr<const EpochClock> clock)
      : browser_(std::move(browser)), clock_(std::move(clock)) {}

  NativeResult<NativeAuthorizationAttempt> begin_with_cancellation(
      const std::shared_ptr<ProductAuthSession>& session, const std::shared_ptr<CancellationFlag>& flag) const;

  const std::shared_ptr<const EpochClock>& clock() const { return clock_; }

 private:
  std::shared_ptr<BrowserLauncher> browser_;
  std::shared_ptr<const EpochClock> clock_;
};

class NativeAuthorizationAttempt {
 public:
  NativeAuthorizationAttempt(NativeAuthorizationAttempt&&) noexcept = default;
  NativeAuthorizationAttempt& operator=(NativeAuthorizationAttempt&&) = delete;
  NativeAuthorizationAttempt(const NativeAuthorizationAttempt&) = delete;
  // An attempt that did not reach the session cancels the session's pending authorization.
  ~NativeAuthorizationAttempt();

  // Serves the listener until the redirect, a cancellation or the deadline; consumes the attempt.
  static NativeResult<ProductSessionSnapshot> wait(NativeAuthorizationAttempt attempt);

  std::uint16_t port() const { return port_; }
  const std::string& redirect_uri() const { return redirect_uri_; }
  const std::string& authorization_url() const { return authorization_url_; }

 private:
  friend class NativeAuthorizationController;
  NativeAuthorizationAttempt(base::net::Listener listener, std::string redirect_uri, BrowserAuthorization authorization,
                             std::shared_ptr<ProductAuthSession> session, std::shared_ptr<const EpochClock> clock,
                             std::shared_ptr<CancellationFlag> flag);

  NativeResult<ProductSessionSnapshot> run();
  // The connection's answer when it was refused, or the session's result.
  NativeResult<std::optional<ProductSessionSnapshot>> serve(base::net::Socket& connection, bool final_pass);
  // Whether a redirect's query is well formed and brings back this attempt's state.
  bool carries_state(std::string_view query) const;

  base::net::Listener listener_;
  std::uint16_t port_ = 0;
  std::string redirect_uri_;
  std::string authorization_url_;
  std::uint64_t deadline_ = 0;
  // The state the browser must bring back. Anyone on the machine can reach the listener: a
  // redirect without it is refused here and the attempt goes on, instead of reaching the session,
  // which would end the attempt.
  base::SecretText state_;
  std::shared_ptr<ProductAuthSession> session_;
  std::shared_ptr<const EpochClock> clock_;
  std::shared_ptr<CancellationFlag> flag_;
  bool finished_ = false;
};

class NativeProductAuth {
 public:
  // Builds the token client (over `trust_anchors`, or the system's authorities) and then the
  // session; Unavailable when the client cannot be built, Session when the session refuses.
  static NativeResult<std::shared_ptr<NativeProductAuth>> create(
      ProductAuthConfig config, std::shared_ptr<ProductCredentialStore> store, std::shared_ptr<BrowserLauncher> browser,
      std::shared_ptr<const EpochClock> clock, std::optional<std::filesystem::path> trust_anchors = std::nullopt);
  static NativeResult<std::shared_ptr<NativeProductAuth>> with_transport(
      ProductAuthConfig config, std::shared_ptr<ProductCredentialStore> store,
      std::shared_ptr<ProductOAuthTransport> transport, std::shared_ptr<BrowserLauncher> browser,
      std::shared_ptr<const EpochClock> clock);

  const std::shared_ptr<ProductAuthSession>& session() const { return session_; }
  const NativeAuthorizationController& controller() const { return controller_; }

 private:
  NativeProductAuth(std::shared_ptr<ProductAuthSession> session, NativeAuthorizationController controller)
      : session_(std::move(session)), controller_(std::move(controller)) {}

  std::shared_ptr<ProductAuthSession> session_;
  NativeAuthorizationController controller_;
};

}  // namespace product_login
