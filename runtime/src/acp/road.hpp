#pragma once
// The inside of one `acp::Conversation`: what its two roads share (the provider process, the
// visible state, the request table, the event queue and the turn bound to the conversation) and
// the one interface through which the conversation reaches the road it was started on: the
// Agent Client Protocol road of this module or the Claude Code road of `acp::claude`. The road is
// chosen at start and never changes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "acp/conversation.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "provider_frames/provider_frames.hpp"
#include "providers/command.hpp"
#include "rpc_process/rpc_process.hpp"
#include "storage/plugin_server.hpp"
#include "structured/structured.hpp"

namespace acp::detail {

class Road {
 public:
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;
  virtual ~Road();

  // Drains at most 128 inbound items, then runs the checks that follow the draining.
  void poll();
  void stop();
  std::string diagnostics() const;
  void push_event(structured::StructuredEventKind kind, std::optional<LocalTurnId> turn);
  std::vector<structured::ProviderEvent> drain_events();
  // Sends a JSON-RPC request and records it by its id with the time it was sent.
  base::Status request(std::string_view method, boost::json::value params, Pending entry);
  boost::json::value mcp_servers() const;
  std::string remote_approval_binding(const boost::json::value& id) const;

  // What differs between the roads.
  virtual base::Status new_session() = 0;
  virtual base::Result<LocalTurnId> send_prompt(std::string_view text, std::uint8_t source,
                                                std::optional<std::uint64_t> correlation) = 0;
  virtual base::Result<std::optional<LocalTurnId>> steer(std::string_view text);
  virtual base::Status cancel() = 0;
  // Gives up the bound turn whose answer was lost; with `cancel` also asks the provider to stop it
  // and keeps new prompts out until it answers.
  virtual void abandon_uncertain_turn(bool cancel);
  virtual void reconcile_uncertain_turn();
  virtual base::Status respond_permission(const boost::json::value& id, std::string_view option_id) = 0;
  virtual base::Status answer_questions(const boost::json::value& id, boost::json::value answers);
  virtual std::optional<std::string> session_file(std::string_view session_id) const = 0;
  virtual base::Status load_session_at(std::string_view session_id,
                                       const std::optional<std::filesystem::path>& file) = 0;
  virtual base::Status set_model(std::string_view model) = 0;
  virtual base::Status set_mode(std::string_view mode) = 0;
  virtual base::Status set_config_option(std::string_view option, std::string_view value) = 0;
  virtual base::Status request_effort(std::optional<std::string> level);
  virtual base::Status background_task(const std::optional<std::string>& tool_use_id);
  virtual base::Status stop_task(std::string_view task_id);
  virtual const claude::Wire* wire() const { return nullptr; }

 protected:
  Road() = default;

  // One inbound frame, already parsed.
  virtual void handle_frame(boost::json::value frame) = 0;
  // A frame the reader could not hand over, with the description already queued as a notice.
  virtual void handle_skipped(const provider_frames::Inbound::Skipped& skipped, const std::string& description) = 0;
  // After the draining: the road's own time limits and probes.
  virtual void after_drain(base::MonoTime now) = 0;
  // Ends the bound turn, if there is one, with the outcome and what its reply holds.
  virtual void end_turn(structured::TurnOutcome outcome) = 0;

  // The stream ended or the transport failed: the bound turn ends as Unknown, every pending
  // request of the user is announced as cleared, and the conversation stops.
  void end_stream(std::string reason);
  std::optional<LocalTurnId> current_turn() const;
  // Refuses a prompt the conversation cannot take now, with the sentence for the user.
  base::Status check_prompt(std::string_view text) const;
  // Refuses a change of the "model" or "mode" the conversation cannot take now: no session, a
  // running turn, a choice the provider did not advertise, or a change of that kind still waiting.
  base::Status check_choice(std::string_view kind, const std::vector<std::pair<std::string, std::string>>& advertised,
                            std::string_view choice) const;
  // Queues the turn-started event of the bound turn once.
  void announce_turn_started();
  // Drops every pending permission, announcing each as cleared (not allowed).
  void clear_permissions();
  // The pending permission request with this id, or null.
  const Permission* pending_permission(const boost::json::value& id) const;
  // The option of a pending request that an answer chose: "Permission request is no longer
  // pending" or "Permission option is not valid for this request" when there is none.
  base::Result<const PermissionOption*> permission_option(const boost::json::value& id,
                                                          std::string_view option_id) const;
  // The provider has the answer: the request goes, announced as resolved.
  void settle_permission(const boost::json::value& id, bool allowed);
  void send_reply(const boost::json::value& id, boost::json::value result);
  void send_error(const boost::json::value& id, std::int64_t code, std::string_view message);
  // Binds a turn to the conversation and starts its reply afresh.
  void bind_turn(ActiveTurn turn);
  // Appends assistant text to the bound turn's reply within the retained reply limit.
  void collect_reply(std::string_view chunk, bool report_overflow);
  // The final reply of the bound turn, leaving the reply empty.
  std::optional<std::string> take_reply();
  bool process_exited() const { return !process_ || process_->exited(); }

  friend class acp::Conversation;

  std::unique_ptr<RpcProcess> process_;
  State state_;
  std::map<std::uint64_t, Pending> pending_;
  // When each entry of `pending_` was sent, by the same id.
  std::map<std::uint64_t, base::MonoTime> sent_at_;
  structured::EventQueue events_;
  std::string reply_;
  std::string cwd_;
  std::optional<std::filesystem::path> kiro_home_;
  std::optional<McpServer> mcp_server_;
  std::vector<plugins::PluginServer> plugins_;
  std::uint8_t provider_ = 0;
  std::shared_ptr<const base::Clock> clock_;
  base::MonoTime started_{};
  std::uint64_t next_request_id_ = 1;
  std::optional<ActiveTurn> active_turn_;
  std::uint64_t next_turn_ = 1;
  bool turn_started_ = false;
  bool reply_overflowed_ = false;
  bool can_load_session_ = false;
  bool fresh_session_ = false;
};

}  // namespace acp::detail

namespace acp::claude {

// Starts Claude Code in its stream-JSON mode: the road of a conversation with provider code 3,
// defined by the Claude Code module.
base::Result<std::unique_ptr<detail::Road>> start_with_env(const providers::Command& command,
                                                           const std::string& folder, EnvPairs env,
                                                           std::shared_ptr<const base::Clock> clock);

}  // namespace acp::claude
