#pragma once
// The Agent Client Protocol road of a conversation (Kiro, Cursor, OpenCode): JSON-RPC requests
// recorded as typed pending entries, each answer settled by the handler of its kind.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "acp/road.hpp"

namespace acp::detail {

class AcpRoad final : public Road {
 public:
  static base::Result<std::unique_ptr<Road>> start(const providers::Command& command, const std::string& folder,
                                                   std::uint8_t provider, EnvPairs env,
                                                   std::shared_ptr<const base::Clock> clock);

  base::Status new_session() override;
  base::Result<LocalTurnId> send_prompt(std::string_view text, std::uint8_t source,
                                        std::optional<std::uint64_t> correlation) override;
  base::Status cancel() override;
  void abandon_uncertain_turn(bool cancel) override;
  void reconcile_uncertain_turn() override;
  base::Status respond_permission(const boost::json::value& id, std::string_view option_id) override;
  std::optional<std::string> session_file(std::string_view session_id) const override;
  base::Status load_session_at(std::string_view session_id, const std::optional<std::filesystem::path>& file) override;
  base::Status set_model(std::string_view model) override;
  base::Status set_mode(std::string_view mode) override;
  base::Status set_config_option(std::string_view option, std::string_view value) override;
  base::Status request_effort(std::optional<std::string> level) override;

 private:
  void handle_frame(boost::json::value frame) override;
  void handle_skipped(const provider_frames::Inbound::Skipped& skipped, const std::string& description) override;
  void after_drain(base::MonoTime now) override;
  void end_turn(structured::TurnOutcome outcome) override;

  void handle_kiro_metadata(const boost::json::value& params);
  void handle_response(std::uint64_t id, const boost::json::value& frame);
  // Settles a request the provider refused (or never answered) with the redacted message.
  void handle_error(Pending entry, const std::string& message);
  void handle_result(Pending entry, const boost::json::value& result);
  void handle_initialize(const boost::json::value& result);
  void become_initialized();
  void finish_prompt(const pending::Prompt& prompt, const boost::json::value& result);
  void handle_kiro_options(const pending::KiroOptions& entry, const boost::json::value& result);
  void handle_kiro_execute(const pending::KiroExecute& entry, const boost::json::value& result);
  void handle_session_update(const boost::json::value& frame);
  void turn_stage(const boost::json::value& params);
  void handle_provider_request(const boost::json::value& frame);
  // Answers every pending permission as cancelled and announces each as cleared.
  void cancel_permissions();
  bool load_outstanding() const;
  // Requests that wait for an answer longer than the answer limit fail as if the provider had
  // refused them.
  void expire_requests(base::MonoTime now);
};

}  // namespace acp::detail
