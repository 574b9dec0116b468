#pragma once
// The sign-in controller that the application owns: the visible sign-in state the account panel
// draws, the runtime a storage preparation produced, and the bookkeeping that decides whether a
// worker's result still counts. Every action that talks to the credential store, the browser or
// the identity service runs on a worker thread of its own and reports one event over a channel of
// 16 that `poll` drains once per frame without waiting.
//
// Every side effect holds one shared token lock, so effects of different operations and every
// discovery authority's token use run one at a time; an effect runs only while its operation's
// admission has not been revoked. The user-interface thread never takes the token lock.
//
// Also here: the preparation of the credential storage (the Secret Service through the credential
// vault, or memory for this run only) and the discovery authority that lends bearer tokens to
// remote services for the signed-in account.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/channel.hpp"
#include "platform_credentials/platform_credentials.hpp"
#include "product_login/product_auth.hpp"
#include "product_login/product_auth_native.hpp"
#include "product_store/product_store.hpp"

namespace product_login {

enum class ProductStorageState : std::uint8_t {
  Unselected,
  NativePersistent,
  SessionOnly,
  NativeUnavailable,
  NativeBusy,
  NativeError,
};

enum class ProductLoginOperation : std::uint8_t {
  Preparing,
  Inspecting,
  Authorizing,
  Refreshing,
  SigningOut,
  Recovering,
  RetryingRevocation,
};

enum class ProductLoginFailure : std::uint8_t {
  ScopeUpgradeRequired,
  NotConfigured,
  InvalidConfiguration,
  StorageNotSelected,
  StorageUnavailable,
  StoredCredentialChanged,
  StoredCredentialUnreadable,
  AdapterUnavailable,
  ActionUnavailable,
  AuthorizationIncomplete,
  AuthorizationCancelled,
  CallbackRejected,
  AuthorizationDeadlineElapsed,
  RequestNotSent,
  ServiceUnreachable,
  CredentialRejected,
  CredentialRevoked,
  InvalidSession,
};

// The sentence the account panel shows for a failure.
std::string_view failure_text(ProductLoginFailure failure);

// The names of the values, as diagnostics print them ("NativePersistent", "SigningOut", …).
std::string_view to_text(ProductStorageState state);
std::string_view to_text(ProductLoginOperation operation);
std::string_view to_text(ProductLoginFailure failure);

enum class ConfigurationStatus : std::uint8_t { Missing, Invalid, Ready };

struct ProductLoginState {
  std::optional<std::uint64_t> expires_at;
  std::optional<std::string> display_name;
  StoreSupport support{.persistent = true, .session_only = false};
  bool revocation_pending = false;
  bool recovery_required = false;
  ConfigurationStatus configuration = ConfigurationStatus::Missing;
  ProductStorageState storage = ProductStorageState::Unselected;
  ProductSessionState session = ProductSessionState::SignedOut;
  std::optional<ProductLoginOperation> operation;
  std::optional<InteractionReason> interaction;
  std::optional<ProductLoginFailure> failure;

  // Copies the expiry, display name, revocation flag, state and interaction reason.
  void apply_snapshot(const ProductSessionSnapshot& snapshot);
};

// The session failure tables.
ProductLoginFailure map_session_error(const ProductAuthError& error);
ProductLoginFailure map_interaction(InteractionReason reason);
ProductLoginFailure map_native_error(const NativeAuthError& error);

// ---------------------------------------------------------------------------------------------
// Storage preparation.

using TokenLock = std::mutex;

enum class StorePreparationKind : std::uint8_t { Native, SessionOnly, Existing };

struct StorePreparation {
  StorePreparationKind kind = StorePreparationKind::Native;
  // Existing only: the store of an earlier preparation with its state and support.
  ProductStorageState storage = ProductStorageState::Unselected;
  StoreSupport support;
  std::shared_ptr<RecoverableProductStore> store;
};

struct PreparedRuntime {
  std::shared_ptr<RecoverableProductStore> store;
  std::shared_ptr<NativeProductAuth> runtime;
  std::shared_ptr<TokenLock> token_lock;
  ProductStorageState storage = ProductStorageState::Unselected;
  StoreSupport support;
};

struct RuntimePreparationFailure {
  enum class Kind : std::uint8_t { StoreClaim, Runtime };
  Kind kind = Kind::StoreClaim;
  // StoreClaim: whether the native store was prepared, which preparation, and the claim's kind.
  bool native = false;
  StorePreparationKind preparation = StorePreparationKind::Native;
  platform_credentials::CredentialVaultError claim{};
  // Runtime: why the runtime was not built, and the storage the claimed store would have given.
  NativeAuthError error{};
  ProductStorageState storage = ProductStorageState::Unselected;
};

using PreparationResult = base::Expected<PreparedRuntime, RuntimePreparationFailure>;

// The storage state of a failed claim.
ProductStorageState claim_storage_state(platform_credentials::CredentialVaultError kind);

// What the sign-in uses of the desktop: the browser, the clock, the vault owner scope and the
// identity service's trust anchors (none: the system's authorities).
struct ProductLoginEnvironment {
  std::shared_ptr<BrowserLauncher> browser;
  std::shared_ptr<const EpochClock> clock;
  std::string owner_scope = "product-login";
  std::optional<std::filesystem::path> trust_anchors;

