/*
 * Turns the device key pair into a vault record and back, and makes, checks and unlocks it for
 * signing. A new pair comes from generate_device_identity and goes through initialize_identity,
 * which checks it, writes it as JSON and puts it in the vault; load_identity takes the reverse
 * path. Both need a store from claim_store, which holds the claimed vault. The checks are split:
 * the store judges only sizes and characters, while signing_key decides whether the material can
 * sign. Copies of the private key made on the way are held in memory that is wiped.
 */
#include "workspace_discovery_persistence/device_identity.hpp"

#include "base/json/codec.hpp"
#include "base/json/secret_json.hpp"
#include "platform_credentials/platform_credentials_linux.hpp"
#include "profile/profile.hpp"

namespace workspace_discovery_persistence {

namespace {

// The payload as the codec reads and writes it; its private key is wiped whenever it goes.
struct StoredIdentity {
  std::string scheme;
  std::vector<std::uint8_t> public_key;
  std::vector<std::uint8_t> private_key;

  // Runs on every way out, so a private key that was read before a later step failed is wiped too.
  // Declaring the destructor also removes the implicit move: moving this struct copies it, and
  // each copy wipes its own bytes.
  ~StoredIdentity() { base::wipe(private_key.data(), private_key.size()); }
};

// The array form is accepted on reading, so the order of the fields is part of the stored format
// just as their names are.
inline auto json_record(base::json::tag<StoredIdentity>) {
  using base::json::field;
  using R = StoredIdentity;
  return base::json::record<R>(field("scheme", &R::scheme), field("public_key", &R::public_key),
                               field("private_key", &R::private_key))
      .named("DeviceIdentityMaterial")
      .positional();
}

const platform_credentials::CredentialKey record_key{platform_credentials::CredentialKind::Device,
                                                     std::string(device_identity_key)};

}  // namespace

// The key is copied out of its secret buffer only because the codec works on plain vectors; the
// copy goes with the stored struct.
base::Result<base::SecretBytes> write_device_identity(const DeviceIdentityMaterial& material) {
  StoredIdentity stored{material.scheme, material.public_key,
                        std::vector<std::uint8_t>(material.private_key.begin(), material.private_key.end())};
  std::string text;
  if (auto written = base::json::append_compact(text, stored); !written) return base::fail(written.error());
  base::SecretBytes out(text.begin(), text.end());
  // The text spells out the private key, so it is wiped once the secret buffer holds the same
  // bytes.
  base::wipe(text);
  return out;
}

base::Result<DeviceIdentityMaterial> read_device_identity(std::span<const std::uint8_t> payload) {
  // Must be declared before the document: the storage pointer does not own it, and locals are
  // destroyed in reverse order, so the parsed key is released into a resource that still exists.
  base::json::WipingResource memory;
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto doc = base::json::parse(text, {}, boost::json::storage_ptr(&memory));
  if (!doc) return base::fail(doc.error());
  StoredIdentity stored;
  base::json::ReadContext cx;
  if (!base::json::Codec<StoredIdentity>::read(*doc, stored, cx)) return base::fail(cx.sentence());
  return DeviceIdentityMaterial{stored.scheme, stored.public_key, base::secret_bytes(stored.private_key)};
}

// Says nothing about whether the scheme is supported or the two keys belong together. A record
// with the scheme "other-v2" and any non-empty keys within the bound passes here and loads, yet
// signing_key gives none for it.
bool valid_stored_identity(const DeviceIdentityMaterial& material) {
  return material.scheme.size() <= max_scheme_bytes && is_identifier(material.scheme) &&
         !material.public_key.empty() && material.public_key.size() <= max_device_key_bytes &&
         !material.private_key.empty() && material.private_key.size() <= max_device_key_bytes;
}

std::optional<DeviceIdentityMaterial> generate_device_identity() {
  auto pair = base::ed25519_generate();
  if (!pair) return std::nullopt;
  return DeviceIdentityMaterial{std::string(device_identity_scheme),
                                std::vector<std::uint8_t>(pair->public_key.begin(), pair->public_key.end()),
                                base::ed25519_pkcs8_write(*pair)};
}

std::optional<base::Ed25519KeyPair> signing_key(const DeviceIdentityMaterial& material) {
  if (material.scheme != device_identity_scheme) return std::nullopt;
  auto pair = base::ed25519_pkcs8_read(material.private_key);
  if (!pair) return std::nullopt;
  // The sizes are compared first because std::equal takes its length from the material's key alone
  // and would read past the pair's key if that one were shorter.
  if (material.public_key.size() != pair->public_key.size() ||
      !std::equal(material.public_key.begin(), material.public_key.end(), pair->public_key.begin()))
    return std::nullopt;
  return pair;
}

// A profile "beta" gives "workspace-discovery-device-v1.p.beta", so its record and claim are apart
// from those of the default profile, which uses the bare base.
std::string device_identity_scope(const std::optional<std::string>& candidate_profile) {
  std::string scope(device_identity_scope_base);
  if (candidate_profile) scope += ".p." + *candidate_profile;
  return scope;
}

// Folds the vault's failures into the journal's kinds, so callers handle one set. A held claim and
// a lost exchange both become Conflict. The return after the switch is reached only by a value
// outside the enumeration.
PersistenceError persistence_error_of(platform_credentials::CredentialVaultError error) {
  using platform_credentials::CredentialVaultError;
  switch (error) {
    case CredentialVaultError::InvalidName:
    case CredentialVaultError::InvalidSize: return PersistenceError::Invalid;
    case CredentialVaultError::AlreadyOwned:
    case CredentialVaultError::OwnerLockUnavailable:
    case CredentialVaultError::Conflict: return PersistenceError::Conflict;
    case CredentialVaultError::Locked: return PersistenceError::Backend;
    case CredentialVaultError::Unavailable: return PersistenceError::Unavailable;
    case CredentialVaultError::Corrupt: return PersistenceError::InvalidJournal;
  }
  return PersistenceError::Invalid;
}

namespace {

using NativeVault = platform_credentials::CredentialVault<platform_credentials::NativeCredentialBackend>;

class NativeDeviceIdentityStore final : public DeviceIdentityStore {
 public:
  explicit NativeDeviceIdentityStore(NativeVault vault) : vault_(std::move(vault)) {}

