/*
 * Names the ledger key's scope, adding the active candidate profile's identifier so that profiles
 * keep separate keys.
 */
#include "workspace_commands/ledger_key.hpp"

#include "profile/profile.hpp"

namespace workspace_commands {

std::string ledger_key_scope() {
  std::string scope(ledger_key_record);
  if (const profile::CandidateProfile* candidate = profile::active()) scope += ".p." + candidate->id();
  return scope;
}

}  // namespace workspace_commands
