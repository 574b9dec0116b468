#pragma once
// Structured agents: a fresh start at a desk, the attach of a saved conversation so that its
// provider resumes it, and the reopening of a recent provider session.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "agent_fleet/desks.hpp"
#include "agent_fleet/environment.hpp"
#include "agent_fleet/fleet.hpp"
#include "gui/context.hpp"
#include "manager_runtime/managers.hpp"
#include "provider_maintenance/provider_maintenance.hpp"
#include "settings_store/store.hpp"
#include "structured/structured.hpp"

namespace agent_fleet {

class Structured {
 public:
  // Arms a new agent's tool bridge before it starts (the agents' tool dispatch does).
  using ArmTools = std::function<void(conversation_view::ChatAgent&)>;
  // `installer` holds starts back while it installs a provider.
  Structured(settings_store::Store& store, Fleet& fleet, const Discovery& discovery, Desks& desks,
             Environment& environment, const manager_runtime::Managers& managers, ArmTools arm_tools,
             const provider_maintenance::Installer& installer)
      : store_(store),
        fleet_(fleet),
        discovery_(discovery),
        desks_(desks),
        environment_(environment),
        managers_(managers),
        arm_tools_(std::move(arm_tools)),
        installer_(installer) {}

  base::Result<std::uint64_t> start_structured_at(structured::ProviderKind provider, std::size_t workspace,
                                                  std::size_t room, std::optional<std::uint64_t> account);
  base::Result<std::uint64_t> attach_conversation_at(const storage::ConversationProfile& profile, bool paused);
  base::Result<std::uint64_t> resume_provider_session_at(const storage::ProviderSessionRecord& record);
  // The index of the structured agent with that identity.
  std::optional<std::size_t> chat_index(std::uint64_t id) const;

  // --- the frame's steps over the structured agents ---
  // Each composer takes dictation for its workspace, its agent and the agent's generation.
  void step_dictation_targets();
  void step_polls();
  // Sends the message waiting in an idle agent's console as the user's turn.
  void send_outgoing(conversation_view::ChatAgent& agent);
  // Brings the saved conversations and recent sessions in line with the live agents (not in a
  // self-test nor without loaded settings); a record the settings cannot hold is said on
  // `status` once.
  void step_save_conversations(std::string& status);
  // Takes the retired agents off the list, telling `removed` each index taken, highest first.
  void step_retire(const std::function<void(std::size_t)>& removed);
  // A running agent that is not settled (see `Conversation::settled`) asks for the next frame soon;
  // each agent's provider wakes the window when it sends something.
  void step_repaint(gui::Context& context);

 private:
  settings_store::Store& store_;
  Fleet& fleet_;
  const Discovery& discovery_;
  Desks& desks_;
  Environment& environment_;
  const manager_runtime::Managers& managers_;
  ArmTools arm_tools_;
  const provider_maintenance::Installer& installer_;
};

}  // namespace agent_fleet
