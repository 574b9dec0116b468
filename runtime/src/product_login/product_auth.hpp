#pragma once
// The sign-in to the user's own account: the identity service's configuration, the failures every
// sign-in operation reports, and the one session that knows whether the user is signed in.
//
// The session holds its inner state behind one lock for the whole of each operation, including
// its calls to the token endpoint and the credential store, so at most one conversation with the
// identity service runs per session. Readers that must never wait (the frame, the discovery
// authority) read `snapshot`, a copy that each operation publishes under a lock of its own at its
// consistent points; a refresh in progress is never published.
//
// The session reads no clock: callers pass the time in whole seconds since the Unix epoch.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret_bytes.hpp"
#include "product_store/product_store.hpp"

namespace product_login {

// ---------------------------------------------------------------------------------------------
// Configuration.

inline constexpr std::string_view basic_scope = "identity.basic";

struct ProductAuthConfig {
  ProductSessionLocator locator;
  std::string authorize_endpoint;
  std::string token_endpoint;
  std::string revoke_endpoint;
  // Sent in this order and expected back as a set.
  std::vector<std::string> scopes;

  // The built-in configurations over the identity service at `issuer` (an https base address).
  static ProductAuthConfig verlith_development(std::string_view issuer);
  static ProductAuthConfig verlith_development_with_workspace_discovery(std::string_view issuer);
  static ProductAuthConfig verlith_development_with_workspace_transport(std::string_view issuer);

