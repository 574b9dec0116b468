#pragma once
// The identity card with the agent's collaboration section at its foot, as the conversation panel
// and the remote workspace page draw it: the section's edit, if any, comes back as the workspace
// action to execute locally or to send to the host.

#include <optional>
#include <string>

#include "agent_card/agent_card.hpp"
#include "collaboration_view/collaboration_view.hpp"

namespace inspector_card {

struct CollaborationCardOutcome {
  CardOutcome card;
  std::optional<workspace_commands::Action> action;
};

// Draws the card in the inspector panel "inspector-identity-card"; without `collaboration` data
// the card has no collaboration section (the card's own `collaboration` is replaced either way).
CollaborationCardOutcome header_card_with_collaboration(HeaderCard card, std::string* editable_name,
                                                        const collaboration_view::CardData* collaboration);

}  // namespace inspector_card
