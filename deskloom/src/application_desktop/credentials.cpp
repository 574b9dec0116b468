// Reconnect credentials in the vault, or in memory for this run when the vault is unavailable.

#include "application_desktop/credentials.hpp"

#include "platform_credentials/platform_credentials_linux.hpp"
#include "profile/profile.hpp"

namespace application_desktop {

namespace pc = platform_credentials;

std::string credential_scope() {
  std::string scope = "application-connections";
  if (const profile::CandidateProfile* candidate = profile::active()) scope += ".p." + candidate->id();
  return scope;
}

ClaimVault native_vault() {
  return [](const std::string& scope) -> pc::VaultResult<std::unique_ptr<CredentialSlot>> {
    auto vault = pc::CredentialVault<pc::NativeCredentialBackend>::claim(scope, pc::NativeCredentialBackend());
    if (!vault) return std::unexpected(vault.error());
    return std::unique_ptr<CredentialSlot>(std::make_unique<VaultSlot<pc::NativeCredentialBackend>>(std::move(*vault)));
  };
}

// For workspace 7 and identifier "ab" the key is 7.6162. Hex digits contain no dot, so the first
// dot ends the workspace part and two different pairs cannot share a key.
std::string credential_key(std::uint64_t workspace_id, std::string_view connection_id) {
  return std::to_string(workspace_id) + "." + pc::hex_component(connection_id);
}

// Call with lock_ held, as store, load and forget do.
CredentialSlot* ReconnectCredentials::vault() {
  if (!claimed_) {
    // Set before the claim, so a failed claim is not tried again during this object's life.
    claimed_ = true;
    // An empty claim function counts as Unavailable, which leaves credentials in memory.
    auto claimed = claim_ ? claim_(scope_) : pc::VaultResult<std::unique_ptr<CredentialSlot>>(
                                                 std::unexpected(pc::CredentialVaultError::Unavailable));
    if (claimed) vault_ = std::move(*claimed);
    else claim_error_ = claimed.error();
  }
  return vault_.get();
}

void ReconnectCredentials::hide(const std::string& key, std::string_view credential) {
  // try_emplace leaves an existing entry alone, so the old secret has to go first.
  hidden_.erase(key);
  hidden_.try_emplace(key, std::string(credential));
}

std::optional<std::string> ReconnectCredentials::store(const std::string& key, const base::SecretText& credential) {
  std::lock_guard guard(lock_);
  // Registered before the vault is touched, so the secret is hidden whichever way the write ends.
  hide(key, credential.str());
  const pc::CredentialKey record{pc::CredentialKind::Runner, key};
  pc::CredentialVaultError failure = pc::CredentialVaultError::Unavailable;
  if (CredentialSlot* slot = vault()) {
    auto current = slot->read(record);
    if (current) {
      // With no record yet, nothing is expected and the generation is 1; a record at revision 4
      // gives expected 4 and generation 5.
      const std::optional<std::uint64_t> expected =
          *current ? std::optional<std::uint64_t>((*current)->revision) : std::nullopt;
      const base::SecretBytes payload = base::secret_bytes(credential.str());
      auto written = slot->compare_exchange(record, expected, expected ? *expected + 1 : 1, payload);
      if (written) {
        // load looks in memory first, so a copy left from an earlier failed write would hide the
        // one just stored.
        memory_.erase(key);
        return std::nullopt;
      }
      failure = written.error();
    } else {
      failure = current.error();
    }
  } else if (claim_error_) {
    failure = *claim_error_;
  }
  memory_.insert_or_assign(key, base::SecretText(credential.str()));
  return std::string(pc::error_name(failure));
}

std::optional<base::SecretText> ReconnectCredentials::load(const std::string& key) {
  std::lock_guard guard(lock_);
  // An entry here means the last store did not reach the vault, so it is newer than any record
  // there.
  if (auto kept = memory_.find(key); kept != memory_.end()) return base::SecretText(kept->second.str());
  CredentialSlot* slot = vault();
  if (!slot) return std::nullopt;
  auto stored = slot->read({pc::CredentialKind::Runner, key});
  // A failed read and an absent record both come back as none.
  if (!stored || !*stored) return std::nullopt;
  base::SecretText credential(base::text_view((*stored)->secret));
  hide(key, credential.str());
  return credential;
}

void ReconnectCredentials::forget(const std::string& key) {
  std::lock_guard guard(lock_);
  memory_.erase(key);
  hidden_.erase(key);
  // This claims the vault if nothing has yet, so a record kept by an earlier run is removed too.
  if (CredentialSlot* slot = vault()) base::ignore(slot->remove({pc::CredentialKind::Runner, key}));
}

}  // namespace application_desktop
