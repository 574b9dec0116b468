#pragma once
// Moving a structured agent to another provider account, or restarting it on its own after its
// provider tool was updated: the old provider process is stopped and a new agent, started in the
// same place under the account's environment, resumes the provider's own saved conversation.
// Nothing is replayed. Also the frame's automatic switch of an agent whose account hit its usage
// limit.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent_fleet/environment.hpp"
#include "agent_fleet/fleet.hpp"
#include "base/result.hpp"
#include "manager_runtime/managers.hpp"
#include "provider_maintenance/provider_maintenance.hpp"
#include "settings_store/store.hpp"

namespace agent_accounts {

class Switcher {
 public:
  // Arms a new agent's tool bridge before it starts (the agents' tool dispatch does).
  using ArmTools = std::function<void(conversation_view::ChatAgent&)>;
  // The managers are asked whether their state is saved and whether the agent's task outcome
  // is still pending; the maintenance part forgets a restarted agent's pending restart, and its
  // installer holds a restart back while it installs.
  Switcher(settings_store::Store& store, deskloom::Fleet& fleet, const deskloom::Discovery& discovery,
           agent_fleet::Environment& environment, const manager_runtime::Managers& managers, ArmTools arm_tools,
           provider_maintenance::Maintenance& maintenance, const provider_maintenance::Installer& installer)
      : store_(store),
        fleet_(fleet),
        discovery_(discovery),
        environment_(environment),
        managers_(managers),
        arm_tools_(std::move(arm_tools)),
        maintenance_(maintenance),
        installer_(installer) {}

  // Replaces the structured agent at `agent` by one started under the account (none: the
  // provider's own login) that resumes the provider's saved conversation; `restart` keeps the
  // account. A refusal is one sentence for the user and changes nothing.
  base::Status resume_agent_account(std::size_t agent, std::optional<std::uint64_t> account, bool restart);
  base::Status switch_agent_account(std::size_t agent, std::uint64_t account);
  // The restart after a provider update, on the agent's own account.
  base::Status restart_agent_and_resume(std::size_t agent);
  // The frame's automatic switch: the first agent stopped by its account's usage limit moves to
  // the next account its policy allows, or pauses; a refused switch pauses it and says why on
  // `status`.
  void step_upkeep(std::string& status);

 private:
  settings_store::Store& store_;
  deskloom::Fleet& fleet_;
  const deskloom::Discovery& discovery_;
  agent_fleet::Environment& environment_;
  const manager_runtime::Managers& managers_;
  ArmTools arm_tools_;
  provider_maintenance::Maintenance& maintenance_;
  const provider_maintenance::Installer& installer_;
};

}  // namespace agent_accounts
