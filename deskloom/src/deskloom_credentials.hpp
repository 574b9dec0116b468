#pragma once
// The stored key of an API-key account, asked for when no session-only key was typed in.

#include <string>

#include "base/result.hpp"
#include "storage/provider_account.hpp"

namespace deskloom {

base::Result<std::string> read_stored_key(const accounts::ProviderAccount& account);

}  // namespace deskloom
