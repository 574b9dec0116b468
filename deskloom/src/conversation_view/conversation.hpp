#pragma once
// What the desktop asks of a structured agent's provider conversation, whichever protocol the
// provider speaks. One adapter per protocol family implements it: Codex's application server, and
// the Agent Client Protocol conversation that also carries Claude Code. Everything outside the two
// adapters talks to this interface. What only one family can do is a capability named here
// (`dynamic_tools`); the provider-specific dialogs reach their protocol through `codex()` and
// `acp()`, which name it on purpose and are null on the other family.
//
// Every call runs on the user-interface thread and returns at once: answers arrive in later polls.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "storage/codex_permissions.hpp"
#include "structured/structured.hpp"

namespace boost::json {
class value;
}
namespace codex {
class Conversation;
struct ToolCall;
enum class ApprovalDecision : std::uint8_t;
}  // namespace codex
namespace acp {
class Conversation;
}  // namespace acp

namespace conversation_view {

class ChatAgent;

// The nested provider-session actions of the workspace action vocabulary.
namespace session_action {
struct AcpCreate {
  bool operator==(const AcpCreate&) const = default;
};
struct AcpRetry {
  bool operator==(const AcpRetry&) const = default;
};
struct RetryResume {
  bool operator==(const RetryResume&) const = default;
};
struct Create {
  std::string model;  // empty: the provider's default
  bool allow_edits = false;
  bool coordination = false;
  bool operator==(const Create&) const = default;
};
struct DisableCoordination {
  bool operator==(const DisableCoordination&) const = default;
};
}  // namespace session_action
using ProviderSessionAction =
    std::variant<session_action::AcpCreate, session_action::AcpRetry, session_action::RetryResume,
                 session_action::Create, session_action::DisableCoordination>;

// Why an action had no certain effect: refused (nothing changed) or uncertain (the request to the
// provider itself failed, so its effect may exist).
struct EffectFailure {
  enum class Kind : std::uint8_t { Refused, Uncertain };
  Kind kind = Kind::Refused;
  std::string text;
  bool operator==(const EffectFailure&) const = default;
};
using EffectResult = std::expected<void, EffectFailure>;

// What one decision the provider waits on asks of the user.
enum class DecisionKind : std::uint8_t { Command, FileChange, Questions, Permission };

// One decision the provider waits on, as the strip and the inspector offer it. Valid until the
// conversation is polled again.
struct Decision {
  DecisionKind kind = DecisionKind::Command;
  // The request's identifier as compact JSON text (a string keeps its quotes).
  std::string request;
  // The key that ties an answer to this very request; empty when none can be made.
  std::string binding;
  // A permission's own title; empty for an approval, which the viewer names by its kind.
  std::string title;
  // The request's parameters as the provider sent them (approvals only).
  const boost::json::value* params = nullptr;
  // The choices of an approval, in their fixed order.
  std::vector<codex::ApprovalDecision> decisions;
  // The options of a permission request as (identifier, name).
  std::vector<std::pair<std::string, std::string>> options;
  // The permission request carries questions that only the conversation panel can answer.
  bool has_details = false;

  // An approval of a command, a file change or questions, answered with a decision; otherwise a
  // permission request, answered with one of its options.
  bool approval() const { return kind != DecisionKind::Permission; }
};

// The answer to a decision: an approval's choice or a permission option's identifier.
using Response = std::variant<codex::ApprovalDecision, std::string>;

// The session a switched agent resumes and the provider's saved file of it.
struct ResumeTarget {
  std::optional<std::string> session;
  // Empty for providers that resume by id alone.
  std::string file;
  // The agent's session was never used: the new account starts an empty session.
  bool before_first_prompt = false;
};

// The tools this program serves inside the provider's own protocol (Codex's dynamic tools) and the
// peer messages that ride on it: calls are taken one at a time and finished by their identity.
// Providers without it reach this program's tools over MCP instead.
class DynamicTools {
 public:
  virtual std::optional<codex::ToolCall> take_call() = 0;
  virtual base::Status finish(const codex::ToolCall& call, const base::Result<boost::json::value>& outcome) = 0;
  virtual base::Status finish_text(const codex::ToolCall& call, const base::Result<std::string>& outcome) = 0;
  // Queues a message from another agent as the next user turn.
  virtual base::Status receive_peer(std::string_view sender, std::string_view message) = 0;

 protected:
  ~DynamicTools() = default;
};

class Conversation {
 public:
  Conversation() = default;
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
  // Ends the provider process.
  virtual ~Conversation();

