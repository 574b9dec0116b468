/*
 * Replaces the agent in a fleet slot by a new one that resumes the same provider conversation,
 * either under another account or, for a restart, under its own. The work runs in an order that
 * matters: checks and preparation on copies, a commit to the settings store, then stopping the old
 * conversation and building its successor. Manual switches, restarts and the automatic switch all
 * end in the same replacement method. The automatic switch uses the agent's `paused` flag to keep
 * itself from trying the same agent again on the next call.
 */
#include "agent_accounts/switcher.hpp"

#include <algorithm>
#include <limits>

#include "account_switch/account_switch.hpp"
#include "accounts/accounts.hpp"
#include "acp/kiro_session_transfer.hpp"
#include "base/text.hpp"

namespace agent_accounts {

namespace {

using conversation_view::ChatAgent;
using structured::ProviderKind;

// Converts by number, so the two enums have to give each provider the same value; a provider added
// to one of them needs the same place in the other.
storage::StructuredProvider stored_provider_of(ProviderKind provider) {
  return static_cast<storage::StructuredProvider>(static_cast<std::uint8_t>(provider));
}

}  // namespace

// The refusals come before the old conversation is stopped, and the edited policy is a local copy,
// so a refused agent goes on with its own process and policy.
base::Status Switcher::resume_agent_account(std::size_t index, std::optional<std::uint64_t> account, bool restart) {
  if (!store_.persistent() || !managers_.persistent() || managers_.has_unsaved()) {
    return base::fail("Wait for current state to finish saving before switching.");
  }
  if (index >= fleet_.chat_agents.size()) return base::fail("Agent no longer exists");
  ChatAgent& agent = fleet_.chat_agents[index];
  if (!account_switch::quiet(agent)) {
    return base::fail("Wait for the current turn and pending prompts to finish, or cancel the turn first.");
  }
  if (managers_.has_open_delivery(agent.id.value)) {
    return base::fail("The previous task outcome is still pending. Switching will not duplicate it.");
  }
  // Both sides are optionals, so two agents' worth of "no account" also compare equal. A restart
  // skips the test because it passes the agent's own account on purpose.
  if (!restart && account == agent.account) return base::fail("This agent already uses that account.");
  auto target = account_switch::resume_target(agent);
  if (!target) return base::fail(target.error());

  const deskloom::Provider tool = provider_catalog::from_kind(agent.provider);
  std::optional<providers::Command> located;
  for (const auto& [entry, command] : discovery_.providers) {
    if (entry == tool) located = command;
  }
  if (!located) return base::fail("Locate this provider first");
  providers::Command command = *located;
  auto env = environment_.account_env(account, tool, command, agent.workspace);
  if (!env) return base::fail(env.error());
  environment_.prepare_launch(*env, agent.workspace);
  // The session file is prepared for the new environment, so this has to follow `prepare_launch`.
  // From here on `target->file` is the prepared file, which both the policy's `rollout_path` and
  // the new agent's `session_file` take over. A session without a first prompt has no conversation
  // to bring along.
  if (agent.provider == ProviderKind::Kiro && target->session && !target->before_first_prompt) {
    auto imported = acp::kiro_session::prepare_for_env(*target->session, target->file, *env);
    if (!imported) return base::fail(imported.error());
    target->file = base::text::to_utf8_lossy(imported->native());
  }

  storage::AccountSwitch policy = agent.account_switch;
  // A restart stays on its account and so uses up none of the policy's limited attempts.
  if (!restart && !account_switch::note_attempts(policy, agent.account, account)) {
    return base::fail("Account switch attempt limit reached");
  }
  policy.previous_session = agent.session_id();
  policy.handoff.clear();
  policy.new_session_pending = false;
  // Before the first prompt there is nothing to go back to, so the old session and its file are
  // forgotten. Otherwise a known file replaces `rollout_path`, and an empty one leaves the earlier
  // path standing.
  if (target->before_first_prompt) {
    policy.previous_session.reset();
    policy.rollout_path.reset();
  } else if (target->session && !target->file.empty()) {
    policy.rollout_path = target->file;
  }
  // Committed before the old conversation is stopped: when the commit fails, the agent still runs
  // as it did.
  auto kept = store_.commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        if (account) account_switch::update_kept_switch(next, agent.id, account, policy, target->session);
        return true;
      },
      {.unloaded = settings_store::SavePolicy::Unloaded::Write});
  if (!kept) return kept;

  // From here on nothing fails: a start failure of the new conversation shows in the new agent.
  if (agent.conversation) agent.conversation->stop();
  agent.bridge.reset();
  const std::string folder =
      agent.workspace < store_.settings().workspaces.size() ? store_.settings().workspaces[agent.workspace].directory : std::string();
  ChatAgent next =
      ChatAgent::start(agent.provider, agent.name, agent.workspace, agent.group, command, folder, std::move(*env));
  // The id is set before `arm_tools_` gets the agent, so the tools are armed for the identity the
  // rest of the program already knows.
  next.id = agent.id;
  arm_tools_(next);
  next.room = agent.room;
  next.model = agent.model;
  // The selected model is handed on as pending, since the new session has not been told of it yet.
  next.pending_model = std::string(agent.selected_model_view());
  next.effort = agent.effort;
  next.permissions = agent.permissions;
  next.allow_edits = agent.allow_edits;
  next.coordination = agent.coordination;
  next.managed = agent.managed;
  next.diagnostics_open = agent.diagnostics_open;
  next.activity = agent.activity;
  next.kept = agent.kept;
  next.session_recorded = agent.session_recorded;
  // Counts replacements of this agent and stays at the maximum instead of wrapping to 0: 4 becomes
  // 5, the largest value stays as it is.
  next.generation =
      agent.generation == std::numeric_limits<std::uint64_t>::max() ? agent.generation : agent.generation + 1;
  next.account = account;
  next.account_switch = std::move(policy);
  next.saved_session = target->session;
  next.session_file = target->file.empty() ? std::nullopt : std::optional<std::string>(target->file);
  // A switched conversation waits paused, which also keeps `step_upkeep` from moving it again; one
  // without a first prompt starts unpaused, and a restart keeps what the agent had.
  next.paused = restart ? agent.paused : !target->before_first_prompt;
  next.open_session = true;
  // The transcript moves over whole; the provider's resumed history is not offered again.
  next.console = std::move(agent.console);
  next.history_offered = true;
  if (restart) next.console.note(account_switch::restart_title, account_switch::restart_note);
  else if (target->before_first_prompt) next.console.note(account_switch::switch_title, account_switch::fresh_note);
  else if (agent.provider == ProviderKind::Codex) next.console.note(account_switch::switch_title, account_switch::codex_note);
  else next.console.note(account_switch::switch_title, account_switch::acp_note);
  const std::uint64_t id = agent.id.value;
  // `agent` refers to this slot, so everything needed of the old agent has to be read before this
  // assignment.
  fleet_.chat_agents[index] = std::move(next);
  maintenance_.restart_required.erase(id);
  return base::ok();
}

