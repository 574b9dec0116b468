// Agent lifecycle and saved-agent actions: starting, renaming, moving, retiring and re-enabling
// structured agents, the saved records they are restored from, worker templates and account
// policy. Starts and resumes only begin the work; readiness is observed separately.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "providers/provider_catalog.hpp"
#include "remote_host/executor_shared.hpp"

namespace remote_host::detail {

namespace {

constexpr std::string_view incarnation_changed = "Agent incarnation changed";
constexpr std::string_view storage_unavailable = "Host settings storage is unavailable";

storage::StructuredProvider saved_provider(structured::ProviderKind kind) {
  return provider_catalog::to_structured(provider_catalog::from_kind(kind));
}

// The saved structured agent of this workspace with this identifier and token.
std::optional<std::size_t> saved_agent_at(const Deskloom& app, base::WorkspaceId workspace, std::uint64_t agent,
                                          std::string_view expected) {
  const auto& saved = app.settings().conversations;
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i].workspace_id == workspace && saved[i].agent_id.value == agent &&
        workspace_profile_revision(saved[i]) == expected)
      return i;
  }
  return std::nullopt;
}

void drop_from_restore_queue(Deskloom& app, std::uint64_t agent) {
  if (!app.fleet.restore_queue) return;
  auto& queue = *app.fleet.restore_queue;
  queue.erase(std::remove_if(queue.begin(), queue.end(),
                             [&](const storage::ConversationProfile& p) { return p.agent_id.value == agent; }),
              queue.end());
}

ExternalResult persisted(Call& call, std::string success) {
  if (auto failure = persist_remote_conversations(call.app)) return *failure;
  return success;
}

}  // namespace

ExternalResult start_agent(Call& call, const wc::StartAgent& action) {
  const auto start = start_place(call, action.expected_revision, action.group);
  if (!start) return start.error();
  const auto [at, room] = *start;
  if (action.account) {
    const auto& accounts = call.app.settings().accounts;
    const bool known = std::any_of(accounts.begin(), accounts.end(), [&](const accounts::ProviderAccount& a) {
      return a.id == *action.account && a.provider == saved_provider(action.provider);
    });
    if (!known) return refused("Selected host provider account is unavailable");
  }
  auto started = call.app.start_structured_at(action.provider, at, room, action.account);
  if (!started) return refused(started.error());
  return fmt::format("Host created agent {}; provider startup and readiness are observed separately", *started);
}

ExternalResult agent_presentation(Call& call, const wc::AgentPresentation& action) {
  if (!call.app.persistent()) return refused("Host settings are not writable");
  ChatAgent* agent = addressed_agent(call, action.agent, action.generation, true);
  if (!agent) return refused(incarnation_changed);
  if (agent->name != action.expected_name || agent->group.value != action.expected_group)
    return refused("Agent name or room changed; refresh before editing");
  const std::size_t workspace = agent->workspace;
  const storage::Workspace& place = call.app.settings().workspaces[workspace];
  const auto destination = room_at(place, action.group);
  if (!destination) return refused("Destination room no longer exists");
  const bool moves = action.group != agent->group.value;
  if (moves) {
    const std::uint64_t seats = *destination < place.seats.size() ? place.seats[*destination] : 0;
    if (call.app.managers.is_workspace_manager(action.agent, call.workspace) ||
        call.app.occupied_desks(workspace, *destination) >= seats)
      return refused("Agent cannot move to this room under current room capacity or manager role");
  }
  const auto index = agent_index(call.app, *agent);
  const std::string name(base::text::trim(action.name));
  if (auto renamed = call.app.apply_agent_name(true, *index, workspace, action.expected_name, name); !renamed) {
    if (renamed.error().starts_with("Could not save")) return uncertain(renamed.error());
    return refused(renamed.error());
  }
  if (!moves) return std::string("Host updated agent name and room");
  ChatAgent& moved = call.app.fleet.chat_agents[*index];
  moved.room = *destination;
  moved.group = base::GroupId(action.group);
  return persisted(call, "Host updated agent name and room");
}

ExternalResult retire_agent(Call& call, const wc::RetireAgent& action) {
  ChatAgent* agent = addressed_agent(call, action.agent, action.generation, true);
  if (!agent) return refused(incarnation_changed);
  if (!agent->stopped) return refused("Stop the agent before removing it from the campus");
  agent->retired = true;
  return persisted(call, "Stopped host agent retired; provider conversation history is retained");
}

