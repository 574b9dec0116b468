// The connections part beside the application's structured agents: what it is told of the
// workspaces and agents each frame, the native answers it hands to the calling agent, and the
// callers and agent choices it builds from them.

#include <cstdint>
#include <string>
#include <vector>

#include "application_view/connections_part.hpp"
#include "conversation_view/chat_agent.hpp"
#include "gui/context.hpp"
#include "storage/settings.hpp"

namespace application_view {

using conversation_view::ChatAgent;

void ConnectionsPart::frame_step(const storage::Settings& settings, std::vector<ChatAgent>& agents,
                                 const std::function<void(const base::Status&)>& answered, gui::Context& context) {
  if (!owner()) return;
  // The lists are filled every frame into storage kept from frame to frame, so an idle frame
  // allocates nothing; the owner follows them only when they differ from what it already follows.
  thread_local std::vector<std::uint64_t> workspaces;
  thread_local std::vector<application_desktop::AgentPresence> presences;
  workspaces.clear();
  for (const storage::Workspace& workspace : settings.workspaces) workspaces.push_back(workspace.id.value);
  presences.clear();
  for (const ChatAgent& agent : agents) {
    if (agent.id.value == 0 || agent.workspace >= settings.workspaces.size()) continue;
    presences.push_back({settings.workspaces[agent.workspace].id.value, agent.id.value, agent.generation,
                         !agent.stopped && agent.conversation != nullptr});
  }
  for (NativeApplicationReply& reply : step(workspaces, presences)) {
    for (ChatAgent& agent : agents) {
      if (agent.id != reply.route.agent || agent.generation != reply.route.generation || agent.stopped ||
          !agent.dynamic_tools())
        continue;
      answered(agent.dynamic_tools()->finish(reply.route.call, reply.result));
      break;
    }
  }
  // A finished job wakes the window itself; the connection polls ask for no frame of their own, so
  // an idle window with connections draws nothing between them.
  if (wants_frames()) context.request_repaint_after(0.05);
}

std::optional<ApplicationCaller> application_caller(const storage::Settings& settings,
                                                    const std::vector<ChatAgent>& agents, std::size_t agent_index) {
  if (agent_index >= agents.size()) return std::nullopt;
  const ChatAgent& agent = agents[agent_index];
  ApplicationCaller caller{agent.id.value, agent.name, agent.stopped, std::nullopt};
  if (agent.workspace < settings.workspaces.size()) caller.workspace_id = settings.workspaces[agent.workspace].id.value;
  return caller;
}

std::vector<AgentChoice> application_agents(const std::vector<ChatAgent>& agents, std::size_t workspace) {
  std::vector<AgentChoice> choices;
  for (const ChatAgent& agent : agents) {
    if (agent.workspace != workspace || agent.id.value == 0) continue;
    choices.push_back({agent.name, agent.id.value, !agent.stopped});
  }
  return choices;
}

void ConnectionsPart::draw_page_for(const storage::Settings& settings, const std::vector<ChatAgent>& agents,
                                    std::size_t selected_workspace) {
  std::optional<std::uint64_t> workspace;
  if (selected_workspace < settings.workspaces.size()) workspace = settings.workspaces[selected_workspace].id.value;
  draw_page(workspace, application_agents(agents, selected_workspace));
}

}  // namespace application_view
