// Starting a conversation on its road, the descriptions of its MCP servers, and the conversation's
// operations, each handed to the road it was started on.

#include "acp/conversation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "acp/acp_road.hpp"
#include "acp/road.hpp"
#include "base/json/codec.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"
#include "codex_environment/codex_environment.hpp"

namespace acp {

namespace json = boost::json;

using base::process::find_env;

// Returns a copy of the environment, extended only for a folder inside WSL. A failed WSL lookup
// counts as being outside, so this function reports no error.
EnvPairs claude_session_environment(std::string_view folder, const EnvPairs& env) {
  EnvPairs out = env;
  auto wsl = codex_environment::wsl_project(folder);
  bool inside_wsl = wsl && wsl->has_value();
  // A value the caller already set is kept, whatever it is.
  if (inside_wsl && !find_env(env, "CLAUDE_CODE_DISABLE_GIT_INSTRUCTIONS"))
    out.emplace_back("CLAUDE_CODE_DISABLE_GIT_INSTRUCTIONS", "1");
  return out;
}

Conversation::Conversation(std::unique_ptr<detail::Road> road) : road_(std::move(road)) {}
// The move operations and the destructor are defined here because the header only declares Road,
// and unique_ptr needs the complete type to delete it. A moved-from conversation has no road, so
// it may only be assigned to or destroyed.
Conversation::Conversation(Conversation&&) noexcept = default;
Conversation& Conversation::operator=(Conversation&&) noexcept = default;
Conversation::~Conversation() = default;

// Every provider code other than Claude's goes to the Agent Client Protocol road, which sends its
// initialize request while starting. A conversation returned from there is therefore not yet
// initialized, and new_session fails until the answer has been handled.
base::Result<Conversation> Conversation::start_with_env(const providers::Command& command, const std::string& folder,
                                                        std::uint8_t provider, EnvPairs env,
                                                        std::shared_ptr<const base::Clock> clock) {
  // The roads read the time through this clock, so a null one is replaced before it is handed on.
  if (!clock) clock = std::make_shared<base::SystemClock>();
  auto road = provider == provider_code::claude
                  ? claude::start_with_env(command, folder, std::move(env), std::move(clock))
                  : detail::AcpRoad::start(command, folder, provider, std::move(env), std::move(clock));
  if (!road) return base::fail(std::move(road.error()));
  return Conversation(std::move(*road));
}

void Conversation::push_event(structured::StructuredEventKind kind, std::optional<LocalTurnId> turn) {
  road_->push_event(std::move(kind), turn);
}
std::vector<structured::ProviderEvent> Conversation::drain_events() { return road_->drain_events(); }
base::Status Conversation::request(std::string_view method, json::value params, Pending entry) {
  return road_->request(method, std::move(params), std::move(entry));
}
std::string Conversation::diagnostics() const { return road_->diagnostics(); }
void Conversation::stop() { road_->stop(); }
json::value Conversation::mcp_servers() const { return road_->mcp_servers(); }
base::Status Conversation::new_session() { return road_->new_session(); }
base::Status Conversation::load_session_at(std::string_view session_id,
                                           const std::optional<std::filesystem::path>& file) {
  // Cleared before the request is made, so the conversation no longer counts as fresh even if
  // loading fails.
  road_->fresh_session_ = false;
  return road_->load_session_at(session_id, file);
}
std::optional<std::string> Conversation::session_file(std::string_view session_id) const {
  return road_->session_file(session_id);
}
// Under Ask this only polls the road. Under Allow or Reject it notes which requests were waiting,
// polls, and then answers the new ones. If request 1 was waiting and the poll brings 2 and a
// question 3, only 2 is answered.
void Conversation::poll() {
  State& state = road_->state_;
  if (state.request_policy == RequestPolicy::Ask) {
    road_->poll();
    return;
  }
  // Only requests that arrive in this poll are answered by the policy; those already waiting
  // were left to the user.
  std::vector<json::value> waiting;
  waiting.reserve(state.permissions.size());
  // The ids are copied, since polling can change the list of permissions.
  for (const Permission& permission : state.permissions) waiting.push_back(permission.id);
  road_->poll();
  // Ask has already returned above, so anything other than Allow means Reject here.
  const std::string_view kind = state.request_policy == RequestPolicy::Allow ? "allow_once" : "reject_once";
  // Answers are gathered first and sent afterwards, so the loop does not walk the permissions
  // while respond_permission works on them.
  std::vector<std::pair<json::value, std::string>> answers;
  for (const Permission& permission : state.permissions) {
    if (permission.details || std::find(waiting.begin(), waiting.end(), permission.id) != waiting.end()) continue;
    for (const PermissionOption& option : permission.options) {
      // The first option of the wanted kind is taken. A request that offers none adds no answer
      // and stays with the user, so the policy never falls back to a different kind.
      if (option.kind == kind) {
        answers.emplace_back(permission.id, option.option_id);
        break;
      }
    }
  }
  // The result is dropped on purpose, so one answer that fails does not keep the others from being
  // sent.
  for (auto& [id, option] : answers) (void)road_->respond_permission(id, option);
}
// Sends as the user without a correlation and drops the turn id; a caller that has to match later
// events to the prompt needs send_prompt_correlated.
base::Status Conversation::send_prompt(std::string_view text) {
  auto turn = send_prompt_correlated(text, structured::origin::user, std::nullopt);
  if (!turn) return base::fail(std::move(turn.error()));
  return {};
}
base::Result<LocalTurnId> Conversation::send_prompt_correlated(std::string_view text, std::uint8_t source,
                                                               std::optional<std::uint64_t> correlation) {
  return road_->send_prompt(text, source, correlation);
}
base::Result<std::optional<LocalTurnId>> Conversation::steer(std::string_view text) { return road_->steer(text); }
base::Status Conversation::cancel() { return road_->cancel(); }
void Conversation::abandon_uncertain_turn(bool cancel) { road_->abandon_uncertain_turn(cancel); }
void Conversation::reconcile_uncertain_turn() { road_->reconcile_uncertain_turn(); }
base::Status Conversation::respond_permission(const json::value& id, std::string_view option_id) {
  return road_->respond_permission(id, option_id);
}
base::Status Conversation::answer_questions(const json::value& id, json::value answers) {
  return road_->answer_questions(id, std::move(answers));
}
std::string Conversation::remote_approval_binding(const json::value& id) const {
  return road_->remote_approval_binding(id);
}
base::Status Conversation::set_model(std::string_view model) { return road_->set_model(model); }
base::Status Conversation::set_mode(std::string_view mode) { return road_->set_mode(mode); }
base::Status Conversation::set_config_option(std::string_view option, std::string_view value) {
  return road_->set_config_option(option, value);
}
base::Status Conversation::request_effort(std::optional<std::string> level) {
  return road_->request_effort(std::move(level));
}
base::Status Conversation::background_task(const std::optional<std::string>& tool_use_id) {
  return road_->background_task(tool_use_id);
}
base::Status Conversation::stop_task(std::string_view task_id) { return road_->stop_task(task_id); }
const claude::Wire* Conversation::claude_wire() const { return road_->wire(); }

const State& Conversation::state() const { return road_->state_; }
// This is the road's own state, not a copy, so a request_policy written through it takes effect at
// the next poll.
State& Conversation::state() { return road_->state_; }
std::uint8_t Conversation::provider() const { return road_->provider_; }
bool Conversation::can_load_session() const { return road_->can_load_session_; }
bool Conversation::fresh_session() const { return road_->fresh_session_; }
// The references returned here and by pending, mcp_server, cwd, kiro_home and reply point into the
// road. They survive a move of the conversation, which only hands over the pointer, but end with
// the road.
const std::optional<ActiveTurn>& Conversation::active_turn() const { return road_->active_turn_; }
const std::map<std::uint64_t, Pending>& Conversation::pending() const { return road_->pending_; }
std::uint64_t Conversation::next_request_id() const { return road_->next_request_id_; }
const std::optional<McpServer>& Conversation::mcp_server() const { return road_->mcp_server_; }
const std::string& Conversation::cwd() const { return road_->cwd_; }
const std::optional<std::filesystem::path>& Conversation::kiro_home() const { return road_->kiro_home_; }
const std::string& Conversation::reply() const { return road_->reply_; }
// Check for -1 before using the result in a signal call, since kill treats -1 as every process it
// may signal.
pid_t Conversation::pid() const { return road_->process_ ? road_->process_->pid() : -1; }
bool Conversation::process_exited() const { return road_->process_exited(); }

}  // namespace acp
