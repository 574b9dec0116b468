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

namespace conversation_view {

namespace {

constexpr std::size_t latest_reply_chars = 2000;
constexpr std::size_t handoff_bytes = 24000;
constexpr std::size_t activity_chars = 120;

std::string operating_system_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return "linux";
  return base::text::ascii_lower(names.sysname);
}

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

base::Result<Bridge> Bridge::start(base::process::EnvPairs& environment) {
  (void)environment;
  return Bridge{};
}

std::string_view campus_status_name(CampusStatus status) {
  static constexpr std::array<std::string_view, 9> names = {"Ready",    "Working", "Approval", "Connecting", "Paused",
                                                            "Complete", "Error",   "Quota",    "Offline"};
  return names[static_cast<std::size_t>(status)];
}

std::string_view provider_author(ProviderKind provider) { return provider_label(provider); }

std::string_view provider_label(ProviderKind provider) {
  static constexpr std::array<std::string_view, 5> labels = {"Codex", "Kiro", "Cursor", "OpenCode", "Claude"};
  return labels[static_cast<std::size_t>(provider)];
}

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
  // Each conversation ends its provider process.
  codex.reset();
  acp.reset();
  runtime_label.clear();
  // A start thread still running finds its receiver gone and drops the conversation it built.
  codex_start.reset();
  error.clear();
  model.clear();
  queued_prompt.reset();
  activity.reset();
  pending_model.clear();
  effort.clear();
  saved_session.reset();
  session_file.reset();
  keep_refusal.reset();
}

ChatAgent ChatAgent::start_with_env(std::string name, std::size_t workspace, base::GroupId group,
                                    const providers::Command& command, const std::string& folder,
                                    base::process::EnvPairs environment) {
  ChatAgent agent;
  agent.runtime_label = fmt::format("Local · {}", operating_system_name());
  auto [sender, receiver] = base::unbounded<CodexStart>();
  auto started = base::start_worker(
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
  } else {
    agent.codex_start = std::move(receiver);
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
  agent.allow_edits = true;
  const std::uint8_t code = acp_code(provider);
  auto bridge = Bridge::start(environment);
  if (!bridge) {
    agent.error = "Local app tools could not start: " + bridge.error();
    agent.stopped = true;
    return agent;
  }
  agent.bridge = std::move(*bridge);
  auto conversation = acp::Conversation::start_with_env(command, folder, code, std::move(environment));
  if (conversation) {
    agent.acp.emplace(std::move(*conversation));
  } else {
    agent.error = conversation.error();
    agent.stopped = true;
  }
  return agent;
}

base::Status ChatAgent::send_task(const std::string& text) {
  if (codex) return codex->send_turn(text);
  if (acp) return acp->send_prompt(text);
  return base::fail("Agent is starting");
}

std::optional<std::string_view> ChatAgent::session_view() const {
  if (codex && codex->chat().thread_id) return *codex->chat().thread_id;
  if (acp && acp->state().session_id) return *acp->state().session_id;
  if (saved_session) return *saved_session;
  return std::nullopt;
}

std::optional<std::string> ChatAgent::session_id() const {
  if (auto view = session_view()) return std::string(*view);
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> ChatAgent::messages() const {
  std::vector<std::pair<std::string, std::string>> all;
  if (codex) {
    for (const auto& message : codex->chat().messages) all.emplace_back(message.author, message.text);
  } else if (acp) {
    for (const auto& message : acp->state().messages) all.emplace_back(message.author, message.text);
  }
  return all;
}

std::string ChatAgent::handoff_text() const {
  const auto all = messages();
  std::size_t total = 0;
  std::size_t included = 0;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const std::size_t cost = it->first.size() + it->second.size() + (included == 0 ? 0 : 4);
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
  auto newest = [&](const auto& list, std::string_view author) -> std::optional<std::string> {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->author == author) return std::string(base::text::first_chars(it->text, latest_reply_chars));
    }
    return std::nullopt;
  };
  if (codex) return newest(codex->chat().messages, "Codex");
  if (acp) return newest(acp->state().messages, acp::provider_display_name(acp->provider()));
  return std::nullopt;
}

