#pragma once
// The product sign-in's credential store interfaces: where the sign-in keeps the credential of the
// user's own account, whichever storage the user chose. The platform implements them over the
// credential vault (platform_credentials/product_credential_store.hpp); the sign-in shares one
// store among its worker threads and never calls it from the user-interface thread. A folder of
// its own, below both the sign-in and the platform, so that neither has to include the other.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/secret_bytes.hpp"

namespace product_login {

// Addresses the stored sign-in of one configuration.
struct ProductSessionLocator {
  std::string issuer;
  std::string client_id;
  std::string environment;
};

// The sign-in as stored. The generation is 0 after a browser sign-in and one more after every
// refresh; the store writes only over the generation it expects.
struct StoredProductCredential {
  std::string subject;
  std::string display_name;
  std::string access_token;
  std::string refresh_token;
  std::vector<std::string> scopes;
  std::uint64_t expires_at_epoch_seconds = 0;
  std::uint64_t generation = 0;

  // The tokens leave no copy in freed memory (the record stays an aggregate, so it is copied
  // rather than moved; every copy is wiped in turn).
  ~StoredProductCredential() {
    base::wipe(access_token);
    base::wipe(refresh_token);
  }

  bool operator==(const StoredProductCredential&) const = default;
};

// Why the store failed; the sign-in turns it into its own sentence.
enum class ProductStoreError : std::uint8_t {
  Unavailable,  // the store cannot be used
  Conflict,     // the stored value is not the one expected
  Corrupt,      // the stored value cannot be read as a sign-in
};

template <class T>
using StoreResult = base::Expected<T, ProductStoreError>;

// What commit expects to find: no stored sign-in (Create), or one of the expected generation, to be
// replaced by a credential of a higher generation (Replace).
enum class CommitMode : std::uint8_t { Create, Replace };

// What a store reports about itself.
struct StoreSupport {
  bool persistent = false;
  bool session_only = false;

  bool operator==(const StoreSupport&) const = default;
};

// An unreadable saved sign-in exactly as it was observed, so that only that value is removed.
// Move-only; its bytes are wiped when it goes.
class CorruptProductCredentialRecovery {
 public:
  CorruptProductCredentialRecovery(std::string target, base::SecretBytes observed)
      : target_(std::move(target)), observed_(std::move(observed)) {}
  CorruptProductCredentialRecovery(CorruptProductCredentialRecovery&&) noexcept = default;
  CorruptProductCredentialRecovery& operator=(CorruptProductCredentialRecovery&&) noexcept = default;
  CorruptProductCredentialRecovery(const CorruptProductCredentialRecovery&) = delete;
  CorruptProductCredentialRecovery& operator=(const CorruptProductCredentialRecovery&) = delete;

  const std::string& target() const { return target_; }
  const base::SecretBytes& observed() const { return observed_; }

 private:
  std::string target_;
  base::SecretBytes observed_;
};

// The outcome of reading the saved sign-in for recovery.
struct MissingProductCredential {};
using ProductCredentialInspection =
    std::variant<MissingProductCredential, StoredProductCredential, CorruptProductCredentialRecovery>;

class ProductCredentialStore {
 public:
  virtual ~ProductCredentialStore() = default;
  // The stored sign-in, or none. An unreadable one is Corrupt.
  virtual StoreResult<std::optional<StoredProductCredential>> load_active(const ProductSessionLocator& locator) = 0;
  // Saves the credential; its own generation becomes the stored generation. The expected generation
  // is read only in Replace mode.
  virtual StoreResult<void> commit(const ProductSessionLocator& locator, CommitMode mode,
                                   std::uint64_t expected_generation, const StoredProductCredential& credential) = 0;
  // Removes the stored sign-in of exactly this generation; Conflict when none or another is stored.
  virtual StoreResult<void> delete_(const ProductSessionLocator& locator, std::uint64_t expected_generation) = 0;
};

class RecoverableProductStore : public ProductCredentialStore {
 public:
  virtual StoreSupport support() const = 0;
  virtual StoreResult<ProductCredentialInspection> inspect(const ProductSessionLocator& locator) = 0;
  // Removes the saved value only if it is still byte for byte the one observed; Conflict otherwise.
  virtual StoreResult<void> recover(const ProductSessionLocator& locator, CorruptProductCredentialRecovery recovery) = 0;
};

}  // namespace product_login
