// The application's side of application connections: what the connections part is told of the
// workspaces and agents each frame, the native answers it hands back, and the callers and
// agent choices it is given.

#include <fmt/format.h>

#include "deskloom.hpp"
#include "local_tools/local_tools.hpp"

namespace deskloom {

using conversation_view::ChatAgent;

void Deskloom::step_applications() {
  if (!applications.owner()) return;
  // The lists are filled every frame into storage kept from frame to frame, so an idle frame
  // allocates nothing; the owner follows them only when they differ from what it already follows.
  thread_local std::vector<std::uint64_t> workspaces;
  thread_local std::vector<application_desktop::AgentPresence> presences;
  workspaces.clear();
  for (const storage::Workspace& workspace : settings().workspaces) workspaces.push_back(workspace.id.value);
  presences.clear();
  for (const ChatAgent& agent : fleet.chat_agents) {
    if (agent.id.value == 0 || agent.workspace >= settings().workspaces.size()) continue;
    presences.push_back({settings().workspaces[agent.workspace].id.value, agent.id.value, agent.generation,
                         !agent.stopped && agent.conversation != nullptr});
  }
  for (application_view::NativeApplicationReply& reply : applications.step(workspaces, presences)) {
    for (ChatAgent& agent : fleet.chat_agents) {
      if (agent.id != reply.route.agent || agent.generation != reply.route.generation || agent.stopped ||
          !agent.dynamic_tools())
        continue;
      if (auto finished = agent.dynamic_tools()->finish(reply.route.call, reply.result); !finished)
        shell_state.status = finished.error();
      break;
    }
  }
  // A finished job wakes the window itself; the connection polls ask for no frame of their own, so
  // an idle window with connections draws nothing between them.
  if (applications.wants_frames()) context->request_repaint_after(0.05);
}

std::optional<application_view::ApplicationCaller> Deskloom::application_caller(std::size_t agent_index) const {
  if (agent_index >= fleet.chat_agents.size()) return std::nullopt;
  const ChatAgent& agent = fleet.chat_agents[agent_index];
  application_view::ApplicationCaller caller{agent.id.value, agent.name, agent.stopped, std::nullopt};
  if (agent.workspace < settings().workspaces.size()) caller.workspace_id = settings().workspaces[agent.workspace].id.value;
  return caller;
}

std::vector<application_view::AgentChoice> Deskloom::application_agents(std::size_t workspace) const {
  std::vector<application_view::AgentChoice> choices;
  for (const ChatAgent& agent : fleet.chat_agents) {
    if (agent.workspace != workspace || agent.id.value == 0) continue;
    choices.push_back({agent.name, agent.id.value, !agent.stopped});
  }
  return choices;
}

void Deskloom::connections_page() {
  std::optional<std::uint64_t> workspace;
  if (shell_state.selected_workspace < settings().workspaces.size())
    workspace = settings().workspaces[shell_state.selected_workspace].id.value;
  applications.draw_page(workspace, application_agents(shell_state.selected_workspace));
}

}  // namespace deskloom
