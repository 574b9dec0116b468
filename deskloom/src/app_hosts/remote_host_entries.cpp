// The application's entries for the viewers' requests and the workspace actions: the parts and
// operations it lends the host part for one call, and the frame step. The work is remote_host's.

#include <algorithm>

#include "base/diag.hpp"
#include "codex/conversation.hpp"
#include "deskloom.hpp"

namespace deskloom {

namespace {

// The executor's view of the application, for one action.
class RemoteWorkplace final : public remote_host::Workplace {
 public:
  explicit RemoteWorkplace(Deskloom& app) : app_(app) {}

  const storage::Settings& settings() const override { return app_.settings(); }
  bool persistent() const override { return app_.persistent(); }
  bool demonstration() const override { return app_.demo().on(); }
  Fleet& fleet() override { return app_.fleet; }
  const Fleet& fleet() const override { return app_.fleet; }
  manager_runtime::Managers& managers() override { return app_.managers; }
  const manager_runtime::Managers& managers() const override { return app_.managers; }
  plugin_tools::PluginsPart& plugins() override { return app_.plugins; }
  application_view::ConnectionsPart& applications() override { return app_.applications; }
  provider_maintenance::Maintenance& maintenance() override { return app_.maintenance; }

  base::Status commit(const std::function<base::Result<bool>(storage::Settings&)>& change,
                      std::string_view refusal) override {
    Deskloom::SavePolicy policy;
    policy.unloaded = Deskloom::SavePolicy::Unloaded::Refuse;
    policy.refusal = refusal;
    return app_.commit(change, policy);
  }

  base::Status launch_terminal_at(std::size_t workspace, std::size_t room, std::string name, std::string command,
                                  std::vector<std::string> arguments, bool save) override {
    return app_.terminals.launch_terminal_at(workspace, room, std::move(name), std::move(command), std::move(arguments), save,
                                   false, std::nullopt, std::nullopt);
  }
  base::Status restart_terminal_at(std::size_t index) override { return app_.terminals.restart_terminal_at(index); }
  base::Status remove_terminal_at(std::size_t index) override { return app_.remove_terminal_at(index); }
  base::Result<std::uint64_t> start_structured_at(structured::ProviderKind provider, std::size_t workspace,
                                                  std::size_t room, std::optional<std::uint64_t> account) override {
    return app_.structured_agents.start_structured_at(provider, workspace, room, account);
  }
  base::Result<std::uint64_t> attach_conversation_at(const storage::ConversationProfile& profile,
                                                     bool paused) override {
    return app_.structured_agents.attach_conversation_at(profile, paused);
  }
  base::Result<std::uint64_t> resume_provider_session_at(const storage::ProviderSessionRecord& record) override {
    return app_.structured_agents.resume_provider_session_at(record);
  }
  base::Status switch_agent_account(std::size_t agent, std::uint64_t account) override {
    return app_.switcher.switch_agent_account(agent, account);
  }
  base::Status restart_agent_and_resume(std::size_t agent) override { return app_.switcher.restart_agent_and_resume(agent); }
  base::Status start_provider_update(provider_catalog::Provider provider, std::size_t workspace) override {
    return app_.maintenance.start_provider_update(provider, workspace);
  }
  base::Result<std::size_t> create_room_at(std::size_t workspace, std::string_view name) override {
    return app_.rooms.create_room_at(workspace, name);
  }
  std::size_t occupied_desks(std::size_t workspace, std::size_t room) const override {
    return app_.rooms.occupied_desks(workspace, room);
  }
  std::optional<std::string> room_manager_blocker(std::size_t workspace, std::size_t room) const override {
    return app_.rooms.room_manager_blocker(workspace, room);
  }
  base::Status remove_room(std::size_t workspace, std::size_t room) override {
    const base::GroupId removed = app_.settings().workspaces[workspace].group_ids[room];
    app_.rooms.remove_room(workspace, room);
    // The room's removal reports a refusal or a failed save on the status line only.
    const auto& rooms = app_.settings().workspaces[workspace].group_ids;
    if (std::find(rooms.begin(), rooms.end(), removed) != rooms.end()) return base::fail(app_.shell_state.status);
    return base::ok();
  }
  base::Status apply_agent_name(bool structured, std::size_t index, std::size_t workspace, std::string_view old_name,
                                std::string_view new_name) override {
    return app_.rooms.apply_agent_name(structured, index, workspace, old_name, new_name);
  }
  base::Status delete_workspace_at(std::size_t workspace) override { return app_.rooms.delete_workspace_at(workspace); }
  base::Result<plugin_panel::Request> plugin_prompt_request(std::uint64_t workspace_id,
                                                            const plugin_panel::Request& request) override {
    return app_.plugins.prompt_request(workspace_id, request);
  }

