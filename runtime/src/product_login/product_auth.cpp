/*
 * Runs one product sign-in session against an OAuth service and keeps the credential in memory in
 * step with the one in the store. Session calls that change state take `mutex_`, work on the
 * single `Inner` and publish a copy under a second mutex, so `snapshot` doesn't wait for a network
 * request. From SignedOut the way in is either `restore` or `begin_authorization` followed by
 * `complete_authorization`. Failures that need the user end in InteractionRequired, which only
 * `recover_for_reauthorization` leaves. Token responses and stored credentials pass the same
 * credential rules before the session uses them.
 */
#include "product_login/product_auth.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "base/text.hpp"
#include "product_login/product_auth_callback.hpp"

namespace product_login {

namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
// One day. A response with a longer lifetime is refused, not shortened.
constexpr std::uint64_t max_lifetime_seconds = 86400;
constexpr std::uint64_t max_backoff_seconds = 300;

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool valid_subject(std::string_view text) {
  if (text.size() < 8 || text.size() > 512) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool valid_token(std::string_view text) {
  if (text.size() < 8 || text.size() > 16384) return false;
  // The length 6 is needed because the literal starts with a NUL: without it the view would be
  // empty and every character would pass.
  return text.find_first_of(std::string_view("\0\t\n\f\r ", 6)) == std::string_view::npos;
}

// Makes scope lists comparable without regard to order or repeats: {"a", "b", "a"} equals {"b",
// "a"}.
std::set<std::string> as_set(const std::vector<std::string>& scopes) { return {scopes.begin(), scopes.end()}; }

// The credential rules; `required` is the scope set the credential must grant exactly.
bool credential_rules(std::string_view subject, std::string_view display_name, std::string_view access,
                      std::string_view refresh, const std::vector<std::string>& scopes,
                      const std::vector<std::string>& required) {
  if (!valid_subject(subject) || !valid_display_name(display_name)) return false;
  if (!valid_token(access) || !valid_token(refresh)) return false;
  // This isn't covered by the comparison below: `restore` passes a credential's own scopes as
  // `required`, which makes the sets equal, and then only this line still demands the basic scope.
  if (scopes.empty() || std::find(scopes.begin(), scopes.end(), basic_scope) == scopes.end()) return false;
  return as_set(scopes) == as_set(required);
}

// The paths are appended as they are, so the issuer has to come without a trailing slash. Nothing
// is checked here; `ProductAuthSession::create` validates the result.
ProductAuthConfig development(std::string_view issuer, std::vector<std::string> scopes) {
  const std::string base(issuer);
  return {.locator = {.issuer = base, .client_id = "verlith", .environment = "development"},
          .authorize_endpoint = base + "/oauth/authorize",
          .token_endpoint = base + "/oauth/token",
          .revoke_endpoint = base + "/oauth/revoke",
          .scopes = std::move(scopes)};
}

const std::vector<std::string> discovery_scopes = {"identity.basic", "workspace.directory.read",
                                                   "workspace.device.write", "workspace.registration.write",
                                                   "workspace.presence.write"};

// Separates final answers from passing trouble. NotSent and Unavailable are the two that return
// false, and after them a refresh keeps the credential and is tried again later.
bool refused(OAuthFailure failure) {
  return failure == OAuthFailure::InvalidGrant || failure == OAuthFailure::InvalidClient ||
         failure == OAuthFailure::Revoked || failure == OAuthFailure::Rejected;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration.

ProductAuthConfig ProductAuthConfig::verlith_development(std::string_view issuer) {
  return development(issuer, {std::string(basic_scope)});
}

ProductAuthConfig ProductAuthConfig::verlith_development_with_workspace_discovery(std::string_view issuer) {
  return development(issuer, discovery_scopes);
}

ProductAuthConfig ProductAuthConfig::verlith_development_with_workspace_transport(std::string_view issuer) {
  auto scopes = discovery_scopes;
  scopes.emplace_back("workspace.session.create");
  return development(issuer, std::move(scopes));
}

bool valid_https_endpoint(std::string_view text) {
  if (text.size() <= 8 || !text.starts_with("https://")) return false;
  return text.substr(8).find_first_of("\n\r #@") == std::string_view::npos;
}

bool valid_display_name(std::string_view text) {
  if (text.empty() || !base::text::is_valid_utf8(text)) return false;
  // Outer white space is refused, not removed, so the name is stored just as it was received.
  if (base::text::trim(text).size() != text.size()) return false;
  // The limit counts characters, not bytes: 200 two-byte letters take 400 bytes and still pass.
  // The text must already be known as valid UTF-8 here.
  if (base::text::char_count(text) > 200) return false;
  return text.find('\0') == std::string_view::npos && text.find('@') == std::string_view::npos;
}

bool valid_client_id(std::string_view text) {
  if (text.size() < 3 || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return ascii_alnum(c) || c == '_' || c == '-'; });
}

bool valid_environment(std::string_view text) {
  return text == "staging" || text == "production" || text == "development";
}

bool valid_scope(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return ascii_alnum(c) || c == '.' || c == ':' || c == '_' || c == '-'; });
}

