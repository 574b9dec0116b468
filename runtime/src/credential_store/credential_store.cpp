/*
 * Both operations end in an error on every path; save merely picks which sentence the user sees.
 */
#include "credential_store/credential_store.hpp"

namespace credential_store {

base::Result<std::string> read(const accounts::ProviderAccount&) {
  return base::fail("Reconnect needed: enter this account's session-only key");
}

base::Status save(std::uint64_t account_id, std::string_view key) {
  // The limit is inclusive: 5000 bytes pass this check, 5001 do not.
  if (account_id == 0 || key.empty() || key.size() > max_key_bytes) return base::fail("Enter a key of 1–5000 bytes");
  return base::fail("Persistent key storage is not connected on this OS; use a session-only key.");
}

}  // namespace credential_store