base::Status Switcher::switch_agent_account(std::size_t index, std::uint64_t account) {
  return resume_agent_account(index, account, false);
}

base::Status Switcher::restart_agent_and_resume(std::size_t index) {
  if (installer_.provider) return base::fail("Wait for the provider update to finish before restarting.");
  // Checked here as well because the account is read from the slot before `resume_agent_account`
  // can test the index.
  if (index >= fleet_.chat_agents.size()) return base::fail("Agent no longer exists");
  return resume_agent_account(index, fleet_.chat_agents[index].account, true);
}

void Switcher::step_upkeep(std::string& status) {
  // The same condition would make the switch refuse, and a refusal pauses the agent; returning
  // early lets a save in progress finish and leaves the agent for a later call.
  if (!store_.persistent() || !managers_.persistent() || managers_.has_unsaved()) return;
  for (std::size_t i = 0; i < fleet_.chat_agents.size(); ++i) {
    ChatAgent& agent = fleet_.chat_agents[i];
    if (!agent.conversation || agent.stopped || !agent.conversation->usage_limited()) continue;
    if ((!agent.effort.empty() && !agent.effort_applied) || agent.conversation->working()) continue;
    if (agent.paused || !agent.account_switch.automatic) continue;
    std::vector<accounts::ProviderAccount> available;
    const std::string folder =
        agent.workspace < store_.settings().workspaces.size() ? store_.settings().workspaces[agent.workspace].directory : std::string();
    for (const accounts::ProviderAccount& saved : store_.settings().accounts) {
      if (accounts::available_in(store_.settings(), saved, folder)) available.push_back(saved);
    }
    const accounts::ProviderAccount* picked =
        accounts::next_account(available, stored_provider_of(agent.provider), agent.account, agent.account_switch);
    if (!picked) {
      // Pausing also makes the next call skip this agent; otherwise the note would be added to its
      // transcript again and again.
      agent.paused = true;
      agent.console.note(account_switch::limit_title, account_switch::limit_note);
      return;
    }
    // Kept with the agent in case the switch is refused: the user may hand it to another account.
    agent.account_switch.handoff =
        std::string(base::text::cut_to_bytes(agent.handoff_text(), storage::max_handoff_bytes));
    // A successful switch clears the handoff in the new agent's policy; after a refusal the old
    // agent is still in the slot and keeps it. Either way the loop ends here, so one call handles
    // at most one agent.
    if (auto switched = switch_agent_account(i, picked->id); !switched) {
      fleet_.chat_agents[i].paused = true;
      status = "Automatic account switch paused: " + switched.error();
    }
    return;
  }
}

}  // namespace agent_accounts