bool ProductAuthConfig::validate() const {
  for (const std::string* endpoint : {&locator.issuer, &authorize_endpoint, &token_endpoint, &revoke_endpoint}) {
    if (!valid_https_endpoint(*endpoint)) return false;
  }
  if (!valid_client_id(locator.client_id) || !valid_environment(locator.environment)) return false;
  if (scopes.empty() || std::find(scopes.begin(), scopes.end(), basic_scope) == scopes.end()) return false;
  if (!std::all_of(scopes.begin(), scopes.end(), [](const std::string& s) { return valid_scope(s); })) return false;
  // Duplicates are looked for in a sorted copy, because `std::unique` sees only neighbours and the
  // order of `scopes` should stay. {"b", "a", "b"} sorts to {"a", "b", "b"}, `std::unique` returns
  // the third position instead of the end, and the configuration is refused.
  std::vector<std::string> sorted = scopes;
  std::sort(sorted.begin(), sorted.end());
  return std::unique(sorted.begin(), sorted.end()) == sorted.end();
}

// ---------------------------------------------------------------------------------------------
// Failures.

bool ProductAuthError::operator==(const ProductAuthError& other) const {
  // Only the detail that belongs to `kind` is compared; whatever the other detail fields hold is
  // ignored. Kinds without a detail are equal as soon as the kinds match.
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::AuthorizationRequest: return request == other.request;
    case Kind::Callback: return callback == other.callback;
    case Kind::Transport: return transport == other.transport;
    case Kind::Storage: return storage == other.storage;
    case Kind::InteractionRequired: return interaction == other.interaction;
    default: return true;
  }
}

// In this and the following `to_text` functions the line after the switch is reached only by a
// value outside the enumeration. A new enumerator needs its own case, or it takes that fallback
// text.
std::string_view to_text(ProductAuthError::Kind kind) {
  using K = ProductAuthError::Kind;
  switch (kind) {
    case K::InvalidConfiguration: return "InvalidConfiguration";
    case K::InvalidState: return "InvalidState";
    case K::AuthorizationRequest: return "AuthorizationRequest";
    case K::Callback: return "Callback";
    case K::Transport: return "Transport";
    case K::Storage: return "Storage";
    case K::InvalidSession: return "InvalidSession";
    case K::InteractionRequired: return "InteractionRequired";
  }
  return "InvalidState";
}

std::string_view to_text(OAuthFailure failure) {
  switch (failure) {
    case OAuthFailure::InvalidGrant: return "InvalidGrant";
    case OAuthFailure::InvalidClient: return "InvalidClient";
    case OAuthFailure::Revoked: return "Revoked";
    case OAuthFailure::Rejected: return "Rejected";
    case OAuthFailure::NotSent: return "NotSent";
    case OAuthFailure::Unavailable: return "Unavailable";
  }
  return "Unavailable";
}

std::string_view to_text(InteractionReason reason) {
  switch (reason) {
    case InteractionReason::ScopeUpgrade: return "ScopeUpgrade";
    case InteractionReason::AuthorizationFailed: return "AuthorizationFailed";
    case InteractionReason::StoreConflict: return "StoreConflict";
    case InteractionReason::StoreFailed: return "StoreFailed";
    case InteractionReason::InvalidSession: return "InvalidSession";
    case InteractionReason::RefreshRejected: return "RefreshRejected";
    case InteractionReason::Revoked: return "Revoked";
  }
  return "InvalidSession";
}

