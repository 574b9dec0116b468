#pragma once
// What the collaboration views of a local workspace are drawn from: the agents seated in its
// rooms (running structured agents and kept conversations) and a card's data.

#include <cstddef>
#include <vector>

#include "collaboration_view/collaboration_view.hpp"

namespace conversation_view {
class ChatAgent;
}
namespace storage {
struct Settings;
}

namespace collaboration_view {

// The agents seated in the workspace's rooms, room by room; empty past the end.
std::vector<Participant> local_participants(const storage::Settings& settings,
                                            const std::vector<conversation_view::ChatAgent>& agents,
                                            std::size_t workspace);
// What a card of `agent` (0: the workspace-level route tools) is drawn from; `editable` when the
// settings are saved.
CardData local_card(const storage::Settings& settings, const std::vector<conversation_view::ChatAgent>& agents,
                    std::size_t workspace, base::AgentId agent, bool editable);

}  // namespace collaboration_view
