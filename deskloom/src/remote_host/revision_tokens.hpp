#pragma once
// Revision tokens: the version of a saved record that a viewer, a local view or an agent tool
// names when it asks for a change, so that a change made against an older picture is refused.
// A token is the lower-case hexadecimal SHA-256 of the record written exactly as the settings file
// writes it (same keys, order and omissions) with no white space; it needs no counter and any
// side can compute it. Comparison is plain text equality.

#include <string>

namespace storage {
struct Workspace;
struct LaunchProfile;
struct ConversationProfile;
struct ProviderSessionRecord;
}  // namespace storage

namespace remote_host {

std::string workspace_configuration_revision(const storage::Workspace& workspace);
std::string workspace_profile_revision(const storage::LaunchProfile& profile);
std::string workspace_profile_revision(const storage::ConversationProfile& profile);
std::string provider_history_key(const storage::ProviderSessionRecord& record);

}  // namespace remote_host