std::string_view to_text(ProductSessionState state) {
  switch (state) {
    case ProductSessionState::SignedOut: return "SignedOut";
    case ProductSessionState::Authorizing: return "Authorizing";
    case ProductSessionState::SignedIn: return "SignedIn";
    case ProductSessionState::Refreshing: return "Refreshing";
    case ProductSessionState::InteractionRequired: return "InteractionRequired";
  }
  return "SignedOut";
}

// ---------------------------------------------------------------------------------------------
// Credential rules.

AuthResult<StoredProductCredential> credential_from_response(const ProductAuthConfig& config,
                                                             const TokenResponse& response, std::uint64_t now,
                                                             std::uint64_t generation,
                                                             std::optional<std::string_view> subject) {
  // Every broken rule gives this same error, so a caller learns that the response was refused but
  // not why.
  const auto invalid = std::unexpected(ProductAuthError::of(ProductAuthError::Kind::InvalidSession));
  if (!credential_rules(response.subject, response.display_name, response.access_token.str(),
                        response.refresh_token.str(), response.scopes, config.scopes)) {
    return invalid;
  }
  // The overflow test subtracts from the maximum because the sum itself could wrap. A lifetime of
  // 3600 at `now` 1000 gives an expiry of 4600; lifetimes of 0 and 86401 are refused.
  if (response.expires_in < 1 || response.expires_in > max_lifetime_seconds || now > max_u64 - response.expires_in)
    return invalid;
  // A refresh passes the subject it already has, so a response for another account can't take over
  // the session. The first sign-in has none to compare.
  if (subject && *subject != response.subject) return invalid;
  StoredProductCredential credential;
  credential.subject = response.subject;
  credential.display_name = response.display_name;
  credential.access_token = std::string(response.access_token.str());
  credential.refresh_token = std::string(response.refresh_token.str());
  credential.scopes = response.scopes;
  credential.expires_at_epoch_seconds = now + response.expires_in;
  credential.generation = generation;
  return credential;
}

bool valid_stored(const StoredProductCredential& credential, const std::vector<std::string>& scopes) {
  // An expired credential still passes, since only an expiry of 0 is refused here. Callers compare
  // the expiry with the current time themselves.
  return credential_rules(credential.subject, credential.display_name, credential.access_token,
                          credential.refresh_token, credential.scopes, scopes) &&
         credential.expires_at_epoch_seconds != 0;
}

// ---------------------------------------------------------------------------------------------
// The session.

struct ProductAuthSession::Inner {
  struct Pending {
    PendingAuthorization authorization;
    // Kept because OAuth requires the code exchange to repeat the redirect URI of the
    // authorization request.
    std::string redirect_uri;
  };
  std::optional<Pending> pending;
  std::optional<StoredProductCredential> credential;
  // The refresh token of a signed-out session whose revocation failed. It outlives the credential
  // until `retry_pending_revocation` or a later sign-out deals with it.
  std::optional<base::SecretText> pending_revocation;
  // Epoch seconds before which `refresh_if_needed` sends nothing; 0 means no wait.
  std::uint64_t retry_not_before = 0;
  // Temporary refresh failures since the last successful refresh; the count sets the length of the
  // next wait.
  std::uint32_t refresh_failures = 0;
  ProductSessionState state = ProductSessionState::SignedOut;
  std::optional<InteractionReason> interaction;
};

ProductAuthSession::ProductAuthSession(ProductAuthConfig config, std::shared_ptr<ProductCredentialStore> store,
                                       std::shared_ptr<ProductOAuthTransport> transport)
    : config_(std::move(config)),
      store_(std::move(store)),
      transport_(std::move(transport)),
      inner_(std::make_unique<Inner>()) {}

// Defined here because destroying the pointer to `Inner` needs the complete type, which the class
// declaration doesn't have.
ProductAuthSession::~ProductAuthSession() = default;

