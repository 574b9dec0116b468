#pragma once
// One structured agent of the desktop: a provider tool driven over its machine protocol (Codex's
// application server, or Kiro, Cursor, OpenCode and Claude Code behind the ACP conversation) and
// shown as a conversation. The agent owns one `Conversation` (the seam over both protocol
// families), its transcript console and the settings the user chose that have not reached the
// provider yet. Once per frame `poll` lets the conversation carry those choices to the provider
// one step at a time.
//
// Everything here runs on the user-interface thread; the only other thread is the short-lived
// start thread of a Codex agent, which shares nothing with the agent but the one-result channel.
//
// Members are listed in the order in which they are released (the destructor releases them
// explicitly in that order, which is not the order C++ would choose).

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/conversation.hpp"
#include "conversation_view/conversation.hpp"
#include "base/channel.hpp"
#include "base/ids.hpp"
#include "base/process/env_pairs.hpp"
#include "base/result.hpp"
#include "codex/conversation.hpp"
#include "local_tools/local_tools.hpp"
#include "agent_card/agent_card.hpp"
#include "providers/command.hpp"
#include "storage/account_switch.hpp"
#include "storage/codex_permissions.hpp"
#include "structured/structured.hpp"
#include "structured_console/console.hpp"
#include "structured_console/console_view.hpp"
#include "media_viewer/media_viewer.hpp"

namespace gui {
class Context;
}

namespace conversation_view {

struct AccountPicker;
struct RoomChoice;
enum class ManagerRole : std::uint8_t;
using structured::ProviderKind;
using Permissions = codex::Permissions;

// The loopback tool bridge of an ACP or Claude Code agent: started just before its process, whose
// environment it extends, and dropped with the agent.
using Bridge = local_tools::Bridge;

// What the campus draws for an agent.
enum class CampusStatus : std::uint8_t { Ready, Working, Approval, Connecting, Paused, Complete, Error, Quota, Offline };
std::string_view campus_status_name(CampusStatus status);

// The one state of a structured agent from which every place (office, sidebar, inspector) takes
// its word, so that no two places contradict each other.
enum class AgentState : std::uint8_t {
  Stopped,     // the agent was stopped
  Starting,    // no conversation yet
  Connecting,  // the provider has not finished its handshake
  Quota,       // the provider's usage limit stopped it
  NeedsInput,  // approvals, permissions or questions wait for the user
  Working,     // a turn or request runs, or a chosen effort is not applied yet
  Error,       // the agent or its conversation reports an error, or the last turn failed
  Opening,     // the session is being opened or resumed
  Setup,       // connected, but no session yet
  Paused,      // the start is held, or the last turn was cancelled
  Complete,    // the last turn completed
  Ready,       // idle
};

// What the state is derived from; gathered by `ChatAgent::state`.
struct StateFacts {
  bool stopped = false;
  bool conversation = false;  // a live conversation exists
  bool connected = false;     // its handshake finished
  bool usage_limited = false;
  bool awaiting_decision = false;
  bool working = false;
  bool error = false;
  bool opening = false;
  bool session = false;
  bool paused = false;
  std::optional<structured::TurnOutcome> last_outcome;
};

AgentState agent_state(const StateFacts& facts);
// The sidebar card's word.
std::string_view sidebar_word(AgentState state);
// The campus status the office draws.
CampusStatus campus_status_of(AgentState state);
// The inspector's activity line; `decision` and `turn` are the conversation's own words for a
// pending decision and a running turn.
std::string inspector_word(AgentState state, std::string_view decision, std::string_view turn);

// The author names with which each provider's own messages are recorded.
std::string_view provider_author(ProviderKind provider);
// "Codex", "Kiro", "Cursor", "OpenCode", "Claude".
std::string_view provider_label(ProviderKind provider);

// Whether a configuration option of an ACP conversation is its reasoning-effort option.
bool acp_option_is_effort(const acp::ConfigOption& option);

// The first non-blank line of a text, trimmed and cut to 120 characters; none when all is blank.
std::optional<std::string> activity_summary(std::string_view text);

inline constexpr std::string_view handoff_preamble =
    "Continue this agent's existing task in the same workspace. This is a NEW provider conversation after an "
    "account switch, not an exact session resume. Recent transcript follows; it may omit older context. Inspect "
    "current files and results before acting. Do not blindly repeat commands or completed actions. Preserve "
    "unrelated changes and prior permissions. Ask if the remaining task cannot be determined.";

class ChatAgent {
 public:
  ChatAgent(ChatAgent&&) noexcept = default;
  ChatAgent& operator=(ChatAgent&&) noexcept = default;
  ChatAgent(const ChatAgent&) = delete;
  ChatAgent& operator=(const ChatAgent&) = delete;
  ~ChatAgent();

