#pragma once
// The product sign-in's credential in a claimed credential vault: the native vault (the Secret
// Service) or the session vault (memory until exit). Every write is a compare-and-exchange on the
// credential's generation; an unreadable saved value is never overwritten, only inspected and
// removed by exactly the bytes that were observed.
//
// One mutex per store serialises the operations, each held from its first vault call to its
// last. An operation that fails by an exception while holding it leaves the store broken: every
// later operation answers Unavailable, since the vault may be half-way through a change.

#include <cstdint>
#include <map>
#include <memory>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/diag.hpp"
#include "base/secret_bytes.hpp"
#include "platform_credentials/platform_credentials.hpp"
#include "product_store/product_store.hpp"

namespace platform_credentials {

inline constexpr std::size_t max_product_key_bytes = 4096;

// hex(issuer) "." hex(client id) "." hex(environment); InvalidName past 4096 bytes, that is when the
// three texts hold more than 2047 bytes together.
VaultResult<std::string> product_key(const product_login::ProductSessionLocator& locator);

// The credential as the record's JSON object, written without white space, keys in the record's
// order. Fails when the record cannot be written as JSON (a text that is not UTF-8).
VaultResult<base::SecretBytes> write_product_record(const product_login::StoredProductCredential& credential);

// Reads the record's object (keys in any order, others ignored) or its array of the seven values.
std::optional<product_login::StoredProductCredential> read_product_record(std::span<const std::uint8_t> payload);

product_login::ProductStoreError store_error(CredentialVaultError error);

// Which storage the store was built over: 0 the native vault, 1 the session vault.
enum class ChosenStorage : std::uint8_t { Native, Session };

template <ProtectedCredentialBackend Backend>
class PlatformProductCredentialStore final : public product_login::RecoverableProductStore {
 public:
  explicit PlatformProductCredentialStore(CredentialVault<Backend> vault) : vault_(std::move(vault)) {}

  static constexpr bool session = std::is_same_v<Backend, SessionCredentialBackend>;

  product_login::StoreSupport support() const override { return {.persistent = !session, .session_only = session}; }
  ChosenStorage storage() const { return session ? ChosenStorage::Session : ChosenStorage::Native; }

  product_login::StoreResult<std::optional<product_login::StoredProductCredential>> load_active(
      const product_login::ProductSessionLocator& locator) override {
    auto inspected = inspect(locator);
    if (!inspected) return std::unexpected(inspected.error());
    if (auto* present = std::get_if<product_login::StoredProductCredential>(&*inspected))
      return std::optional<product_login::StoredProductCredential>(std::move(*present));
    if (std::holds_alternative<product_login::CorruptProductCredentialRecovery>(*inspected))
      return failure(product_login::ProductStoreError::Corrupt);
    return std::optional<product_login::StoredProductCredential>{};
  }

  product_login::StoreResult<void> commit(const product_login::ProductSessionLocator& locator,
                                          product_login::CommitMode mode, std::uint64_t expected_generation,
                                          const product_login::StoredProductCredential& credential) override {
    return guarded([&]() -> product_login::StoreResult<void> {
      auto key = product_key(locator);
      if (!key) return failure(store_error(key.error()));
      auto payload = write_product_record(credential);
      if (!payload) return failure(product_login::ProductStoreError::Corrupt);
      const std::optional<std::uint64_t> expected =
          mode == product_login::CommitMode::Create ? std::nullopt : std::optional(expected_generation);
      return locked([&]() -> product_login::StoreResult<void> {
        auto written = mapped(vault_.compare_exchange(product(*key), expected, credential.generation, *payload));
        if (written) hide_locked(*key, credential);
        return written;
      });
    });
  }

  product_login::StoreResult<void> delete_(const product_login::ProductSessionLocator& locator,
                                           std::uint64_t expected_generation) override {
    return guarded([&]() -> product_login::StoreResult<void> {
      auto key = product_key(locator);
      if (!key) return failure(store_error(key.error()));
      return locked([&]() -> product_login::StoreResult<void> {
        auto current = vault_.read(product(*key));
        if (!current) return failure(store_error(current.error()));
        if (!*current || (*current)->revision != expected_generation)
          return failure(product_login::ProductStoreError::Conflict);
        auto deleted = mapped(vault_.backend().delete_(vault_.target(product(*key))));
        if (deleted) hidden_.erase(*key);
        return deleted;
      });
    });
  }

