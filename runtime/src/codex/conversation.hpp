#pragma once
// One agent's conversation with Codex, run as Codex's application server and spoken to in
// newline-delimited JSON-RPC over its standard streams. The conversation owns the process, the
// visible history, every queue of work that waits for the user or for Codex, and the queue of
// provider events that the console and the manager host drain. It never waits for Codex: requests
// are queued without waiting and `poll` takes inbound items without waiting, once per frame.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/secret_bytes.hpp"
#include "codex_environment/codex_environment.hpp"
#include "provider_frames/provider_frames.hpp"
#include "providers/command.hpp"
#include "storage/codex_permissions.hpp"
#include "structured/structured.hpp"

namespace codex {

class RpcProcess;

using base::process::EnvPairs;
using structured::LocalTurnId;

// Bounds that hold after every operation.
inline constexpr std::size_t max_pending_requests = 32;
inline constexpr std::size_t max_waiting_approvals = 32;
inline constexpr std::size_t max_messages = 500;
inline constexpr std::size_t max_message_bytes = 524'288;
// A message that alone passes `max_message_bytes` keeps this much of its end, so that one long
// reply leaves room for the messages before it instead of emptying the history.
inline constexpr std::size_t max_cut_message_bytes = max_message_bytes / 2;
inline constexpr std::size_t max_active_items = 64;
inline constexpr std::size_t max_completed_items = 512;
inline constexpr std::size_t max_queued_tool_calls = 16;
inline constexpr std::size_t max_tool_results = 512;
inline constexpr std::size_t max_model_cursors = 20;
inline constexpr std::size_t max_prompt_bytes = 65'536;
inline constexpr std::size_t max_items_per_poll = 128;

// One entry of the visible history; `author` is "You", "Codex", "Peer" or "Activity".
struct Message {
  std::string author;
  std::string text;
  std::optional<std::string> item_id;
  // The front of the text was cut away: the message alone passed the history's byte bound.
  bool cut = false;
  bool operator==(const Message&) const = default;
};

// One model's reasoning-effort catalogue, in Codex's order.
struct ModelEfforts {
  std::string model;
  std::vector<std::pair<std::string, std::string>> efforts;  // (value, description)
  std::optional<std::string> default_effort;
  bool is_default = false;
  bool operator==(const ModelEfforts&) const = default;
};

// Ties a turn this conversation started to its caller and its events.
struct TurnCorrelation {
  std::optional<std::uint64_t> correlation;
  LocalTurnId local_turn;
  std::uint8_t origin = 0;
  bool operator==(const TurnCorrelation&) const = default;
};

enum class ApprovalDecision : std::uint8_t { Accept = 0, AcceptForSession = 1, AcceptWithCommandRule = 2, Decline = 3, Cancel = 4 };

// What a pending Codex request asks of the user. `ServerTool`: one of Codex's MCP servers asks the
// user (an elicitation), as Codex does before a server's tool runs; only a request with nothing to
// fill in can be accepted.
enum class ApprovalKind : std::uint8_t { Command, FileChange, Questions, ServerTool };
// The method of Codex's request for each kind.
std::string_view approval_method(ApprovalKind kind);

// One pending Codex request that waits for the user: a command, a file change, questions or a
// tool server's request.
struct Approval {
  ApprovalKind kind = ApprovalKind::Command;
  boost::json::value id;      // exactly as received; every reply echoes it
  boost::json::value params;  // exactly as received

