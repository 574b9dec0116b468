#pragma once
// One agent conversation with an Agent Client Protocol provider (Kiro, Cursor, OpenCode) or with
// Claude Code over its stream-JSON wire. The object owns the provider process, the visible session
// state and the queue of provider events; it is used only on the user-interface thread and never
// waits: requests are queued for the process's writer and `poll` takes inbound items without
// waiting, at most 128 per call.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "acp/settings_view.hpp"
#include "base/clock.hpp"
#include "base/process/env_pairs.hpp"
#include "base/result.hpp"
#include "providers/command.hpp"
#include "plugins/handover.hpp"
#include "storage/plugin_server.hpp"
#include "structured/structured.hpp"

namespace acp {

using structured::LocalTurnId;
using base::process::EnvPairs;

inline constexpr std::size_t max_pending_requests = 32;
inline constexpr std::size_t max_permissions = 32;
inline constexpr std::size_t max_messages = 500;
inline constexpr std::size_t max_message_bytes = 524'288;
// A message that alone passes `max_message_bytes` keeps this much of its end, so that one long
// reply leaves room for the messages before it instead of emptying the transcript.
inline constexpr std::size_t max_cut_message_bytes = max_message_bytes / 2;
inline constexpr std::size_t max_reply_bytes = 524'288;
inline constexpr std::size_t max_activities = 100;
inline constexpr std::size_t max_title_chars = 160;
inline constexpr std::size_t max_turn_tools = 64;
inline constexpr std::size_t max_prompt_bytes = 65'536;
inline constexpr std::size_t max_items_per_poll = 128;
inline constexpr std::size_t max_permission_options = 16;
inline constexpr std::size_t max_queued_messages = 8;
inline constexpr std::chrono::seconds startup_limit{20};
// How long a request that opens or loads a session, changes a setting or controls Claude Code
// may wait for its answer before it fails as a provider error.
inline constexpr std::chrono::seconds answer_limit{20};

// Provider codes, as the desktop agent maps its provider kinds.
namespace provider_code {
inline constexpr std::uint8_t kiro = 0;
inline constexpr std::uint8_t cursor = 1;
inline constexpr std::uint8_t opencode = 2;
inline constexpr std::uint8_t claude = 3;
}  // namespace provider_code

// "Kiro", "Cursor", "OpenCode" or "Claude".
std::string_view provider_display_name(std::uint8_t provider);

// Kiro's extension methods; the namespace is Kiro's own.
inline constexpr std::string_view kiro_options_method = "_kiro.dev/commands/options";
inline constexpr std::string_view kiro_execute_method = "_kiro.dev/commands/execute";
inline constexpr std::string_view kiro_metadata_method = "_kiro.dev/metadata";
inline constexpr std::string_view kiro_session_file_key = "_kiro.dev/session_file";

inline constexpr std::string_view reply_overflow_error = "Provider reply exceeded the retained reply limit";
inline constexpr std::string_view reply_overflow_final =
    "Provider reply exceeded the retained reply limit; full reply unavailable.";
inline constexpr std::string_view turn_block_text =
    "A frame was lost while a turn was running. Deskloom cancelled that turn and is waiting for the provider to "
    "confirm; no new prompt can be sent until then, or press Stop.";

struct Message {
  std::string author;
  std::string text;
  std::optional<std::string> id;
  // The front of the text was cut away: the message alone passed the transcript's byte bound.
  bool cut = false;
  bool operator==(const Message&) const = default;
};

struct PermissionOption {
  std::string option_id;
  std::string name;
  std::string kind;
  bool operator==(const PermissionOption&) const = default;
};

// One request waiting for the user: a tool permission, or (with `details`) questions.
struct Permission {
  boost::json::value id;  // exactly as the provider sent it
  std::string title;
  std::vector<PermissionOption> options;
  std::optional<boost::json::value> details;
};

// Where a message written into a running turn stands: waiting for Claude Code, or being read.
enum class QueuedState : std::uint8_t { Queued, Started };

// A message written into a running Claude Code turn and not yet read by Claude Code.
struct QueuedMessage {
  std::string uuid;
  std::string text;
  QueuedState state = QueuedState::Queued;
  bool operator==(const QueuedMessage&) const = default;
};

// One background task or subagent of a provider, with its short log.
inline constexpr std::size_t max_tasks = 32;
inline constexpr std::size_t max_task_items = 48;
inline constexpr std::size_t max_task_item_bytes = 4096;
enum class TaskStatus : std::uint8_t { Running, Completed, Failed, Stopped };
// "running", "completed", "failed" or "stopped".
std::string_view task_status_word(TaskStatus status);
// One entry of a task's log: a tool call with its outcome, or a piece of the task's text.
enum class TaskItemKind : std::uint8_t { Tool, Text };
enum class TaskItemStatus : std::uint8_t { Running, Completed, Failed };
// "tool" or "text"; "running", "completed" or "failed".
std::string_view task_item_kind_word(TaskItemKind kind);
std::string_view task_item_status_word(TaskItemStatus status);
struct TaskItem {
  TaskItemKind kind = TaskItemKind::Text;
  std::string title;
  std::string text;
  TaskItemStatus status = TaskItemStatus::Completed;
  std::optional<std::string> id;
  bool operator==(const TaskItem&) const = default;
};
struct ProviderTask {
  std::string id;
  std::optional<std::string> tool_use_id;
  std::string description;
  std::string kind;
  std::optional<std::string> subagent_type;
  bool backgrounded = false;
  TaskStatus status = TaskStatus::Running;
  std::optional<std::string> last_tool;
  std::optional<std::string> summary;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> tool_uses;
  std::optional<std::uint64_t> duration_ms;
  std::uint64_t started_at_ms = 0;
  std::vector<TaskItem> items;
  base::MonoTime started{};
  std::optional<base::MonoTime> ended;
  bool operator==(const ProviderTask&) const = default;

