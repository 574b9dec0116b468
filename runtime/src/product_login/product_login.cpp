/*
 * Runs the product sign-in for a user interface: it claims a credential store, builds the
 * authentication runtime on it and carries out sign-in, refresh, restore, recovery and sign-out.
 * The controller's methods start background workers, which capture copies and shared pointers but
 * not the controller, and answer through a bounded event channel. The controller's state changes
 * only in its own methods, so poll has to be called regularly for results to show. Identifiers tie
 * each event to the operation that started it, and late events are dropped. The token lock is
 * shared by the session work, while a generation counter makes discovery authorities handed out
 * earlier go stale.
 */
#include "product_login/product_login.hpp"

#include <limits>

#include "base/hash.hpp"
#include "base/worker.hpp"
#include "platform_credentials/platform_credentials_linux.hpp"
#include "platform_credentials/product_credential_store.hpp"
#include "profile/profile.hpp"

namespace product_login {

namespace {

using platform_credentials::CredentialVault;
using platform_credentials::CredentialVaultError;

// Serves both as the point where identifiers stop growing and as the margin with which refresh
// asks for a new token.
constexpr std::uint64_t largest_u64 = std::numeric_limits<std::uint64_t>::max();

// Stays at the largest value instead of wrapping to 0, so an identifier can't come round to a
// small one used before.
std::uint64_t saturating_increment(std::uint64_t value) { return value == largest_u64 ? value : value + 1; }

// The return behind the switch covers a value outside the enumeration. The switch has no default
// label, so a compiler can warn when a new enumerator is left out.
ProductLoginFailure map_store_failure(ProductStoreError failure) {
  switch (failure) {
    case ProductStoreError::Unavailable: return ProductLoginFailure::StorageUnavailable;
    case ProductStoreError::Conflict: return ProductLoginFailure::StoredCredentialChanged;
    case ProductStoreError::Corrupt: return ProductLoginFailure::StoredCredentialUnreadable;
  }
  return ProductLoginFailure::StorageUnavailable;
}

// A refresh that got no useful answer keeps the saved sign-in; the user is told the service is
// unreachable rather than that an authorization failed.
ProductLoginFailure map_refresh_error(const ProductAuthError& error) {
  // Has to come before the general mapping, which would turn a transport error into RequestNotSent
  // or AuthorizationIncomplete.
  if (error.kind == ProductAuthError::Kind::Transport) return ProductLoginFailure::ServiceUnreachable;
  return map_session_error(error);
}

template <class Backend>
PreparationResult finish_preparation(const ProductAuthConfig& config, std::shared_ptr<RecoverableProductStore> store,
                                     ProductStorageState storage, StoreSupport support,
                                     const ProductLoginEnvironment& environment, std::shared_ptr<TokenLock> token_lock) {
  // The adapter and the returned PreparedRuntime share one store: the runtime works through the
  // adapter, while the controller uses the store directly to inspect and recover. If the runtime
  // can't be created, both references held here go and only the failure is returned.
  auto adapter = std::make_shared<StoreAdapter>(store);
  auto runtime = NativeProductAuth::create(config, adapter, environment.browser, environment.clock,
                                           environment.trust_anchors);
  if (!runtime) {
    return std::unexpected(RuntimePreparationFailure{
        .kind = RuntimePreparationFailure::Kind::Runtime, .error = runtime.error(), .storage = storage});
  }
  return PreparedRuntime{std::move(store), std::move(*runtime), std::move(token_lock), storage, support};
}

template <class Backend>
PreparationResult claim_and_prepare(const ProductAuthConfig& config, StorePreparationKind kind, Backend backend,
                                    ProductStorageState storage, const ProductLoginEnvironment& environment,
                                    std::shared_ptr<TokenLock> token_lock) {
  // The claim is made under the owner scope, and everything after it depends on it. A refused
  // claim is reported with the kind of store that was tried, because the controller derives its
  // storage state and support from that.
  auto vault = CredentialVault<Backend>::claim(environment.owner_scope, std::move(backend));
  if (!vault) {
    return std::unexpected(RuntimePreparationFailure{.kind = RuntimePreparationFailure::Kind::StoreClaim,
                                                     .native = kind == StorePreparationKind::Native,
                                                     .preparation = kind,
                                                     .claim = vault.error()});
  }
  auto store = std::make_shared<platform_credentials::PlatformProductCredentialStore<Backend>>(std::move(*vault));
  // Read into a local before the call below, since that call moves the store away and the order in
  // which arguments are evaluated is not fixed.
  const StoreSupport support = store->support();
  return finish_preparation<Backend>(config, std::move(store), storage, support, environment, std::move(token_lock));
}

}  // namespace

std::string_view to_text(ProductStorageState state) {
  using S = ProductStorageState;
  switch (state) {
    case S::Unselected: return "Unselected";
    case S::NativePersistent: return "NativePersistent";
    case S::SessionOnly: return "SessionOnly";
    case S::NativeUnavailable: return "NativeUnavailable";
    case S::NativeBusy: return "NativeBusy";
    case S::NativeError: return "NativeError";
  }
  // Reached only by a value outside the enumeration; the text then falls back to the first state.
  return "Unselected";
}

std::string_view to_text(ProductLoginOperation operation) {
  using O = ProductLoginOperation;
  switch (operation) {
    case O::Preparing: return "Preparing";
    case O::Inspecting: return "Inspecting";
    case O::Authorizing: return "Authorizing";
    case O::Refreshing: return "Refreshing";
    case O::SigningOut: return "SigningOut";
    case O::Recovering: return "Recovering";
    case O::RetryingRevocation: return "RetryingRevocation";
  }
  return "Preparing";
}

std::string_view to_text(ProductLoginFailure failure) {
  using F = ProductLoginFailure;
  switch (failure) {
    case F::ScopeUpgradeRequired: return "ScopeUpgradeRequired";
    case F::NotConfigured: return "NotConfigured";
    case F::InvalidConfiguration: return "InvalidConfiguration";
    case F::StorageNotSelected: return "StorageNotSelected";
    case F::StorageUnavailable: return "StorageUnavailable";
    case F::StoredCredentialChanged: return "StoredCredentialChanged";
    case F::StoredCredentialUnreadable: return "StoredCredentialUnreadable";
    case F::AdapterUnavailable: return "AdapterUnavailable";
    case F::ActionUnavailable: return "ActionUnavailable";
    case F::AuthorizationIncomplete: return "AuthorizationIncomplete";
    case F::AuthorizationCancelled: return "AuthorizationCancelled";
    case F::CallbackRejected: return "CallbackRejected";
    case F::AuthorizationDeadlineElapsed: return "AuthorizationDeadlineElapsed";
    case F::RequestNotSent: return "RequestNotSent";
    case F::ServiceUnreachable: return "ServiceUnreachable";
    case F::CredentialRejected: return "CredentialRejected";
    case F::CredentialRevoked: return "CredentialRevoked";
    case F::InvalidSession: return "InvalidSession";
  }
  return "InvalidSession";
}

// The sentences shown to the user, as opposed to the bare names from to_text. A value outside the
// enumeration gives an empty text, so a caller may have nothing to show.
std::string_view failure_text(ProductLoginFailure failure) {
  using F = ProductLoginFailure;
  switch (failure) {
    case F::ScopeUpgradeRequired:
      return "This app now requests remote-workspace permission that your saved login did not include. Authorize the "
             "permission upgrade to connect.";
    case F::NotConfigured: return "Product login is not configured for this build.";
    case F::InvalidConfiguration: return "The configured product login values are invalid.";
    case F::StorageNotSelected: return "Choose protected native storage or explicitly continue for this session only.";
    case F::StorageUnavailable: return "Protected credential storage is unavailable.";
    case F::StoredCredentialChanged: return "The saved sign-in changed in another operation; inspect it again.";
    case F::StoredCredentialUnreadable: return "The saved sign-in is unreadable and requires explicit recovery.";
    case F::AdapterUnavailable: return "The native product login adapter is unavailable.";
    case F::ActionUnavailable: return "That product login action is not available in the current state.";
    case F::AuthorizationIncomplete: return "The browser authorization did not complete.";
    case F::AuthorizationCancelled: return "Browser authorization was cancelled.";
    case F::CallbackRejected: return "The browser callback was rejected.";
    case F::AuthorizationDeadlineElapsed: return "The browser authorization deadline elapsed.";
    case F::RequestNotSent: return "The account request was not sent. The existing saved session was preserved.";
    case F::ServiceUnreachable:
      return "The account service could not be reached. Your saved sign-in is kept and will be refreshed automatically.";
    case F::CredentialRejected: return "The saved sign-in was rejected. Sign in again.";
    case F::CredentialRevoked: return "The saved sign-in was revoked. Sign in again.";
    case F::InvalidSession: return "The account service returned an invalid session.";
  }
  return "";
}

// Takes over only what the session itself knows. Operation, failure, storage and recovery_required
// belong to the controller and stay as they are, so callers set or clear them separately.
void ProductLoginState::apply_snapshot(const ProductSessionSnapshot& snapshot) {
  expires_at = snapshot.expires_at;
  display_name = snapshot.display_name;
  revocation_pending = snapshot.revocation_pending;
  session = snapshot.state;
  interaction = snapshot.interaction;
}

// Translates the reason why a session needs the user. It serves errors, through map_session_error,
// and also poll, which finds the reason in a snapshot without any error.
ProductLoginFailure map_interaction(InteractionReason reason) {
  switch (reason) {
    case InteractionReason::ScopeUpgrade: return ProductLoginFailure::ScopeUpgradeRequired;
    case InteractionReason::AuthorizationFailed: return ProductLoginFailure::AuthorizationIncomplete;
    case InteractionReason::StoreConflict: return ProductLoginFailure::StoredCredentialChanged;
    case InteractionReason::StoreFailed: return ProductLoginFailure::StorageUnavailable;
    case InteractionReason::InvalidSession: return ProductLoginFailure::InvalidSession;
    case InteractionReason::RefreshRejected: return ProductLoginFailure::CredentialRejected;
    case InteractionReason::Revoked: return ProductLoginFailure::CredentialRevoked;
  }
  return ProductLoginFailure::InvalidSession;
}

ProductLoginFailure map_session_error(const ProductAuthError& error) {
  using K = ProductAuthError::Kind;
  switch (error.kind) {
    case K::InvalidConfiguration: return ProductLoginFailure::InvalidConfiguration;
    case K::InvalidState: return ProductLoginFailure::ActionUnavailable;
    case K::AuthorizationRequest: return ProductLoginFailure::AuthorizationIncomplete;
    case K::Callback: return ProductLoginFailure::CallbackRejected;
    case K::Transport:
      // Only NotSent proves that the request never left. Other transport failures are reported as
      // an incomplete authorization, unless the caller goes through map_refresh_error, which
      // reports them as an unreachable service.
      return error.transport == OAuthFailure::NotSent ? ProductLoginFailure::RequestNotSent
                                                      : ProductLoginFailure::AuthorizationIncomplete;
    case K::Storage: return map_store_failure(error.storage);
    case K::InvalidSession: return ProductLoginFailure::InvalidSession;
    case K::InteractionRequired: return map_interaction(error.interaction);
  }
  return ProductLoginFailure::ActionUnavailable;
}

// Failures around the browser step collapse into AuthorizationIncomplete. Cancellation and the
// deadline stay apart because FinishedEvent handling and the user's text treat them differently,
// and errors of the session are passed on to map_session_error.
ProductLoginFailure map_native_error(const NativeAuthError& error) {
  using K = NativeAuthError::Kind;
  switch (error.kind) {
    case K::Unavailable:
    case K::Listener:
    case K::Clock:
    case K::Browser: return ProductLoginFailure::AuthorizationIncomplete;
    case K::Cancelled: return ProductLoginFailure::AuthorizationCancelled;
    case K::DeadlineElapsed: return ProductLoginFailure::AuthorizationDeadlineElapsed;
    case K::Session: return map_session_error(error.session);
  }
  return ProductLoginFailure::AuthorizationIncomplete;
}

// ---------------------------------------------------------------------------------------------
// Storage preparation.

ProductStorageState claim_storage_state(CredentialVaultError kind) {
  // Both ownership errors mean that the store is held or its lock can't be had, so they become
  // NativeBusy. The default takes in the remaining errors as NativeError, including enumerators
  // added later.
  switch (kind) {
    case CredentialVaultError::AlreadyOwned:
    case CredentialVaultError::OwnerLockUnavailable: return ProductStorageState::NativeBusy;
    case CredentialVaultError::Unavailable: return ProductStorageState::NativeUnavailable;
    default: return ProductStorageState::NativeError;
  }
}

// Each candidate profile gets a scope of its own, so its claim doesn't meet that of the plain
// application: no profile gives "product-login", the id "abc" gives "product-login.p.abc".
std::string owner_scope_for(const std::string* candidate_profile_id) {
  if (!candidate_profile_id) return "product-login";
  return "product-login.p." + *candidate_profile_id;
}

ProductLoginEnvironment ProductLoginEnvironment::system(std::optional<std::filesystem::path> trust_anchors) {
  const profile::CandidateProfile* candidate = profile::active();
  return {.browser = std::make_shared<SystemBrowserLauncher>(),
          .clock = std::make_shared<SystemEpochClock>(),
          .owner_scope = owner_scope_for(candidate ? &candidate->id() : nullptr),
          .trust_anchors = std::move(trust_anchors)};
}

// Native and SessionOnly claim a new vault. Existing reuses a store that is already claimed, along
// with its recorded storage and support, and so passes void where the others have a backend type.
// Called on a worker by launch_preparation.
PreparationResult prepare_runtime(ProductAuthConfig config, StorePreparation preparation,
                                  const ProductLoginEnvironment& environment, std::shared_ptr<TokenLock> token_lock) {
  switch (preparation.kind) {
    case StorePreparationKind::Native:
      return claim_and_prepare(config, preparation.kind, platform_credentials::NativeCredentialBackend(),
                               ProductStorageState::NativePersistent, environment, std::move(token_lock));
    case StorePreparationKind::SessionOnly:
      return claim_and_prepare(config, preparation.kind, platform_credentials::SessionCredentialBackend(),
                               ProductStorageState::SessionOnly, environment, std::move(token_lock));
    case StorePreparationKind::Existing:
      return finish_preparation<void>(config, std::move(preparation.store), preparation.storage, preparation.support,
                                      environment, std::move(token_lock));
  }
  return std::unexpected(RuntimePreparationFailure{});
}

// Ends signed out by the shortest way the session allows. The callers in this code hold the token
// lock around it, because it may go through several session steps that must not mix with a
// refresh.
base::Expected<ProductSessionSnapshot, ProductLoginFailure> sign_out_session(ProductAuthSession& session,
                                                                            const EpochClock& clock) {
  // An authorization under way is dropped first, so the snapshot below shows the state that logout
  // will really meet.
  session.cancel_authorization();
  const ProductSessionSnapshot before = session.snapshot();
  if (before.state == ProductSessionState::SignedOut) return before;
  auto logged_out = session.logout();
  if (logged_out) return std::move(*logged_out);
  // One failure is worth a second try: logout refused as InvalidState while the session waited for
  // the user. Any other error, or the same error from another state, is returned at once.
  if (logged_out.error().kind != ProductAuthError::Kind::InvalidState ||
      before.state != ProductSessionState::InteractionRequired) {
    return std::unexpected(map_session_error(logged_out.error()));
  }
  auto now = clock.now_epoch_seconds();
  if (!now) return std::unexpected(ProductLoginFailure::AuthorizationIncomplete);
  // Brings the stored session back so that there is something to log out. If it comes back as
  // anything but SignedIn, that snapshot is the result; otherwise logout is tried once more, and a
  // second failure is final.
  auto recovered = session.recover_for_reauthorization(*now);
  if (!recovered) return std::unexpected(map_session_error(recovered.error()));
  if (recovered->state != ProductSessionState::SignedIn) return std::move(*recovered);
  auto again = session.logout();
  if (!again) return std::unexpected(map_session_error(again.error()));
  return std::move(*again);
}

// ---------------------------------------------------------------------------------------------
// Discovery authority.

AccountBinding product_discovery_account_binding(const ProductIdentityKey& identity) {
  std::string input;
  for (const std::string* part : {&identity.issuer, &identity.client_id, &identity.environment, &identity.subject}) {
    const std::uint64_t length = part->size();
    // Writes the length as eight bytes, highest first, ahead of each part, so 11 becomes seven
    // zero bytes and 0B. Without it, the parts "ab", "c" and "a", "bc" would run together into the
    // same input and give the same binding. The order of the parts matters as well.
    for (int shift = 56; shift >= 0; shift -= 8) input += static_cast<char>((length >> shift) & 0xFF);
    input += *part;
  }
  return base::sha256(input);
}

// A quick answer that takes no token lock, so it can be outdated the moment it returns. Work that
// needs the token has to go through run_with_bearer, which checks again under the lock.
bool ProductDiscoveryAuthority::is_current() const {
  if (stale()) return false;
  return source_.runtime->session()->snapshot().state == ProductSessionState::SignedIn;
}

base::Expected<void, ProductDiscoveryAuthorityError> ProductDiscoveryAuthority::run_with_bearer(
    std::uint64_t margin, const std::function<void(std::string_view)>& operation) const {
  using E = ProductDiscoveryAuthorityError;
  const auto refuse = [](E e) { return std::unexpected(e); };
  // Checked before the lock so that an outdated authority is refused without waiting for a session
  // operation to finish, and again behind it because a sign-out may have raised the generation
  // during the wait.
  if (stale()) return refuse(E::StaleAuthority);
  std::lock_guard lock(*source_.token_lock);
  if (stale()) return refuse(E::StaleAuthority);
  ProductAuthSession& session = *source_.runtime->session();
  if (session.snapshot().state != ProductSessionState::SignedIn) return refuse(E::SignedOut);
  auto now = source_.clock->now_epoch_seconds();
  if (!now) return refuse(E::TokenRefreshUnavailable);
  // May replace the token and take a while, which is why staleness, state and identity are all
  // checked afresh below.
  if (!session.refresh_if_needed(*now, margin)) return refuse(E::TokenRefreshUnavailable);
  if (stale()) return refuse(E::StaleAuthority);
  const ProductSessionSnapshot current = session.snapshot();
  if (current.state != ProductSessionState::SignedIn || !current.identity) return refuse(E::SignedOut);
  // Ties the authority to the account it was issued for. If the session now belongs to another
  // subject, issuer, client or environment, the hashes differ and the bearer is not handed out.
  if (product_discovery_account_binding(*current.identity) != binding_) return refuse(E::StaleAuthority);
  // The clock is read again because the refresh may have used up time; the first reading could let
  // a token pass that has expired since.
  auto later = source_.clock->now_epoch_seconds();
  if (!later) return refuse(E::TokenRefreshUnavailable);
  auto token = session.access_token(*later);
  if (!token) return refuse(E::SignedOut);
  if (stale()) return refuse(E::StaleAuthority);
  // Runs with the token lock held, so a sign-out worker waits until it returns. The operation must
  // not start something that needs this lock and wait for it, and the text it receives belongs to
  // a local token, so it must be copied to be kept.
  operation(token->str());
  return {};
}

// ---------------------------------------------------------------------------------------------
// The controller.

std::unique_ptr<ProductLoginController> ProductLoginController::create(
    std::optional<ProductAuthConfig> config, std::optional<std::filesystem::path> trust_anchors) {
  return std::make_unique<ProductLoginController>(std::move(config),
                                                  ProductLoginEnvironment::system(std::move(trust_anchors)));
}

ProductLoginController::ProductLoginController(std::optional<ProductAuthConfig> config,
                                               ProductLoginEnvironment environment)
    : environment_(std::move(environment)),
      config_(std::move(config)),
      authority_generation_(std::make_shared<std::atomic<std::uint64_t>>(1)) {
  // Settled once: a missing or invalid configuration keeps start_current_preparation from doing
  // anything, and later actions are refused with the matching reason.
  state_.configuration = !config_              ? ConfigurationStatus::Missing
                         : config_->validate() ? ConfigurationStatus::Ready
                                               : ConfigurationStatus::Invalid;
  auto [sender, receiver] = base::bounded<ControllerEvent>(controller_event_capacity);
  events_out_ = std::move(sender);
  events_in_ = std::move(receiver);
  // Comes last because the worker it starts captures the sending end of the channel, which has to
  // exist by then.
  start_current_preparation();
}

ProductLoginController::~ProductLoginController() {
  // The counter is shared with the authorities handed out, which may outlive the controller;
  // raising it makes them stale.
  authority_generation_->fetch_add(1);
  preparation_identifier_ = saturating_increment(preparation_identifier_);
  if (!pending_) return;
  Pending pending = std::move(*pending_);
  pending_.reset();
  // Revocation is set before the cancellation flag, so an operation that wakes up because of the
  // flag already finds itself revoked.
  pending.admission->revoked.store(true);
  {
    std::lock_guard lock(pending.admission->mutex);
    if (pending.admission->cancellation) {
      std::uint8_t running = flag_running;
      // Only a flag still at running is changed. An attempt that has moved on to another value
      // keeps it.
      pending.admission->cancellation->compare_exchange_strong(running, flag_cancelled);
    }
  }
  // A browser sign-in or a sign-out under way is seen through to a signed-out session; any other
  // operation is only revoked, so the saved sign-in is restored at the next start.
  const bool sign_out = pending.kind == ProductLoginOperation::Authorizing ||
                        pending.kind == ProductLoginOperation::SigningOut;
  std::shared_ptr<NativeProductAuth> runtime = std::move(runtime_);
  if (!sign_out || !token_lock_ || !runtime) return;
  // The worker gets its own references to runtime, lock and clock, since the controller is gone by
  // the time it runs. It waits on the token lock until work under that lock is over.
  start([runtime, token_lock = token_lock_, clock = environment_.clock] {
    std::lock_guard lock(*token_lock);
    base::ignore(sign_out_session(*runtime->session(), *clock));
  });
}

// The single way to a background thread, with a hook for tests. False means that the work won't
// run, so callers must take back whatever they marked as running.
bool ProductLoginController::start(std::function<void()> work) {
  if (start_thread_for_testing) return start_thread_for_testing(std::move(work));
  return base::start_worker("product-login", std::move(work)).has_value();
}

void ProductLoginController::start_current_preparation() {
  if (preparation_running_ || state_.configuration != ConfigurationStatus::Ready) return;
  // A store that is already claimed is used again with its recorded storage and support. Claiming
  // afresh would compete with the claim this controller still holds.
  if (store_) {
    launch_preparation({.kind = StorePreparationKind::Existing,
                        .storage = state_.storage,
                        .support = state_.support,
                        .store = store_});
    return;
  }
  state_.support = {.persistent = true, .session_only = false};
  launch_preparation({.kind = StorePreparationKind::Native});
}

void ProductLoginController::launch_preparation(StorePreparation preparation) {
  const std::uint64_t identifier = preparation_identifier_;
  // Created once and then handed through the preparation and back in PreparedRuntime, so
  // successive runtimes share the same lock.
  if (!token_lock_) token_lock_ = std::make_shared<TokenLock>();
  preparation_running_ = true;
  preparation_session_only_ = preparation.kind == StorePreparationKind::SessionOnly;
  state_.operation = ProductLoginOperation::Preparing;
  state_.failure.reset();
  // Everything goes in by value or shared pointer, because the controller may be destroyed while
  // the preparation runs. The identifier is the one current at launch; apply compares it with the
  // one current on arrival.
  const bool started = start([events = events_out_, config = *config_, preparation = std::move(preparation),
                              environment = environment_, token_lock = token_lock_, identifier]() mutable {
    auto result = prepare_runtime(std::move(config), std::move(preparation), environment, std::move(token_lock));
    // A controller that is gone releases the prepared runtime with the refused event.
    base::ignore(events.send(PreparedEvent{identifier, std::move(result)}));
  });
  // No event will arrive, so the running mark must go here; otherwise begin_native_operation would
  // refuse each later action.
  if (!started) {
    preparation_running_ = false;
    state_.operation.reset();
    state_.failure = ProductLoginFailure::AdapterUnavailable;
  }
}

// Registers the operation as the pending one and overwrites what was there. Callers make sure the
// place is free: begin_native_operation refuses when it is taken, and sign_out clears it first.
std::pair<std::uint64_t, std::shared_ptr<ProductLoginController::Admission>> ProductLoginController::allocate_operation(
    ProductLoginOperation kind) {
  const std::uint64_t identifier = next_operation_;
  next_operation_ = saturating_increment(next_operation_);
  auto admission = std::make_shared<Admission>();
  // Only a browser authorization can be interrupted midway. The other kinds have no flag, which is
  // why the cancelling code tests the pointer.
  if (kind == ProductLoginOperation::Authorizing)
    admission->cancellation = std::make_shared<CancellationFlag>(flag_running);
  pending_ = Pending{admission, identifier, kind};
  state_.operation = kind;
  state_.failure.reset();
  return {identifier, admission};
}

void ProductLoginController::drop_recovery() { held_recovery_.reset(); }

// Lets go of the current operation without waiting for it. Its worker may still finish, but its
// event no longer matches a pending identifier and is dropped by apply.
void ProductLoginController::invalidate_pending() {
  if (pending_) {
    pending_->admission->revoked.store(true);
    // The guard ends with this block, before the reset below can release the admission together
    // with its mutex.
    std::lock_guard lock(pending_->admission->mutex);
    if (pending_->admission->cancellation) {
      std::uint8_t running = flag_running;
      pending_->admission->cancellation->compare_exchange_strong(running, flag_cancelled);
    }
  }
  pending_.reset();
  state_.operation.reset();
  drop_recovery();
  state_.recovery_required = false;
}

void ProductLoginController::refuse_without_runtime() {
  switch (state_.configuration) {
    case ConfigurationStatus::Missing: state_.failure = ProductLoginFailure::NotConfigured; return;
    case ConfigurationStatus::Invalid: state_.failure = ProductLoginFailure::InvalidConfiguration; return;
    case ConfigurationStatus::Ready:
      // An earlier failure says more than the general hint. After a refused claim, for example,
      // StorageUnavailable stays instead of becoming StorageNotSelected.
      if (!state_.failure) state_.failure = ProductLoginFailure::StorageNotSelected;
      return;
  }
}

// The common gate for all actions but sign_out. It reports the missing runtime first, as that has
// the more exact reason, and then refuses while an operation, a preparation or an undecided
// recovery is open. Only when all checks pass is an identifier used up.
std::optional<ProductLoginController::Granted> ProductLoginController::begin_native_operation(
    ProductLoginOperation kind) {
  if (!runtime_) {
    refuse_without_runtime();
    return std::nullopt;
  }
  if (!token_lock_) {
    state_.failure = ProductLoginFailure::AdapterUnavailable;
    return std::nullopt;
  }
  if (pending_ || preparation_running_ || state_.recovery_required) {
    state_.failure = ProductLoginFailure::ActionUnavailable;
    return std::nullopt;
  }
  auto [identifier, admission] = allocate_operation(kind);
  return Granted{runtime_, token_lock_, std::move(admission), identifier};
}

// Runs the effect on a worker and sends its result back under the granted identifier. The state is
// not touched from there; it changes when poll takes the event.
bool ProductLoginController::start_action(const Granted& granted, std::function<Finish()> effect) {
  const bool started = start([events = events_out_, identifier = granted.identifier, effect = std::move(effect)]() mutable {
    base::ignore(events.send(FinishedEvent{identifier, effect()}));
  });
  if (!started) {
    // Nothing runs: nothing may stay pending.
    pending_.reset();
    state_.operation.reset();
    state_.failure = ProductLoginFailure::AdapterUnavailable;
  }
  return started;
}

// True means only that the worker was started; the outcome arrives through poll.
bool ProductLoginController::sign_in() {
  auto granted = begin_native_operation(ProductLoginOperation::Authorizing);
  if (!granted) return false;
  std::shared_ptr<CancellationFlag> flag;
  {
    std::lock_guard lock(granted->admission->mutex);
    flag = granted->admission->cancellation;
  }
  return start_action(*granted, [runtime = granted->runtime, lock = granted->token_lock,
                                 admission = granted->admission, flag]() -> Finish {
    // A cancellation may come between the click and the start of the worker. Stopping here keeps
    // the browser from opening for a sign-in that is no longer wanted.
    if (admission->revoked.load()) return std::unexpected(ProductLoginFailure::AuthorizationCancelled);
    // Opening the listener and the browser happens before the token lock is taken.
    auto attempt = runtime->controller().begin_with_cancellation(runtime->session(), flag);
    if (!attempt) return std::unexpected(map_native_error(attempt.error()));
    // Kept in an optional because wait consumes the attempt inside the effect. If the effect
    // doesn't get that far, the reset below still releases the attempt before the result is sent.
    std::optional<NativeAuthorizationAttempt> held(std::move(*attempt));
    auto result = run_admitted_effect(*lock, admission->revoked, [&]() -> Finish {
      auto waited = NativeAuthorizationAttempt::wait(std::move(*held));
      if (!waited) return std::unexpected(map_native_error(waited.error()));
      return std::move(*waited);
    });
    held.reset();
    return result;
  });
}

// Doesn't use the common gate, because signing out must get through while another operation is
// pending: it pushes that one aside. Only a sign-out already under way makes it return false
// without setting a failure.
bool ProductLoginController::sign_out() {
  if (pending_ && pending_->kind == ProductLoginOperation::SigningOut) return false;
  if (!runtime_) {
    refuse_without_runtime();
    return false;
  }
  if (!token_lock_) {
    state_.failure = ProductLoginFailure::AdapterUnavailable;
    return false;
  }
  // Withdrawn before the worker starts, so bearer use ends with the request and not with its
  // completion: no new authority is issued and earlier ones go stale. Authorities come back when a
  // later operation other than a sign-out ends signed in.
  authority_withheld_ = true;
  authority_generation_->fetch_add(1);
  invalidate_pending();
  auto [identifier, admission] = allocate_operation(ProductLoginOperation::SigningOut);
  const Granted granted{runtime_, token_lock_, admission, identifier};
  return start_action(granted, [runtime = runtime_, lock = token_lock_, admission, clock = environment_.clock] {
    return run_admitted_effect(*lock, admission->revoked,
                               [&]() -> Finish { return sign_out_session(*runtime->session(), *clock); });
  });
}

bool ProductLoginController::refresh() {
  auto granted = begin_native_operation(ProductLoginOperation::Refreshing);
  if (!granted) return false;
  return start_action(*granted, [runtime = granted->runtime, lock = granted->token_lock,
                                 admission = granted->admission, clock = environment_.clock]() -> Finish {
    auto now = clock->now_epoch_seconds();
    if (!now) return std::unexpected(ProductLoginFailure::AuthorizationIncomplete);
    return run_admitted_effect(*lock, admission->revoked, [&]() -> Finish {
      // The largest possible margin: no remaining lifetime can exceed it, so a token that is still
      // valid for hours is not a reason to skip the refresh. run_with_bearer, by contrast, passes
      // the margin of its caller.
      auto refreshed = runtime->session()->refresh_if_needed(*now, largest_u64);
      if (!refreshed) return std::unexpected(map_refresh_error(refreshed.error()));
      return std::move(*refreshed);
    });
  });
}

// Only asks the attempt to stop. The operation stays pending until its FinishedEvent arrives, so a
// new sign-in is refused until then, and true doesn't mean that the browser step has already
// ended.
bool ProductLoginController::cancel() {
  if (!pending_ || pending_->kind != ProductLoginOperation::Authorizing) return false;
  pending_->admission->revoked.store(true);
  std::lock_guard lock(pending_->admission->mutex);
  if (pending_->admission->cancellation) {
    std::uint8_t running = flag_running;
    pending_->admission->cancellation->compare_exchange_strong(running, flag_cancelled);
  }
  return true;
}

bool ProductLoginController::retry_revocation() {
  auto granted = begin_native_operation(ProductLoginOperation::RetryingRevocation);
  if (!granted) return false;
  return start_action(*granted, [runtime = granted->runtime, lock = granted->token_lock,
                                 admission = granted->admission]() -> Finish {
    return run_admitted_effect(*lock, admission->revoked, [&]() -> Finish {
      auto retried = runtime->session()->retry_pending_revocation();
      if (!retried) return std::unexpected(map_session_error(retried.error()));
      // The retry itself gives no snapshot, so one is taken while still inside the admitted
      // effect, and the interface learns whether a revocation is still pending.
      return runtime->session()->snapshot();
    });
  });
}

bool ProductLoginController::inspect_and_restore() {
  auto granted = begin_native_operation(ProductLoginOperation::Inspecting);
  if (!granted) return false;
  const std::uint64_t identifier = granted->identifier;
  // Starts the worker directly instead of through start_action, because the work can end in two
  // kinds of event: a finished result or a corrupt credential. The cleanup after a failed start is
  // therefore repeated below.
  const bool started = start([events = events_out_, identifier, runtime = granted->runtime, store = store_,
                              locator = config_->locator, lock = granted->token_lock, admission = granted->admission,
                              clock = environment_.clock]() mutable {
    auto send = [&](base::Expected<ProductSessionSnapshot, ProductLoginFailure> result) {
      base::ignore(events.send(FinishedEvent{identifier, std::move(result)}));
    };
    // Looks at the stored record before the session touches it, and outside the admitted effect.
    // An unreadable record thus goes to the user for a decision and is not run through restore.
    auto inspected = store->inspect(locator);
    if (!inspected) return send(std::unexpected(map_store_failure(inspected.error())));
    if (auto* corrupt = std::get_if<CorruptProductCredentialRecovery>(&*inspected)) {
      // A revoked inspection tells nothing; the observed bytes are wiped as they go.
      if (admission->revoked.load()) return;
      base::ignore(events.send(CorruptCredentialEvent{identifier, std::move(*corrupt)}));
      return;
    }
    auto now = clock->now_epoch_seconds();
    if (!now) return send(std::unexpected(ProductLoginFailure::AuthorizationIncomplete));
    send(run_admitted_effect(*lock, admission->revoked, [&]() -> Finish {
      ProductAuthSession& session = *runtime->session();
      // A session that waits for the user is brought back through reauthorization recovery; from
      // any other state the plain restore is used.
      auto restored = session.snapshot().state == ProductSessionState::InteractionRequired
                          ? session.recover_for_reauthorization(*now)
                          : session.restore(*now);
      if (!restored) return std::unexpected(map_refresh_error(restored.error()));
      return std::move(*restored);
    }));
  });
  if (!started) {
    pending_.reset();
    state_.operation.reset();
    state_.failure = ProductLoginFailure::AdapterUnavailable;
  }
  return started;
}

bool ProductLoginController::confirm_recover_corrupt() {
  if (!held_recovery_) {
    state_.failure = ProductLoginFailure::ActionUnavailable;
    return false;
  }
  // Moved out and the mark cleared before the gate is asked, because begin_native_operation
  // refuses while recovery_required is set.
  std::optional<CorruptProductCredentialRecovery> recovery(std::move(*held_recovery_));
  held_recovery_.reset();
  state_.recovery_required = false;
  auto granted = begin_native_operation(ProductLoginOperation::Recovering);
  if (!granted) {
    // The gate refused and has set the failure. The recovery is put back so that the user can
    // confirm it later.
    held_recovery_ = std::move(recovery);
    state_.recovery_required = true;
    return false;
  }
  // std::function requires a callable that can be copied. The pointer lets copies of the callable
  // share one recovery, which can then be emptied in one place.
  auto shared = std::make_shared<std::optional<CorruptProductCredentialRecovery>>(std::move(recovery));
  const bool started = start_action(*granted, [runtime = granted->runtime, store = store_, locator = config_->locator,
                                               lock = granted->token_lock, admission = granted->admission,
                                               shared]() -> Finish {
    auto result = run_admitted_effect(*lock, admission->revoked, [&]() -> Finish {
      auto recovered = store->recover(locator, std::move(**shared));
      shared->reset();
      if (!recovered) return std::unexpected(map_store_failure(recovered.error()));
      return runtime->session()->snapshot();
    });
    // Empties the recovery even if the effect above never ran, so the observed bytes don't live on
    // for as long as the callable does.
    shared->reset();
    return result;
  });
  return started;
}

void ProductLoginController::choose_session_only() {
  if (pending_ || preparation_running_ || state_.configuration != ConfigurationStatus::Ready) {
    state_.failure = state_.configuration != ConfigurationStatus::Ready ? ProductLoginFailure::NotConfigured
                                                                        : ProductLoginFailure::ActionUnavailable;
    return;
  }
  // With a store in hand the choice has been made already, and the call changes nothing, not even
  // the failure.
  if (store_) return;
  // Drawn before the launch, since launch_preparation stamps the current identifier on its event
  // and apply discards a preparation with a different one.
  preparation_identifier_ = saturating_increment(preparation_identifier_);
  launch_preparation({.kind = StorePreparationKind::SessionOnly});
}

// Forgets the offer to recover and leaves the stored record untouched, so a later inspection can
// come upon it again. Does nothing while something is running.
void ProductLoginController::leave_corrupt_unchanged() {
  if (!state_.recovery_required || pending_ || preparation_running_) return;
  drop_recovery();
  state_.recovery_required = false;
  state_.failure.reset();
}

// Needs both views to agree: the controller's state, which may lag behind until the next poll, and
// a live snapshot of the session. The authority gets the generation of this moment and the
// account's binding, and run_with_bearer later holds both against the current values.
std::optional<ProductDiscoveryAuthority> ProductLoginController::discovery_authority() const {
  if (authority_withheld_ || state_.session != ProductSessionState::SignedIn || !runtime_ || !token_lock_)
    return std::nullopt;
  const ProductSessionSnapshot snapshot = runtime_->session()->snapshot();
  if (!snapshot.identity || snapshot.state != ProductSessionState::SignedIn) return std::nullopt;
  return ProductDiscoveryAuthority(authority_generation_,
                                   ProductDiscoveryAuthoritySource{runtime_, token_lock_, environment_.clock},
                                   product_discovery_account_binding(*snapshot.identity),
                                   authority_generation_->load());
}

void ProductLoginController::apply_fresh_snapshot_or_reset() {
  if (runtime_) {
    state_.apply_snapshot(runtime_->session()->snapshot());
    return;
  }
  state_.apply_snapshot(ProductSessionSnapshot{});
}

void ProductLoginController::apply(PreparedEvent event) {
  // Cleared first, even for an outdated event, because start_current_preparation below does
  // nothing while it is set.
  preparation_running_ = false;
  if (event.operation != preparation_identifier_) {
    // Released here: a stale store goes before the current preparation claims again.
    event.result = std::unexpected(RuntimePreparationFailure{});
    start_current_preparation();
    return;
  }
  if (state_.operation == ProductLoginOperation::Preparing) state_.operation.reset();
  if (event.result) {
    PreparedRuntime& prepared = *event.result;
    store_ = std::move(prepared.store);
    runtime_ = std::move(prepared.runtime);
    token_lock_ = std::move(prepared.token_lock);
    state_.storage = prepared.storage;
    state_.support = prepared.support;
    // A new runtime starts out signed out whatever the store holds; inspect_and_restore is the
    // step that brings a saved sign-in back.
    state_.session = ProductSessionState::SignedOut;
    state_.failure.reset();
    return;
  }
  const RuntimePreparationFailure& failure = event.result.error();
  if (failure.kind == RuntimePreparationFailure::Kind::StoreClaim) {
    state_.support = {.persistent = failure.native,
                      .session_only = failure.preparation == StorePreparationKind::SessionOnly};
    // Storage state and failure are derived side by side: AlreadyOwned gives NativeBusy with
    // StoredCredentialChanged, while Unavailable gives NativeUnavailable with StorageUnavailable.
    state_.storage = claim_storage_state(failure.claim);
    state_.failure = failure.claim == CredentialVaultError::AlreadyOwned ||
                             failure.claim == CredentialVaultError::OwnerLockUnavailable
                         ? ProductLoginFailure::StoredCredentialChanged
                         : ProductLoginFailure::StorageUnavailable;
    return;
  }
  state_.storage = failure.storage;
  // Unavailable is caught here because map_native_error would call it an incomplete authorization,
  // though no authorization has been tried at this point.
  state_.failure = failure.error.kind == NativeAuthError::Kind::Unavailable ? ProductLoginFailure::AdapterUnavailable
                                                                            : map_native_error(failure.error);
}

void ProductLoginController::apply(FinishedEvent event) {
  // An operation that was pushed aside, by a sign-out for instance, still delivers its event. Its
  // identifier no longer matches, so it can't overwrite the state of its successor.
  if (!pending_ || pending_->identifier != event.operation) return;
  const ProductLoginOperation kind = pending_->kind;
  pending_.reset();
  state_.operation.reset();
  if (event.result) {
    state_.apply_snapshot(*event.result);
    // A sign-out whose snapshot still says SignedIn must not open the way to new authorities, so
    // the kind is tested as well as the state.
    if (kind != ProductLoginOperation::SigningOut && event.result->state == ProductSessionState::SignedIn)
      authority_withheld_ = false;
    state_.recovery_required = false;
    state_.failure.reset();
    drop_recovery();
    return;
  }
  const ProductLoginFailure failure = event.result.error();
  // The state shown is still Authorizing although the attempt is over, so it is replaced by the
  // session's own, or by an empty snapshot when there is no runtime.
  if (failure == ProductLoginFailure::AuthorizationIncomplete && state_.session == ProductSessionState::Authorizing) {
    apply_fresh_snapshot_or_reset();
    state_.failure = failure;
    return;
  }
  if (failure == ProductLoginFailure::AuthorizationCancelled) {
    apply_fresh_snapshot_or_reset();
    // Cancelling was the user's own choice and is not shown as a failure.
    state_.failure.reset();
    return;
  }
  // A failed operation may still have changed the session, for example by ending it, so the state
  // is read anew before the failure is judged.
  if (runtime_) state_.apply_snapshot(runtime_->session()->snapshot());
  // The action didn't fit the state, but the session is signed out anyway, so there is nothing to
  // complain about.
  if (failure == ProductLoginFailure::ActionUnavailable && state_.session == ProductSessionState::SignedOut) {
    state_.failure.reset();
    return;
  }
  state_.failure = failure;
}

void ProductLoginController::apply(CorruptCredentialEvent event) {
  if (!pending_ || pending_->identifier != event.operation) return;  // the recovery is wiped as it goes
  pending_.reset();
  state_.operation.reset();
  state_.recovery_required = true;
  state_.failure = ProductLoginFailure::StoredCredentialUnreadable;
  // Held until the user decides: confirm_recover_corrupt uses it, leave_corrupt_unchanged or a
  // sign-out drops it. Meanwhile recovery_required blocks the other actions.
  held_recovery_ = std::move(event.recovery);
}

void ProductLoginController::poll() {
  // Takes at most one channel's worth of events per call, so workers that keep sending can't hold
  // the caller here.
  for (std::size_t taken = 0; taken < controller_event_capacity; ++taken) {
    auto event = events_in_.try_recv();
    if (!event) break;
    std::visit([this](auto& value) { apply(std::move(value)); }, *event);
  }
  if (pending_ || state_.session != ProductSessionState::SignedIn || !runtime_) return;
  // The session can change without an event, since run_with_bearer refreshes it directly. While an
  // operation is pending this step is left out, as that operation's event will bring the state.
  const ProductSessionSnapshot snapshot = runtime_->session()->snapshot();
  if (snapshot.state == ProductSessionState::InteractionRequired) {
    state_.apply_snapshot(snapshot);
    if (snapshot.interaction) state_.failure = map_interaction(*snapshot.interaction);
    else state_.failure.reset();
    return;
  }
  if (snapshot.state != ProductSessionState::SignedIn) return;
  state_.expires_at = snapshot.expires_at;
  if (state_.failure == ProductLoginFailure::ServiceUnreachable && state_.expires_at) {
    auto now = environment_.clock->now_epoch_seconds();
    // The notice about an unreachable service goes once the token is known to be valid again: with
    // an expiry of 1000 it is cleared at 999 and stays at 1000. A clock that can't be read leaves
    // it standing.
    if (now && *now < *state_.expires_at) state_.failure.reset();
  }
}

}  // namespace product_login