ExternalResult enable_queued_work(Call& call, const wc::EnableQueuedWork& action) {
  ChatAgent* agent = addressed_agent(call, action.agent, action.generation, false);
  if (!agent) return refused(incarnation_changed);
  // An agent restored at start is held idle until a person lets it take queued work.
  agent->paused = false;
  return std::string("Host enabled queued work for this agent");
}

ExternalResult agent_startup(Call& call, const wc::AgentStartup& action) {
  if (!call.app.persistent()) return refused(storage_unavailable);
  const auto at = saved_agent_at(call.app, call.workspace, action.agent, action.expected_profile);
  if (!at) return refused("Saved agent changed; refresh before toggling startup");
  auto saved = call.app.commit(
      [&](storage::Settings& settings) -> base::Result<bool> {
        settings.conversations[*at].runtime.startup_disabled = !action.enabled;
        return true;
      },
      written_or_refused(storage_unavailable));
  if (!saved) return refused(saved.error());
  // A restore not yet done in this run would start what the person just turned off.
  if (!action.enabled) drop_from_restore_queue(call.app, action.agent);
  return std::string("Startup preference saved; the current session is unchanged");
}

ExternalResult saved_agent(Call& call, const wc::SavedAgent& action) {
  if (!call.app.persistent()) return refused(storage_unavailable);
  const auto at = saved_agent_at(call.app, call.workspace, action.agent, action.expected_profile);
  if (!at) return refused("Saved agent changed or is outside this workspace");
  if (!action.remove) {
    const storage::ConversationProfile record = call.app.settings().conversations[*at];
    auto opened = call.app.attach_conversation_at(record, false);
    if (!opened) return refused(opened.error());
    return fmt::format("Host opened saved agent {}; observe resume readiness", *opened);
  }
  auto& live = call.app.fleet.chat_agents;
  if (std::any_of(live.begin(), live.end(),
                  [&](const ChatAgent& a) { return a.id.value == action.agent && !a.retired; }))
    return refused("Retire this agent before removing its startup entry");
  // Later persistence must not write the record back.
  for (ChatAgent& agent : live) {
    if (agent.id.value == action.agent) agent.kept = false;
  }
  drop_from_restore_queue(call.app, action.agent);
  auto saved = call.app.commit(
      [&](storage::Settings& settings) -> base::Result<bool> {
        std::erase_if(settings.conversations,
                      [&](const storage::ConversationProfile& p) { return p.agent_id.value == action.agent; });
        return true;
      },
      written_or_refused(storage_unavailable));
  // The kept marks and the restore queue have already changed: a failed save is not a clean refusal.
  if (!saved) return uncertain(saved.error());
  return std::string("Host removed the inactive startup entry; provider history remains");
}

ExternalResult forget_terminal_profile(Call& call, const wc::ForgetTerminalProfile& action) {
  if (!call.app.persistent()) return refused(storage_unavailable);
  const auto at = workspace_at(call.app, call.workspace);
  if (!at) return refused("Workspace no longer exists");
  const auto& profiles = call.app.settings().profiles;
  const bool found = std::any_of(profiles.begin(), profiles.end(), [&](const storage::LaunchProfile& p) {
    return p.workspace == *at && p.name == action.name && workspace_profile_revision(p) == action.expected_profile;
  });
  if (!found) return refused("Saved terminal settings changed");
  auto saved = call.app.commit(
      [&](storage::Settings& settings) -> base::Result<bool> {
        std::erase_if(settings.profiles,
                      [&](const storage::LaunchProfile& p) { return p.workspace == *at && p.name == action.name; });
        return true;
      },
      written_or_refused(storage_unavailable));
  if (!saved) return refused(saved.error());
  return std::string("Host forgot saved terminal settings; running processes are unchanged");
}

