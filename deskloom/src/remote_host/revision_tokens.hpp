#pragma once
// Revision tokens: the version of a saved record that a viewer, a local view or an agent tool
// names when it asks to change the record. A token is SHA-256 of the record's compact JSON (the
// settings file's keys, order and omissions, no white space), as 64 lower-case hexadecimal
// characters, so it moves whenever anything saved in the record moves and every side computes it
// the same way. A change whose expected token differs from the live one is refused by its caller.

#include <string>

#include "storage/conversation.hpp"
#include "storage/launch_profile.hpp"
#include "storage/provider_session.hpp"
#include "storage/workspace.hpp"

namespace remote_host {

std::string workspace_configuration_revision(const storage::Workspace& workspace);
std::string workspace_profile_revision(const storage::LaunchProfile& profile);
std::string workspace_profile_revision(const storage::ConversationProfile& profile);
std::string provider_history_key(const storage::ProviderSessionRecord& record);

}  // namespace remote_host
