#pragma once
// The collaboration views of local workspaces: the data a card or the office's route tools are
// drawn from, and the actions they return carried out through the one action executor.

#include <cstddef>
#include <functional>
#include <vector>

#include "campus/topology.hpp"
#include "conversation_view/chat_agent.hpp"
#include "settings_store/store.hpp"
#include "shell/shell_state.hpp"
#include "workspace_commands/workspace_commands.hpp"

namespace collaboration_part {

class Collaboration {
 public:
  // How one workspace action is carried out: the executor every other caller uses.
  using Execute =
      std::function<workspace_commands::ExternalResult(base::WorkspaceId, const workspace_commands::Action&)>;
  // The settings and structured agents the views draw from, the selection and status line, and
  // the executor their actions go to.
  Collaboration(const settings_store::Store& store, const std::vector<conversation_view::ChatAgent>& agents,
                shell::ShellState& shell, Execute execute)
      : store_(store), agents_(agents), shell_(shell), execute_(std::move(execute)) {}

  // Carries out an action of the collaboration views; a failure goes to the status line as
  // Refused("…") or Uncertain("…").
  void run_workspace_action(std::size_t workspace, const workspace_commands::Action& action);
  // The office's route tools for one frame (pick banner, link details, destination picking):
  // the topology the campus is to draw.
  campus::Topology office_topology();
  // The collaboration strip of a structured agent's identity card.
  void agent_card(std::size_t chat);

 private:
  const settings_store::Store& store_;
  const std::vector<conversation_view::ChatAgent>& agents_;
  shell::ShellState& shell_;
  Execute execute_;
};

}  // namespace collaboration_part
