#pragma once
// Two small editors of a remote workspace that the shell places: the row of one desk in the
// sidebar's remote team list, with the start-with-the-application toggle of a kept agent, and the
// provider buttons of the "Launch terminal" form. They draw and append actions; what a click on
// the row means is the caller's. User-interface thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "campus_visuals/visuals.hpp"
#include "manager_state/remote_action.hpp"
#include "remote_workspace_ui/readers.hpp"
#include "theme/kit.hpp"

namespace remote_workspace_ui {

// A desk's "role": a role word as text or as the one member of an object; anything else is a worker.
campus_visuals::Role desk_role(const Value& role);

// What the sidebar gives the row of one desk of the workspace document's campus.
struct KeptAgentRow {
  const Value& desk;            // the campus entry; its "role" picks the robot head
  std::string_view name;        // the agent's name, or "Agent"
  std::string_view secondary;   // its speech-bubble text, or "Saved"
  bool selected = false;        // the agent is the one open in the page
  const Value* kept = nullptr;  // the kept-agent record of the workspace document, if any
  bool may_edit = false;        // connected and administration enabled
  std::optional<std::uint64_t> agent;
};

// Draws the row: the role's robot head, the name and secondary line and, for a kept agent, the
// startup toggle, whose click appends `agent_startup` to `actions`. The label's response.
theme::Response kept_agent_row(const KeptAgentRow& row, std::vector<workspace_commands::Action>& actions);

// The kept-agent record of `agent` in the workspace document's "kept_agents" (its "agent_id" at
// the top or inside "profile"); none when the host keeps no profile of it.
const Value* kept_record(const Value& workspace_document, std::uint64_t agent);

// The `agent_startup` a click on the toggle asks for: "enabled" carries the record's current
// "startup_disabled", so a click switches an agent that is off on and the reverse.
workspace_commands::AgentStartup startup_action(std::uint64_t agent, const Value& kept);

// One button per host provider entry ("providers" of the workspace document), enabled when it is
// available; a click fills the launch form's executable and arguments (compact JSON).
void provider_buttons(const Value& providers, std::string& executable, std::string& arguments);

}  // namespace remote_workspace_ui