AuthResult<std::shared_ptr<ProductAuthSession>> ProductAuthSession::create(
    ProductAuthConfig config, std::shared_ptr<ProductCredentialStore> store,
    std::shared_ptr<ProductOAuthTransport> transport) {
  // Checked once, before a session exists, so the other methods use `config_` without checking it
  // again. `store` and `transport` must not be null, as later calls use them directly.
  if (!config.validate()) return std::unexpected(ProductAuthError::of(ProductAuthError::Kind::InvalidConfiguration));
  return std::shared_ptr<ProductAuthSession>(
      new ProductAuthSession(std::move(config), std::move(store), std::move(transport)));
}

// Copies identity, name and expiry but no token, so a snapshot can be handed to code that should
// not see the credential. Without a credential those three stay at their defaults.
ProductSessionSnapshot ProductAuthSession::snapshot_of(const Inner& inner) const {
  ProductSessionSnapshot snapshot;
  if (inner.credential) {
    snapshot.expires_at = inner.credential->expires_at_epoch_seconds;
    snapshot.identity = ProductIdentityKey{config_.locator.issuer, config_.locator.client_id,
                                           config_.locator.environment, inner.credential->subject};
    snapshot.display_name = inner.credential->display_name;
  }
  snapshot.revocation_pending = inner.pending_revocation.has_value();
  snapshot.state = inner.state;
  snapshot.interaction = inner.interaction;
  return snapshot;
}

void ProductAuthSession::publish(const Inner& inner) {
  // A refresh in progress is not a consistent point: readers keep the state from before it.
  if (inner.state == ProductSessionState::Refreshing) return;
  // The copy is made before the lock is taken, so readers are held up only for a move. Callers
  // already hold `mutex_`; the order is `mutex_` first, then `published_mutex_`, and must not be
  // reversed anywhere.
  ProductSessionSnapshot copy = snapshot_of(inner);
  std::lock_guard lock(published_mutex_);
  published_ = std::move(copy);
}

ProductSessionSnapshot ProductAuthSession::snapshot() const {
  // Takes only the mutex of the published copy. While another thread waits for a token response
  // under `mutex_`, this returns at once with the last published state.
  std::lock_guard lock(published_mutex_);
  return published_;
}

std::uint64_t ProductAuthSession::retry_not_before_for_testing() const {
  std::lock_guard lock(mutex_);
  return inner_->retry_not_before;
}

// Publishes on success and failure alike. The value of a successful `result` is thrown away and
// replaced by a snapshot of `inner` as it now stands, which is why callers pass an empty
// `ProductSessionSnapshot{}`.
AuthResult<ProductSessionSnapshot> ProductAuthSession::finish(Inner& inner, AuthResult<ProductSessionSnapshot> result) {
  publish(inner);
  if (result) return snapshot_of(inner);
  return result;
}

// Ends the session in memory only: the stored credential stays unless the caller deletes it, and a
// pending revocation is kept. It doesn't publish, so each caller has to do that afterwards.
ProductAuthError ProductAuthSession::interaction(Inner& inner, InteractionReason reason) {
  inner.credential.reset();
  inner.pending.reset();
  inner.state = ProductSessionState::InteractionRequired;
  inner.interaction = reason;
  return ProductAuthError::of(reason);
}

// The delete names the generation this session knows. If it fails, the store's trouble replaces
// the original reason: a Revoked session whose delete meets a conflict reports StoreConflict.
InteractionReason ProductAuthSession::delete_reason(std::uint64_t generation, InteractionReason otherwise) {
  auto deleted = store_->delete_(config_.locator, generation);
  if (deleted) return otherwise;
  return deleted.error() == ProductStoreError::Conflict ? InteractionReason::StoreConflict
                                                         : InteractionReason::StoreFailed;
}

