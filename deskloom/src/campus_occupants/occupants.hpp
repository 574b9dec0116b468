#pragma once
// The occupants of one room's desks, built from this frame's live state: the terminal agents,
// then the structured agents, then the saved conversations whose agent is not running. The local
// office draws them and the host publishes them to viewers as the rows of its campus; both take
// them from here, so a desk says the same on this computer and on another.
//
// Occupants are named by their campus key: below 64 a terminal agent by its position, from 64 a
// structured agent, 64 + its position, from 100 000 a saved conversation, 100 000 + its position
// in the settings' saved conversations. Keys are positions in this frame's lists; the stable
// identity of an occupant is its agent (or its terminal's agent identifier).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent_fleet/fleet.hpp"
#include "campus/campus.hpp"
#include "conversation_view/chat_agent.hpp"
#include "manager_state/snapshot.hpp"
#include "storage/settings.hpp"

namespace campus_occupants {

inline constexpr std::size_t max_task_lines = 12;

// The live lists the occupants are read from.
struct Sources {
  const storage::Settings& settings;
  std::span<const deskloom::Agent> terminals;
  std::span<const conversation_view::ChatAgent> structured;
  const manager::ManagerSnapshot& managers;
};

struct Seat {
  campus::Occupant occupant;
  // The agent of a structured agent or a saved conversation; none for a terminal.
  std::optional<base::AgentId> agent;
  // The agent identifier of a terminal's process; none for the others.
  std::optional<std::uint64_t> terminal;
};

// The occupants of room `room` of the workspace at position `workspace` of the settings' list, in
// their list order. A workspace or room that is gone has none.
std::vector<Seat> room_occupants(const Sources& sources, std::size_t workspace, std::size_t room);

// The words a viewer reads: the campus status ("Complete" for a finished turn) and the role.
std::string_view status_word(campus_visuals::Status status);
std::string_view role_word(campus_visuals::Role role);

}  // namespace campus_occupants
