#pragma once
// The Claude Code road of a conversation: Claude Code's stream-JSON wire behind the conversation's
// road interface. Everything Claude Code specific lives here; the shared state is the road's base.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "acp/road.hpp"
#include "acp_claude/claude.hpp"

namespace acp::claude {

class Road final : public acp::detail::Road {
 public:
  static base::Result<std::unique_ptr<acp::detail::Road>> start(const providers::Command& command,
                                                                const std::string& folder, EnvPairs env,
                                                                std::shared_ptr<const base::Clock> clock);
  ~Road() override;

  base::Status new_session() override;
  base::Result<LocalTurnId> send_prompt(std::string_view text, std::uint8_t source,
                                        std::optional<std::uint64_t> correlation) override;
  base::Result<std::optional<LocalTurnId>> steer(std::string_view text) override;
  base::Status cancel() override;
  base::Status respond_permission(const boost::json::value& id, std::string_view option_id) override;
  base::Status answer_questions(const boost::json::value& id, boost::json::value answers) override;
  std::optional<std::string> session_file(std::string_view session_id) const override;
  base::Status load_session_at(std::string_view session_id, const std::optional<std::filesystem::path>& file) override;
  base::Status set_model(std::string_view model) override;
  base::Status set_mode(std::string_view mode) override;
  base::Status set_config_option(std::string_view option, std::string_view value) override;
  base::Status background_task(const std::optional<std::string>& tool_use_id) override;
  base::Status stop_task(std::string_view task_id) override;
  const Wire* wire() const override { return &wire_; }

 private:
  Road() = default;

  void handle_frame(boost::json::value frame) override;
  void handle_skipped(const provider_frames::Inbound::Skipped& skipped, const std::string& description) override;
  void after_drain(base::MonoTime now) override;
  void end_turn(structured::TurnOutcome outcome) override;

  // Control requests in both directions.
  base::Status send_control(boost::json::value body, Control control);
  // The control response frame of a success answer, as it is sent.
  static boost::json::value response_frame(const std::string& request_id, boost::json::value body);
  base::Status control_response(const std::string& request_id, boost::json::value body);
  void control_error(const std::string& request_id);
  void handle_control_response(const boost::json::value& response);
  void settle_control(Control control, bool failed, const std::string& error, const boost::json::value& body);
  void initialized(const boost::json::value& answer);
  void refresh_effort_option();
  void queue_ready();
  // Controls that wait longer than the answer limit fail as Claude Code's refusal would.
  void expire_controls(base::MonoTime now);

  // Stream frames and turns, one handler per frame type.
  void on_control_response(const boost::json::value& frame);
  void on_control_request(const boost::json::value& frame);
  void on_control_cancel(const boost::json::value& frame);
  void on_user(const boost::json::value& frame);
  void on_assistant(const boost::json::value& frame);
  void on_stream_event(const boost::json::value& frame);
  void on_result(const boost::json::value& frame);
  void on_command_lifecycle(const boost::json::value& frame);
  void on_rate_limit(const boost::json::value& frame);
  void on_system(const boost::json::value& frame);
  void on_init(const boost::json::value& frame);
  std::string item_key(std::uint64_t index) const;
  void turn_started();
  void provider_turn();
  void finish_turn(structured::TurnOutcome outcome, std::optional<std::string> result);
  void text_delta(std::uint64_t index, const std::string& text);
  void text_block(std::uint64_t index, const std::string& text);
  void tool_use(const boost::json::value& block);
  void tool_result(const boost::json::value& block);

  // Permissions and questions.
  void permission(const std::string& request_id, const boost::json::value& request);
  // Denies every pending permission with the message and announces each as cleared.
  void deny_pending(std::string_view message);
  // Sends an answer to a pending permission and, once it is on its way, clears the permission.
  base::Status answer_permission(const boost::json::value& id, const std::string& request_id,
                                 boost::json::value body, bool allowed);

  // Saved sessions.
  std::optional<std::filesystem::path> mcp_config() const;
  // Replaces the process with a new Claude Code run with these protocol arguments.
  base::Status restart(std::vector<std::string> args);
  void restore_history();
  void resume_fallback(const std::string& reason);

  // Usage.
  void request_usage();
  void context_usage(const boost::json::value& answer);
  void plan_usage(const boost::json::value& answer);
  void rate_limit(const boost::json::value& info);

  // Tasks.
  void task_started(const boost::json::value& frame);
  void task_updated(const boost::json::value& frame);
  void task_progress(const boost::json::value& frame);
  void task_notification(const boost::json::value& frame);
  void background_tasks_changed(const boost::json::value& frame);
  void subagent_frame(const boost::json::value& frame);

  Wire wire_;
};

}  // namespace acp::claude
