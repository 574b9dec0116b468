/*
 * Builds structured agents and moves them along frame by frame. A new start takes a fresh identity
 * from the settings and an attach takes the one in its saved profile, while reopening a recent
 * session fills in a temporary profile and hands it to the attach. Both launch paths go through
 * their refusals first, then build the agent, arm its tools and add it to fleet_.chat_agents, the
 * list the step functions walk. From there polling, sending, saving and repainting work on that
 * shared list, so a position in it holds only until an agent is added, replaced or retired.
 */
#include "agent_fleet/structured.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "agent_fleet/kept_conversation.hpp"
#include "dictation_types/dictation_types.hpp"

namespace agent_fleet {

namespace {

using conversation_view::ChatAgent;
using structured::ProviderKind;

// The command the last scan found for a provider, if any.
std::optional<providers::Command> located_command(
    const std::vector<std::pair<Provider, std::optional<providers::Command>>>& found, Provider tool) {
  // A provider that is not listed and one listed without a command both give an empty result, so
  // callers need only one check.
  for (const auto& [entry, command] : found) {
    if (entry == tool) return command;
  }
  return std::nullopt;
}

// The cast goes by number, so both enums must give a provider the same value. Reordering only one
// of them would start or save the wrong provider without an error; stored_of relies on the same
// match in the other direction.
ProviderKind kind_of(storage::StructuredProvider provider) {
  return static_cast<ProviderKind>(static_cast<std::uint8_t>(provider));
}

storage::StructuredProvider stored_of(ProviderKind provider) {
  return static_cast<storage::StructuredProvider>(static_cast<std::uint8_t>(provider));
}

}  // namespace

std::optional<std::size_t> Structured::chat_index(std::uint64_t id) const {
  for (std::size_t i = 0; i < fleet_.chat_agents.size(); ++i) {
    if (fleet_.chat_agents[i].id.value == id) return i;
  }
  return std::nullopt;
}

// Returns the new agent's identity. A failure of account_env comes after the identity was
// committed: that number is not handed back here, and no agent is added.
base::Result<std::uint64_t> Structured::start_structured_at(ProviderKind provider, std::size_t workspace,
                                                          std::size_t room, std::optional<std::uint64_t> account) {
  if (installer_.provider) return base::fail("Wait for installation to finish.");
  if (running_processes(fleet_) >= running_process_limit) {
    return base::fail("Stop an agent before starting another (32 active maximum).");
  }
  if (auto slots = desks_.ensure_launch_slots(workspace, room, 1); !slots) return base::fail(slots.error());
  const Provider tool = provider_catalog::from_kind(provider);
  const std::optional<providers::Command> located = located_command(discovery_.providers, tool);
  if (!located) return base::failf("Install or locate {} first.", provider_catalog::display_name(tool));
  // Both indexes come from the caller and group_ids[room] is read below, so they are checked
  // before an identity is spent.
  if (workspace >= store_.settings().workspaces.size() || room >= store_.settings().workspaces[workspace].group_ids.size()) {
    return base::fail("That room no longer exists.");
  }

  std::uint64_t id = 0;
  // The identity is committed before anything starts, so that an agent does not run under a number
  // the settings could give out again. The callback passes it out by reference, and it counts only
  // once the commit has succeeded.
  auto allocated = store_.commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        id = next.allocate_agent_id();
        return true;
      },
      settings_store::Store::saved_outside_self_test("Could not persist agent identity before launch: "));
  if (!allocated) return base::fail(allocated.error());
  std::string name = fmt::format("{} {}", provider_catalog::display_name(tool), id);
  const storage::Workspace& place = store_.settings().workspaces[workspace];
  const std::string folder = place.directory;
  std::optional<std::uint64_t> usable;
  if (account) {
    // A requested account counts only if it is saved, belongs to this provider and is available in
    // the folder. Otherwise usable stays empty and the start goes on without an account instead of
    // failing; agent.account then records what was used, not what was asked for.
    for (const accounts::ProviderAccount& saved : store_.settings().accounts) {
      if (saved.id == *account && saved.provider == stored_of(provider) &&
          accounts::available_in(store_.settings(), saved, folder)) {
        usable = saved.id;
      }
    }
  }
  providers::Command command = *located;
  auto env = environment_.account_env(usable, tool, command, workspace);
  if (!env) return base::fail(env.error());
  environment_.prepare_launch(*env, workspace);
  const base::GroupId group = place.group_ids[room];
  ChatAgent agent = ChatAgent::start(provider, std::move(name), workspace, group, command, folder, std::move(*env));
  // Set before arm_tools_ so that the callback sees the final identity. The account and the room
  // are filled in after the call, so the callback cannot rely on them.
  agent.id = base::AgentId(id);
  arm_tools_(agent);
  agent.account = usable;
  agent.room = room;
  agent.open_session = true;
  fleet_.chat_agents.push_back(std::move(agent));
  return id;
}