 private:
  Deskloom& app_;
};

}  // namespace

workspace_commands::ExternalResult Deskloom::execute_remote_effect(base::WorkspaceId workspace,
                                                                   const workspace_commands::Action& action) {
  RemoteWorkplace place(*this);
  return remote_actions.execute(place, workspace, action);
}

workspace_commands::ExternalResult Deskloom::present_agent(const workspace_commands::AgentPresentation& action) {
  // The move tool names the agent, not its workspace: the agent's own workspace is where it is
  // moved, through the one executor every other caller uses.
  for (const conversation_view::ChatAgent& agent : fleet.chat_agents) {
    if (agent.id.value != action.agent || agent.generation != action.generation) continue;
    if (agent.workspace >= settings().workspaces.size()) break;
    return execute_remote_effect(settings().workspaces[agent.workspace].id, action);
  }
  return workspace_commands::EffectFailure::refused("Agent incarnation changed");
}

void Deskloom::move_structured_agent(std::size_t index, std::size_t room) {
  if (index >= fleet.chat_agents.size()) return;
  const conversation_view::ChatAgent& agent = fleet.chat_agents[index];
  if (agent.workspace >= settings().workspaces.size()) return;
  const std::vector<base::GroupId>& ids = settings().workspaces[agent.workspace].group_ids;
  if (room >= ids.size()) {
    shell_state.refuse(shell::Refusable::move_structured_agent, "Room no longer exists");
    return;
  }
  // The name stays; the room is checked for a free desk again, and the saved conversation follows.
  const workspace_commands::AgentPresentation move{agent.id.value, agent.generation, agent.name,
                                                   agent.name,     agent.group.value, ids[room].value};
  const workspace_commands::ExternalResult moved = present_agent(move);
  if (const auto* failure = std::get_if<workspace_commands::EffectFailure>(&moved)) {
    shell_state.refuse(shell::Refusable::move_structured_agent, failure->sentence);
  } else {
    shell_state.succeeded(shell::Refusable::move_structured_agent);
  }
}

remote_host::Parts Deskloom::remote_parts() {
  return remote_host::Parts{
      .live =
          remote_host::documents::Live{
              .settings = settings(),
              .fleet = fleet,
              .discovery = discovery,
              .managers = managers,
              .plugins = plugins,
              .applications = applications,
              .provider_controls = [this](std::size_t agent) { return maintenance.provider_controls(agent); },
              .redact =
                  [this](std::string_view text) {
                    std::vector<base::SecretText> secrets;
                    for (const auto& [account, key] : account_upkeep.session_api_keys) secrets.push_back(key);
                    for (const base::SecretText& key : account_upkeep.api_key_inputs) {
                      if (!key.empty()) secrets.push_back(key);
                    }
                    // With the secrets the owners loaded from the vault on their workers, which they
                    // registered there: none is read from the vault here.
                    return base::diag::redact_registered(text, secrets, codex::redacted_marker);
                  },
          },
      .execute = [this](base::WorkspaceId workspace,
                        const workspace_commands::Action& action) { return execute_remote_effect(workspace, action); },
  };
}

namespace {

// What the requests still kept ask for: a sample, another turn between frames; a command whose
// step just moved on, the next frame (its save is under way, and it may be the last step); a
// terminal that a command wrote to, a look each refresh until it answers; any other kept request,
// a frame soon (a save's end wakes one too).
void ask_for_what_waits(gui::Context& context, const remote_host::RequestLoop& loop) {
  if (loop.samples_waiting()) context.waker().serve();
  if (loop.moved_on()) context.request_repaint();
  else if (loop.watching_terminals()) context.request_repaint_after(1.0 / 60.0);
  else if (loop.wants_frame()) context.request_repaint_after(0.05);
}

}  // namespace

void Deskloom::poll_remote_commands() {
  remote_host::PartsHost host(remote_parts());
  if (context) remote_host.set_wake([waker = context->waker()] { waker.serve(); });
  remote_host.poll(host);
  if (context) ask_for_what_waits(*context, remote_host);
}

void Deskloom::serve(gui::Context& gui_context) {
  context = &gui_context;
  // The end of a save first: a command waiting for it takes its next step in this turn.
  manager_host.serve(gui_context);
  remote_host::PartsHost host(remote_parts());
  remote_host.set_wake([waker = gui_context.waker()] { waker.serve(); });
  remote_host.serve_samples(host);
  if (remote_host.wants_frame()) gui_context.request_repaint();
  ask_for_what_waits(gui_context, remote_host);
}

base::Result<base::json::Value> Deskloom::remote_document_value(base::WorkspaceId workspace,
                                                                const workspace_document::Document& document) {
  remote_host::documents::Live live = remote_parts().live;
  return remote_host::documents::remote_document_value(live, workspace, document);
}

base::Result<std::string> Deskloom::remote_document(base::WorkspaceId workspace,
                                                    const workspace_document::Document& document) {
  remote_host::documents::Live live = remote_parts().live;
  return remote_host::documents::remote_document(live, workspace, document);
}

}  // namespace deskloom
