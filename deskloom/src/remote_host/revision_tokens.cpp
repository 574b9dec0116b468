#include "remote_host/revision_tokens.hpp"

#include "base/hash.hpp"
#include "base/json/codec.hpp"

namespace remote_host {

namespace {

// The settings' own codec writes the record, so the token follows the file's form by
// construction. These records always write; an empty text would match no expected revision.
template <class Record>
std::string token(const Record& record) {
  auto text = base::json::to_compact(record);
  return text ? base::sha256_hex(*text) : std::string();
}

}  // namespace

std::string workspace_configuration_revision(const storage::Workspace& workspace) { return token(workspace); }
std::string workspace_profile_revision(const storage::LaunchProfile& profile) { return token(profile); }
std::string workspace_profile_revision(const storage::ConversationProfile& profile) { return token(profile); }
std::string provider_history_key(const storage::ProviderSessionRecord& record) { return token(record); }

}  // namespace remote_host
