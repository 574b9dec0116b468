#include "deskloom_credentials.hpp"

namespace deskloom {

// This platform keeps no provider key on disk or in the desktop vault: the only key of an
// API-key account is the one typed in for the session.
base::Result<std::string> read_stored_key(const accounts::ProviderAccount&) {
  return base::fail("Reconnect needed: enter this account's session-only key");
}

}  // namespace deskloom