ExternalResult resume_history(Call& call, const wc::ResumeHistory& action) {
  const auto& history = call.app.settings().session_history;
  const auto found = std::find_if(history.begin(), history.end(), [&](const storage::ProviderSessionRecord& r) {
    return r.workspace_id == call.workspace && provider_history_key(r) == action.record;
  });
  if (found == history.end()) return refused("Saved session changed or is outside this workspace");
  const storage::ProviderSessionRecord record = *found;
  auto opened = call.app.resume_provider_session_at(record);
  if (!opened) return refused(opened.error());
  return fmt::format(
      "Host opened agent {} for the selected provider session; resume readiness is observed separately", *opened);
}

ExternalResult template_from_agent(Call& call, const wc::TemplateFromAgent& action) {
  manager_runtime::Managers& managers = call.app.managers;
  if (!managers.storage_healthy() || managers.dirty()) return refused("Host manager storage is busy");
  if (auto stale = check_provider_revision(call, action.agent, action.expected_revision,
                                           "Provider configuration changed; refresh before saving its template"))
    return *stale;
  ChatAgent* agent = addressed_agent(call, action.agent, action.generation, false);
  if (!agent) return refused(incarnation_changed);
  std::string model = agent->model;
  if (const acp::Conversation* acp = agent->acp(); acp && !acp->state().current_model.empty())
    model = acp->state().current_model;
  const base::GroupId room = agent->group;
  const bool edits = agent->allow_edits;
  const manager::AgentRecord* record = managers.saved().find_agent(base::AgentId(action.agent));
  if (!record || record->workspace_id != call.workspace) return refused("Agent not registered");
  const manager::ProviderKind provider = record->provider;
  auto created = managers.edit([&](manager::ManagerEngine& engine) {
    return engine.create_template(call.workspace, room, action.name, provider, model, edits);
  });
  if (!created) return refused(created.error());
  return fmt::format("Host worker template {} created from the selected agent", *created);
}

ExternalResult account_policy(Call& call, const wc::AccountPolicy& action) {
  if (!call.app.persistent()) return refused(storage_unavailable);
  if (auto stale = check_provider_revision(call, action.agent, action.expected_revision,
                                           "Account state changed; refresh before updating its policy"))
    return *stale;
  ChatAgent* agent = addressed_agent(call, action.agent, action.generation, true);
  if (!agent) return refused(incarnation_changed);
  if (action.automatic && agent->provider != structured::ProviderKind::Codex)
    return refused("Automatic quota switching is only supported for Codex");
  const auto& accounts = call.app.settings().accounts;
  const std::set<std::uint64_t> distinct(action.eligible.begin(), action.eligible.end());
  bool valid = action.eligible.size() <= 32 && distinct.size() == action.eligible.size();
  for (std::uint64_t id : action.eligible) {
    valid = valid && std::any_of(accounts.begin(), accounts.end(), [&](const accounts::ProviderAccount& a) {
              return a.id == id && a.provider == saved_provider(agent->provider);
            });
  }
  if (!valid) return refused("Select distinct configured accounts for this provider");
  agent->account_switch.automatic = action.automatic;
  agent->account_switch.allow_paid = action.allow_paid;
  agent->account_switch.eligible = action.eligible;
  if (action.reset_attempts) agent->account_switch.attempted.clear();
  return persisted(call, "Host updated this agent's account-switch policy");
}

ExternalResult switch_account(Call& call, const wc::SwitchAccount& action) {
  ChatAgent* agent = addressed_agent(call, action.agent, action.generation, false);
  if (!agent) return refused(incarnation_changed);
  if (auto switched = call.app.switch_agent_account(*agent_index(call.app, *agent), action.account); !switched)
    return refused(switched.error());
  return std::string(
      "Host account switch initiated through the original-session resume path; observe readiness before sending work");
}

ExternalResult provider_maintenance(Call& call, const wc::ProviderMaintenance& action) {
  ChatAgent* agent = addressed_agent(call, action.agent, action.generation, false);
  if (!agent) return refused(incarnation_changed);
  if (action.restart) {
    if (auto restarted = call.app.restart_agent_and_resume(*agent_index(call.app, *agent)); !restarted)
      return refused(restarted.error());
    call.app.maintenance.restart_required.erase(action.agent);
    return std::string("Provider restarting and resuming the saved conversation");
  }
  if (auto started = call.app.maintenance.start_provider_update(provider_catalog::from_kind(agent->provider), agent->workspace);
      !started)
    return refused(started.error());
  return std::string("Provider update started in the agent's execution environment");
}

}  // namespace remote_host::detail
