#include "remote_host/revision_tokens.hpp"

#include "base/hash.hpp"
#include "base/json/codec.hpp"
#include "storage/settings.hpp"

namespace remote_host {

namespace {

// The settings' own codec writes the record, so a token can never drift from the saved form.
template <typename Record>
std::string token(const Record& record) {
  auto text = base::json::to_compact(record);
  // These records always serialize; an empty token would match no expected revision.
  return text ? base::sha256_hex(*text) : std::string();
}

}  // namespace

std::string workspace_configuration_revision(const storage::Workspace& workspace) { return token(workspace); }
std::string workspace_profile_revision(const storage::LaunchProfile& profile) { return token(profile); }
std::string workspace_profile_revision(const storage::ConversationProfile& profile) { return token(profile); }
std::string provider_history_key(const storage::ProviderSessionRecord& record) { return token(record); }

}  // namespace remote_host