  // The command prefix rule Codex proposes, when it may be offered.
  std::optional<std::vector<std::string>> command_rule() const;
  // The "decision" payload of a choice, or none when the request does not offer it.
  std::optional<boost::json::value> decision_payload(ApprovalDecision decision) const;
  // The offered choices, in the fixed order of ApprovalDecision.
  std::vector<ApprovalDecision> decisions() const;
};

// The key that ties a remote decision to one waiting request: the SHA-256 of the canonical text of
// [thread, local turn, request id, [method, params] or null]. Any change of the request's thread,
// turn or content gives another key, so a decision made for one request never settles another.
std::string approval_binding(const std::optional<std::string>& thread_id, std::optional<std::uint64_t> local_turn,
                             const boost::json::value& id, const Approval* approval);

// One admitted dynamic tool call that waits for this program's answer.
struct ToolCall {
  std::string call_id;
  std::string tool;
  boost::json::value id;
  boost::json::value arguments;
};

// An answered dynamic tool call, kept so that a repeated call id is answered without running again.
struct ToolResult {
  std::string tool;
  boost::json::value arguments;
  boost::json::value result;
};

// The permission mode chosen by the owner (`Permissions`, stored with saved conversations); it
// overrides the approval and sandbox settings.
std::string_view permissions_name(Permissions mode);
// A JSON text naming the mode, or an object whose only member names it with a null value.
base::Result<Permissions> permissions_from_json(const boost::json::value& value);
boost::json::value permissions_to_json(Permissions mode);
std::string_view approval_policy(Permissions mode);
std::string_view thread_sandbox(Permissions mode);
boost::json::value turn_sandbox_policy(Permissions mode);
// Sets "approvalPolicy" and "sandboxPolicy" of a turn start's params.
void apply_turn(Permissions mode, boost::json::object& params);

// The visible history and protocol state of one conversation.
struct ChatState {
  std::optional<std::uint64_t> last_tokens;
  std::optional<std::uint64_t> context_window;
  std::deque<std::pair<std::string, std::string>> active_items;  // (item id, activity title)
  std::deque<std::string> completed_items;
  std::string last_error;
  std::string turn_block;
  std::deque<Message> messages;
  std::deque<Approval> approvals;
  std::vector<std::pair<std::string, std::string>> models;  // (model id, display name)
  std::vector<ModelEfforts> model_efforts;
  std::string model;
  std::optional<std::string> rollout_path;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> thread_effort;
  boost::json::value account;
  boost::json::value rate_limits;
  bool account_read = false;
  bool rate_limits_read = false;
  bool usage_limited = false;
  bool ready = false;
  bool busy = false;
  bool history_truncated = false;
  bool resumed = false;

  // Applies a notification that passed the uncertain-turn filter to the history and flags.
  void notification(std::string_view method, const boost::json::value& params);
  // Appends a message and keeps the bounds.
  void add(std::string author, std::string text, std::optional<std::string> item_id = std::nullopt);
  // Drops the oldest messages while more than 500 or more than 512 KiB of text are kept.
  void bound();

 private:
  std::size_t message_bytes_ = 0;
  void recount();
  // Cuts every message that alone passes the byte bound to its end.
  void cut_oversized();

  // One handler per notification method that changes the chat state.
  void on_token_usage(const boost::json::value& params);
  void on_rate_limits(const boost::json::value& params);
  void on_account_updated(const boost::json::value& params);
  void on_request_resolved(const boost::json::value& params);
  void on_turn_started(const boost::json::value& params);
  void on_turn_completed(const boost::json::value& params);
  void on_error(const boost::json::value& params);
  void on_item_started(const boost::json::value& params);
  void on_item_completed(const boost::json::value& params);
  void on_message_delta(const boost::json::value& params);
};

// The command detail of a "commandExecution" item; empty for every other item.
structured::ItemDetail item_detail(const boost::json::value& item);
// A short title of an item (at most 160 characters, no control characters).
std::string item_activity(const boost::json::value& item);

// Replaces every occurrence of every non-empty secret in every text inside the value.
void redact_value(boost::json::value& value, std::span<const base::SecretText> secrets);
// What the Codex road shows in place of a secret.
inline constexpr std::string_view redacted_marker = "[redacted]";
std::string redact_text(std::string_view text, std::span<const base::SecretText> secrets);

struct ThreadSettings {
  std::optional<std::string> model;
  std::optional<std::string> effort;
};
// The model and reasoning effort a "thread/start" or "thread/resume" reply reports.
ThreadSettings thread_settings(const boost::json::value& reply);

std::vector<ModelEfforts> efforts_from_catalogue(const boost::json::value& reply);
base::Result<std::string> resolve_effort(const std::vector<std::pair<std::string, std::string>>& advertised,
                                         std::string_view typed);

// A composer line as the "/effort" command.
struct EffortCommand {
  bool is_command = false;
  std::optional<std::string> level;  // none: the command without a level
};
EffortCommand parse_effort_command(std::string_view line);

// Checks answers to a question request: one object whose members are the question ids, each with
// {"answers": [texts]}.
base::Status validate_question_answers(const boost::json::value& params, const boost::json::value& answers);

// The tools of this program offered to every Codex thread as dynamic tools: the agent tool
// catalogue, in its fixed order. Empty until the catalogue exists.
std::vector<boost::json::value> deskloom_tool_catalogue();

// One request of this conversation awaiting Codex's reply, by kind.
namespace pending {
struct Initialize {};
struct LoginStart {};
struct AccountRead {};
struct RateLimitsRead {};
struct EnvironmentInfo {};
struct ModelList {};
struct ThreadStart {};
struct ThreadResume {};
// "thread/read" of the thread whose resume reply was too large to read.
struct ResumeMetadataRead {};
struct TurnStart {
  TurnCorrelation turn;
};
struct TurnSteer {};
struct TurnInterrupt {};
}  // namespace pending

using Pending = std::variant<pending::Initialize, pending::LoginStart, pending::AccountRead, pending::RateLimitsRead,
                             pending::EnvironmentInfo, pending::ModelList, pending::ThreadStart, pending::ThreadResume,
                             pending::ResumeMetadataRead, pending::TurnStart, pending::TurnSteer,
                             pending::TurnInterrupt>;
// True for the requests that start, steer or interrupt a turn.
bool is_turn_request(const Pending& entry);
// True for the notifications with which Codex ends a turn, however it ended.
bool is_turn_end(std::string_view method);

class Conversation {
 public:
  Conversation(Conversation&&) noexcept;
  Conversation& operator=(Conversation&&) noexcept;
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
  ~Conversation();

