#pragma once
// The credential vault: small protected records of one owner scope, read whole and replaced only
// by compare-and-exchange on a 64-bit generation.
//
// A caller claims a scope once with a backend: the session backend keeps values in this process's
// memory, the native backend (platform_credentials_linux.hpp) keeps one Secret Service item per
// record and holds a lock file so that one process at a time owns the scope. A scope is owned at
// most once per process, whatever the backend. The vault never falls back from one backend to the
// other; the caller chooses.
//
// The vault has no lock of its own: its user serialises operations on one vault. Operations of the
// native backend block the calling thread on the Secret Service, so they run on worker threads,
// never on the user-interface thread.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "base/secret_bytes.hpp"

namespace platform_credentials {

// Every failure of the vault, one byte; callers map them to their own sentences.
enum class CredentialVaultError : std::uint8_t {
  InvalidName,
  InvalidSize,
  AlreadyOwned,
  OwnerLockUnavailable,
  Conflict,
  Locked,
  Unavailable,
  Corrupt,
};

std::string_view error_name(CredentialVaultError error);

template <class T>
using VaultResult = base::Expected<T, CredentialVaultError>;
using VaultStatus = VaultResult<void>;

inline std::unexpected<CredentialVaultError> vault_error(CredentialVaultError error) {
  return std::unexpected<CredentialVaultError>(error);
}

inline constexpr std::size_t max_scope_bytes = 64;
inline constexpr std::size_t max_target_bytes = 16384;
inline constexpr std::size_t max_payload_bytes = 65536;
// Any stored value up to this size is read; the header form written here is at most 65549 bytes.
inline constexpr std::size_t max_stored_bytes = 131072;

// 1 to max_bytes bytes, each an ASCII letter, a digit or one of "-", ".", ":", "_".
bool valid_name(std::string_view text, std::size_t max_bytes);

enum class CredentialKind : std::uint8_t { Product, Device, Provider, Runner, Voice };

// The kind's word in target texts ("product", "device", ...).
std::string_view kind_word(CredentialKind kind);

struct CredentialKey {
  CredentialKind kind = CredentialKind::Product;
  std::string key;
};

// A decoded stored value: its generation and payload (1 to 65536 bytes).
struct CredentialEnvelope {
  std::uint64_t revision = 0;
  base::SecretBytes secret;
};

// Raw stored bytes as one load returned them, with the target they were read from.
struct ObservedValue {
  std::string target;
  base::SecretBytes bytes;
};

// The bytes in lower-case hexadecimal, two digits per byte.
std::string hex_component(std::string_view bytes);

// "Morvane.Deskloom.credential.v2." + hex(scope) + "." + word + "." + hex(key text).
std::string target(std::string_view scope, const CredentialKey& key);

// Decodes a stored value in the header form ("MVCR", 1, generation big-endian, payload) or the
// older JSON form ({"revision": n, "secret": [bytes]} or [n, [bytes]]). Anything else is Corrupt.
VaultResult<CredentialEnvelope> decode_envelope(std::span<const std::uint8_t> stored);

// The header form of a record; the payload must already be within 1..65536 bytes.
base::SecretBytes encode_envelope(std::uint64_t generation, std::span<const std::uint8_t> payload);

// Membership of a scope in the process-wide owner set. Releasing the lease (dropping it) removes
// the scope again. Session and native vaults share the set.
class OwnerLease {
 public:
  // Inserts the scope, or refuses with AlreadyOwned and leaves the set as it was.
  static VaultResult<OwnerLease> enter(std::string scope);

  OwnerLease(OwnerLease&& other) noexcept : scope_(std::move(other.scope_)), held_(std::exchange(other.held_, false)) {}
  OwnerLease& operator=(OwnerLease&&) = delete;
  OwnerLease(const OwnerLease&) = delete;
  OwnerLease& operator=(const OwnerLease&) = delete;
  ~OwnerLease() { release(); }

 private:
  explicit OwnerLease(std::string scope) : scope_(std::move(scope)), held_(true) {}
  void release() noexcept;

  std::string scope_;
  bool held_ = false;
};

// What a backend offers the vault: a one-time persistent owner claim, and raw values by target.
template <class B>
concept ProtectedCredentialBackend = std::movable<B> && requires(B& backend, std::string_view text,
                                                                 std::span<const std::uint8_t> value) {
  typename B::PersistentLease;
  { backend.claim_persistent_owner(text) } -> std::same_as<VaultResult<typename B::PersistentLease>>;
  { backend.load(text) } -> std::same_as<VaultResult<std::optional<base::SecretBytes>>>;
  { backend.store(text, value) } -> std::same_as<VaultStatus>;
  { backend.delete_(text) } -> std::same_as<VaultStatus>;
};

// Values in this process's memory, gone with the vault. Never fails and checks no target.
class SessionCredentialBackend {
 public:
  struct PersistentLease {};

