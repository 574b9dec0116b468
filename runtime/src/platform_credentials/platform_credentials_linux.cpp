/*
 * Gives one process at a time a scope by locking a file in a private runtime folder, and passes
 * record operations on to a secret store. `claim_persistent_owner` must succeed first: it takes
 * the lock and only then connects the store. Loads, stores and deletions all go through
 * `checked_store`, which refuses them while there is no connection.
 */
#include "platform_credentials/platform_credentials_linux.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform_credentials::platform_credentials_linux {
namespace {

// A folder that only this user can enter: not a link, a directory, no group or other bits.
bool private_folder(const struct stat& info) {
  // Mode 0700 passes, while 0750 leaves 050 under the mask and is refused.
  return S_ISDIR(info.st_mode) && (info.st_mode & 077) == 0 && info.st_uid == ::geteuid();
}

bool private_folder_at(const std::filesystem::path& path) {
  struct stat info {};
  // `lstat` describes a link itself and not its destination, so a link fails the directory test.
  if (::lstat(path.c_str(), &info) != 0) return false;
  return private_folder(info);
}

// An explicit root wins over the environment; an unset or empty variable gives none.
std::optional<std::filesystem::path> lock_base(const std::optional<std::filesystem::path>& root) {
  if (root) return root;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  return std::filesystem::path(runtime);
}

}  // namespace

// The map holds views, so the text behind `target` must outlive it.
std::map<std::string_view, std::string_view> credential_attributes(std::string_view target) {
  return {{"application", application_attribute}, {"schema", schema_attribute}, {"target", target}};
}

LinuxCredentialBackend::LinuxCredentialBackend()
    : LinuxCredentialBackend(std::make_unique<SecretServiceStoreFactory>()) {}

// Only keeps the factory; connecting waits for the owner claim.
LinuxCredentialBackend::LinuxCredentialBackend(std::unique_ptr<LinuxSecretStoreFactory> factory,
                                               std::optional<std::filesystem::path> lock_root)
    : lock_root_(std::move(lock_root)), factory_(std::move(factory)) {}

LinuxCredentialBackend::LinuxCredentialBackend(LinuxCredentialBackend&&) noexcept = default;
LinuxCredentialBackend& LinuxCredentialBackend::operator=(LinuxCredentialBackend&&) noexcept = default;
LinuxCredentialBackend::~LinuxCredentialBackend() = default;

VaultResult<LinuxPersistentOwnerLease> LinuxCredentialBackend::claim_persistent_owner(std::string_view scope) {
  const auto unavailable = vault_error(CredentialVaultError::OwnerLockUnavailable);
  auto base = lock_base(lock_root_);
  if (!base || !base->is_absolute()) return unavailable;
  if (!private_folder_at(*base)) return unavailable;

  const std::filesystem::path folder = *base / lock_folder_name;
  // An existing folder is accepted here, which is why its owner and mode are checked next.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return unavailable;
  if (!private_folder_at(folder)) return unavailable;

  // `CredentialVault::claim` has already applied `valid_name`, which allows no slash, so the scope
  // stays within one file name.
  std::string file_name = "credential-v2-";
  file_name += scope;
  file_name += ".lock";
  auto lock = base::fs::FileLock::open(folder / file_name);
  if (!lock) return unavailable;
  struct stat info {};
  // Checks the opened descriptor, so the file examined is the one that gets locked, whatever the
  // path names by then.
  if (::fstat(lock->fd(), &info) != 0) return unavailable;
  if (!S_ISREG(info.st_mode) || (info.st_mode & 077) != 0 || info.st_uid != ::geteuid()) return unavailable;

  auto taken = lock->try_lock(base::fs::LockMode::Exclusive);
  if (!taken) return unavailable;
  // The attempt itself worked but someone else holds the lock, which callers can tell apart from a
  // lock that could not be tried.
  if (!*taken) return vault_error(CredentialVaultError::AlreadyOwned);
  LinuxPersistentOwnerLease lease(std::move(*lock));

  // Connecting after the lock means a refused claim never reaches the store. A connection from an
  // earlier claim is reused.
  if (!store_) {
    if (!factory_) return vault_error(CredentialVaultError::Unavailable);
    // The lease is released (unlocked, closed) on this early return.
    auto connected = factory_->connect();
    if (!connected) return std::unexpected(connected.error());
    store_ = std::move(*connected);
  }
  return lease;
}

// The pointer is borrowed from `store_` and is meant for immediate use. The name rule comes first,
// so a bad target gives InvalidName even when nothing is connected.
VaultResult<const LinuxSecretStore*> LinuxCredentialBackend::checked_store(std::string_view target) const {
  if (!valid_name(target, max_target_bytes)) return vault_error(CredentialVaultError::InvalidName);
  if (!store_) return vault_error(CredentialVaultError::Unavailable);
  return store_.get();
}

VaultResult<std::optional<base::SecretBytes>> LinuxCredentialBackend::load(std::string_view target) {
  auto store = checked_store(target);
  if (!store) return std::unexpected(store.error());
  return (*store)->load(target);
}

VaultStatus LinuxCredentialBackend::store(std::string_view target, std::span<const std::uint8_t> value) {
  auto store = checked_store(target);
  if (!store) return std::unexpected(store.error());
  return (*store)->store(target, value);
}

VaultStatus LinuxCredentialBackend::delete_(std::string_view target) {
  auto store = checked_store(target);
  if (!store) return std::unexpected(store.error());
  return (*store)->delete_(target);
}

}  // namespace platform_credentials::platform_credentials_linux
