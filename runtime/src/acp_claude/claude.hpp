#pragma once
// The Claude Code road of `acp::Conversation`: Claude Code's stream-JSON wire state, its command
// line and child environment, its transcripts and its control requests. The road itself is
// acp_claude/road.hpp; this header holds what it is made of.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "acp/conversation.hpp"
#include "acp/settings_view.hpp"
#include "base/clock.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/result.hpp"
#include "providers/command.hpp"
#include "storage/plugin_server.hpp"

namespace acp::claude {

// One control request of ours awaiting Claude Code's "control_response".
namespace control {
struct Initialize {};
struct GetSettings {};
struct Interrupt {};
struct SetMode {
  std::string mode;
};
struct SetModel {
  std::string model;
};
struct SetEffort {
  std::string effort;
};
struct ContextUsage {};
struct PlanUsage {};
struct Acknowledge {
  std::string label;
};
}  // namespace control

using Control = std::variant<control::Initialize, control::GetSettings, control::Interrupt, control::SetMode,
                             control::SetModel, control::SetEffort, control::ContextUsage, control::PlanUsage,
                             control::Acknowledge>;

// What the conversation keeps of Claude Code's wire between frames.
struct Wire {
  std::string program;
  std::vector<std::string> program_args;
  EnvPairs environment;
  std::string config_dir;
  std::string session_id;
  std::optional<std::string> message_id;
  std::optional<std::string> resume_target;
  std::optional<std::string> transcript_path;
  std::map<std::string, Control> controls;
  // When each pending control was sent, by the same request id.
  std::map<std::string, base::MonoTime> control_sent;
  std::uint64_t message_counter = 1;
  std::map<std::string, std::string> streamed;
  std::map<std::string, std::pair<boost::json::value, boost::json::value>> permission_inputs;
  std::map<std::string, std::vector<std::string>> effort_levels;
  bool interrupt_requested = false;
  bool resume_pending = false;
  // Set when a frame was lost while a turn ran: the turn stays bound, interrupted, until Claude
  // Code's own result ends it, or until the answer limit has passed since this time.
  std::optional<base::MonoTime> frame_lost_at;
  // Private folder holding the MCP configuration file; removed with the conversation.
  std::optional<base::fs::TempFolder> mcp_config_folder;

  // "auto" first, then the levels of the model (or of every model when it has none listed).
  std::vector<ConfigChoice> effort_choices(std::string_view model) const;
};

inline constexpr std::string_view unsupported_control = "This control request is not supported by Deskloom";

// The four permission modes Claude Code offers, in order.
std::vector<std::pair<std::string, std::string>> permission_modes();

// The command line; the MCP servers are named by the path of their configuration file, since
// the configuration carries the tool bridge's token and plugin secrets.
std::vector<std::string> protocol_args(std::string_view session_reference, bool resume,
                                       const std::optional<std::filesystem::path>& mcp_config);
// Writes the configuration as "mcp.json" (0600) into a new private folder (0700), which goes
// with everything in it when the returned owner is dropped.
base::Result<base::fs::TempFolder> write_mcp_config(std::string_view text);
EnvPairs session_environment(std::string_view folder, const EnvPairs& env);
std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& config_dir, std::string_view folder,
                                                     std::string_view session_id);
// The configuration folder Claude Code uses with this child environment.
std::string config_dir(const EnvPairs& env);
// A fresh version-4 UUID in text form.
base::Result<std::string> new_session_id();

// The empty text for "auto": the session override was cleared.
std::string confirmed_effort_value(std::string_view value);
std::string reported_model_choice(const std::vector<std::pair<std::string, std::string>>& models,
                                  std::string_view current, std::string_view reported);
// "Tool: " and the name, with the first telling member of the input as its detail.
std::string tool_title(std::string_view name, const boost::json::value& input);
// The readable text of one tool result block, cut at 32 KiB.
std::optional<std::string> tool_result_text(const boost::json::value& block);
// The questions document of a question tool's input; none unless it holds 1 to 4 questions.
std::optional<boost::json::value> question_details(const boost::json::value& input);
std::string question_title(const boost::json::value& details);

// Usage windows: {"usedPercent", "windowDurationMins", optional "resetsAt"} by window key.
boost::json::value limit_window(std::uint64_t minutes, std::optional<std::uint64_t> resets_at, double percent);
// The windows of a get_usage answer's "rate_limits"; null when none is well formed.
boost::json::value plan_windows(const boost::json::value& limits);
// An ISO 8601 date and time with a zone as whole seconds since the Unix epoch.
std::optional<std::uint64_t> epoch_seconds(std::string_view text);

// The text cut at a character boundary to at most `limit` bytes, with "…" appended when cut.
std::string bounded(std::string_view text, std::size_t limit);

// The task status a provider's status word stands for; unknown words mean the task completed.
TaskStatus task_status(std::string_view text);
// Appends to the task's log, dropping the oldest items beyond its bound.
void push_task_item(ProviderTask& task, TaskItem item);

}  // namespace acp::claude
