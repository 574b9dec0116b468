#pragma once
// The agents' plain types, for the shell and the viewers' requests that include them from here;
// they live in agent_fleet.

#include "agent_fleet/fleet.hpp"

namespace deskloom {

using agent_fleet::find_profile;

}  // namespace deskloom
