#pragma once
// What a launch needs of the rooms: how many desks of a room are taken, and a room raised to
// enough desks for the agents about to start there. The rooms' part implements it.

#include <cstddef>
#include <cstdint>

#include "base/result.hpp"

namespace agent_fleet {

class Desks {
 public:
  // Agents placed in the room or starting there, except holders of a workspace-wide manager role.
  virtual std::size_t occupied_desks(std::size_t workspace, std::size_t room) const = 0;
  // Raises the room's desks, saved, so that `extra` more agents fit; refused when the settings
  // cannot be written.
  virtual base::Status ensure_launch_slots(std::size_t workspace, std::size_t room, std::uint64_t extra) = 0;

 protected:
  ~Desks() = default;
};

}  // namespace agent_fleet