base::Result<std::uint64_t> Structured::attach_conversation_at(const storage::ConversationProfile& profile,
                                                             bool paused) {
  // The saved position and the saved identities must both match. If the profile says workspace 1
  // and another workspace now sits at position 1, the attach is refused rather than placing the
  // agent in the wrong project.
  const bool room_exists = profile.workspace < store_.settings().workspaces.size() &&
                           store_.settings().workspaces[profile.workspace].id == profile.workspace_id &&
                           profile.group < store_.settings().workspaces[profile.workspace].group_ids.size() &&
                           store_.settings().workspaces[profile.workspace].group_ids[profile.group] == profile.group_id;
  if (!room_exists) return base::failf("Cannot restore {}: its saved room is unavailable.", profile.name);
  if (installer_.provider) return base::fail("Wait for the provider installation to finish before resuming.");
  std::optional<std::size_t> stopped_same;
  for (std::size_t i = 0; i < fleet_.chat_agents.size(); ++i) {
    if (fleet_.chat_agents[i].id != profile.agent_id) continue;
    // An agent already running under this identity is the answer, even at the process limit or
    // with no free desk, because both are tested further down. A stopped one is only remembered,
    // to be replaced at the end.
    if (!fleet_.chat_agents[i].stopped) return profile.agent_id.value;
    stopped_same = i;
  }
  if (running_processes(fleet_) >= running_process_limit) return base::fail("Agent capacity reached; stop an agent first.");
  const std::size_t workspace = profile.workspace;
  const std::size_t room = profile.group;
  // A workspace manager is attached without asking for a desk slot. For others, a stopped agent
  // still listed in the same room already has its place, so 0 more slots are requested; one listed
  // in a different room, or not at all, needs 1.
  if (!managers_.is_workspace_manager(profile.agent_id.value, profile.workspace_id)) {
    const bool seated = std::any_of(fleet_.chat_agents.begin(), fleet_.chat_agents.end(), [&](const ChatAgent& agent) {
      return agent.id == profile.agent_id && agent.workspace == workspace && agent.room == room;
    });
    if (auto slots = desks_.ensure_launch_slots(workspace, room, seated ? 0 : 1); !slots) return base::fail(slots.error());
  }
  const ProviderKind provider = kind_of(profile.provider);
  const Provider tool = provider_catalog::from_kind(provider);
  const std::optional<providers::Command> located = located_command(discovery_.providers, tool);
  if (!located) return base::failf("Locate {} before resuming.", provider_catalog::display_name(tool));
  providers::Command command = *located;
  auto env = environment_.account_env(profile.runtime.account_id, tool, command, workspace);
  if (!env) return base::fail(env.error());
  environment_.prepare_launch(*env, workspace);
  const std::string folder = store_.settings().workspaces[workspace].directory;
  ChatAgent agent =
      ChatAgent::start(provider, profile.name, workspace, profile.group_id, command, folder, std::move(*env));
  agent.id = profile.agent_id;
  arm_tools_(agent);
  agent.room = room;
  agent.account = profile.runtime.account_id;
  agent.account_switch = profile.runtime.switch_;
  agent.new_session_pending = profile.runtime.switch_.new_session_pending;
  agent.pending_model = profile.runtime.model;
  agent.effort = profile.runtime.reasoning_effort;
  agent.permissions = profile.runtime.codex_permissions;
  agent.allow_edits = profile.allow_edits;
  agent.coordination = provider == ProviderKind::Codex && profile.coordination;
  agent.paused = paused;
  // With a new session pending the old thread must not be handed on, or the agent would carry a
  // session it is meant to leave behind.
  if (!profile.thread_id.empty() && !agent.new_session_pending) agent.saved_session = profile.thread_id;
  agent.open_session = true;
  agent.session_recorded = true;
  agent.kept = true;
  const std::optional<std::uint64_t> last = managers_.agent_generation(profile.agent_id.value);
  // The generation tells this run from earlier ones under the same identity, which dictation
  // targets depend on. No known generation gives 1, and 3 gives 4; the largest value stays as it
  // is, since adding one would wrap to 0.
  agent.generation = !last ? 1 : *last == std::numeric_limits<std::uint64_t>::max() ? *last : *last + 1;
  // Replacing in place keeps the agent's index, and those of the agents behind it, unchanged.
  if (stopped_same) fleet_.chat_agents[*stopped_same] = std::move(agent);
  else fleet_.chat_agents.push_back(std::move(agent));
  return profile.agent_id.value;
}