  // The one rule set every consumer applies before use.
  bool validate() const;

};

// Longer than "https://", starts with it, and no line break, space, "#" or "@" after it.
bool valid_https_endpoint(std::string_view text);
// Not empty, not padded with white space, at most 200 characters, no NUL and no "@".
bool valid_display_name(std::string_view text);
// 3 to 128 bytes of ASCII letters, digits, "_" and "-".
bool valid_client_id(std::string_view text);
bool valid_environment(std::string_view text);
// 1 to 128 bytes of ASCII letters, digits, ".", ":", "_" and "-".
bool valid_scope(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Failures.

enum class AuthorizationRequestError : std::uint8_t {
  InvalidRequest,
  InvalidRedirect,
  ClockOverflow,
  EntropyUnavailable,
  DigestUnavailable,
};

enum class CallbackErrorKind : std::uint8_t { AlreadyUsed, Cancelled, Expired, Rejected, StateMismatch, Denied };

struct CallbackError {
  CallbackErrorKind kind = CallbackErrorKind::Rejected;
  // The identity service's error code, for Denied.
  std::string denied;
  bool operator==(const CallbackError&) const = default;
};

// The failure class of a token endpoint call. NotSent: the service cannot have seen the request.
enum class OAuthFailure : std::uint8_t { InvalidGrant, InvalidClient, Revoked, Rejected, NotSent, Unavailable };

enum class InteractionReason : std::uint8_t {
  ScopeUpgrade,
  AuthorizationFailed,
  StoreConflict,
  StoreFailed,
  InvalidSession,
  RefreshRejected,
  Revoked,
};

struct ProductAuthError {
  enum class Kind : std::uint8_t {
    InvalidConfiguration,
    InvalidState,
    AuthorizationRequest,
    Callback,
    Transport,
    Storage,
    InvalidSession,
    InteractionRequired,
  };
  Kind kind = Kind::InvalidState;
  AuthorizationRequestError request{};
  CallbackError callback{};
  OAuthFailure transport{};
  ProductStoreError storage{};
  InteractionReason interaction{};

  static ProductAuthError of(Kind kind) { return {.kind = kind}; }
  static ProductAuthError of(AuthorizationRequestError e) { return {.kind = Kind::AuthorizationRequest, .request = e}; }
  static ProductAuthError of(CallbackError e) { return {.kind = Kind::Callback, .callback = std::move(e)}; }
  static ProductAuthError of(OAuthFailure e) { return {.kind = Kind::Transport, .transport = e}; }
  static ProductAuthError of(ProductStoreError e) { return {.kind = Kind::Storage, .storage = e}; }
  static ProductAuthError of(InteractionReason e) { return {.kind = Kind::InteractionRequired, .interaction = e}; }

  bool operator==(const ProductAuthError& other) const;
};

template <class T>
using AuthResult = base::Expected<T, ProductAuthError>;

std::string_view to_text(ProductAuthError::Kind kind);
std::string_view to_text(OAuthFailure failure);
std::string_view to_text(InteractionReason reason);

// ---------------------------------------------------------------------------------------------
// Capabilities the session is given.

// Secure random bytes; false when the source failed.
class SecureEntropy {
 public:
  virtual ~SecureEntropy() = default;
  virtual bool fill(std::span<std::uint8_t> buffer) = 0;
};

// SHA-256 of the bytes, or none when the digest failed.
class PkceS256 {
 public:
  virtual ~PkceS256() = default;
  virtual std::optional<std::array<std::uint8_t, 32>> digest(std::string_view bytes) = 0;
};

struct CodeExchangeRequest {
  std::string token_endpoint;
  std::string client_id;
  std::string redirect_uri;
  base::SecretText code;
  base::SecretText verifier;
};

struct TokenEndpointRequest {
  std::string endpoint;
  std::string client_id;
  base::SecretText token;
};

struct TokenResponse {
  base::SecretText access_token;
  base::SecretText refresh_token;
  std::string subject;
  std::string display_name;
  std::vector<std::string> scopes;
  std::uint64_t expires_in = 0;
};

template <class T>
using OAuthResult = base::Expected<T, OAuthFailure>;

// The token endpoint and the revocation endpoint. Each call blocks its thread for at most one
// bounded request.
class ProductOAuthTransport {
 public:
  virtual ~ProductOAuthTransport() = default;
  virtual OAuthResult<TokenResponse> exchange_code(const CodeExchangeRequest& request) = 0;
  virtual OAuthResult<TokenResponse> refresh(const TokenEndpointRequest& request) = 0;
  virtual OAuthResult<void> revoke(const TokenEndpointRequest& request) = 0;
};

// ---------------------------------------------------------------------------------------------
// The session.

enum class ProductSessionState : std::uint8_t { SignedOut, Authorizing, SignedIn, Refreshing, InteractionRequired };
std::string_view to_text(ProductSessionState state);

struct ProductIdentityKey {
  std::string issuer;
  std::string client_id;
  std::string environment;
  std::string subject;
  bool operator==(const ProductIdentityKey&) const = default;
};

struct ProductSessionSnapshot {
  std::optional<std::uint64_t> expires_at;
  std::optional<ProductIdentityKey> identity;
  std::optional<std::string> display_name;
  bool revocation_pending = false;
  ProductSessionState state = ProductSessionState::SignedOut;
  std::optional<InteractionReason> interaction;
  bool operator==(const ProductSessionSnapshot&) const = default;
};

// What the browser must open; the state is kept only to recognise the answer.
struct BrowserAuthorization {
  std::string authorization_url;
  base::SecretText state;
  std::uint64_t expires_at = 0;
};

class PendingAuthorization;

class ProductAuthSession {
 public:
  // The configuration must validate (InvalidConfiguration).
  static AuthResult<std::shared_ptr<ProductAuthSession>> create(ProductAuthConfig config,
                                                                std::shared_ptr<ProductCredentialStore> store,
                                                                std::shared_ptr<ProductOAuthTransport> transport);
  ~ProductAuthSession();
  ProductAuthSession(const ProductAuthSession&) = delete;
  ProductAuthSession& operator=(const ProductAuthSession&) = delete;

  const ProductAuthConfig& config() const { return config_; }

  AuthResult<ProductSessionSnapshot> restore(std::uint64_t now);
  AuthResult<BrowserAuthorization> begin_authorization(std::string_view redirect_uri, std::uint64_t now,
                                                       SecureEntropy& entropy, PkceS256& digest);
  // Whether a browser sign-in not yet answered was cancelled.
  bool cancel_authorization();
  AuthResult<ProductSessionSnapshot> complete_authorization(std::string_view callback_url, std::uint64_t now);
  AuthResult<base::SecretText> access_token(std::uint64_t now);
  AuthResult<ProductSessionSnapshot> refresh_if_needed(std::uint64_t now, std::uint64_t margin);
  AuthResult<ProductSessionSnapshot> logout();
  AuthResult<bool> retry_pending_revocation();
  AuthResult<ProductSessionSnapshot> recover_for_reauthorization(std::uint64_t now);
  // The last published copy; never waits for a running operation.
  ProductSessionSnapshot snapshot() const;

  // The back-off, for tests.
  std::uint64_t retry_not_before_for_testing() const;

 private:
  struct Inner;
  ProductAuthSession(ProductAuthConfig config, std::shared_ptr<ProductCredentialStore> store,
                     std::shared_ptr<ProductOAuthTransport> transport);

  ProductSessionSnapshot snapshot_of(const Inner& inner) const;
  void publish(const Inner& inner);
  AuthResult<ProductSessionSnapshot> finish(Inner& inner, AuthResult<ProductSessionSnapshot> result);
  AuthResult<ProductSessionSnapshot> refresh_locked(Inner& inner, std::uint64_t now);
  ProductAuthError interaction(Inner& inner, InteractionReason reason);
  InteractionReason delete_reason(std::uint64_t generation, InteractionReason otherwise);

  const ProductAuthConfig config_;
  const std::shared_ptr<ProductCredentialStore> store_;
  const std::shared_ptr<ProductOAuthTransport> transport_;

  mutable std::mutex mutex_;
  std::unique_ptr<Inner> inner_;  // guarded by mutex_

  mutable std::mutex published_mutex_;
  ProductSessionSnapshot published_;  // guarded by published_mutex_
};

// The credential rules: a token answer becomes a credential of `generation` expiring at now +
// expires-in, or InvalidSession. A non-empty `subject` must match.
AuthResult<StoredProductCredential> credential_from_response(const ProductAuthConfig& config,
                                                             const TokenResponse& response, std::uint64_t now,
                                                             std::uint64_t generation,
                                                             std::optional<std::string_view> subject);
// The credential rules for a stored credential against `scopes` as the required set.
bool valid_stored(const StoredProductCredential& credential, const std::vector<std::string>& scopes);

}  // namespace product_login
