#pragma once
// What the campus asks the office to do: at most one action a frame, carried out by
// `Deskloom::office_action` right after the campus was drawn.
//
// Occupants are named by campus keys: below 64 a terminal agent by its index; from 64 a
// structured agent, 64 + its index; from 100 000 a kept conversation that is not running,
// 100 000 + its index in the settings' saved conversations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "base/ids.hpp"

namespace office {

inline constexpr std::uint64_t structured_key_base = 64;
inline constexpr std::uint64_t saved_key_base = 100'000;

// The campus's provider order for adding a structured agent.
inline constexpr std::size_t campus_provider_count = 5;

struct PlaceAgent {
  std::uint64_t key = 0;
  std::size_t room = 0;
  float x = 0, y = 0;
};
struct OpenWorkspaceManager {};
struct SwitchAccount {
  std::uint64_t key = 0;
};
struct SelectOccupant {
  std::uint64_t key = 0;
};
struct AddTerminal {
  std::size_t room = 0;
};
struct AddStructuredAgent {
  std::size_t room = 0;
  // 0 Codex, 1 Claude Code, 2 Kiro, 3 Cursor, 4 OpenCode.
  std::size_t provider = 0;
};
struct SetRoomFrame {
  base::GroupId room;
  // x, y, width, height on the workspace floor.
  std::array<float, 4> frame{};
};
struct RenameRoom {
  std::size_t room = 0;
  std::string text;
};
struct SetDeskCount {
  std::size_t room = 0;
  std::uint64_t count = 0;
};
struct OpenRoomManager {
  std::size_t room = 0;
};
struct DeleteRoom {
  std::size_t room = 0;
};
struct ResetArrangement {};

using CampusAction = std::variant<PlaceAgent, OpenWorkspaceManager, SwitchAccount, SelectOccupant, AddTerminal,
                                  AddStructuredAgent, SetRoomFrame, RenameRoom, SetDeskCount, OpenRoomManager,
                                  DeleteRoom, ResetArrangement>;

inline constexpr const char* room_changes_unavailable =
    "Room changes unavailable: local settings storage needs repair.";

}  // namespace office