void ChatAgent::set_activity(std::string_view text) { activity = activity_summary(text); }

std::string ChatAgent::activity_label() const {
  if (stopped) return "Stopped";
  if (codex) {
    const codex::ChatState& chat = codex->chat();
    if (!chat.approvals.empty()) {
      switch (chat.approvals.front().kind) {
        case codex::ApprovalKind::FileChange: return "Awaiting file-change approval";
        case codex::ApprovalKind::Command: return "Awaiting command approval";
        case codex::ApprovalKind::Questions: return "Awaiting your answer";
      }
    }
    if (!chat.last_error.empty()) return "Provider error — open inspector";
    if (chat.busy) {
      return chat.active_items.empty() ? "Waiting for provider activity" : chat.active_items.back().second;
    }
    if (!chat.ready) return "Connecting";
    return chat.thread_id ? "Ready" : "Setup";
  }
  if (acp) {
    const acp::State& state = acp->state();
    if (!state.permissions.empty()) return "Awaiting tool permission";
    if (!state.error.empty()) return "Provider error — open inspector";
    if (state.busy) return state.activities.empty() ? "Waiting for provider activity" : state.activities.back();
    if (!state.initialized) return "Connecting";
    return state.session_id ? "Ready" : "Setup";
  }
  return "Starting";
}

CampusStatus ChatAgent::campus_status() const {
  if (stopped) return CampusStatus::Offline;
  if (codex && codex->chat().usage_limited) return CampusStatus::Quota;
  if ((codex && !codex->chat().approvals.empty()) || (acp && !acp->state().permissions.empty())) {
    return CampusStatus::Approval;
  }
  if ((!effort.empty() && !effort_applied) || (codex && codex->chat().busy) ||
      (acp && (acp->state().busy || !acp->pending().empty()))) {
    return CampusStatus::Working;
  }
  if (!error.empty() || (codex && !codex->chat().last_error.empty()) || (acp && !acp->state().error.empty())) {
    return CampusStatus::Error;
  }
  if (open_session || !session_id()) return CampusStatus::Connecting;
  if (paused) return CampusStatus::Paused;
  if (!console.last_outcome) return CampusStatus::Ready;
  switch (*console.last_outcome) {
    case structured::TurnOutcome::Completed: return CampusStatus::Complete;
    case structured::TurnOutcome::Cancelled: return CampusStatus::Paused;
    case structured::TurnOutcome::Failed: return CampusStatus::Error;
    case structured::TurnOutcome::LimitReached: return CampusStatus::Quota;
    case structured::TurnOutcome::Unknown: return CampusStatus::Error;
  }
  return CampusStatus::Ready;
}

std::string ChatAgent::campus_effort() const {
  if (acp && acp->state().confirmed_effort) return *acp->state().confirmed_effort;
  if (effort.empty()) return "Provider default";
  if (effort_applied) return effort;
  return effort + " · pending";
}

std::string_view ChatAgent::selected_model_view() const {
  if (acp) {
    for (const acp::ConfigOption& option : acp->state().config_options) {
      if (base::text::equals_ignore_ascii_case(option.category, "model")) return option.current;
    }
    if (!acp->state().current_model.empty()) return acp->state().current_model;
  }
  return model.empty() ? pending_model : model;
}

std::string ChatAgent::selected_model() const { return std::string(selected_model_view()); }

std::optional<std::string> ChatAgent::launch_setup_error() const {
  if (!error.empty()) return error;
  if (acp) {
    if (!acp->state().setting_error.empty()) return acp->state().setting_error;
    if (!acp->state().error.empty()) return acp->state().error;
  }
  if (codex && !codex->chat().last_error.empty()) return codex->chat().last_error;
  if (stopped) return std::string("Provider process stopped before setup completed");
  return std::nullopt;
}

void ChatAgent::retire() {
  if (codex) codex->stop();
  if (acp) acp->stop();
  retired = true;
  stopped = true;
  effort_applied = true;
}

}  // namespace conversation_view