  boost::json::value to_json() const;
  // Milliseconds from the start to the end reading, or to `now` while the task has not stopped.
  std::uint64_t elapsed_ms(base::MonoTime now) const;
};

// One outstanding request of the conversation, by kind.
namespace pending {
struct KiroOptions {
  std::string session;
  std::optional<std::string> effort;
};
struct KiroExecute {
  std::string session;
  std::string effort;
};
struct Initialize {};
struct Authenticate {};
struct NewSession {};
struct LoadSession {};
struct Prompt {
  std::optional<std::uint64_t> correlation;
  LocalTurnId turn;
  std::uint8_t source = 0;
};
struct GivenUpPrompt {};
struct SetMode {
  std::string session;
  std::string mode;
};
struct SetModel {
  std::string session;
  std::string model;
};
struct SetConfigOption {
  std::string session;
  std::string option;
  std::string value;
};
}  // namespace pending

using Pending = std::variant<pending::KiroOptions, pending::KiroExecute, pending::Initialize, pending::Authenticate,
                             pending::NewSession, pending::LoadSession, pending::Prompt, pending::GivenUpPrompt,
                             pending::SetMode, pending::SetModel, pending::SetConfigOption>;

// How this connection answers the provider's permission requests: Ask leaves each to the user;
// Allow and Reject answer a new request at once with its "allow_once" or "reject_once" option (a
// request without that option, and a question, still waits). Held per connection, never saved.
enum class RequestPolicy : std::uint8_t { Ask = 0, Allow = 1, Reject = 2 };

// The turn bound to the conversation.
struct ActiveTurn {
  std::optional<std::uint64_t> correlation;
  LocalTurnId turn;
  std::uint8_t source = 0;
};

// The visible session state.
struct State {
  std::optional<std::string> effort_notice;
  std::optional<std::string> confirmed_effort;
  std::optional<std::string> session_id;
  std::string error;
  std::string turn_block;
  std::deque<Message> messages;
  std::deque<Permission> permissions;
  std::vector<ProviderTask> tasks;
  std::vector<QueuedMessage> queued;
  std::vector<std::pair<std::string, std::string>> turn_tools;
  std::deque<std::string> activities;
  std::vector<std::pair<std::string, std::string>> modes;
  std::string current_mode;
  std::vector<std::pair<std::string, std::string>> models;
  std::string current_model;
  std::vector<ConfigOption> config_options;
  std::map<std::string, std::string> pending_settings;
  std::string setting_error;
  boost::json::value usage;
  std::optional<std::uint64_t> context_used;
  std::optional<double> metering;
  std::optional<double> context_percent;
  std::optional<std::uint64_t> context_size;
  RequestPolicy request_policy = RequestPolicy::Ask;
  bool options_probed = false;
  bool initialized = false;
  bool busy = false;
  bool history_trimmed = false;
  bool session_established = false;