  static base::Result<Conversation> start_with_env(const providers::Command& command, const std::string& project,
                                                   const EnvPairs& environment);
  static base::Result<Conversation> start(const providers::Command& command, const std::string& project);
  // As start_with_env, with the clock that measures the deadlines (tests move it by hand).
  static base::Result<Conversation> start_with_clock(const providers::Command& command, const std::string& project,
                                                     const EnvPairs& environment,
                                                     std::shared_ptr<const base::Clock> clock);

  // Drains what Codex sent without blocking (at most 128 items) and advances the conversation.
  void poll();

  base::Status create_thread(const std::string& model, bool allow_edits);
  base::Status resume_thread_at(const std::string& thread_id, bool allow_edits,
                                const std::optional<std::filesystem::path>& rollout);

  base::Status send_turn(const std::string& prompt);
  base::Result<LocalTurnId> send_turn_correlated(const std::string& prompt, std::uint8_t origin,
                                                 std::optional<std::uint64_t> correlation);
  base::Status receive_peer(std::string_view sender, std::string_view message);
  base::Status interrupt();

  base::Status approve(const boost::json::value& id, bool accept);
  base::Status approve_decision(const boost::json::value& id, ApprovalDecision decision);
  base::Status answer_questions(const boost::json::value& id, boost::json::value answers);
  std::string remote_approval_binding(const boost::json::value& id) const;

  void register_deskloom_tools();
  // Success carries the tool's JSON result; failure its sentence.
  base::Status finish_tool(const ToolCall& call, const base::Result<boost::json::value>& outcome);
  base::Status finish_tool_text(const ToolCall& call, const base::Result<std::string>& outcome);

  base::Status set_model(const std::string& model);
  base::Result<std::string> set_effort(std::string_view effort);
  const ModelEfforts* effort_catalogue() const;
  std::vector<std::pair<std::string, std::string>> effort_options() const;
  std::string effort_summary() const;

  void push_event(structured::StructuredEventKind kind, std::optional<LocalTurnId> turn);
  void push_chronology(structured::StructuredEventKind kind, std::optional<LocalTurnId> turn,
                       std::optional<std::string> provider_turn, std::optional<std::uint64_t> provider_time_ms,
                       structured::ItemDetail detail);
  std::vector<structured::ProviderEvent> drain_events();

  // The process's recent standard-error output with secrets replaced.
  std::string diagnostics() const;
  // Stops the process and drops the work that waits on it; the history stays readable.
  void stop();