AuthResult<ProductSessionSnapshot> ProductAuthSession::restore(std::uint64_t now) {
  std::lock_guard lock(mutex_);
  Inner& inner = *inner_;
  if (inner.state != ProductSessionState::SignedOut || inner.credential)
    return std::unexpected(ProductAuthError::of(ProductAuthError::Kind::InvalidState));
  auto loaded = store_->load_active(config_.locator);
  // A failed load changes nothing, so `restore` can be called again. An empty store is a success
  // that stays SignedOut.
  if (!loaded) return std::unexpected(ProductAuthError::of(loaded.error()));
  if (!*loaded) return finish(inner, ProductSessionSnapshot{});
  StoredProductCredential credential = std::move(**loaded);
  // The first test measures the credential against its own scopes, the second against the
  // configured ones, so this branch is for a sound credential with a different scope set. One that
  // holds only the basic scope under the discovery configuration lacks four and leads to
  // ScopeUpgrade, returned as a success whose snapshot asks for interaction. With extra scopes and
  // none missing it falls through to InvalidSession. The stored entry stays until
  // `recover_for_reauthorization` deletes it.
  if (valid_stored(credential, credential.scopes) && !valid_stored(credential, config_.scopes)) {
    const bool missing = std::any_of(config_.scopes.begin(), config_.scopes.end(), [&](const std::string& scope) {
      return std::find(credential.scopes.begin(), credential.scopes.end(), scope) == credential.scopes.end();
    });
    if (missing) {
      interaction(inner, InteractionReason::ScopeUpgrade);
      return finish(inner, ProductSessionSnapshot{});
    }
  }
  if (!valid_stored(credential, config_.scopes)) {
    auto error = interaction(inner, InteractionReason::InvalidSession);
    publish(inner);
    (void)error;
    return std::unexpected(ProductAuthError::of(ProductAuthError::Kind::InvalidSession));
  }
  const bool expired = credential.expires_at_epoch_seconds <= now;
  // The credential must be in place before `refresh_locked`, which reads the generation, subject
  // and refresh token from it. If that refresh fails for a passing reason, the state becomes
  // SignedIn with an expired credential, and `access_token` refuses it by its own time check.
  inner.credential = std::move(credential);
  if (expired) return finish(inner, refresh_locked(inner, now));
  inner.state = ProductSessionState::SignedIn;
  return finish(inner, ProductSessionSnapshot{});
}

AuthResult<BrowserAuthorization> ProductAuthSession::begin_authorization(std::string_view redirect_uri,
                                                                         std::uint64_t now, SecureEntropy& entropy,
                                                                         PkceS256& digest) {
  std::lock_guard lock(mutex_);
  Inner& inner = *inner_;
  // After InteractionRequired, `recover_for_reauthorization` must first bring the session back to
  // SignedOut. If `begin` fails below, the session is still SignedOut and can try again.
  if (inner.state != ProductSessionState::SignedOut || inner.credential)
    return std::unexpected(ProductAuthError::of(ProductAuthError::Kind::InvalidState));
  auto began = PendingAuthorization::begin(config_.authorize_endpoint, config_.locator.client_id,
                                           config_.locator.environment, config_.scopes, redirect_uri, now, entropy,
                                           digest);
  if (!began) return std::unexpected(ProductAuthError::of(began.error()));
  inner.pending = Inner::Pending{std::move(began->pending), std::string(redirect_uri)};
  inner.state = ProductSessionState::Authorizing;
  inner.interaction.reset();
  publish(inner);
  return BrowserAuthorization{std::move(began->authorization_url), std::move(began->state), began->expires_at};
}

bool ProductAuthSession::cancel_authorization() {
  std::lock_guard lock(mutex_);
  Inner& inner = *inner_;
  if (!inner.pending) return false;
  // The session returns to SignedOut whatever `cancel` answers; the answer is only passed on. A
  // call made during a code exchange waits for `mutex_` and then finds nothing pending.
  const bool cancelled = inner.pending->authorization.cancel();
  inner.pending.reset();
  inner.state = ProductSessionState::SignedOut;
  publish(inner);
  return cancelled;
}