  void add_message(std::string author, std::string text, std::optional<std::string> id);
  void add_activity(std::string_view text);
  void bound_history();
  // Replaces the configuration options with a provider's "configOptions" value, keeping this
  // conversation's own Kiro effort option unless the provider now offers a reasoning option.
  void set_config_options(const boost::json::value& options);
  void settle_stopped_configuration();
  // The state stage of one session update: transcript, tool titles, activities and settings.
  void update(const boost::json::value& params, std::string_view assistant_author);
  // Applies the modes, models and options a session result carries.
  void read_configuration(const boost::json::value& result);
};

// The program's own tool server as the provider is to start it.
using McpServer = plugins::DeskloomServer;

// The environment for a Claude Code session in `folder`.
EnvPairs claude_session_environment(std::string_view folder, const EnvPairs& env);

namespace tool_output {
// Adds the readable text pieces of a tool's output to `pieces` (at most 32, each at most 8 KiB).
void collect(const boost::json::value& value, std::size_t depth, std::vector<std::string>& pieces);
// The pieces of an update's output members joined for an item-updated event, cut at 32 KiB.
std::optional<std::string> joined(const boost::json::value& update);
}  // namespace tool_output

namespace detail {
class Road;
}  // namespace detail
namespace claude {
struct Wire;
}  // namespace claude

class Conversation {
 public:
  static base::Result<Conversation> start_with_env(const providers::Command& command, const std::string& folder,
                                                   std::uint8_t provider, EnvPairs env,
                                                   std::shared_ptr<const base::Clock> clock = nullptr);

  Conversation(Conversation&&) noexcept;
  Conversation& operator=(Conversation&&) noexcept;
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
  ~Conversation();

  void push_event(structured::StructuredEventKind kind, std::optional<LocalTurnId> turn);
  std::vector<structured::ProviderEvent> drain_events();
  base::Status request(std::string_view method, boost::json::value params, Pending entry);
  std::string diagnostics() const;
  void stop();

  boost::json::value mcp_servers() const;
  base::Status new_session();

  // Asks the provider to reopen a saved session; `file` names a saved Kiro session file.
  base::Status load_session_at(std::string_view session_id, const std::optional<std::filesystem::path>& file);
  // The saved Kiro session file of this id under the conversation's Kiro home, when it exists.
  std::optional<std::string> session_file(std::string_view session_id) const;

  void poll();

  base::Status send_prompt(std::string_view text);
  base::Result<LocalTurnId> send_prompt_correlated(std::string_view text, std::uint8_t source,
                                                   std::optional<std::uint64_t> correlation);
  base::Result<std::optional<LocalTurnId>> steer(std::string_view text);
  base::Status cancel();
  void abandon_uncertain_turn(bool cancel);
  void reconcile_uncertain_turn();

  base::Status respond_permission(const boost::json::value& id, std::string_view option_id);
  base::Status answer_questions(const boost::json::value& id, boost::json::value answers);
  std::string remote_approval_binding(const boost::json::value& id) const;

  base::Status set_model(std::string_view model);
  base::Status set_mode(std::string_view mode);
  base::Status set_config_option(std::string_view option, std::string_view value);
  base::Status request_effort(std::optional<std::string> level);

  // Claude Code's tasks: moves one foreground task (by its tool use id) or every one to the
  // background, or stops a running task.
  base::Status background_task(const std::optional<std::string>& tool_use_id);
  base::Status stop_task(std::string_view task_id);

  // Claude Code's wire state; none on the Agent Client Protocol road.
  const claude::Wire* claude_wire() const;

  const State& state() const;
  State& state();
  std::uint8_t provider() const;
  bool can_load_session() const;
  bool fresh_session() const;
  const std::optional<ActiveTurn>& active_turn() const;
  const std::map<std::uint64_t, Pending>& pending() const;
  std::uint64_t next_request_id() const;
  const std::optional<McpServer>& mcp_server() const;
  const std::string& cwd() const;
  const std::optional<std::filesystem::path>& kiro_home() const;
  const std::string& reply() const;
  pid_t pid() const;
  bool process_exited() const;

 private:
  explicit Conversation(std::unique_ptr<detail::Road> road);

  // The road the conversation was started on, with everything both roads share.
  std::unique_ptr<detail::Road> road_;
};

}  // namespace acp
