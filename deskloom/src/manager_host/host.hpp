#pragma once
// The managers' part of the frame: what the structured agents did goes to the manager host, the
// host advances, and what it decided (and what is already on disk) is carried out: notices,
// deliveries sent to the agents' conversations, interrupts, worker launches.

#include <cstdint>
#include <optional>
#include <string>

#include "agent_fleet/fleet.hpp"
#include "agent_fleet/structured.hpp"
#include "agent_fleet/terminals.hpp"
#include "gui/context.hpp"
#include "manager_runtime/managers.hpp"
#include "settings_store/store.hpp"

namespace manager_host {

class Host {
 public:
  // The manager engine it drives, the agents whose events it reads and to which it delivers,
  // and the agents' parts through which a worker launch starts a structured agent, on the account
  // the user chose for new agents where that account is one of the worker's provider.
  Host(const settings_store::Store& store, deskloom::Fleet& fleet, const deskloom::Discovery& discovery,
       manager_runtime::Managers& managers, agent_fleet::Structured& structured, const agent_fleet::Terminals& terminals,
       const std::optional<std::uint64_t>& new_agent_account)
      : store_(store),
        fleet_(fleet),
        discovery_(discovery),
        managers_(managers),
        structured_(structured),
        terminals_(terminals),
        new_agent_account_(new_agent_account) {}

  // One frame of the managers: a failure the user must see goes to `status`.
  void step(gui::Context& context, std::string& status);
  // A turn between frames, which the end of each save asks for: the tick takes the writer's
  // acknowledgement at once, so that what waited for the save (a viewer's command's next step)
  // goes on without waiting for a frame; the frame that follows, as after every save, hands the
  // agents what the tick released.
  void serve(gui::Context& context);

 private:
  // The deliveries the host released after their save: each sent to its agent's conversation
  // with the delivery as correlation, or recorded as not sent.
  void send_deliveries(std::uint64_t now);
  // A message a person sent from another device appears in its agent's console once.
  void show_remote_prompts();
  // Starts the worker of a launch the host reserved: its new agent id, or why not.
  base::Result<manager::AgentId> launch_worker(std::uint64_t launch_id, const manager::CommandEffect& effect);

  const settings_store::Store& store_;
  deskloom::Fleet& fleet_;
  const deskloom::Discovery& discovery_;
  manager_runtime::Managers& managers_;
  agent_fleet::Structured& structured_;
  const agent_fleet::Terminals& terminals_;
  const std::optional<std::uint64_t>& new_agent_account_;
};

}  // namespace manager_host