base::Result<std::uint64_t> Structured::resume_provider_session_at(const storage::ProviderSessionRecord& record) {
  if (!store_.persistent()) return base::fail("Workspace storage is unavailable; session launch was not attempted.");
  const ProviderKind provider = kind_of(record.provider);
  // A session that is already live is returned instead of being opened twice. Provider, account,
  // workspace and session id must all agree, so the same id under another account does not match.
  for (const ChatAgent& agent : fleet_.chat_agents) {
    if (agent.stopped || agent.provider != provider || agent.account != record.account_id) continue;
    if (agent.workspace >= store_.settings().workspaces.size() || store_.settings().workspaces[agent.workspace].id != record.workspace_id) {
      continue;
    }
    if (agent.session_view() == std::optional<std::string_view>(record.session_id)) return agent.id.value;
  }
  std::optional<std::size_t> workspace;
  for (std::size_t i = 0; i < store_.settings().workspaces.size(); ++i) {
    if (store_.settings().workspaces[i].id == record.workspace_id) workspace = i;
  }
  if (!workspace) {
    return base::fail("This session's project workspace is unavailable. Its provider conversation was not deleted.");
  }
  std::uint64_t id = 0;
  // The identity is written even in a run that could not load its settings: the provider's
  // session is resumed under it.
  auto allocated = store_.commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        id = next.allocate_agent_id();
        return true;
      },
      {.unloaded = settings_store::SavePolicy::Unloaded::Write, .failed = "Could not allocate temporary agent: "});
  if (!allocated) return base::fail(allocated.error());
  // This profile only carries values to the attach and is not saved here. The record names no
  // room, so the first one is used; in a workspace without rooms, group 0 fails the attach's range
  // check and the call is refused there.
  storage::ConversationProfile profile;
  profile.runtime.account_id = record.account_id;
  profile.runtime.reasoning_effort = record.reasoning_effort;
  profile.runtime.model = record.model;
  profile.runtime.switch_.rollout_path = record.rollout_path;
  profile.agent_id = base::AgentId(id);
  profile.workspace_id = record.workspace_id;
  profile.workspace = *workspace;
  const storage::Workspace& place = store_.settings().workspaces[*workspace];
  if (!place.group_ids.empty()) profile.group_id = place.group_ids.front();
  profile.group = 0;
  profile.provider = record.provider;
  profile.name = record.label;
  profile.thread_id = record.session_id;
  return attach_conversation_at(profile, false);
}

// Each structured agent's composer takes dictation for its workspace, its identity and its
// generation, so that text recorded for a relaunched agent never lands in its successor.
void Structured::step_dictation_targets() {
  for (ChatAgent& agent : fleet_.chat_agents) {
    // An agent whose workspace index is out of range keeps the target it had.
    if (agent.workspace >= store_.settings().workspaces.size()) continue;
    agent.console_view.dictation_target = dictation::Target::make(
        store_.settings().workspaces[agent.workspace].id.value, agent.id.value, "agent-prompt", agent.generation);
  }
}