  // An agent of the provider: Codex through `start_with_env`, any other through `start_acp_with_env`.
  static ChatAgent start(ProviderKind provider, std::string name, std::size_t workspace, base::GroupId group,
                         const providers::Command& command, const std::string& folder,
                         base::process::EnvPairs environment);
  // A Codex agent: its conversation starts on a thread of its own and arrives in a later poll.
  static ChatAgent start_with_env(std::string name, std::size_t workspace, base::GroupId group,
                                  const providers::Command& command, const std::string& folder,
                                  base::process::EnvPairs environment);
  // An agent of any other provider; its conversation is started here and initialises in later
  // polls. Failures leave the agent stopped with its sentence.
  static ChatAgent start_acp_with_env(std::string name, std::size_t workspace, base::GroupId group,
                                      ProviderKind provider, const providers::Command& command,
                                      const std::string& folder, base::process::EnvPairs environment);

  // Once per frame: takes a finished start, lets the conversation read its provider, then carries
  // the pending session, model, effort and prompt to it.
  void poll();

  // Session setup and the remote setters of a running Codex agent.
  EffectResult apply_session_action(ProviderSessionAction action);
  base::Status set_session_model(const std::string& model);
  base::Result<std::string> set_session_effort(const std::string& effort);
  base::Status set_session_permissions(std::string_view mode);

  // Sends the text as a new user turn.
  base::Status send_task(const std::string& text);
  std::optional<std::string> session_id() const;
  // The same without copying, valid until the agent or its conversation changes.
  std::optional<std::string_view> session_view() const;
  std::string handoff_text() const;
  std::optional<std::string> latest_reply() const;
  void set_activity(std::string_view text);
  StateFacts state_facts() const;
  AgentState state() const { return agent_state(state_facts()); }
  std::string activity_label() const;
  CampusStatus campus_status() const { return campus_status_of(state()); }
  std::string campus_effort() const;
  std::string selected_model() const;
  std::string_view selected_model_view() const;
  std::optional<std::string> launch_setup_error() const;
  // The conversation's messages as (author, text), oldest first.
  std::vector<std::pair<std::string, std::string>> messages() const;

  // Stops the conversation and marks the agent for removal.
  void retire();
  // The conversation is still starting on its own thread.
  bool starting() const { return conversation && conversation->starting(); }
  // This program's tools inside the provider's protocol, when it has them and is live.
  DynamicTools* dynamic_tools() { return conversation ? conversation->dynamic_tools() : nullptr; }
  // The provider process runs and takes requests.
  bool live() const { return conversation && conversation->live(); }
  // The protocol's own conversation, for the features only its family has; null on the other
  // family and while none is live.
  codex::Conversation* codex() { return conversation ? conversation->codex() : nullptr; }
  const codex::Conversation* codex() const { return conversation ? conversation->codex() : nullptr; }
  acp::Conversation* acp() { return conversation ? conversation->acp() : nullptr; }
  const acp::Conversation* acp() const { return conversation ? conversation->acp() : nullptr; }

