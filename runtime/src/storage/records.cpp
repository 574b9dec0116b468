// The codecs of the stored records that have no source file of their own, compiled once here
// instead of in every file that reads or writes them.

#include "storage/account_switch.hpp"
#include "storage/conversation.hpp"
#include "storage/launch_profile.hpp"
#include "storage/provider_account.hpp"
#include "storage/provider_session.hpp"
#include "storage/task.hpp"

BASE_JSON_DEFINE_CODEC(storage::AccountSwitch)
BASE_JSON_DEFINE_CODEC(storage::ConversationRuntime)
BASE_JSON_DEFINE_CODEC(storage::ConversationProfile)
BASE_JSON_DEFINE_CODEC(storage::LaunchProfile)
BASE_JSON_DEFINE_CODEC(accounts::ProviderAccount)
BASE_JSON_DEFINE_CODEC(storage::ProviderSessionRecord)
BASE_JSON_DEFINE_CODEC(storage::Task)