  VaultResult<PersistentLease> claim_persistent_owner(std::string_view) { return PersistentLease{}; }
  VaultResult<std::optional<base::SecretBytes>> load(std::string_view target) {
    auto found = values_.find(target);
    if (found == values_.end()) return std::optional<base::SecretBytes>{};
    return std::optional<base::SecretBytes>(found->second);
  }
  VaultStatus store(std::string_view target, std::span<const std::uint8_t> value) {
    values_.insert_or_assign(std::string(target), base::secret_bytes(value));
    return {};
  }
  VaultStatus delete_(std::string_view target) {
    if (auto found = values_.find(target); found != values_.end()) values_.erase(found);
    return {};
  }

 private:
  std::map<std::string, base::SecretBytes, std::less<>> values_;
};

// One claimed owner scope over a backend. Move-only; dropping it releases, in this order, the
// scope text, the backend (and with it any Secret Service connection), the lock file, and the
// scope's place in the owner set, after which the scope can be claimed again.
template <ProtectedCredentialBackend Backend>
class CredentialVault {
 public:
  // Claims the scope: the name rule, then the owner set, then the backend's persistent owner
  // claim. A failure leaves the scope free, and releases the backend that was passed in.
  static VaultResult<CredentialVault> claim(std::string scope, Backend backend) {
    if (!valid_name(scope, max_scope_bytes)) return vault_error(CredentialVaultError::InvalidName);
    auto lease = OwnerLease::enter(scope);
    if (!lease) return std::unexpected(lease.error());
    auto persistent = backend.claim_persistent_owner(scope);
    if (!persistent) return std::unexpected(persistent.error());
    return CredentialVault(std::move(scope), std::move(backend), std::move(*persistent), std::move(*lease));
  }

  CredentialVault(CredentialVault&&) noexcept = default;
  // Assigning would release the old scope in member order, not in the release order above.
  CredentialVault& operator=(CredentialVault&&) = delete;

  const std::string& scope() const { return scope_; }
  Backend& backend() { return backend_; }

  std::string target(const CredentialKey& key) const { return platform_credentials::target(scope_, key); }

  // The stored bytes exactly as the backend holds them, undecoded, so that a caller can later
  // remove exactly the value it saw; none when nothing is stored.
  VaultResult<std::optional<ObservedValue>> load_observed(const CredentialKey& key) {
    std::string at = target(key);
    auto loaded = backend_.load(at);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::optional<ObservedValue>{};
    return std::optional<ObservedValue>(ObservedValue{std::move(at), std::move(**loaded)});
  }

  // The decoded record, or none when nothing is stored.
  VaultResult<std::optional<CredentialEnvelope>> read(const CredentialKey& key) {
    auto loaded = backend_.load(target(key));
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::optional<CredentialEnvelope>{};
    auto decoded = decode_envelope(**loaded);
    if (!decoded) return std::unexpected(decoded.error());
    return std::optional<CredentialEnvelope>(std::move(*decoded));
  }

  // Writes the payload under the new generation when the stored record is what the caller
  // expects: none stored and none expected, or generation g stored, g expected and a new
  // generation above g. An undecodable stored value is never overwritten (Corrupt). The read and
  // the write are two backend calls; the caller keeps other operations on this vault out between.
  VaultStatus compare_exchange(const CredentialKey& key, std::optional<std::uint64_t> expected,
                               std::uint64_t new_generation, std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload.size() > max_payload_bytes) return vault_error(CredentialVaultError::InvalidSize);
    auto current = read(key);
    if (!current) return std::unexpected(current.error());
    if (!*current) {
      if (expected) return vault_error(CredentialVaultError::Conflict);
    } else {
      const std::uint64_t stored = (*current)->revision;
      if (!expected || *expected != stored || new_generation <= stored)
        return vault_error(CredentialVaultError::Conflict);
    }
    return backend_.store(target(key), encode_envelope(new_generation, payload));
  }

 private:
  CredentialVault(std::string scope, Backend backend, typename Backend::PersistentLease persistent, OwnerLease owner)
      : owner_(std::move(owner)),
        persistent_(std::move(persistent)),
        backend_(std::move(backend)),
        scope_(std::move(scope)) {}

  // Declared in the reverse of their release order: the owner set entry goes last, after the lock
  // file, so no other claim in this process can start while the lock is still held.
  OwnerLease owner_;
  typename Backend::PersistentLease persistent_;
  Backend backend_;
  std::string scope_;
};

}  // namespace platform_credentials
