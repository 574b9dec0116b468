#pragma once
// Reconnect credentials that application hosts grant on pairing: kept in the credential vault
// (scope "application-connections"), claimed on a worker at first need and used under one lock.
// When the vault cannot be claimed or written, a credential lives in memory for this run only.
// Credentials never reach the metadata file, a log, a status event or a command line, and every
// credential stored or loaded is registered as a secret, so no diagnostic line shows it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/diag.hpp"
#include "base/secret_bytes.hpp"
#include "platform_credentials/platform_credentials.hpp"

namespace application_desktop {

// One claimed vault, whatever its backend.
class CredentialSlot {
 public:
  virtual ~CredentialSlot() = default;
  virtual platform_credentials::VaultResult<std::optional<platform_credentials::CredentialEnvelope>> read(
      const platform_credentials::CredentialKey& key) = 0;
  virtual platform_credentials::VaultStatus compare_exchange(const platform_credentials::CredentialKey& key,
                                                             std::optional<std::uint64_t> expected,
                                                             std::uint64_t generation,
                                                             std::span<const std::uint8_t> payload) = 0;
  virtual platform_credentials::VaultStatus remove(const platform_credentials::CredentialKey& key) = 0;
};

template <class Backend>
class VaultSlot final : public CredentialSlot {
 public:
  explicit VaultSlot(platform_credentials::CredentialVault<Backend> vault) : vault_(std::move(vault)) {}
  platform_credentials::VaultResult<std::optional<platform_credentials::CredentialEnvelope>> read(
      const platform_credentials::CredentialKey& key) override {
    return vault_.read(key);
  }
  platform_credentials::VaultStatus compare_exchange(const platform_credentials::CredentialKey& key,
                                                     std::optional<std::uint64_t> expected, std::uint64_t generation,
                                                     std::span<const std::uint8_t> payload) override {
    return vault_.compare_exchange(key, expected, generation, payload);
  }
  platform_credentials::VaultStatus remove(const platform_credentials::CredentialKey& key) override {
    return vault_.backend().delete_(vault_.target(key));
  }

 private:
  platform_credentials::CredentialVault<Backend> vault_;
};

using ClaimVault =
    std::function<platform_credentials::VaultResult<std::unique_ptr<CredentialSlot>>(const std::string& scope)>;

// "application-connections", with ".p." and the candidate profile's identifier under one.
std::string credential_scope();
// The native vault over the Secret Service.
ClaimVault native_vault();
// "{workspace id}.{connection identifier in lower-case hex}".
std::string credential_key(std::uint64_t workspace_id, std::string_view connection_id);

class ReconnectCredentials {
 public:
  explicit ReconnectCredentials(ClaimVault claim, std::string scope = credential_scope())
      : claim_(std::move(claim)), scope_(std::move(scope)) {}

  // Keeps the credential; the vault error's name when it could only be kept in memory.
  std::optional<std::string> store(const std::string& key, const base::SecretText& credential);
  // The kept credential, or none.
  std::optional<base::SecretText> load(const std::string& key);
  // Forgets it everywhere; a vault that cannot delete is not reported.
  void forget(const std::string& key);

 private:
  // Claims at first need; the vault, or none with the claim's error remembered.
  CredentialSlot* vault();

  std::mutex lock_;
  ClaimVault claim_;
  std::string scope_;
  bool claimed_ = false;
  std::unique_ptr<CredentialSlot> vault_;
  std::optional<platform_credentials::CredentialVaultError> claim_error_;
  std::map<std::string, base::SecretText> memory_;
  // The credential last stored or loaded under each key, hidden from every diagnostic line while
  // it is held: the host's diagnostics for viewers read these instead of the vault.
  std::map<std::string, base::diag::ScopedSecret> hidden_;
  void hide(const std::string& key, std::string_view credential);
};

}  // namespace application_desktop
