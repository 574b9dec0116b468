#pragma once
// The native backend on Linux: one Secret Service item per record, and a lock file under the
// runtime directory so that one process at a time owns a scope.
//
// Every Secret Service call blocks the calling thread, at most 8 s per step (three steps when
// connecting) and 5 s per D-Bus method call, and then reports Unavailable with the connection
// still usable. No lock of this module is held across a D-Bus call.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/fs/lock.hpp"
#include "platform_credentials/platform_credentials.hpp"

namespace platform_credentials::platform_credentials_linux {

inline constexpr std::string_view lock_folder_name = "morvane-agent-deskloom-credential-locks";
inline constexpr std::string_view item_label = "Morvane Deskloom protected credential";
inline constexpr std::string_view application_attribute = "Morvane.Deskloom";
// The "schema" attribute of every item: the application's credential record format, version 2.
inline constexpr std::string_view schema_attribute = "com.morvane.deskloom.credential.v2";
inline constexpr std::chrono::seconds step_deadline{8};
inline constexpr std::chrono::seconds call_timeout{5};

// Raw values of the Secret Service by target text. The operations may be called from any one
// thread at a time; each blocks it for at most one bounded step.
class LinuxSecretStore {
 public:
  virtual ~LinuxSecretStore() = default;
  // The secret of the one item with this target (at most 131072 bytes), or none when there is no
  // item; several matching items are Corrupt.
  virtual VaultResult<std::optional<base::SecretBytes>> load(std::string_view target) const = 0;
  // Makes the value the secret of the one item with this target, creating the item if needed.
  virtual VaultStatus store(std::string_view target, std::span<const std::uint8_t> value) const = 0;
  // Removes the one item with this target; succeeds when there is none.
  virtual VaultStatus delete_(std::string_view target) const = 0;
};

class LinuxSecretStoreFactory {
 public:
  virtual ~LinuxSecretStoreFactory() = default;
  // A connected store, or Locked / Unavailable.
  virtual VaultResult<std::unique_ptr<LinuxSecretStore>> connect() = 0;
};

// Connects to the desktop's Secret Service over the session bus with the encrypted session
// "dh-ietf1024-sha256-aes128-cbc-pkcs7"; the "plain" algorithm is never used.
class SecretServiceStoreFactory final : public LinuxSecretStoreFactory {
 public:
  VaultResult<std::unique_ptr<LinuxSecretStore>> connect() override;
};

// The attribute set that identifies an item: "application", "schema" and "target".
std::map<std::string_view, std::string_view> credential_attributes(std::string_view target);

// The held lock file of a native scope. Releasing it unlocks the file, then closes it; the file is
// never written to and never deleted.
class LinuxPersistentOwnerLease {
 public:
  explicit LinuxPersistentOwnerLease(base::fs::FileLock lock) : lock_(std::move(lock)) {}
  LinuxPersistentOwnerLease(LinuxPersistentOwnerLease&&) noexcept = default;
  LinuxPersistentOwnerLease& operator=(LinuxPersistentOwnerLease&&) = delete;
  ~LinuxPersistentOwnerLease() { lock_.unlock(); }

 private:
  base::fs::FileLock lock_;
};

class LinuxCredentialBackend {
 public:
  using PersistentLease = LinuxPersistentOwnerLease;

  // The Secret Service, with the lock files under XDG_RUNTIME_DIR.
  LinuxCredentialBackend();
  // Another store factory, or another folder in place of the runtime directory.
  explicit LinuxCredentialBackend(std::unique_ptr<LinuxSecretStoreFactory> factory,
                                  std::optional<std::filesystem::path> lock_root = std::nullopt);
  LinuxCredentialBackend(LinuxCredentialBackend&&) noexcept;
  LinuxCredentialBackend& operator=(LinuxCredentialBackend&&) noexcept;
  ~LinuxCredentialBackend();

  // Takes the scope's lock file (checking the runtime directory, the lock folder and the file for
  // type, owner and permission bits) and then connects the store. AlreadyOwned when another
  // process holds the lock; any other failure is OwnerLockUnavailable, or connect's error.
  VaultResult<LinuxPersistentOwnerLease> claim_persistent_owner(std::string_view scope);

  VaultResult<std::optional<base::SecretBytes>> load(std::string_view target);
  VaultStatus store(std::string_view target, std::span<const std::uint8_t> value);
  VaultStatus delete_(std::string_view target);

 private:
  VaultResult<const LinuxSecretStore*> checked_store(std::string_view target) const;

  std::optional<std::filesystem::path> lock_root_;
  std::unique_ptr<LinuxSecretStoreFactory> factory_;
  std::unique_ptr<LinuxSecretStore> store_;
};

}  // namespace platform_credentials::platform_credentials_linux

namespace platform_credentials {
using NativeCredentialBackend = platform_credentials_linux::LinuxCredentialBackend;
static_assert(ProtectedCredentialBackend<NativeCredentialBackend>);
static_assert(ProtectedCredentialBackend<SessionCredentialBackend>);
}  // namespace platform_credentials
