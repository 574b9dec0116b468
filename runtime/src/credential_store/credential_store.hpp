#pragma once
// The persistent provider-key store of this platform. Provider API keys are never kept on disk or
// in the desktop vault here: the desktop holds them in memory for the session, and both operations
// refuse with the sentence that tells the user what to do instead. Nothing is stored either way.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "storage/provider_account.hpp"

namespace credential_store {

inline constexpr std::size_t max_key_bytes = 5000;

// The key of an API-key account. The desktop asks only when it holds no session-only key for the
// account, so the answer is always the refusal that asks for one.
base::Result<std::string> read(const accounts::ProviderAccount& account);

// Refuses every key; a key of the wrong length, or no account, is named as such first.
base::Status save(std::uint64_t account_id, std::string_view key);

}  // namespace credential_store
