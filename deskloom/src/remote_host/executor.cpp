// The dispatch over the forty workspace actions and what the families share. The variant alone
// chooses the handler; every check is the handler's own, so the order of checks reads in one
// place per action.

#include "remote_host/executor.hpp"

#include <algorithm>

#include "base/json/access.hpp"
#include "remote_host/executor_shared.hpp"
#include "remote_host/revision_tokens.hpp"
#include "agent_fleet/kept_conversation.hpp"

namespace remote_host {

namespace detail {

std::optional<std::size_t> workspace_at(const Workplace& app, base::WorkspaceId workspace) {
  const auto& spaces = app.settings().workspaces;
  for (std::size_t i = 0; i < spaces.size(); ++i) {
    if (spaces[i].id == workspace) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> room_at(const storage::Workspace& workspace, std::uint64_t group) {
  const auto found = std::find(workspace.group_ids.begin(), workspace.group_ids.end(), base::GroupId(group));
  if (found == workspace.group_ids.end()) return std::nullopt;
  return static_cast<std::size_t>(found - workspace.group_ids.begin());
}

std::expected<StartPlace, EffectFailure> start_place(Call& call, std::string_view expected_revision,
                                                     std::uint64_t group) {
  if (!call.app.persistent()) return std::unexpected(refused("Host storage is unavailable"));
  const auto at = workspace_at(call.app, call.workspace);
  if (!at) return std::unexpected(refused("Workspace no longer exists"));
  const storage::Workspace& place = call.app.settings().workspaces[*at];
  if (workspace_configuration_revision(place) != expected_revision)
    return std::unexpected(refused("Workspace configuration changed"));
  const auto room = room_at(place, group);
  if (!room) return std::unexpected(refused("Room no longer exists"));
  return StartPlace{*at, *room};
}

ChatAgent* addressed_agent(Call& call, std::uint64_t agent, std::uint64_t generation, bool stopped_allowed) {
  const auto& spaces = call.app.settings().workspaces;
  for (ChatAgent& candidate : call.app.fleet().chat_agents) {
    if (candidate.id.value != agent || candidate.generation != generation) continue;
    if (candidate.workspace >= spaces.size() || spaces[candidate.workspace].id != call.workspace) continue;
    if (candidate.stopped && !stopped_allowed) continue;
    return &candidate;
  }
  return nullptr;
}

std::optional<std::size_t> agent_index(const Workplace& app, const ChatAgent& agent) {
  const auto& agents = app.fleet().chat_agents;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    if (&agents[i] == &agent) return i;
  }
  return std::nullopt;
}

std::optional<EffectFailure> check_provider_revision(Call& call, std::uint64_t agent, std::string_view expected,
                                                     std::string_view changed) {
  auto revision = call.executor.provider_revision(call.workspace, agent);
  if (!revision) return refused(revision.error());
  if (revision->empty() || *revision != expected) return refused(changed);
  return std::nullopt;
}

bool registered(const manager::ManagerSnapshot& state, base::WorkspaceId workspace, std::uint64_t agent,
                std::optional<base::GroupId> room) {
  return std::any_of(state.agents.begin(), state.agents.end(), [&](const manager::AgentRecord& record) {
    return record.id.value == agent && record.workspace_id == workspace && (!room || record.group_id == *room);
  });
}

namespace {

ExternalResult no_dispatcher() { return refused("Operation does not have an external dispatcher"); }

// One handler per variant, in the order of the vocabulary.
struct Dispatch {
  Call& call;
  ExternalResult operator()(const wc::AgentSpecialties& a) const { return agent_specialties(call, a); }
  ExternalResult operator()(const wc::AgentPlacement& a) const { return agent_placement(call, a); }
  ExternalResult operator()(const wc::Collaboration& a) const { return collaboration(call, a); }
  ExternalResult operator()(const wc::AccountPolicy& a) const { return account_policy(call, a); }
  ExternalResult operator()(const wc::AgentStartup& a) const { return agent_startup(call, a); }
  ExternalResult operator()(const wc::SavedAgent& a) const { return saved_agent(call, a); }
  ExternalResult operator()(const wc::ForgetTerminalProfile& a) const { return forget_terminal_profile(call, a); }
  ExternalResult operator()(const wc::ProviderSession& a) const { return provider_session(call, a); }
  ExternalResult operator()(const wc::DeleteWorkspace& a) const { return delete_workspace(call, a); }
  ExternalResult operator()(const wc::AgentPresentation& a) const { return agent_presentation(call, a); }
  ExternalResult operator()(const wc::ArchiveCompleted&) const { return no_dispatcher(); }
  ExternalResult operator()(const wc::RecoverFieldPlan& a) const { return recover_field_plan(call, a); }
  ExternalResult operator()(const wc::LinkExistingPlan& a) const { return link_existing_plan(call, a); }
  ExternalResult operator()(const wc::TaskField& a) const { return task_field(call, a); }
  ExternalResult operator()(const wc::PauseWorkspace&) const { return no_dispatcher(); }
  ExternalResult operator()(const wc::TemplateFromAgent& a) const { return template_from_agent(call, a); }
  ExternalResult operator()(const wc::RegisterConnection& a) const { return register_connection(call, a); }
  ExternalResult operator()(const wc::SwitchAccount& a) const { return switch_account(call, a); }
  ExternalResult operator()(const wc::ProviderMaintenance& a) const { return provider_maintenance(call, a); }
  ExternalResult operator()(const wc::EnableQueuedWork& a) const { return enable_queued_work(call, a); }
  ExternalResult operator()(const wc::RetireAgent& a) const { return retire_agent(call, a); }
  ExternalResult operator()(const wc::WorkspaceSettings& a) const { return workspace_settings(call, a); }
  ExternalResult operator()(const wc::StartTerminal& a) const { return start_terminal(call, a); }
  ExternalResult operator()(const wc::Delivery&) const { return no_dispatcher(); }
  ExternalResult operator()(const wc::CancelLaunch&) const { return no_dispatcher(); }
  ExternalResult operator()(const wc::ResumeHistory& a) const { return resume_history(call, a); }
  ExternalResult operator()(const wc::StartAgent& a) const { return start_agent(call, a); }
  // Connection actions go to the application connections owner by the command road.
  ExternalResult operator()(const wc::Connection&) const { return no_dispatcher(); }
  ExternalResult operator()(const wc::Room& a) const { return room(call, a); }
  ExternalResult operator()(const wc::Plan& a) const { return plan(call, a); }
  ExternalResult operator()(const wc::PluginPanel& a) const { return plugin_panel(call, a); }
  ExternalResult operator()(const wc::ProviderSetting& a) const { return provider_setting(call, a); }
  ExternalResult operator()(const wc::Terminal& a) const { return terminal(call, a); }
  ExternalResult operator()(const wc::Message&) const { return no_dispatcher(); }
  ExternalResult operator()(const wc::Manager& a) const { return manager_plan_command(call, a); }
  ExternalResult operator()(const wc::Role&) const { return no_dispatcher(); }
  ExternalResult operator()(const wc::RoleRunning&) const { return no_dispatcher(); }
  ExternalResult operator()(const wc::AgentControl& a) const { return agent_control(call, a); }
  ExternalResult operator()(const wc::TaskControl& a) const { return task_control(call, a); }
  ExternalResult operator()(const wc::Approval& a) const { return approval(call, a); }
};

}  // namespace

}  // namespace detail

ExternalResult Executor::execute(Workplace& app, base::WorkspaceId workspace, const Action& action) const {
  detail::Call call{app, *this, workspace};
  return std::visit(detail::Dispatch{call}, action);
}

base::Result<std::string> Executor::provider_revision(base::WorkspaceId workspace, std::uint64_t agent) const {
  if (!provider_document_) return base::fail("Provider state unavailable");
  auto bytes = provider_document_(workspace, agent);
  if (!bytes) return base::fail(bytes.error());
  auto value = base::json::parse(*bytes);
  if (!value) return base::fail("Provider state unavailable");
  // A missing or mistyped revision can match no expected revision: the action's own text follows.
  return base::json::text_of(base::json::member(*value, "revision")).value_or(std::string());
}

std::optional<EffectFailure> persist_remote_conversations(Workplace& app) {
  static constexpr std::string_view unavailable = "Host settings persistence is unavailable";
  if (!app.persistent() || app.demonstration()) return EffectFailure::refused(std::string(unavailable));
  auto saved = app.commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        for (std::size_t i = 0; i < app.fleet().chat_agents.size(); ++i) {
          conversation_view::ChatAgent& agent = app.fleet().chat_agents[i];
          deskloom::KeptSync synced =
              deskloom::sync_kept_conversation(agent, next, deskloom::owns_session_record(app.fleet().chat_agents, i));
          if (synced.refusal) agent.keep_refusal = std::move(synced.refusal);
        }
        // Saved even when no record changed: the caller's change must be on disk when this answers.
        return true;
      },
      unavailable);
  if (!saved) return EffectFailure::uncertain(saved.error());
  return std::nullopt;
}

}  // namespace remote_host
