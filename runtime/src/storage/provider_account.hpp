#pragma once
// One saved AI-provider account, an element of the settings' "accounts" list. Its operations
// (environments, resolution, preparing its home) live with the provider accounts; this is the
// stored record only.

#include <cstdint>
#include <string>

#include "base/json/codec.hpp"
#include "storage/structured_provider.hpp"

namespace accounts {

struct ProviderAccount {
  // The account authenticates with an API key that the user enters for the session only.
  bool api_key = false;
  std::uint64_t id = 0;
  std::string name;
  storage::StructuredProvider provider = storage::StructuredProvider::Codex;

  bool operator==(const ProviderAccount&) const = default;
};

inline auto json_record(base::json::tag<ProviderAccount>) {
  using base::json::field;
  return base::json::record<ProviderAccount>(field("api_key", &ProviderAccount::api_key).or_default(),
                                             field("id", &ProviderAccount::id),
                                             field("name", &ProviderAccount::name),
                                             field("provider", &ProviderAccount::provider))
      .named("ProviderAccount");
}

}  // namespace accounts

BASE_JSON_DECLARED_CODEC(accounts::ProviderAccount);
