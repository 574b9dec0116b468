// A second process of the application's vault, for the tests that need one.
//
//   vault_peer hold SCOPE [LOCK_ROOT]
//       claims the native scope and writes "claimed", or "refused <error>"; holds the scope
//       until its standard input closes.
//   vault_peer load-product ISSUER CLIENT_ID ENVIRONMENT
//       claims the native scope "product-login", loads the product credential and writes
//       "credential <subject> <generation> <SHA-256 of the access token>", "none" or "failed <n>".
//   vault_peer device-identity CANDIDATE|- LOCK_ROOT
//       claims the device identity store of that candidate profile ("-": the default profile),
//       loads its key or creates one, and writes "identity <public key in hex>", or
//       "refused <error>" / "failed <error>"; holds the store until its standard input closes.

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/hash.hpp"
#include "platform_credentials/platform_credentials_linux.hpp"
#include "platform_credentials/product_credential_store.hpp"
#include "workspace_discovery_persistence/device_identity.hpp"

namespace {

using namespace platform_credentials;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void wait_for_stdin_to_close() {
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
}

int hold(std::string scope, std::optional<std::string> lock_root) {
  auto vault = CredentialVault<NativeCredentialBackend>::claim(
      std::move(scope), NativeCredentialBackend(std::make_unique<platform_credentials_linux::SecretServiceStoreFactory>(),
                                                lock_root));
  if (!vault) {
    say("refused " + std::string(error_name(vault.error())));
    return 1;
  }
  say("claimed");
  wait_for_stdin_to_close();
  return 0;
}

int load_product(product_login::ProductSessionLocator locator) {
  auto vault = CredentialVault<NativeCredentialBackend>::claim("product-login", NativeCredentialBackend());
  if (!vault) {
    say("refused " + std::string(error_name(vault.error())));
    return 1;
  }
  PlatformProductCredentialStore<NativeCredentialBackend> store(std::move(*vault));
  auto loaded = store.load_active(locator);
  if (!loaded) {
    say("failed " + std::to_string(static_cast<int>(loaded.error())));
    return 1;
  }
  if (!*loaded) {
    say("none");
    return 0;
  }
  say("credential " + (*loaded)->subject + " " + std::to_string((*loaded)->generation) + " " +
      base::sha256_hex((*loaded)->access_token));
  return 0;
}

int device_identity(std::string candidate, std::string lock_root) {
  namespace wdp = workspace_discovery_persistence;
  wdp::NativeDeviceIdentityStoreFactory factory(candidate == "-" ? std::nullopt : std::optional<std::string>(candidate),
                                                lock_root);
  auto store = factory.claim_store();
  if (!store) {
    say("refused " + std::string(wdp::persistence_error_name(store.error())));
    return 1;
  }
  auto loaded = (*store)->load_identity();
  if (loaded && !*loaded) {
    auto made = wdp::generate_device_identity();
    if (!made) {
      say("failed generate");
      return 1;
    }
    if (auto stored = (*store)->initialize_identity(*made); !stored) {
      say("failed " + std::string(wdp::persistence_error_name(stored.error())));
      return 1;
    }
    loaded = (*store)->load_identity();
  }
  if (!loaded || !*loaded) {
    say("failed " + std::string(loaded ? "missing" : wdp::persistence_error_name(loaded.error())));
    return 1;
  }
  if (!wdp::signing_key(**loaded)) {
    say("failed unusable");
    return 1;
  }
  say("identity " + base::to_hex(std::span<const std::uint8_t>((*loaded)->public_key)));
  wait_for_stdin_to_close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && (argc == 3 || argc == 4))
    return hold(argv[2], argc == 4 ? std::optional<std::string>(argv[3]) : std::nullopt);
  if (mode == "load-product" && argc == 5) return load_product({argv[2], argv[3], argv[4]});
  if (mode == "device-identity" && argc == 4) return device_identity(argv[2], argv[3]);
  std::fprintf(stderr, "usage: vault_peer hold SCOPE [LOCK_ROOT] | load-product ISSUER CLIENT_ID ENVIRONMENT\n");
  return 2;
}
