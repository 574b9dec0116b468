#pragma once
// The identity card of the selected remote agent, above its transcript: the local agent's card
// drawn from the host's provider and workspace documents, with the room chooser, the
// account-switch policy and the session controls below it. Every answer of the card is one action
// carrying the provider document's generation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_card/agent_card.hpp"
#include "campus_visuals/visuals.hpp"
#include "conversation_view/conversation.hpp"
#include "remote_workspace_ui/page.hpp"

namespace remote_workspace_ui {

inline constexpr std::string_view name_length_refused = "Agent names must contain 1–100 bytes.";

// What the card is drawn from, each value with its fallback when the host did not say.
struct CardInputs {
  // of the provider document
  std::string name = "Agent";
  std::string provider = "Provider";
  bool busy = false;
  bool stopped = false;
  std::optional<std::string> error;
  std::string environment = "Host";
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> room;
  bool workspace_manager = false;
  std::optional<std::uint64_t> account;
  inspector_card::ProviderControls maintenance;
  std::string revision;
  std::vector<std::pair<std::string, std::string>> models;
  // of the workspace document
  std::optional<campus_visuals::Role> role;
  std::string directory;
  std::vector<std::string> rooms;
  std::vector<std::uint64_t> room_ids;
  std::vector<bool> room_has_space;  // one per room
  std::vector<IdentifiedName> accounts;  // of the agent's provider
  std::string workspace_revision;
};
// None without a provider document or without its "generation".
std::optional<CardInputs> card_inputs(const Value* provider, const Value* workspace, std::uint64_t agent);

// Stopped, else error, else working, else idle.
theme::inspector::InspectorStatus card_status(const CardInputs& inputs);
// The provider's name is exactly "codex", in any letter case.
bool is_codex(std::string_view provider);

// What the card may do: "Interrupt" only while working, the rest only while not stopped; nothing
// without editing. The maintenance abilities follow editing and cancelling an update is the host's.
struct CardAbilities {
  bool interrupt = false;
  bool controls = false;
  inspector_card::ProviderControls maintenance;
};
CardAbilities card_abilities(const CardInputs& inputs, bool editing);

// The presentation change of an edit: none when the trimmed name and the room are unchanged, or
// when the chosen room is not one of the workspace's rooms.
std::optional<workspace_commands::AgentPresentation> presentation_action(
    std::uint64_t agent, const CardInputs& inputs, const std::string& expected_name, const std::string& edited_name,
    std::optional<std::uint64_t> chosen_room);

// The session action of the controls as the host's vocabulary names it.
workspace_commands::ProviderSessionAction session_action(const conversation_view::ProviderSessionAction& action);

// The card, its room chooser, the "Account-switch policy" section and the session controls of the
// selected agent; nothing (false) without the provider document's generation.
bool agent_card(Frame& frame, std::uint64_t agent);

}  // namespace remote_workspace_ui
