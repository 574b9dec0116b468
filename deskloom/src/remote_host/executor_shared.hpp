#pragma once
// What the executor's action families share: the call's context, the lookups every family makes
// (workspace, addressed agent) and the family handlers themselves. Private to remote_host.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "application_view/connections_part.hpp"
#include "conversation_view/chat_agent.hpp"
#include "agent_fleet/fleet.hpp"
#include "manager_runtime/managers.hpp"
#include "plugin_tools/plugins_part.hpp"
#include "provider_maintenance/provider_maintenance.hpp"
#include "remote_host/executor.hpp"
#include "remote_host/workplace.hpp"
#include "storage/settings.hpp"

namespace remote_host::detail {

namespace wc = workspace_commands;
using conversation_view::ChatAgent;

// One call of the executor.
struct Call {
  Workplace& app;
  const Executor& executor;
  base::WorkspaceId workspace;
};

inline EffectFailure refused(std::string_view text) { return EffectFailure::refused(std::string(text)); }
inline EffectFailure uncertain(std::string_view text) { return EffectFailure::uncertain(std::string(text)); }

// The position of the workspace among the settings' workspaces.
std::optional<std::size_t> workspace_at(const Workplace& app, base::WorkspaceId workspace);
// The position of the room among the workspace's rooms.
std::optional<std::size_t> room_at(const storage::Workspace& workspace, std::uint64_t group);

// Where a start places its agent or terminal: the workspace and room positions, once the host
// keeps storage, the workspace's configuration is still `expected_revision` and the room exists.
struct StartPlace {
  std::size_t workspace = 0;
  std::size_t room = 0;
};
std::expected<StartPlace, EffectFailure> start_place(Call& call, std::string_view expected_revision,
                                                     std::uint64_t group);

// The live structured agent with this identifier and generation in the workspace; a stopped agent
// only when `stopped_allowed`.
ChatAgent* addressed_agent(Call& call, std::uint64_t agent, std::uint64_t generation, bool stopped_allowed);
std::optional<std::size_t> agent_index(const Workplace& app, const ChatAgent& agent);

// The agent's provider document revision equals `expected`; otherwise the builder's text,
// "Provider state unavailable", or `changed`.
std::optional<EffectFailure> check_provider_revision(Call& call, std::uint64_t agent, std::string_view expected,
                                                     std::string_view changed);

// The manager state holds the agent in this workspace (and room).
bool registered(const manager::ManagerSnapshot& state, base::WorkspaceId workspace, std::uint64_t agent,
                std::optional<base::GroupId> room = std::nullopt);

// The families.
ExternalResult agent_specialties(Call& call, const wc::AgentSpecialties& action);
ExternalResult agent_placement(Call& call, const wc::AgentPlacement& action);
ExternalResult collaboration(Call& call, const wc::Collaboration& action);
ExternalResult workspace_settings(Call& call, const wc::WorkspaceSettings& action);
ExternalResult delete_workspace(Call& call, const wc::DeleteWorkspace& action);
ExternalResult room(Call& call, const wc::Room& action);

ExternalResult start_agent(Call& call, const wc::StartAgent& action);
ExternalResult agent_presentation(Call& call, const wc::AgentPresentation& action);
ExternalResult retire_agent(Call& call, const wc::RetireAgent& action);
ExternalResult enable_queued_work(Call& call, const wc::EnableQueuedWork& action);
ExternalResult agent_startup(Call& call, const wc::AgentStartup& action);
ExternalResult saved_agent(Call& call, const wc::SavedAgent& action);
ExternalResult forget_terminal_profile(Call& call, const wc::ForgetTerminalProfile& action);
ExternalResult resume_history(Call& call, const wc::ResumeHistory& action);
ExternalResult template_from_agent(Call& call, const wc::TemplateFromAgent& action);
ExternalResult account_policy(Call& call, const wc::AccountPolicy& action);
ExternalResult switch_account(Call& call, const wc::SwitchAccount& action);
ExternalResult provider_maintenance(Call& call, const wc::ProviderMaintenance& action);

ExternalResult provider_session(Call& call, const wc::ProviderSession& action);
ExternalResult provider_setting(Call& call, const wc::ProviderSetting& action);
ExternalResult agent_control(Call& call, const wc::AgentControl& action);
ExternalResult task_control(Call& call, const wc::TaskControl& action);
ExternalResult approval(Call& call, const wc::Approval& action);

ExternalResult plan(Call& call, const wc::Plan& action);
ExternalResult manager_plan_command(Call& call, const wc::Manager& action);
ExternalResult link_existing_plan(Call& call, const wc::LinkExistingPlan& action);
ExternalResult task_field(Call& call, const wc::TaskField& action);
ExternalResult recover_field_plan(Call& call, const wc::RecoverFieldPlan& action);

ExternalResult start_terminal(Call& call, const wc::StartTerminal& action);
ExternalResult terminal(Call& call, const wc::Terminal& action);
ExternalResult plugin_panel(Call& call, const wc::PluginPanel& action);
ExternalResult register_connection(Call& call, const wc::RegisterConnection& action);

}  // namespace remote_host::detail