  // The system browser and clock, and the owner scope of the active profile.
  static ProductLoginEnvironment system(std::optional<std::filesystem::path> trust_anchors = std::nullopt);
};

// "product-login", or "product-login.p." and the candidate profile's identifier.
std::string owner_scope_for(const std::string* candidate_profile_id);

// Claims the store (or keeps an existing one) and builds the runtime over it. Blocks on the
// Secret Service: worker threads only.
PreparationResult prepare_runtime(ProductAuthConfig config, StorePreparation preparation,
                                  const ProductLoginEnvironment& environment, std::shared_ptr<TokenLock> token_lock);

// The one sign-out: cancels a pending browser sign-in, then logs out, recovering a session that
// needs re-authorization from the saved credential first. Called with the token lock held.
base::Expected<ProductSessionSnapshot, ProductLoginFailure> sign_out_session(ProductAuthSession& session,
                                                                            const EpochClock& clock);

// Hands the session the chosen store without telling it which one.
class StoreAdapter final : public ProductCredentialStore {
 public:
  explicit StoreAdapter(std::shared_ptr<RecoverableProductStore> store) : store_(std::move(store)) {}
  StoreResult<std::optional<StoredProductCredential>> load_active(const ProductSessionLocator& locator) override {
    return store_->load_active(locator);
  }
  StoreResult<void> commit(const ProductSessionLocator& locator, CommitMode mode, std::uint64_t expected_generation,
                           const StoredProductCredential& credential) override {
    return store_->commit(locator, mode, expected_generation, credential);
  }
  StoreResult<void> delete_(const ProductSessionLocator& locator, std::uint64_t expected_generation) override {
    return store_->delete_(locator, expected_generation);
  }

 private:
  std::shared_ptr<RecoverableProductStore> store_;
};

// ---------------------------------------------------------------------------------------------
// Discovery authority.

enum class ProductDiscoveryAuthorityError : std::uint8_t { StaleAuthority, SignedOut, TokenRefreshUnavailable };

using AccountBinding = std::array<std::uint8_t, 32>;

// SHA-256 over issuer, client id, environment and subject, each preceded by its byte length as
// 8 bytes big-endian.
AccountBinding product_discovery_account_binding(const ProductIdentityKey& identity);

struct ProductDiscoveryAuthoritySource {
  std::shared_ptr<NativeProductAuth> runtime;
  std::shared_ptr<TokenLock> token_lock;
  std::shared_ptr<const EpochClock> clock;
};

// Proof of which account it was issued for and whether that sign-in is still current; lends a
// fresh access token to an operation. Freely copied; every copy turns stale together at sign-out.
class ProductDiscoveryAuthority {
 public:
  ProductDiscoveryAuthority(std::shared_ptr<const std::atomic<std::uint64_t>> counter,
                            ProductDiscoveryAuthoritySource source, AccountBinding binding, std::uint64_t generation)
      : counter_(std::move(counter)), source_(std::move(source)), binding_(binding), generation_(generation) {}

  const AccountBinding& account_binding() const { return binding_; }
  std::uint64_t generation() const { return generation_; }

  // Never takes the token lock.
  bool is_current() const;

  // Runs `operation(token)` with the token lock held, after refreshing a token that lives no
  // longer than `margin` seconds. Blocks while another token user holds the lock.
  template <class F>
  auto with_fresh_bearer(std::uint64_t margin, F&& operation) const
      -> base::Expected<std::invoke_result_t<F, std::string_view>, ProductDiscoveryAuthorityError> {
    using R = std::invoke_result_t<F, std::string_view>;
    std::optional<R> result;
    auto ran = run_with_bearer(margin, [&](std::string_view token) { result.emplace(operation(token)); });
    if (!ran) return std::unexpected(ran.error());
    return std::move(*result);
  }

 private:
  base::Expected<void, ProductDiscoveryAuthorityError> run_with_bearer(
      std::uint64_t margin, const std::function<void(std::string_view)>& operation) const;
  bool stale() const { return counter_->load() != generation_; }