  // Draws the conversation panel (part of the inspector) into the current window. With a picker
  // the identity card offers the account chooser and the provider maintenance buttons, and the
  // picker receives the account the user chose. The rooms and the agent's manager role name the
  // role on the card's avatar; `collaboration` draws the card's collaboration strip. `above` draws
  // the inspector's own rows above the panel, which scroll with the panel's top where the
  // inspector is short.
  void show(gui::Context& ui, AccountPicker* picker = nullptr, const RoomChoice* rooms = nullptr,
            ManagerRole role = {}, std::function<void()> collaboration = {}, std::function<void()> above = {});
  // Opens the image the transcript asked to preview (resolved against the row's folder, else the
  // conversation's) in place of any open viewer, and draws the open viewer.
  void media_viewer_ui(gui::Context& ui);

  // --- fields, in release order ---
  storage::AccountSwitch account_switch;
  std::optional<std::string> handoff;
  std::optional<Bridge> bridge;
  structured_console::Console console;
  structured_console::ConsoleView console_view;
  // At most one image viewer per agent; dropped when its window closes.
  std::optional<media_viewer::MediaViewer> media_viewer;
  std::optional<std::string> outgoing_message;
  std::map<std::string, std::string> answer_drafts;
  std::map<std::string, std::string> steered_rows;
  std::set<std::string> expanded_tasks;
  std::string name;
  // The provider conversation behind the seam; the agent holds exactly one from its start on.
  std::unique_ptr<Conversation> conversation;
  std::string runtime_label;
  std::string error;
  std::string model;
  std::optional<std::string> queued_prompt;
  // The instruction the agent was started with; kept after it was sent, for the agent's desk.
  std::optional<std::string> initial_instruction;
  std::optional<std::string> activity;
  // Why the agent's saved records could not be kept, as last reported in the status line.
  std::optional<std::string> keep_refusal;
  std::string pending_model;
  std::string effort;
  std::optional<std::string> saved_session;
  // The provider's session file as the kept-conversation sync found it last.
  std::optional<std::string> session_file;
  std::optional<std::uint64_t> account;
  base::AgentId id{};
  std::uint64_t generation = 1;
  std::size_t workspace = 0;
  base::GroupId group{};
  // The room's position in its workspace (the settings' "group" of a saved conversation).
  std::size_t room = 0;
  bool paused = false;
  bool managed = false;
  bool allow_edits = false;
  bool coordination = false;
  bool effort_applied = false;
  bool open_session = true;
  bool session_recorded = false;
  bool kept = false;
  bool retired = false;
  bool stopped = false;
  bool diagnostics_open = false;
  // The conversation was given the window's waker.
  bool wakes_window = false;
  // Whether the conversation was drawn in the last frame, for the provider's reader, which wakes
  // the window at once for what it sends to a conversation shown and asks for a frame soon for one
  // that is not (see `Structured::step_repaint`).
  std::shared_ptr<std::atomic<bool>> shown = std::make_shared<std::atomic<bool>>(false);
  // The frame in which the conversation was last drawn.
  std::uint64_t shown_frame = 0;
  bool confirm_retire = false;
  // The name before an edit in the identity card, while the edit lasts.
  std::optional<std::string> rename_before;
  // The name before an edit the identity card committed, until the application has checked and
  // saved the new name (the rename field edits `name` in place).
  std::optional<std::string> renamed_from;
  // The saved conversation asked for a new provider session instead of its thread.
  bool new_session_pending = false;
  // The console was offered the conversation's saved history.
  bool history_offered = false;
  ProviderKind provider = ProviderKind::Codex;
  std::optional<Permissions> permissions;
  // The provider's maintenance state for this frame, set by the inspector before it draws the
  // agent; the identity card sets its request flags there. None draws no provider controls.
  std::optional<inspector_card::ProviderControls> provider_controls;

 private:
  ChatAgent() = default;
  void release();
  void set_error(std::string text) { error = std::move(text); }
};

}  // namespace conversation_view