  PersistenceResult<std::optional<DeviceIdentityMaterial>> load_identity() override {
    auto record = vault_.read(record_key);
    if (!record) return persistence_failure(persistence_error_of(record.error()));
    // No record is a success with an empty optional, which lets the caller tell a first run from a
    // failure.
    if (!*record) return std::optional<DeviceIdentityMaterial>{};
    auto material = read_device_identity((*record)->secret);
    // A payload that cannot be read is InvalidJournal; one that reads but breaks the bounds is
    // Invalid.
    if (!material) return persistence_failure(PersistenceError::InvalidJournal);
    if (!valid_stored_identity(*material)) return persistence_failure(PersistenceError::Invalid);
    return std::optional<DeviceIdentityMaterial>(std::move(*material));
  }

  PersistenceStatus initialize_identity(const DeviceIdentityMaterial& material) override {
    if (!valid_stored_identity(material)) return persistence_failure(PersistenceError::Invalid);
    auto payload = write_device_identity(material);
    if (!payload) return persistence_failure(PersistenceError::Invalid);
    // The empty expectation makes this a create and not a replace: an existing record fails the
    // exchange and stays as it is.
    if (auto written = vault_.compare_exchange(record_key, std::nullopt, 1, *payload); !written)
      return persistence_failure(persistence_error_of(written.error()));
    return {};
  }

 private:
  NativeVault vault_;
};

}  // namespace

NativeDeviceIdentityStoreFactory::NativeDeviceIdentityStoreFactory()
    : candidate_profile_(profile::active() ? std::optional<std::string>(profile::active()->id()) : std::nullopt) {}

NativeDeviceIdentityStoreFactory::NativeDeviceIdentityStoreFactory(std::optional<std::string> candidate_profile,
                                                                   std::optional<std::filesystem::path> lock_root)
    : candidate_profile_(std::move(candidate_profile)), lock_root_(std::move(lock_root)) {}

// The claimed vault moves into the returned store, so the claim belongs to that store and not to
// this factory.
PersistenceResult<std::unique_ptr<DeviceIdentityStore>> NativeDeviceIdentityStoreFactory::claim_store() {
  auto vault = NativeVault::claim(
      device_identity_scope(candidate_profile_),
      platform_credentials::NativeCredentialBackend(
          std::make_unique<platform_credentials::platform_credentials_linux::SecretServiceStoreFactory>(), lock_root_));
  if (!vault) return persistence_failure(persistence_error_of(vault.error()));
  return std::unique_ptr<DeviceIdentityStore>(std::make_unique<NativeDeviceIdentityStore>(std::move(*vault)));
}

}  // namespace workspace_discovery_persistence
