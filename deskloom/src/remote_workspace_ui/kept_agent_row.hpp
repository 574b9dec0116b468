#pragma once
// One row of the remote team list that the sidebar draws for each desk of a remote workspace's
// campus: the desk's robot head, its name and secondary line and, for an agent the host keeps in
// its settings, the start-with-the-application toggle, whose click becomes an `agent_startup`
// action carrying the kept profile's revision.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "campus_visuals/visuals.hpp"
#include "manager_state/remote_action.hpp"
#include "remote_workspace_ui/readers.hpp"
#include "theme/kit.hpp"

namespace remote_workspace_ui {

// A desk's "role": a role word as text or as the one member of an object; anything else is a worker.
campus_visuals::Role desk_role(const Value& role);

// The kept-agent record of `agent` in the workspace document's "kept_agents" (its "profile"
// names the agent), or null.
const Value* kept_agent(const Value& workspace_document, std::uint64_t agent);

struct KeptAgentRow {
  const Value& desk;
  std::string_view name;
  std::string_view secondary;
  bool selected = false;
  const Value* kept = nullptr;
  bool may_edit = false;
  std::optional<std::uint64_t> agent;
};

// Draws the row and returns whether its label was clicked; a toggle click appends its action.
theme::Response kept_agent_row(const KeptAgentRow& row, std::vector<workspace_commands::Action>& actions);

}  // namespace remote_workspace_ui
