#pragma once
// The ledger key in the credential vault: one record of kind "device" under the key
// "workspace-command-ledger" in the profile's own owner scope, made on first use and kept for good,
// so that a repeat of a command whose input is withheld still matches its receipt after a restart.
// Operations of the native vault block on the Secret Service: call this from a worker thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform_credentials/platform_credentials.hpp"
#include "manager_state/remote_command.hpp"

namespace workspace_commands {

inline constexpr std::string_view ledger_key_record = "workspace-command-ledger";

// "workspace-command-ledger", with ".p." and the candidate profile's identifier under one.
std::string ledger_key_scope();

// The stored key, or a new random one stored first. A stored record of another size is Corrupt
// and left as it is: replacing it would turn every stored keyed digest into a refusal.
template <platform_credentials::ProtectedCredentialBackend Backend>
platform_credentials::VaultResult<LedgerKey> load_ledger_key(platform_credentials::CredentialVault<Backend>& vault) {
  namespace pc = platform_credentials;
  const pc::CredentialKey record{pc::CredentialKind::Device, std::string(ledger_key_record)};
  // A second round reads the key that another writer stored between our read and our write.
  for (int round = 0; round < 2; ++round) {
    auto stored = vault.read(record);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
      if ((*stored)->secret.size() != ledger_key_bytes) return pc::vault_error(pc::CredentialVaultError::Corrupt);
      return LedgerKey{std::move((*stored)->secret)};
    }
    auto fresh = LedgerKey::generate();
    if (!fresh) return pc::vault_error(pc::CredentialVaultError::Unavailable);
    auto written = vault.compare_exchange(record, std::nullopt, 1, fresh->bytes);
    if (written) return std::move(*fresh);
    if (written.error() != pc::CredentialVaultError::Conflict) return std::unexpected(written.error());
  }
  return pc::vault_error(pc::CredentialVaultError::Conflict);
}

}  // namespace workspace_commands