  // Waits up to `limit` for the standard-error reader to reach the end of the stream, so that the
  // diagnostics of a process that has just ended hold everything it wrote.
  void settle_diagnostics(std::chrono::milliseconds limit) const;
  // True once the transport has stopped or found the process gone.
  bool exited() const;
  // Runs `wake` on the reader's thread whenever something from Codex is queued for `poll`.
  void set_wake(std::function<void()> wake);
  // Only Codex's next word can change this conversation: it runs and is set up, no deadline counts
  // (a start or a restore still answering) and nothing queued waits for `poll`.
  bool waits_on_codex() const;
  // The process id of Codex (0 once unknown).
  int process_id() const;

  // What the owner shows, and the protocol state behind it.
  const ChatState& chat() const { return chat_; }
  // The owner dismissed the error text it showed.
  void dismiss_error() { chat_.last_error.clear(); }
  const std::optional<TurnCorrelation>& active_turn() const { return active_turn_; }
  // The reasoning effort chosen for the next turns; empty means Codex's default.
  const std::string& effort() const { return effort_; }
  // Sets the effort of the next turns as chosen elsewhere, without checking it against the
  // advertised efforts (the owner carries its choice every frame).
  void set_turn_effort(std::string_view effort) {
    if (effort_ != effort) effort_.assign(effort);
  }
  const std::vector<base::SecretText>& secrets() const { return secrets_; }
  const std::vector<boost::json::value>& dynamic_tools() const { return dynamic_tools_; }
  // Offers one more tool to Codex with the next thread start or resume.
  void offer_tool(boost::json::value definition);
  // Dynamic tool calls that wait for this program's answer, oldest first.
  const std::deque<ToolCall>& tool_calls() const { return tool_calls_; }
  // Takes the oldest waiting tool call, to be answered with finish_tool or finish_tool_text.
  std::optional<ToolCall> take_tool_call();
  const std::map<std::string, ToolResult>& tool_results() const { return tool_results_; }
  const std::map<std::uint64_t, Pending>& pending() const { return pending_; }
  std::uint64_t next_request_id() const { return next_request_id_; }
  const std::optional<std::string>& restoring() const { return restoring_; }
  const std::optional<base::SecretText>& login_api_key() const { return login_api_key_; }
  const std::string& project() const { return project_; }
  const std::string& environment_label() const { return environment_label_; }

  // The owner's choices: the permission mode, where Codex executes and keeps its account, and a
  // Codex home searched for saved threads.
  void set_permissions(std::optional<Permissions> mode) { permissions_ = mode; }
  void set_wsl_project(std::optional<codex_environment::WslProject> project);
  void set_account_wsl_project(std::optional<codex_environment::WslProject> project) {
    account_wsl_project_ = std::move(project);
  }
  void set_legacy_home(std::optional<std::string> home) { legacy_home_ = std::move(home); }

  // Sends a request and remembers it by its kind (internal to the module, visible for tests).
  base::Status request(std::string_view method, boost::json::value params, Pending entry);
  // Sends a reply or notification straight through the transport.
  base::Status send_raw(boost::json::value message);

 private:
  Conversation();

  void handle_frame(boost::json::value frame);
  void handle_lost_frame(const provider_frames::FrameSummary& summary, bool unparsable);
  void handle_reply(const boost::json::value& reply);
  bool uncertain_filter(const std::string& method, const boost::json::value& params);
  void abandon_uncertain_turn(bool interrupt);
  void close(std::string text);
  void stop_with(std::string text);
  void refuse(const boost::json::value& id, int code, std::string_view message);
  std::optional<LocalTurnId> current_turn() const;
  base::Status finish_with(const ToolCall& call, bool success, std::string text);
  // Drops every waiting approval, announcing each as cleared (not approved).
  void clear_approvals();
  // Announces the approvals of `before` that are no longer waiting.
  void announce_dropped(const std::deque<Approval>& before);

  // Notifications, one handler per method that makes events (the chat state takes its own part).
  void handle_notification(const std::string& method, const boost::json::value& params);
  void on_error_notice(const boost::json::value& params);
  void on_turn_started(const boost::json::value& params);
  void on_turn_completed(const boost::json::value& params);
  void on_item_started(const boost::json::value& params);
  void on_item_completed(const boost::json::value& params);
  void on_message_delta(const boost::json::value& params);
  void on_output_delta(const boost::json::value& params);

