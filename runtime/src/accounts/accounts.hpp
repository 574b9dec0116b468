#pragma once
// Saved provider accounts: which project folders an account may serve, the automatic choice of
// the next account, and the account's isolated home with the environment that points its
// provider tool at it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "profile/child_environment.hpp"
#include "providers/command.hpp"
#include "storage/account_switch.hpp"
#include "storage/provider_account.hpp"
#include "storage/structured_provider.hpp"

namespace storage {
struct Settings;
}

namespace accounts {

inline constexpr const char* opencode_account_variable = "MORVANE_OPENCODE_ACCOUNT";

// "linux", or for Codex in a WSL distribution "wsl:" and the distribution's lower-case name.
base::Result<std::string> environment(storage::StructuredProvider provider, std::string_view folder);

bool available_in(const storage::Settings& settings, const ProviderAccount& account, std::string_view folder);

// The saved account with this id, if it is the provider's and may serve the folder. Never another.
base::Result<const ProviderAccount*> resolve(const storage::Settings& settings, std::uint64_t id,
                                             storage::StructuredProvider provider, std::string_view folder);

const ProviderAccount* next_account(const std::vector<ProviderAccount>& accounts,
                                    storage::StructuredProvider provider, std::optional<std::uint64_t> current,
                                    const storage::AccountSwitch& policy);

// The account's home: "accounts/<prefix>-<id>" below the profile's local data.
std::string home_folder_name(const ProviderAccount& account);

// Creates the account's home (outside a candidate profile at once; under one after its checks)
// and returns the pairs for the child's environment, "MORVANE_ISOLATED_ACCOUNT" last. For Codex it
// also appends the keyring setting to the command's arguments.
base::Result<profile::EnvPairs> prepare(const ProviderAccount& account, providers::Command& command);

}  // namespace accounts