  std::shared_ptr<const std::atomic<std::uint64_t>> counter_;
  ProductDiscoveryAuthoritySource source_;
  AccountBinding binding_{};
  std::uint64_t generation_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The controller.

struct PreparedEvent {
  std::uint64_t operation = 0;
  PreparationResult result;
};
struct FinishedEvent {
  std::uint64_t operation = 0;
  base::Expected<ProductSessionSnapshot, ProductLoginFailure> result;
};
struct CorruptCredentialEvent {
  std::uint64_t operation = 0;
  CorruptProductCredentialRecovery recovery;
};
using ControllerEvent = std::variant<PreparedEvent, FinishedEvent, CorruptCredentialEvent>;

inline constexpr std::size_t controller_event_capacity = 16;

class ProductLoginController {
 public:
  // `new`: the system browser, clock and owner scope.
  static std::unique_ptr<ProductLoginController> create(std::optional<ProductAuthConfig> config,
                                                        std::optional<std::filesystem::path> trust_anchors = std::nullopt);
  // `build`: with a Ready configuration the protected storage preparation starts at once.
  ProductLoginController(std::optional<ProductAuthConfig> config, ProductLoginEnvironment environment);
  ~ProductLoginController();
  ProductLoginController(const ProductLoginController&) = delete;
  ProductLoginController& operator=(const ProductLoginController&) = delete;

  const ProductLoginState& state() const { return state_; }
  const std::optional<ProductAuthConfig>& config() const { return config_; }
  const std::string& owner_scope() const { return environment_.owner_scope; }

  // Applies up to 16 worker events, then re-reads the session when signed in. Never waits.
  void poll();

  bool sign_in();
  bool sign_out();
  bool refresh();
  bool cancel();
  bool retry_revocation();
  bool inspect_and_restore();
  bool confirm_recover_corrupt();
  void choose_session_only();
  void leave_corrupt_unchanged();

  std::optional<ProductDiscoveryAuthority> discovery_authority() const;

  // For tests and the frame: whether an operation or a preparation runs.
  bool operation_pending() const { return pending_.has_value(); }
  bool preparation_running() const { return preparation_running_; }
  std::uint64_t next_operation_for_testing() const { return next_operation_; }
  const std::shared_ptr<NativeProductAuth>& runtime_for_testing() const { return runtime_; }
  // Replaces how a worker starts (a refusal stands for a thread that cannot be started).
  std::function<bool(std::function<void()>)> start_thread_for_testing;

 private:
  struct Admission {
    std::mutex mutex;
    std::shared_ptr<CancellationFlag> cancellation;  // guarded by mutex; Authorizing only
    std::atomic<bool> revoked{false};
  };
  struct Pending {
    std::shared_ptr<Admission> admission;
    std::uint64_t identifier = 0;
    ProductLoginOperation kind = ProductLoginOperation::Preparing;
  };
  struct Granted {
    std::shared_ptr<NativeProductAuth> runtime;
    std::shared_ptr<TokenLock> token_lock;
    std::shared_ptr<Admission> admission;
    std::uint64_t identifier = 0;
  };
  using Finish = base::Expected<ProductSessionSnapshot, ProductLoginFailure>;

  void start_current_preparation();
  void launch_preparation(StorePreparation preparation);
  std::pair<std::uint64_t, std::shared_ptr<Admission>> allocate_operation(ProductLoginOperation kind);
  void invalidate_pending();
  std::optional<Granted> begin_native_operation(ProductLoginOperation kind);
  void refuse_without_runtime();
  bool start(std::function<void()> work);
  bool start_action(const Granted& granted, std::function<Finish()> effect);
  void apply(PreparedEvent event);
  void apply(FinishedEvent event);
  void apply(CorruptCredentialEvent event);
  void apply_fresh_snapshot_or_reset();
  void drop_recovery();

  ProductLoginState state_;
  base::Sender<ControllerEvent> events_out_;
  base::Receiver<ControllerEvent> events_in_;
  ProductLoginEnvironment environment_;
  std::optional<ProductAuthConfig> config_;
  std::optional<CorruptProductCredentialRecovery> held_recovery_;
  std::optional<Pending> pending_;
  std::shared_ptr<std::atomic<std::uint64_t>> authority_generation_;
  std::shared_ptr<RecoverableProductStore> store_;
  std::shared_ptr<NativeProductAuth> runtime_;
  std::shared_ptr<TokenLock> token_lock_;
  std::uint64_t next_operation_ = 1;
  std::uint64_t preparation_identifier_ = 1;
  bool authority_withheld_ = true;
  bool preparation_running_ = false;
  bool preparation_session_only_ = false;
};

// Runs `effect` with the token lock held unless the admission was revoked (then
// AuthorizationCancelled, and the effect never runs).
template <class F>
auto run_admitted_effect(TokenLock& token_lock, const std::atomic<bool>& revoked, F&& effect)
    -> base::Expected<ProductSessionSnapshot, ProductLoginFailure> {
  std::lock_guard lock(token_lock);
  if (revoked.load()) return std::unexpected(ProductLoginFailure::AuthorizationCancelled);
  return effect();
}

}  // namespace product_login
