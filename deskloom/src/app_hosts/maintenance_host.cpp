/*
 * Lets provider maintenance see and act on the application: it reports agents and folders, passes
 * restarts to the account switcher, and carries refusals, successes and maintenance lines into the
 * shell state. When a provider's tool is found elsewhere, the discovery list is corrected in
 * place.
 */
#include "app_hosts/maintenance_host.hpp"

#include "account_switch/account_switch.hpp"
#include "deskloom.hpp"

namespace deskloom {

bool ApplicationMaintenanceHost::demonstration() const { return app_.demo().on(); }

bool ApplicationMaintenanceHost::settings_writable() const { return app_.persistent(); }

// An index past the last workspace gives an empty string.
std::string ApplicationMaintenanceHost::workspace_folder(std::size_t workspace) const {
  return workspace < app_.settings().workspaces.size() ? app_.settings().workspaces[workspace].directory : "";
}

std::vector<provider_maintenance::AgentFacts> ApplicationMaintenanceHost::agents() const {
  std::vector<provider_maintenance::AgentFacts> facts;
  facts.reserve(app_.fleet.chat_agents.size());
  for (const conversation_view::ChatAgent& agent : app_.fleet.chat_agents) {
    // An agent without a conversation counts as able to load sessions, which also keeps the null
    // conversation from being asked. Such an agent is still resumable only if it is quiet and has
    // a session view.
    const bool loads_sessions = !agent.conversation || agent.conversation->loads_sessions();
    facts.push_back({.id = agent.id.value,
                     .provider = provider_catalog::from_kind(agent.provider),
                     .workspace = agent.workspace,
                     .failed = !agent.error.empty(),
                     .resumable = account_switch::quiet(agent) && loads_sessions && agent.session_view().has_value()});
  }
  return facts;
}

base::Status ApplicationMaintenanceHost::restart_agent(std::size_t agent) {
  return app_.switcher.restart_agent_and_resume(agent);
}

namespace {

// Used by both refuse() and succeeded(), so a success is reported under the same kind as the
// refusal it answers.
shell::Refusable refusable(provider_maintenance::Host::Request request) {
  switch (request) {
    case provider_maintenance::Host::Request::update: return shell::Refusable::update_provider;
    case provider_maintenance::Host::Request::cancel: return shell::Refusable::cancel_provider_update;
    case provider_maintenance::Host::Request::restart: return shell::Refusable::restart_conversation;
  }
  return shell::Refusable::update_provider;
}

}  // namespace

void ApplicationMaintenanceHost::refuse(Request request, std::string line) {
  app_.shell_state.refuse(refusable(request), std::move(line));
}

void ApplicationMaintenanceHost::succeeded(Request request) { app_.shell_state.succeeded(refusable(request)); }

void ApplicationMaintenanceHost::maintenance_line(std::optional<provider_catalog::Provider> provider, std::string line) {
  app_.shell_state.maintenance_message = std::move(line);
  app_.shell_state.maintenance_provider = provider;
}

// Overwrites the entry of a provider already in the list; one that is not listed is not added. An
// empty command replaces the old one too, leaving the provider without a located tool.
void ApplicationMaintenanceHost::relocated(provider_catalog::Provider provider,
                                           std::optional<providers::Command> command) {
  for (auto& [located, found] : app_.discovery.providers) {
    if (located == provider) found = command;
  }
}

void ApplicationMaintenanceHost::rescan() { app_.rescan(); }

void ApplicationMaintenanceHost::repaint_after(double seconds) {
  // Zero or a negative delay asks for a repaint at once instead of a timed one.
  if (seconds <= 0) app_.context->request_repaint();
  else app_.context->request_repaint_after(seconds);
}

}  // namespace deskloom
