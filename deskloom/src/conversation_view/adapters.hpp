#pragma once
// The two adapters behind `Conversation`: Codex's application server, whose conversation starts
// on a thread of its own and arrives in a later poll, and the Agent Client Protocol conversation
// (Kiro, Cursor, OpenCode, and Claude Code over its own wire), started in place. Only the agent's
// start functions make them.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "acp/conversation.hpp"
#include "base/channel.hpp"
#include "base/worker.hpp"
#include "codex/conversation.hpp"
#include "storage/account_switch.hpp"
#include "conversation_view/conversation.hpp"

namespace conversation_view {

// What arrives from a Codex start thread: the started conversation or why it did not start.
using CodexStart = std::variant<codex::Conversation, std::string>;

class CodexConversation final : public Conversation, private DynamicTools {
 public:
  // Waits for the conversation from the start thread, which it holds as `starter`; none: the
  // start itself failed.
  explicit CodexConversation(std::optional<base::Receiver<CodexStart>> start, base::Worker starter = {});
  ~CodexConversation() override;

  void poll(ChatAgent& agent) override;
  std::vector<structured::ProviderEvent> drain_events() override;
  base::Status send(const std::string& text) override;
  base::Result<structured::LocalTurnId> send_correlated(const std::string& text, std::uint8_t origin,
                                                       std::uint64_t correlation) override;
  void stop() override;
  base::Result<std::string> interrupt_turn() override;
  bool live() const override { return live_.has_value(); }
  bool starting() const override { return start_.has_value(); }
  void abandon_start() override { start_.reset(); }
  bool idle() const override;
  bool working() const override;
  bool quiet(const ChatAgent& agent) const override;
  void set_wake(std::function<void()> wake) override;
  bool settled(const ChatAgent& agent) const override;
  std::optional<std::string_view> session() const override;
  bool history_loaded(const ChatAgent& agent) const override;
  std::string error() const override;
  std::string setup_error() const override { return error(); }
  std::string diagnostics() const override;
  bool connected() const override;
  std::string decision_label() const override;
  std::string turn_label() const override;
  std::vector<std::pair<std::string, std::string>> messages() const override;
  std::optional<std::string> latest_reply(std::size_t chars) const override;
  bool awaiting_decision() const override;
  std::vector<Decision> decisions() const override;
  base::Status respond(const Decision& decision, const Response& response) override;
  base::Result<ResumeTarget> resume_target(const ChatAgent& agent) const override;
  std::optional<std::string> rollout_file() const override;
  std::vector<std::pair<std::string, std::string>> offered_models() const override;
  base::Status set_model(ChatAgent& agent, const std::string& model) override;
  base::Result<std::string> set_effort(ChatAgent& agent, const std::string& effort) override;
  base::Status set_permissions(std::optional<codex::Permissions> permissions) override;
  EffectResult session_action(ChatAgent& agent, ProviderSessionAction action) override;
  bool usage_limited() const override;
  DynamicTools* dynamic_tools() override { return live_ ? this : nullptr; }
  codex::Conversation* codex() override { return live_ ? &*live_ : nullptr; }
  const codex::Conversation* codex() const override { return live_ ? &*live_ : nullptr; }

 private:
  std::optional<codex::ToolCall> take_call() override;
  base::Status finish(const codex::ToolCall& call, const base::Result<boost::json::value>& outcome) override;
  base::Status finish_text(const codex::ToolCall& call, const base::Result<std::string>& outcome) override;
  base::Status receive_peer(std::string_view sender, std::string_view message) override;

  // Takes a finished start; true once the conversation is live.
  void take_start(ChatAgent& agent);

  // Given to the live conversation when it arrives from its start thread.
  std::function<void()> wake_;
  // Released in this order: the live conversation ends its process; a start thread still running
  // then finds its receiver gone and drops the conversation it built; the thread is joined last.
  base::Worker starter_;
  std::optional<codex::Conversation> live_;
  std::optional<base::Receiver<CodexStart>> start_;
};

class AcpConversation final : public Conversation {
 public:
  // None: the start failed and the agent holds the reason.
  explicit AcpConversation(std::optional<acp::Conversation> live);
  ~AcpConversation() override;

  void poll(ChatAgent& agent) override;
  std::vector<structured::ProviderEvent> drain_events() override;
  base::Status send(const std::string& text) override;
  base::Result<structured::LocalTurnId> send_correlated(const std::string& text, std::uint8_t origin,
                                                       std::uint64_t correlation) override;
  void stop() override;
  base::Result<std::string> interrupt_turn() override;
  bool live() const override { return live_.has_value(); }
  bool idle() const override;
  bool working() const override;
  bool quiet(const ChatAgent& agent) const override;
  std::optional<std::string_view> session() const override;
  bool history_loaded(const ChatAgent& agent) const override;
  std::string error() const override;
  std::string setup_error() const override;
  std::string diagnostics() const override;
  bool connected() const override;
  std::string decision_label() const override;
  std::string turn_label() const override;
  std::vector<std::pair<std::string, std::string>> messages() const override;
  std::optional<std::string> latest_reply(std::size_t chars) const override;
  bool awaiting_decision() const override;
  std::vector<Decision> decisions() const override;
  base::Status respond(const Decision& decision, const Response& response) override;
  base::Result<ResumeTarget> resume_target(const ChatAgent& agent) const override;
  std::optional<std::string> found_session_file() const override;
  std::vector<std::pair<std::string, std::string>> offered_models() const override;
  bool loads_sessions() const override;
  std::optional<std::string_view> reported_model() const override;
  std::optional<std::string_view> reported_effort() const override;
  EffectResult session_action(ChatAgent& agent, ProviderSessionAction action) override;
  acp::Conversation* acp() override { return live_ ? &*live_ : nullptr; }
  const acp::Conversation* acp() const override { return live_ ? &*live_ : nullptr; }

 private:
  // The session has seen no prompt and nothing waits on it.
  bool never_used(const ChatAgent& agent) const;

  std::optional<acp::Conversation> live_;
};

// What both adapters share when they resume a saved session or answer a session action.
namespace adapter_support {

inline std::optional<std::filesystem::path> rollout_of(const storage::AccountSwitch& account_switch) {
  if (!account_switch.rollout_path) return std::nullopt;
  return std::filesystem::path(*account_switch.rollout_path);
}

inline bool existing_absolute_file(const std::filesystem::path& path) {
  std::error_code ignored;
  return path.is_absolute() && std::filesystem::is_regular_file(path, ignored);
}

inline EffectFailure refused(std::string text) { return {EffectFailure::Kind::Refused, std::move(text)}; }
inline EffectFailure uncertain(std::string text) { return {EffectFailure::Kind::Uncertain, std::move(text)}; }

}  // namespace adapter_support

}  // namespace conversation_view
