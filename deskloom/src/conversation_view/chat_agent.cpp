// The structured agent: its two starts, the queries the views and managers read, and the order in
// which it lets go of what it holds.

#include "conversation_view/chat_agent.hpp"

#include <sys/utsname.h>

#include <array>
#include <cassert>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/worker.hpp"
#include "conversation_view/adapters.hpp"

namespace conversation_view {

namespace {

constexpr std::size_t latest_reply_chars = 2000;
// Limits the messages in handoff_text, counted in bytes; the preamble comes on top.
constexpr std::size_t handoff_bytes = 24000;
constexpr std::size_t activity_chars = 120;

std::string operating_system_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return "linux";
  return base::text::ascii_lower(names.sysname);
}

// Codex must not get here, and ChatAgent::start sends it the other way. Where assertions are
// compiled out, it would fall through to Kiro's code.
std::uint8_t acp_code(ProviderKind provider) {
  switch (provider) {
    case ProviderKind::Kiro: return acp::provider_code::kiro;
    case ProviderKind::Cursor: return acp::provider_code::cursor;
    case ProviderKind::OpenCode: return acp::provider_code::opencode;
    case ProviderKind::Claude: return acp::provider_code::claude;
    case ProviderKind::Codex: break;
  }
  assert(false && "Codex uses its native App Server");
  return acp::provider_code::kiro;
}

}  // namespace

// The enumerator's number is the index, so the names must follow the order in which CampusStatus
// declares its values, and a new status needs its name here: the access is not range checked.
std::string_view campus_status_name(CampusStatus status) {
  static constexpr std::array<std::string_view, 9> names = {"Ready",    "Working", "Approval", "Connecting", "Paused",
                                                            "Complete", "Error",   "Quota",    "Offline"};
  return names[static_cast<std::size_t>(status)];
}

std::string_view provider_author(ProviderKind provider) { return provider_label(provider); }

// Indexed by the number of the provider, so the labels must stay in ProviderKind's order.
std::string_view provider_label(ProviderKind provider) {
  static constexpr std::array<std::string_view, 5> labels = {"Codex", "Kiro", "Cursor", "OpenCode", "Claude"};
  return labels[static_cast<std::size_t>(provider)];
}

// Accepts a match in either the category or the id. Whole words are compared without regard to
// case: "Reasoning_Effort" matches, "effort_level" does not.
bool acp_option_is_effort(const acp::ConfigOption& option) {
  static constexpr std::array<std::string_view, 6> words = {"effort",          "reasoning",    "reasoning_effort",
                                                            "reasoningEffort", "thought_level", "thinking_level"};
  for (std::string_view word : words) {
    if (base::text::equals_ignore_ascii_case(option.category, word)) return true;
  }
  for (std::string_view word : words) {
    if (base::text::equals_ignore_ascii_case(option.id, word)) return true;
  }
  return false;
}

