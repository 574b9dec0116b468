// Application connections in the application object: the owner's frame step, agents' application
// tool calls handed over and answered by ticket, and the connections page.

#include <fmt/format.h>

#include "deskloom.hpp"
#include "local_tools/local_tools.hpp"

namespace deskloom {

using conversation_view::ChatAgent;

void Deskloom::step_applications() {
  if (!applications) return;
  std::vector<std::uint64_t> workspaces;
  workspaces.reserve(settings().workspaces.size());
  for (const storage::Workspace& workspace : settings().workspaces) workspaces.push_back(workspace.id.value);
  applications->reconcile_workspaces(workspaces);
  std::vector<application_desktop::AgentPresence> presences;
  for (const ChatAgent& agent : chat_agents) {
    if (agent.id.value == 0 || agent.workspace >= settings().workspaces.size()) continue;
    presences.push_back({settings().workspaces[agent.workspace].id.value, agent.id.value, agent.generation,
                         !agent.stopped && agent.conversation != nullptr});
  }
  applications->reconcile_agents(presences);
  applications->schedule_polls();
  for (application_desktop::Completion& reply : applications->poll(application_desktop::poll_limit)) {
    auto pending = pending_application_calls.find(reply.ticket);
    if (pending == pending_application_calls.end()) continue;
    PendingApplicationCall route = std::move(pending->second);
    pending_application_calls.erase(pending);
    if (auto* bridge = std::get_if<base::OneshotSender<local_tools::OwnerReply>>(&route)) {
      base::ignore(bridge->send(local_tools::application_reply(reply.result)));
      continue;
    }
    auto& native = std::get<NativeApplicationRoute>(route);
    for (ChatAgent& agent : chat_agents) {
      if (agent.id != native.agent || agent.generation != native.generation || agent.stopped || !agent.codex()) continue;
      const manager_tools::ToolResult result =
          reply.result ? manager_tools::ToolResult(*reply.result)
                       : manager_tools::ToolResult(base::fail(fmt::format(
                             "{}: {}", application_connections::outcome_word(reply.result.error().outcome),
                             reply.result.error().message)));
      if (auto finished = agent.codex()->finish_tool(native.call, result); !finished) status = finished.error();
      break;
    }
  }
  // A finished job wakes the window itself; the connection polls ask for no frame of their own, so
  // an idle window with connections draws nothing between them.
  if (applications->pending_work() > 0 || !pending_application_calls.empty()) context->request_repaint_after(0.05);
}

base::Result<std::uint64_t> Deskloom::submit_application_call(std::size_t agent_index, std::string call_id,
                                                              std::string tool, base::json::Value arguments) {
  if (agent_index >= chat_agents.size()) return base::fail("Application tool caller no longer exists");
  const ChatAgent& agent = chat_agents[agent_index];
  if (agent.id.value == 0 || agent.stopped)
    return base::fail("Application tools require a live host-owned agent identity");
  if (agent.workspace >= settings().workspaces.size())
    return base::fail("Application tool caller workspace no longer exists");
  if (!applications) return base::fail("No authoritative application runtime exists for this workspace");
  return applications->submit_tool(settings().workspaces[agent.workspace].id.value, agent.id.value, agent.name,
                                   std::move(tool), std::move(call_id), std::move(arguments));
}

std::vector<application_view::AgentChoice> Deskloom::application_agents(std::size_t workspace) const {
  std::vector<application_view::AgentChoice> choices;
  for (const ChatAgent& agent : chat_agents) {
    if (agent.workspace != workspace || agent.id.value == 0) continue;
    choices.push_back({agent.name, agent.id.value, !agent.stopped});
  }
  return choices;
}

void Deskloom::connections_page() {
  if (!applications || selected_workspace >= settings().workspaces.size()) {
    ImGui::TextUnformatted("Application connections");
    ImGui::TextUnformatted("No workspace is selected.");
    return;
  }
  connections_state.show(*applications, settings().workspaces[selected_workspace].id.value,
                         application_agents(selected_workspace));
}

}  // namespace deskloom