  // Codex's own requests.
  void handle_server_request(const std::string& method, const boost::json::value& id,
                             const boost::json::value& params);
  void admit_approval(ApprovalKind kind, const boost::json::value& id, const boost::json::value& params);
  void admit_tool_call(const boost::json::value& id, const boost::json::value& params);

  // Replies to our requests, one handler per kind; a kind without an error handler of its own
  // takes the general one.
  void on_result(const pending::Initialize&, const boost::json::value& result);
  void on_result(const pending::LoginStart&, const boost::json::value& result);
  void on_result(const pending::AccountRead&, const boost::json::value& result);
  void on_result(const pending::RateLimitsRead&, const boost::json::value& result);
  void on_result(const pending::EnvironmentInfo&, const boost::json::value& result);
  void on_result(const pending::ModelList&, const boost::json::value& result);
  void on_result(const pending::ThreadStart&, const boost::json::value& result);
  void on_result(const pending::ThreadResume&, const boost::json::value& result);
  void on_result(const pending::ResumeMetadataRead&, const boost::json::value& result);
  void on_result(const pending::TurnStart&, const boost::json::value& result);
  void on_result(const pending::TurnSteer&, const boost::json::value& result);
  void on_result(const pending::TurnInterrupt&, const boost::json::value& result);
  void on_error(const pending::AccountRead&, const boost::json::value& error);
  void on_error(const pending::RateLimitsRead&, const boost::json::value& error);
  void on_error(const pending::EnvironmentInfo&, const boost::json::value& error);
  void on_error(const pending::TurnStart&, const boost::json::value& error);
  void on_error(const Pending& entry, const boost::json::value& error);
  std::string error_text(const boost::json::value& error);
  void request_account();
  void handle_thread_reply(const boost::json::value& result);
  bool check_resume_identity(const boost::json::value& result, std::string_view failure);
  void replay_history(const boost::json::value& result);
  void handle_oversized_resume(const std::string& description);
  bool resume_in_flight() const;

  std::unique_ptr<RpcProcess> process_;
  std::shared_ptr<const base::Clock> clock_;
  ChatState chat_;
  std::optional<TurnCorrelation> active_turn_;
  std::string effort_;
  std::vector<base::SecretText> secrets_;
  std::vector<boost::json::value> dynamic_tools_;
  std::vector<boost::json::value> plugin_tools_;
  std::deque<ToolCall> tool_calls_;
  std::vector<std::string> model_cursors_;
  structured::EventQueue events_;
  std::string project_;
  std::string environment_label_;
  EnvPairs home_environment_;
  std::optional<base::SecretText> login_api_key_;
  std::optional<std::string> uncertain_turn_;
  std::optional<codex_environment::WslProject> wsl_project_;
  std::optional<codex_environment::WslProject> account_wsl_project_;
  std::optional<std::string> legacy_home_;
  std::optional<std::string> restoring_;
  base::MonoTime started_at_;
  std::map<std::string, ToolResult> tool_results_;
  std::uint64_t next_request_id_ = 1;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t next_local_turn_ = 1;
  bool turn_started_sent_ = false;
  bool environment_ready_ = true;
  bool login_done_ = false;
  std::optional<Permissions> permissions_;
};

// Texts of refusals sent to Codex.
inline constexpr std::string_view refusal_not_active = "Request does not match active thread and turn";
inline constexpr std::string_view refusal_unsupported = "This request type is not supported by Deskloom";
inline constexpr std::string_view refusal_tool_not_granted = "Tool not granted or session tool budget exceeded";
inline constexpr std::string_view refusal_tool_conflict = "Conflicting tool replay";
inline constexpr std::string_view refusal_tool_pending = "Tool already pending or queue full";
inline constexpr std::string_view lost_state_refusal =
    "Deskloom lost this turn's protocol state and cannot decide this request";
inline constexpr std::string_view uncertain_block_text =
    "A frame was lost while a turn was running. Deskloom asked the provider to stop that turn and is waiting for it "
    "to confirm; no new turn can be sent until then, or press Stop.";
inline constexpr std::string_view restore_timeout_text =
    "Provider session restore timed out after 120 seconds; saved history was not changed. Reconnect to retry.";
inline constexpr std::string_view init_timeout_text = "Provider initialization timed out";
inline constexpr std::string_view process_exited_text =
    "Provider process exited; start a new conversation to reconnect.";

}  // namespace codex
