#pragma once
// The installation's device key: an Ed25519 key pair made on this computer and kept in the
// protected credential vault, never anywhere else. The store claims the vault scope of the active
// profile for the life of the discovery worker, so a second process of the same profile is
// refused instead of racing; the key is written only when none exists, so a key that another
// process wrote first is never overwritten.
//
// All of this blocks on the Secret Service and runs on the discovery worker thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret_bytes.hpp"
#include "base/signature.hpp"
#include "platform_credentials/platform_credentials.hpp"
#include "workspace_discovery_persistence/journal.hpp"

namespace workspace_discovery_persistence {

inline constexpr std::string_view device_identity_scheme = "ed25519-pkcs8-v1";
inline constexpr std::string_view device_identity_key = "installation-device-identity";
inline constexpr std::string_view device_identity_scope_base = "workspace-discovery-device-v1";
inline constexpr std::size_t max_device_key_bytes = 16384;
inline constexpr std::size_t max_scheme_bytes = 64;

struct DeviceIdentityMaterial {
  std::string scheme;
  std::vector<std::uint8_t> public_key;
  // The key pair's PKCS#8 document.
  base::SecretBytes private_key;
};

// The stored payload: compact JSON of "scheme", "public_key" and "private_key" (byte arrays).
base::Result<base::SecretBytes> write_device_identity(const DeviceIdentityMaterial& material);
// Reads a payload by the journal's reading rules (unknown keys skipped, the array form accepted);
// the store's own checks come after.
base::Result<DeviceIdentityMaterial> read_device_identity(std::span<const std::uint8_t> payload);
// Scheme of 1 to 64 identifier characters, keys of 1 to 16384 bytes each.
bool valid_stored_identity(const DeviceIdentityMaterial& material);

// A fresh key pair from the system's random source in the one scheme the program signs with.
std::optional<DeviceIdentityMaterial> generate_device_identity();
// The key pair that signs for this material: the scheme must be "ed25519-pkcs8-v1", the private
// key an Ed25519 PKCS#8 document whose public key is exactly the material's.
std::optional<base::Ed25519KeyPair> signing_key(const DeviceIdentityMaterial& material);

// "workspace-discovery-device-v1", and under a candidate profile ".p." and its identifier.
std::string device_identity_scope(const std::optional<std::string>& candidate_profile);

PersistenceError persistence_error_of(platform_credentials::CredentialVaultError error);

class DeviceIdentityStore {
 public:
  virtual ~DeviceIdentityStore() = default;
  // The stored key pair, none when there is no record, or the store failure.
  virtual PersistenceResult<std::optional<DeviceIdentityMaterial>> load_identity() = 0;
  // Stores the key pair only when no record exists.
  virtual PersistenceStatus initialize_identity(const DeviceIdentityMaterial& material) = 0;
};

class DeviceIdentityStoreFactory {
 public:
  virtual ~DeviceIdentityStoreFactory() = default;
  // Claims the store's vault scope for this process.
  virtual PersistenceResult<std::unique_ptr<DeviceIdentityStore>> claim_store() = 0;
};

// The Secret Service store of the active profile's scope.
class NativeDeviceIdentityStoreFactory final : public DeviceIdentityStoreFactory {
 public:
  // The active profile's scope, with the owner locks under the runtime directory.
  NativeDeviceIdentityStoreFactory();
  // An explicit candidate profile (none: the default profile) and lock folder.
  NativeDeviceIdentityStoreFactory(std::optional<std::string> candidate_profile,
                                   std::optional<std::filesystem::path> lock_root);

  PersistenceResult<std::unique_ptr<DeviceIdentityStore>> claim_store() override;

 private:
  std::optional<std::string> candidate_profile_;
  std::optional<std::filesystem::path> lock_root_;
};

}  // namespace workspace_discovery_persistence