AuthResult<ProductSessionSnapshot> ProductAuthSession::complete_authorization(std::string_view callback_url,
                                                                               std::uint64_t now) {
  std::lock_guard lock(mutex_);
  Inner& inner = *inner_;
  if (inner.state != ProductSessionState::Authorizing || !inner.pending)
    return std::unexpected(ProductAuthError::of(ProductAuthError::Kind::InvalidState));
  // Taken out before the callback is looked at, so each attempt serves one callback: a second one
  // gets InvalidState whatever became of the first.
  Inner::Pending pending = std::move(*inner.pending);
  inner.pending.reset();
  auto accepted = pending.authorization.accept(callback_url, now);
  if (!accepted) {
    // A refused callback leads back to SignedOut, where a new authorization can begin at once.
    // Failures after this point go to InteractionRequired instead.
    inner.state = ProductSessionState::SignedOut;
    inner.interaction.reset();
    return finish(inner, std::unexpected(ProductAuthError::of(accepted.error())));
  }
  // The exchange borrows the Refreshing state. Nothing is published before its outcome is known,
  // so readers still see Authorizing meanwhile.
  inner.state = ProductSessionState::Refreshing;
  CodeExchangeRequest request{config_.token_endpoint, config_.locator.client_id, pending.redirect_uri,
                              std::move(accepted->code), std::move(accepted->verifier)};
  auto tokens = transport_->exchange_code(request);
  if (!tokens) {
    interaction(inner, InteractionReason::AuthorizationFailed);
    return finish(inner, std::unexpected(ProductAuthError::of(tokens.error())));
  }
  auto credential = credential_from_response(config_, *tokens, now, 0, std::nullopt);
  if (!credential) {
    interaction(inner, InteractionReason::InvalidSession);
    return finish(inner, std::unexpected(credential.error()));
  }
  // The store comes first and memory second, so the session isn't SignedIn with a credential that
  // failed to be saved. A first credential has generation 0.
  auto committed = store_->commit(config_.locator, CommitMode::Create, 0, *credential);
  if (committed) {
    inner.credential = std::move(*credential);
    inner.state = ProductSessionState::SignedIn;
    inner.interaction.reset();
    return finish(inner, ProductSessionSnapshot{});
  }
  // Something else got into the store first. Its credential is adopted in place of the new one if
  // it is valid, unexpired, for the same subject and covers the granted scopes. It keeps its own
  // generation, which the next refresh must name to replace it.
  if (committed.error() == ProductStoreError::Conflict) {
    auto stored = store_->load_active(config_.locator);
    if (stored && *stored) {
      const StoredProductCredential& other = **stored;
      const bool covers = std::all_of(credential->scopes.begin(), credential->scopes.end(), [&](const std::string& s) {
        return std::find(other.scopes.begin(), other.scopes.end(), s) != other.scopes.end();
      });
      if (valid_stored(other, config_.scopes) && other.expires_at_epoch_seconds > now &&
          other.subject == credential->subject && covers) {
        inner.credential = std::move(**stored);
        inner.state = ProductSessionState::SignedIn;
        inner.interaction.reset();
        return finish(inner, ProductSessionSnapshot{});
      }
    }
    interaction(inner, InteractionReason::StoreConflict);
    return finish(inner, std::unexpected(ProductAuthError::of(ProductStoreError::Conflict)));
  }
  interaction(inner, InteractionReason::StoreFailed);
  return finish(inner, std::unexpected(ProductAuthError::of(committed.error())));
}

AuthResult<base::SecretText> ProductAuthSession::access_token(std::uint64_t now) {
  std::lock_guard lock(mutex_);
  const Inner& inner = *inner_;
  // The expiry second itself is already too late: with an expiry of 4600, 4599 gets the token and
  // 4600 gets InvalidState. No refresh is started here, so callers run `refresh_if_needed`
  // beforehand.
  if (inner.state != ProductSessionState::SignedIn || !inner.credential ||
      now >= inner.credential->expires_at_epoch_seconds) {
    return std::unexpected(ProductAuthError::of(ProductAuthError::Kind::InvalidState));
  }
  return base::SecretText(inner.credential->access_token);
}

AuthResult<ProductSessionSnapshot> ProductAuthSession::refresh_if_needed(std::uint64_t now, std::uint64_t margin) {
  std::lock_guard lock(mutex_);
  Inner& inner = *inner_;
  if (inner.state != ProductSessionState::SignedIn || !inner.credential)
    return std::unexpected(ProductAuthError::of(ProductAuthError::Kind::InvalidState));
  const std::uint64_t expiry = inner.credential->expires_at_epoch_seconds;
  // Clamped to 0 because the unsigned difference would wrap after expiry. With an expiry of 4600
  // and `now` 4400, 200 seconds remain: a margin of 300 refreshes, a margin of 100 returns the
  // current snapshot.
  const std::uint64_t remaining = expiry > now ? expiry - now : 0;
  if (remaining > margin) return snapshot_of(inner);
  // During the wait after a failed refresh the answer is NotSent without any request, and the
  // session stays SignedIn.
  if (inner.retry_not_before > now) return std::unexpected(ProductAuthError::of(OAuthFailure::NotSent));
  return finish(inner, refresh_locked(inner, now));
}