// Returns the first line that is not blank, trimmed and then cut to 120 characters: "\n  Fix tests
// \nmore" gives "Fix tests". Blank text gives nothing, so set_activity with such text clears the
// earlier activity.
std::optional<std::string> activity_summary(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    line = base::text::trim(line);
    if (!line.empty()) return std::string(base::text::first_chars(line, activity_chars));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

ChatAgent::~ChatAgent() { release(); }

// Spells the order out instead of leaving it to the order of the members: the bridge goes before
// the conversation. Members are left empty, so the destructor's call after an earlier one finds
// nothing more to let go of.
void ChatAgent::release() {
  account_switch = {};
  handoff.reset();
  bridge.reset();
  console = structured_console::Console{};
  outgoing_message.reset();
  answer_drafts.clear();
  steered_rows.clear();
  expanded_tasks.clear();
  name.clear();
  // The conversation ends its provider process; a Codex start thread still running finds its
  // receiver gone and drops the conversation it built.
  conversation.reset();
  runtime_label.clear();
  error.clear();
  model.clear();
  queued_prompt.reset();
  initial_instruction.reset();
  activity.reset();
  pending_model.clear();
  effort.clear();
  saved_session.reset();
  session_file.reset();
  keep_refusal.reset();
}

ChatAgent ChatAgent::start(ProviderKind provider, std::string name, std::size_t workspace, base::GroupId group,
                           const providers::Command& command, const std::string& folder,
                           base::process::EnvPairs environment) {
  if (provider == ProviderKind::Codex) {
    return start_with_env(std::move(name), workspace, group, command, folder, std::move(environment));
  }
  return start_acp_with_env(std::move(name), workspace, group, provider, command, folder, std::move(environment));
}

// Returns an agent whether or not the start succeeds. At this point the conversation is at best
// under way; its outcome reaches the adapter through the channel.
ChatAgent ChatAgent::start_with_env(std::string name, std::size_t workspace, base::GroupId group,
                                    const providers::Command& command, const std::string& folder,
                                    base::process::EnvPairs environment) {
  ChatAgent agent;
  agent.runtime_label = fmt::format("Local · {}", operating_system_name());
  auto [sender, receiver] = base::unbounded<CodexStart>();
  // The thread's function takes its arguments by value, because it can still be running when this
  // call has returned and the caller's command and folder are gone. It sends one result, either
  // the conversation or the reason it did not start.
  auto started = base::start_joined_worker(
      "codex-start",
      [](base::Sender<CodexStart> result, providers::Command command, std::string folder,
         base::process::EnvPairs environment) {
        auto conversation = codex::Conversation::start_with_env(command, folder, environment);
        // An agent that no longer waits for the start has dropped its receiver: nothing to tell.
        if (conversation) (void)result.send(CodexStart(std::move(*conversation)));
        else (void)result.send(CodexStart(std::move(conversation.error())));
      },
      std::move(sender), command, folder, std::move(environment));
  if (!started) {
    // The receiver then reports the thread as gone; the reason is kept instead.
    agent.error = "Conversation startup failed: " + started.error();
    agent.stopped = true;
    // With no receiver the adapter is neither starting nor live, and `stopped` makes the agent
    // read as "Stopped" instead of "Starting".
    agent.conversation = std::make_unique<CodexConversation>(std::nullopt);
  } else {
    // The adapter takes the receiver and the thread together: it waits on the one and joins the
    // other when it is destroyed.
    agent.conversation = std::make_unique<CodexConversation>(std::move(receiver), std::move(*started));
  }
  agent.name = std::move(name);
  agent.workspace = workspace;
  agent.group = group;
  agent.provider = ProviderKind::Codex;
  return agent;
}

ChatAgent ChatAgent::start_acp_with_env(std::string name, std::size_t workspace, base::GroupId group,
                                        ProviderKind provider, const providers::Command& command,
                                        const std::string& folder, base::process::EnvPairs environment) {
  ChatAgent agent;
  agent.name = std::move(name);
  agent.workspace = workspace;
  agent.group = group;
  agent.provider = provider;
  // Set outright for these providers; for Codex, set_session_permissions derives it from the
  // chosen mode.
  agent.allow_edits = true;
  const std::uint8_t code = acp_code(provider);
  // The bridge comes first, so its failure ends the start before a provider process exists. The
  // environment is also still whole here; the conversation's start below moves it away.
  auto bridge = Bridge::start(environment, {});
  if (!bridge) {
    agent.error = "Local app tools could not start: " + bridge.error();
    agent.stopped = true;
    agent.conversation = std::make_unique<AcpConversation>(std::nullopt);
    return agent;
  }
  agent.bridge = std::move(*bridge);
  auto conversation = acp::Conversation::start_with_env(command, folder, code, std::move(environment));
  if (conversation) {
    agent.conversation = std::make_unique<AcpConversation>(std::move(*conversation));
  } else {
    // The agent keeps the bridge that did start until release, even though no conversation will
    // use it.
    agent.error = conversation.error();
    agent.stopped = true;
    agent.conversation = std::make_unique<AcpConversation>(std::nullopt);
  }
  return agent;
}

base::Status ChatAgent::send_task(const std::string& text) {
  if (!conversation) return base::fail("Agent is starting");
  return conversation->send(text);
}

// The session the conversation reports wins; until there is one, the saved session stands in. The
// view borrows from the conversation or from `saved_session`, so it must not be kept across a
// change to either; session_id makes a copy.
std::optional<std::string_view> ChatAgent::session_view() const {
  if (conversation) {
    if (auto live = conversation->session()) return live;
  }
  if (saved_session) return *saved_session;
  return std::nullopt;
}

std::optional<std::string> ChatAgent::session_id() const {
  if (auto view = session_view()) return std::string(*view);
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> ChatAgent::messages() const {
  return conversation ? conversation->messages() : std::vector<std::pair<std::string, std::string>>{};
}

// Counts whole messages from the newest back, then writes the counted ones oldest first. If the
// newest three cost 10000, 9000 and 8000 bytes, the sum goes to 10000, then 19004 with the 4 extra
// bytes of each further message; the third would make 27008, over 24000, so two are kept.
std::string ChatAgent::handoff_text() const {
  const auto all = messages();
  std::size_t total = 0;
  std::size_t included = 0;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const std::size_t cost = it->first.size() + it->second.size() + (included == 0 ? 0 : 4);
    // Stops here instead of trying older, shorter messages, so the text is an unbroken tail of the
    // conversation. A newest message over the limit leaves the preamble alone.
    if (total + cost > handoff_bytes) break;
    total += cost;
    ++included;
  }
  std::string text(handoff_preamble);
  text += "\n\n";
  for (std::size_t i = all.size() - included; i < all.size(); ++i) {
    if (i != all.size() - included) text += "\n\n";
    text += all[i].first;
    text += ": ";
    text += all[i].second;
  }
  return text;
}

std::optional<std::string> ChatAgent::latest_reply() const {
  return conversation ? conversation->latest_reply(latest_reply_chars) : std::nullopt;
}

void ChatAgent::set_activity(std::string_view text) { activity = activity_summary(text); }

// The words of the conversation itself, first match wins: what waits for the user, then the
// conversation's error, then the running turn, then how far its set-up has come. The campus and
// the sidebar read the broader agent state instead.
std::string ChatAgent::activity_label() const {
  if (stopped) return "Stopped";
  // A conversation still on its start thread counts as none, which gives "Starting" below.
  const Conversation* live = conversation && !conversation->starting() ? conversation.get() : nullptr;
  if (!live || !(live->codex() || live->acp())) return "Starting";
  if (live->awaiting_decision()) return live->decision_label();
  if (!live->error().empty()) return "Provider error — open inspector";
  // The check above has made sure that one of the two pointers is set, so a missing Codex
  // conversation means an ACP one.
  const bool turn = live->codex() ? live->codex()->chat().busy : live->acp()->state().busy;
  if (turn) {
    std::string activity = live->turn_label();
    return activity.empty() ? std::string("Waiting for provider activity") : activity;
  }
  if (!live->connected()) return "Connecting";
  if (!live->session()) return "Setup";
  return "Ready";
}

// Only gathers the facts; agent_state ranks them. They can hold together, for example `working`
// and `error`.
StateFacts ChatAgent::state_facts() const {
  StateFacts facts;
  facts.stopped = stopped;
  const Conversation* live = conversation && !conversation->starting() ? conversation.get() : nullptr;
  facts.conversation = live && (live->codex() || live->acp());
  facts.connected = live && live->connected();
  facts.usage_limited = live && live->usage_limited();
  facts.awaiting_decision = live && live->awaiting_decision();
  // A chosen effort that is not yet applied counts as work, even when no turn runs.
  facts.working = (!effort.empty() && !effort_applied) || (live && live->working());
  facts.error = !error.empty() || (live && !live->error().empty());
  facts.opening = open_session;
  // True for a saved session too, whereas activity_label asks the conversation alone. An agent
  // resuming a saved session can therefore read "Setup" there while agent_state has moved past it.
  facts.session = session_view().has_value();
  facts.paused = paused;
  facts.last_outcome = console.last_outcome;
  return facts;
}

// The first match wins, so the order is the rule. A connected agent with both a running turn and
// an error is Working, and turns to Error once the turn ends; without a connection the same error
// shows at once. The last outcome counts only when nothing current applies.
AgentState agent_state(const StateFacts& facts) {
  if (facts.stopped) return AgentState::Stopped;
  if (!facts.conversation) return AgentState::Starting;
  if (!facts.connected) return facts.error ? AgentState::Error : AgentState::Connecting;
  if (facts.usage_limited) return AgentState::Quota;
  if (facts.awaiting_decision) return AgentState::NeedsInput;
  if (facts.working) return AgentState::Working;
  if (facts.error) return AgentState::Error;
  if (facts.opening) return AgentState::Opening;
  if (!facts.session) return AgentState::Setup;
  if (facts.paused) return AgentState::Paused;
  if (!facts.last_outcome) return AgentState::Ready;
  // A cancelled turn reads as Paused and one that hit a limit as Quota, the same states that the
  // current facts give. Without a default label the compiler can point out an outcome that has no
  // case.
  switch (*facts.last_outcome) {
    case structured::TurnOutcome::Completed: return AgentState::Complete;
    case structured::TurnOutcome::Cancelled: return AgentState::Paused;
    case structured::TurnOutcome::LimitReached: return AgentState::Quota;
    case structured::TurnOutcome::Failed:
    case structured::TurnOutcome::Unknown: return AgentState::Error;
  }
  return AgentState::Ready;
}

// Opening shares its word with Connecting, and Complete with Ready, so the sidebar does not tell a
// finished turn from an idle agent.
std::string_view sidebar_word(AgentState state) {
  switch (state) {
    case AgentState::Stopped: return "Stopped";
    case AgentState::Starting: return "Starting";
    case AgentState::Connecting:
    case AgentState::Opening: return "Connecting";
    case AgentState::Quota: return "Account limit";
    case AgentState::NeedsInput: return "Needs input";
    case AgentState::Working: return "Working";
    case AgentState::Error: return "Error";
    case AgentState::Setup: return "Setup";
    case AgentState::Paused: return "Paused";
    case AgentState::Complete:
    case AgentState::Ready: return "Ready";
  }
  return "Ready";
}

// Coarser than the sidebar while an agent comes up, since Starting and Setup also become
// Connecting, but finer afterwards, since Complete stays apart from Ready.
CampusStatus campus_status_of(AgentState state) {
  switch (state) {
    case AgentState::Stopped: return CampusStatus::Offline;
    case AgentState::Starting:
    case AgentState::Connecting:
    case AgentState::Opening:
    case AgentState::Setup: return CampusStatus::Connecting;
    case AgentState::Quota: return CampusStatus::Quota;
    case AgentState::NeedsInput: return CampusStatus::Approval;
    case AgentState::Working: return CampusStatus::Working;
    case AgentState::Error: return CampusStatus::Error;
    case AgentState::Paused: return CampusStatus::Paused;
    case AgentState::Complete: return CampusStatus::Complete;
    case AgentState::Ready: return CampusStatus::Ready;
  }
  return CampusStatus::Ready;
}

// `decision` and `turn` are used only in their own states, each with a fallback when empty. The
// remaining states take the sidebar's word, so Quota gives "Account limit".
std::string inspector_word(AgentState state, std::string_view decision, std::string_view turn) {
  switch (state) {
    case AgentState::NeedsInput: return std::string(decision.empty() ? "Needs input" : decision);
    case AgentState::Working: return std::string(turn.empty() ? "Waiting for provider activity" : turn);
    case AgentState::Error: return "Provider error — open inspector";
    default: return std::string(sidebar_word(state));
  }
}

// What the provider reports wins over what was chosen here. Without a report, a chosen "high"
// shows as "high · pending" until it is applied.
std::string ChatAgent::campus_effort() const {
  if (conversation) {
    if (auto reported = conversation->reported_effort()) return std::string(*reported);
  }
  if (effort.empty()) return "Provider default";
  if (effort_applied) return effort;
  return effort + " · pending";
}

// Falls back from the reported model to `model`, then to `pending_model`, and may end up empty.
// The view borrows from the agent or its conversation; selected_model returns a copy.
std::string_view ChatAgent::selected_model_view() const {
  if (conversation) {
    if (auto reported = conversation->reported_model()) return *reported;
  }
  return model.empty() ? pending_model : model;
}

std::string ChatAgent::selected_model() const { return std::string(selected_model_view()); }

// The agent's own error comes first because a failed start leaves its reason there. The general
// sentence is for a stopped agent without a reason; no value means that no failure is known, not
// that the set-up is complete.
std::optional<std::string> ChatAgent::launch_setup_error() const {
  if (!error.empty()) return error;
  if (conversation) {
    if (std::string failure = conversation->setup_error(); !failure.empty()) return failure;
  }
  if (stopped) return std::string("Provider process stopped before setup completed");
  return std::nullopt;
}

// Stops the conversation but keeps the object, so the queries can still ask it. Marking the effort
// as applied ends a wait that would otherwise go on counting as work in state_facts and as pending
// in campus_effort.
void ChatAgent::retire() {
  if (conversation) conversation->stop();
  retired = true;
  stopped = true;
  effort_applied = true;
}

// The adapter gets the agent itself, because a poll may have to change it, as when a Codex start
// arrives.
void ChatAgent::poll() {
  if (conversation) conversation->poll(*this);
}

EffectResult ChatAgent::apply_session_action(ProviderSessionAction action) {
  // Checked first because a retired agent still has its conversation. Both failures here are
  // Refused: the action has not been handed to the conversation.
  if (stopped) return std::unexpected(EffectFailure{EffectFailure::Kind::Refused, "Agent is stopped"});
  if (!conversation) return std::unexpected(EffectFailure{EffectFailure::Kind::Refused, "Provider is not ready"});
  return conversation->session_action(*this, std::move(action));
}

base::Status ChatAgent::set_session_model(const std::string& chosen) {
  if (!conversation) return base::fail("Provider is not ready");
  return conversation->set_model(*this, chosen);
}

base::Result<std::string> ChatAgent::set_session_effort(const std::string& chosen) {
  if (!conversation) return base::fail("Provider is not ready");
  return conversation->set_effort(*this, chosen);
}

base::Status ChatAgent::set_session_permissions(std::string_view mode) {
  std::optional<Permissions> chosen;
  if (mode == "read_only") chosen = Permissions::ReadOnly;
  else if (mode == "workspace") chosen = Permissions::Workspace;
  else if (mode == "auto") chosen = Permissions::Auto;
  else if (mode == "full_access") chosen = Permissions::FullAccess;
  // An unknown mode is refused before the conversation is asked; the names must match exactly.
  if (!chosen) return base::fail("Unknown Codex permissions mode");
  if (!conversation) return base::fail("Provider is not ready");
  if (auto set = conversation->set_permissions(chosen); !set) return set;
  // Recorded only after the conversation has accepted the mode, so a refusal leaves both fields as
  // they were. "read_only" turns edits off and the other three modes turn them on.
  permissions = chosen;
  allow_edits = *chosen != Permissions::ReadOnly;
  return base::ok();
}

Conversation::~Conversation() = default;

// This and the two defaults below answer for an adapter that does not override them.
// AcpConversation is one, so these direct changes fail for its agents even when they are
// connected.
base::Status Conversation::set_model(ChatAgent&, const std::string&) { return base::fail("Provider is not ready"); }

base::Result<std::string> Conversation::set_effort(ChatAgent&, const std::string&) {
  return base::fail("Provider is not ready");
}

base::Status Conversation::set_permissions(std::optional<codex::Permissions>) {
  return base::fail("Provider is not ready");
}

}  // namespace conversation_view