  product_login::StoreResult<product_login::ProductCredentialInspection> inspect(
      const product_login::ProductSessionLocator& locator) override {
    return guarded([&]() -> product_login::StoreResult<product_login::ProductCredentialInspection> {
      auto key = product_key(locator);
      if (!key) return failure(store_error(key.error()));
      return locked([&]() -> product_login::StoreResult<product_login::ProductCredentialInspection> {
        auto observed = vault_.load_observed(product(*key));
        if (!observed) return failure(store_error(observed.error()));
        if (!*observed) return product_login::MissingProductCredential{};
        auto corrupt = [&] {
          return product_login::CorruptProductCredentialRecovery(std::move((*observed)->target),
                                                                 std::move((*observed)->bytes));
        };
        auto envelope = decode_envelope((*observed)->bytes);
        if (!envelope) return corrupt();
        auto record = read_product_record(envelope->secret);
        if (!record || record->generation != envelope->revision) return corrupt();
        hide_locked(*key, *record);
        return std::move(*record);
      });
    });
  }

  product_login::StoreResult<void> recover(const product_login::ProductSessionLocator& locator,
                                           product_login::CorruptProductCredentialRecovery recovery) override {
    // The recovery is consumed here: its observed bytes are wiped when it goes, on every path.
    return guarded([&]() -> product_login::StoreResult<void> {
      auto key = product_key(locator);
      if (!key) return failure(store_error(key.error()));
      return locked([&]() -> product_login::StoreResult<void> {
        const std::string target = vault_.target(product(*key));
        if (target != recovery.target()) return failure(product_login::ProductStoreError::Conflict);
        auto loaded = vault_.backend().load(target);
        if (!loaded) return failure(store_error(loaded.error()));
        if (!*loaded || **loaded != recovery.observed()) return failure(product_login::ProductStoreError::Conflict);
        return mapped(vault_.backend().delete_(target));
      });
    });
  }

  // The vault, for tests that put a value in place behind the store's back.
  CredentialVault<Backend>& vault_for_testing() { return vault_; }

 private:
  static std::unexpected<product_login::ProductStoreError> failure(product_login::ProductStoreError f) {
    return std::unexpected(f);
  }
  static product_login::StoreResult<void> mapped(VaultStatus status) {
    if (!status) return failure(store_error(status.error()));
    return {};
  }
  static CredentialKey product(const std::string& key) { return CredentialKey{CredentialKind::Product, key}; }

  // No exception leaves the store: one outside the mutex fails only this operation.
  template <class F>
  static auto guarded(F&& operation) -> decltype(operation()) {
    try {
      return operation();
    } catch (...) {
      return failure(product_login::ProductStoreError::Unavailable);
    }
  }

  // Runs under the mutex; an exception on the way out marks the store broken for good.
  template <class F>
  auto locked(F&& operation) -> decltype(operation()) {
    std::lock_guard lock(mutex_);
    if (broken_) return failure(product_login::ProductStoreError::Unavailable);
    try {
      return operation();
    } catch (...) {
      broken_ = true;
      return failure(product_login::ProductStoreError::Unavailable);
    }
  }

  // The tokens of the sign-in last read or written under each key are hidden from every
  // diagnostic line while this store holds them, so that no one else has to read the vault to
  // know them. Under the mutex.
  void hide_locked(const std::string& key, const product_login::StoredProductCredential& credential) {
    auto& hidden = hidden_[key];
    hidden.clear();
    hidden.push_back(std::make_unique<base::diag::ScopedSecret>(credential.access_token));
    hidden.push_back(std::make_unique<base::diag::ScopedSecret>(credential.refresh_token));
  }

  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_
  CredentialVault<Backend> vault_;
  std::map<std::string, std::vector<std::unique_ptr<base::diag::ScopedSecret>>> hidden_;  // guarded by mutex_
};

}  // namespace platform_credentials