// Needs `mutex_` held and a credential present. It publishes nothing and returns an empty snapshot
// on success, so callers pass its result through `finish`.
AuthResult<ProductSessionSnapshot> ProductAuthSession::refresh_locked(Inner& inner, std::uint64_t now) {
  // Copied now because `interaction` drops the credential, while the store calls below still need
  // the number.
  const std::uint64_t generation = inner.credential->generation;
  inner.state = ProductSessionState::Refreshing;
  TokenEndpointRequest request{config_.token_endpoint, config_.locator.client_id,
                               base::SecretText(inner.credential->refresh_token)};
  auto tokens = transport_->refresh(request);
  if (!tokens) {
    const OAuthFailure failure = tokens.error();
    if (!refused(failure)) {
      inner.state = ProductSessionState::SignedIn;
      if (inner.refresh_failures < std::numeric_limits<std::uint32_t>::max()) ++inner.refresh_failures;
      // The count was just raised to at least 1, so the subtraction can't wrap. The waits run 5,
      // 10, 20, 40, 80, 160 seconds, and the seventh, 5 << 6 = 320, is cut to 300. The limit of 16
      // keeps the shift in range however long the failures go on.
      const std::uint32_t exponent = std::min<std::uint32_t>(inner.refresh_failures - 1, 16);
      const std::uint64_t delay = std::min<std::uint64_t>(std::uint64_t{5} << exponent, max_backoff_seconds);
      inner.retry_not_before = now > max_u64 - delay ? max_u64 : now + delay;
      return std::unexpected(ProductAuthError::of(failure));
    }
    // The service has given a final answer, so the stored credential is deleted too. InvalidGrant
    // and Revoked are reported as Revoked, InvalidClient and Rejected as RefreshRejected.
    const InteractionReason otherwise =
        failure == OAuthFailure::InvalidGrant || failure == OAuthFailure::Revoked ? InteractionReason::Revoked
                                                                                  : InteractionReason::RefreshRejected;
    return std::unexpected(interaction(inner, delete_reason(generation, otherwise)));
  }
  // One more step would wrap the generation to 0, the number of a first sign-in, so the session
  // ends here.
  if (generation == max_u64) {
    interaction(inner, delete_reason(generation, InteractionReason::InvalidSession));
    return std::unexpected(ProductAuthError::of(ProductAuthError::Kind::InvalidSession));
  }
  auto credential = credential_from_response(config_, *tokens, now, generation + 1, inner.credential->subject);
  if (!credential) {
    interaction(inner, delete_reason(generation, InteractionReason::InvalidSession));
    return std::unexpected(ProductAuthError::of(ProductAuthError::Kind::InvalidSession));
  }
  // Replaces the entry only on the strength of the generation this session loaded, so a conflict
  // means the store has moved on. Memory takes the new credential only after the commit; if that
  // fails, the session ends.
  auto committed = store_->commit(config_.locator, CommitMode::Replace, generation, *credential);
  if (!committed) {
    const InteractionReason reason = committed.error() == ProductStoreError::Conflict
                                         ? InteractionReason::StoreConflict
                                         : InteractionReason::StoreFailed;
    return std::unexpected(interaction(inner, delete_reason(generation, reason)));
  }
  inner.credential = std::move(*credential);
  inner.state = ProductSessionState::SignedIn;
  inner.interaction.reset();
  inner.refresh_failures = 0;
  inner.retry_not_before = 0;
  return ProductSessionSnapshot{};
}