  // The agent's step of the frame: reads what the provider sent, then carries the agent's pending
  // session, model, effort and prompt to it one step at a time.
  virtual void poll(ChatAgent& agent) = 0;
  // The provider events since the last call, oldest first.
  virtual std::vector<structured::ProviderEvent> drain_events() = 0;
  // Sends the text as a new user turn.
  virtual base::Status send(const std::string& text) = 0;
  // Sends a user turn bound to `correlation`, so that the row of the prompt follows it.
  virtual base::Result<structured::LocalTurnId> send_correlated(const std::string& text, std::uint8_t origin,
                                                               std::uint64_t correlation) = 0;
  virtual void stop() = 0;

  // Asks the provider to end the running turn; the sentence says what was sent.
  virtual base::Result<std::string> interrupt_turn() = 0;

  // --- state ---
  // The provider process runs and its conversation can take requests (a Codex start has arrived).
  virtual bool live() const = 0;
  // The conversation itself is still starting on its own thread.
  virtual bool starting() const { return false; }
  // The agent stopped before the start arrived: the start's result is no longer wanted.
  virtual void abandon_start() {}
  // A session is open and no turn runs: a user turn may go now.
  virtual bool idle() const = 0;
  // A turn or a request of the user runs.
  virtual bool working() const = 0;
  // Nothing at all is in flight for the agent: no turn, decision, setting or queued message.
  virtual bool quiet(const ChatAgent& agent) const = 0;
  // Has `wake` run (on another thread) whenever the provider sends something for the next poll.
  virtual void set_wake(std::function<void()> wake) { (void)wake; }
  // Whether the agent may go unpolled until the provider's next word wakes the window: nothing is
  // in flight and nothing waits on a clock. A family that cannot say is polled on a clock.
  virtual bool settled(const ChatAgent& agent) const {
    (void)agent;
    return false;
  }
  // The provider's session, once it has one.
  virtual std::optional<std::string_view> session() const = 0;
  // The saved session the agent asked for is open and its history can be shown.
  virtual bool history_loaded(const ChatAgent& agent) const = 0;
  virtual std::string error() const = 0;
  // The first setup failure of the provider, for the launch report.
  virtual std::string setup_error() const = 0;
  virtual std::string diagnostics() const = 0;
  // The provider finished its handshake.
  virtual bool connected() const = 0;
  // The words for the oldest pending decision, and for the running turn (its latest activity).
  virtual std::string decision_label() const = 0;
  virtual std::string turn_label() const = 0;
  // The conversation's messages as (author, text), oldest first, and the newest of the provider.
  virtual std::vector<std::pair<std::string, std::string>> messages() const = 0;
  virtual std::optional<std::string> latest_reply(std::size_t chars) const = 0;

  // --- decisions ---
  virtual bool awaiting_decision() const = 0;
  virtual std::vector<Decision> decisions() const = 0;
  // Answers the decision with that request; the caller found it in `decisions()`.
  virtual base::Status respond(const Decision& decision, const Response& response) = 0;

  // --- session, model and effort ---
  // Where a switched or restarted agent resumes; a refusal is the sentence for the user.
  virtual base::Result<ResumeTarget> resume_target(const ChatAgent& agent) const = 0;
  // The session file the provider keeps of the open session: replacing what the agent knows
  // (Codex's rollout), or found when the agent knows none.
  virtual std::optional<std::string> rollout_file() const { return std::nullopt; }
  virtual std::optional<std::string> found_session_file() const { return std::nullopt; }
  virtual bool loads_sessions() const { return true; }
  // The models the provider offers as (identifier, name); empty until it says.
  virtual std::vector<std::pair<std::string, std::string>> offered_models() const = 0;
  // The model and effort as the provider reports them, when it does.
  virtual std::optional<std::string_view> reported_model() const { return std::nullopt; }
  virtual std::optional<std::string_view> reported_effort() const { return std::nullopt; }
  // Setters of a running session; a provider that takes its choices through the poll refuses.
  virtual base::Status set_model(ChatAgent& agent, const std::string& model);
  virtual base::Result<std::string> set_effort(ChatAgent& agent, const std::string& effort);
  virtual base::Status set_permissions(std::optional<codex::Permissions> permissions);
  // Sets up a session on the user's request (the setup dialogs of each family).
  virtual EffectResult session_action(ChatAgent& agent, ProviderSessionAction action) = 0;
  // The provider's plan limit stopped the agent (Codex reports it).
  virtual bool usage_limited() const { return false; }

  // --- capabilities and features of one protocol family ---
  // Null when the provider has no tools of this program inside its protocol, or is not live.
  virtual DynamicTools* dynamic_tools() { return nullptr; }
  virtual codex::Conversation* codex() { return nullptr; }
  virtual const codex::Conversation* codex() const { return nullptr; }
  virtual acp::Conversation* acp() { return nullptr; }
  virtual const acp::Conversation* acp() const { return nullptr; }
};

}  // namespace conversation_view