void Structured::step_polls() {
  for (ChatAgent& agent : fleet_.chat_agents) agent.poll();
}

void Structured::send_outgoing(ChatAgent& agent) {
  if (!agent.outgoing_message || agent.stopped) return;
  // A busy agent's message stays in outgoing_message and is tried again on a later call. Once past
  // this line it is taken out, so a failed send is shown in the console and not repeated.
  if (!agent.conversation || !agent.conversation->idle()) return;
  std::string text = std::move(*agent.outgoing_message);
  agent.outgoing_message.reset();
  // One number ties the console entry to the provider's turn: correlation 7 gives the key
  // "prompt-7". The counter stops at its largest value instead of wrapping round to numbers
  // already used.
  const std::uint64_t correlation = fleet_.next_prompt_binding;
  if (fleet_.next_prompt_binding != std::numeric_limits<std::uint64_t>::max()) ++fleet_.next_prompt_binding;
  const std::string key = fmt::format("prompt-{}", correlation);
  // Queued before the send, so that an entry exists under this key for failed_bound or sent_bound
  // to settle.
  agent.console.queued_bound(key, text);
  base::Status sent;
  if (auto turn = agent.conversation->send_correlated(text, structured::origin::user, correlation); !turn) {
    sent = base::fail(turn.error());
  }
  if (!sent) {
    agent.console.failed_bound(key, false);
    agent.console.note("Provider", sent.error());
    return;
  }
  agent.console.sent_bound(key, correlation);
  agent.set_activity(text);
  agent.paused = false;
}

void Structured::step_save_conversations(std::string& status) {
  if (!store_.persistent() || store_.in_self_test()) return;
  store_.record([&](storage::Settings& next) {
    bool changed = false;
    for (std::size_t i = 0; i < fleet_.chat_agents.size(); ++i) {
      ChatAgent& agent = fleet_.chat_agents[i];
      deskloom::KeptSync synced =
          deskloom::sync_kept_conversation(agent, next, deskloom::owns_session_record(fleet_.chat_agents, i));
      // The sync has already run for this agent when the flags are joined, so an earlier change
      // does not skip later agents. One record call covers the whole list.
      changed = changed || synced.changed;
      // The refusal comes back on each frame while its cause lasts, so it reaches the status only
      // when it differs from the remembered one. When the cause goes, the empty value is
      // remembered too, and the same refusal would be announced again later.
      if (synced.refusal && synced.refusal != agent.keep_refusal) status = *synced.refusal;
      if (synced.refusal != agent.keep_refusal) agent.keep_refusal = std::move(synced.refusal);
    }
    return changed;
  });
}

void Structured::step_retire(const std::function<void(std::size_t)>& removed) {
  remove_structured_agents(fleet_, [](const ChatAgent& agent) { return agent.retired; }, removed);
}

void Structured::step_repaint(gui::Context& context) {
  bool polled = false;
  for (ChatAgent& agent : fleet_.chat_agents) {
    if (agent.stopped || !agent.conversation) continue;
    // A settled agent costs no frame: what its provider sends next wakes the window, at once for
    // a conversation shown. What comes for one not shown changes nothing on screen but its desk's
    // working lights, which a frame a tenth of a second ahead draws: it asks for no frame of its
    // own while one is due that soon.
    if (!agent.wakes_window) {
      // The callback holds copies of the waker and of the shown handle, not a reference to the
      // agent, whose place in memory changes when the list grows or shrinks.
      agent.conversation->set_wake([waker = context.waker(), shown = agent.shown] {
        if (shown->load()) waker.wake();
        else waker.wake_soon();
      });
      agent.wakes_window = true;
    }
    const bool settled = agent.conversation->settled(agent);
    // Being drawn in this frame or the one before counts as shown: at frame 100, a shown_frame of
    // 99 or 100 passes and 98 does not. The wake callback reads this flag when provider output
    // arrives.
    agent.shown->store(agent.shown_frame + 1 >= context.frame_number());
    polled = polled || !settled;
  }
  if (polled) context.request_repaint_after(0.100);
}

}  // namespace agent_fleet