AuthResult<ProductSessionSnapshot> ProductAuthSession::logout() {
  std::lock_guard lock(mutex_);
  Inner& inner = *inner_;
  if (!inner.credential) return std::unexpected(ProductAuthError::of(ProductAuthError::Kind::InvalidState));
  // Moved out because the generation and the refresh token are still needed after the session has
  // let go of the credential.
  StoredProductCredential credential = std::move(*inner.credential);
  inner.credential.reset();
  auto deleted = store_->delete_(config_.locator, credential.generation);
  // A failed delete still drops the credential from memory. `recover_for_reauthorization` then
  // looks again at what the store holds.
  if (!deleted) {
    interaction(inner, InteractionReason::StoreFailed);
    return finish(inner, std::unexpected(ProductAuthError::of(deleted.error())));
  }
  inner.pending.reset();
  inner.state = ProductSessionState::SignedOut;
  inner.interaction.reset();
  // Local sign-out has happened; readers see it before the identity service is told.
  publish(inner);
  base::SecretText refresh(credential.refresh_token);
  auto revoked = transport_->revoke(TokenEndpointRequest{config_.revoke_endpoint, config_.locator.client_id, refresh});
  // A failed revocation doesn't undo the sign-out or turn it into an error. The token is kept, and
  // the snapshot shows `revocation_pending`.
  if (revoked) inner.pending_revocation.reset();
  else inner.pending_revocation = std::move(refresh);
  return finish(inner, ProductSessionSnapshot{});
}

AuthResult<bool> ProductAuthSession::retry_pending_revocation() {
  std::lock_guard lock(mutex_);
  Inner& inner = *inner_;
  // False means there was nothing to revoke, true that the service accepted it. A failure returns
  // the error and puts the token back for another try. The session state plays no part and isn't
  // changed.
  if (!inner.pending_revocation) return false;
  base::SecretText token = std::move(*inner.pending_revocation);
  inner.pending_revocation.reset();
  auto revoked = transport_->revoke(TokenEndpointRequest{config_.revoke_endpoint, config_.locator.client_id, token});
  if (!revoked) inner.pending_revocation = std::move(token);
  publish(inner);
  if (!revoked) return std::unexpected(ProductAuthError::of(revoked.error()));
  return true;
}

AuthResult<ProductSessionSnapshot> ProductAuthSession::recover_for_reauthorization(std::uint64_t now) {
  std::lock_guard lock(mutex_);
  Inner& inner = *inner_;
  if (inner.state != ProductSessionState::InteractionRequired || inner.credential || inner.pending)
    return std::unexpected(ProductAuthError::of(ProductAuthError::Kind::InvalidState));
  auto loaded = store_->load_active(config_.locator);
  // A failed load leaves InteractionRequired and its reason in place, so the call can be repeated.
  if (!loaded) return std::unexpected(ProductAuthError::of(loaded.error()));
  if (!*loaded) {
    inner.state = ProductSessionState::SignedOut;
    inner.interaction.reset();
    return finish(inner, ProductSessionSnapshot{});
  }
  StoredProductCredential credential = std::move(**loaded);
  // A ScopeUpgrade ends up here: the old entry doesn't match the configured scopes and has to go,
  // or the Create commit of the next sign-in would meet it. After the delete the session is
  // SignedOut and `begin_authorization` is open again.
  if (!valid_stored(credential, config_.scopes)) {
    auto deleted = store_->delete_(config_.locator, credential.generation);
    if (deleted) {
      inner.state = ProductSessionState::SignedOut;
      inner.interaction.reset();
      return finish(inner, ProductSessionSnapshot{});
    }
    if (deleted.error() == ProductStoreError::Conflict) {
      interaction(inner, InteractionReason::StoreConflict);
      return finish(inner, std::unexpected(ProductAuthError::of(ProductStoreError::Conflict)));
    }
    interaction(inner, InteractionReason::StoreFailed);
    return finish(inner, std::unexpected(ProductAuthError::of(deleted.error())));
  }
  // The store holds a usable credential, for example one that caused a StoreConflict, so the
  // session resumes without the browser. An expired one is refreshed first, and that may lead back
  // to InteractionRequired with a new reason.
  const bool expired = credential.expires_at_epoch_seconds <= now;
  inner.credential = std::move(credential);
  inner.interaction.reset();
  if (expired) return finish(inner, refresh_locked(inner, now));
  inner.state = ProductSessionState::SignedIn;
  return finish(inner, ProductSessionSnapshot{});
}

}  // namespace product_login
