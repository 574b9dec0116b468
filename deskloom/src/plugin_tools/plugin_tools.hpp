#pragma once
// Agents' plugin calls that cannot be answered in the frame they arrive in: the reply handle of
// a call (a bridge answer queue or a Codex dynamic tool call), the pending records the frame loop
// completes once their result arrived, the `deskloom_plugin` argument reader and the answers'
// JSON shapes. Everything here runs on the user-interface thread; the check thread of
// `start_probe` touches nothing but its own copies and its queue.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/ids.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "base/worker.hpp"
#include "codex/conversation.hpp"
#include "local_tools/local_tools.hpp"
#include "plugin_client/plugin_client.hpp"
#include "plugin_panels/plugin_panels.hpp"
#include "plugin_tools/page_tabs.hpp"
#include "storage/workspace.hpp"

namespace plugin_tools {

using base::json::Value;

inline constexpr std::size_t max_plugins = 32;
inline constexpr std::chrono::milliseconds probe_limit{15000};
// A page's script that gives nothing within this is answered with an error.
inline constexpr std::chrono::seconds page_limit{30};

// Where one agent's answer goes: the bridge call's answer queue, or the Codex dynamic tool call
// of the structured agent with that identity.
struct BridgeReply {
  base::OneshotSender<local_tools::OwnerReply> sender;
};
struct CodexReply {
  codex::ToolCall call;
  base::AgentId agent{};
  std::uint64_t generation = 0;
};
// Move-only: an operation that answers later moves the caller's handle into its pending record.
using Reply = std::variant<BridgeReply, CodexReply>;

enum class PendingKind { Probe, Call, SharedCall, Page };

// One answer that waits for another thread.
struct Pending {
  PendingKind kind = PendingKind::Call;
  Reply reply;
  // The called tool's name (call records), exposed name (shared call records) or operation (page
  // records).
  std::string label;
  base::Receiver<base::Result<plugin_client::ProbeReport>> report;
  base::Receiver<plugin_panels::ToolAnswer> answer;
  // Page records: the script's result as JSON text, and when the script was sent.
  base::Receiver<std::string> page;
  std::chrono::steady_clock::time_point made{};
  // Probe records: the checked entry and the answer so far.
  std::uint64_t workspace = 0;
  std::uint64_t plugin = 0;
  base::json::Object so_far;
  bool adopt_tab = false;
};
using Jobs = std::vector<Pending>;

// The arguments of `deskloom_plugin`; texts are kept as given (callers trim).
struct Operation {
  std::string operation;
  std::optional<std::string> name;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<bool> panel;
  std::optional<bool> enabled;
  std::optional<std::string> url;
  std::optional<bool> private_;
  std::optional<std::string> tool;
  std::optional<Value> arguments;
  std::optional<std::string> script;
};

// The reader's sentence on failure: the missing, unknown or mistyped key, or the operation name
// that is none of the ten.
base::Result<Operation> read_operation(const Value& arguments);

// The description of one entry that "list", "scan" and "update" answer with.
Value plugin_summary(const storage::WorkspacePlugin& entry);
// What a finished check found.
base::json::Object report_value(const plugin_client::ProbeReport& report);
// {"mcp": {"content": [{"text", "type": "text"}, pictures…], "isError"}}: a plugin tool's text
// and pictures, or its failure, in the Model Context Protocol's tool-result form. A picture that
// would not fit in the answer an agent's tool bridge carries is left out, and a line says so.
Value tool_result_value(const base::Result<plugin_client::ToolContent>& result);
// The bridge answer of a value or a failure.
local_tools::OwnerReply owner_reply(const base::Result<Value>& result);

// A copy of the first entry of the workspace with that (trimmed) name, or the refusal.
base::Result<storage::WorkspacePlugin> plugin_named(const std::vector<storage::Workspace>& workspaces,
                                                    std::size_t workspace, std::string_view name);

// Starts a check of the plugin on one of `workers`: the report, or the failure, arrives on the
// receiver, and `wake` runs on that thread once it is queued. A thread that cannot start drops
// its sender: the receiver then tells that the check ended without a result.
base::Receiver<base::Result<plugin_client::ProbeReport>> start_check(const plugins::PluginServer& server,
                                                                     const std::string& folder,
                                                                     base::WorkerGroup& workers,
                                                                     const std::function<void()>& wake = {});

// Starts a check of the plugin on one of `workers` and appends its probe record; `wake` runs on
// that thread once its result is queued.
void start_probe(const plugins::PluginServer& server, const std::string& folder, std::uint64_t workspace,
                 std::uint64_t plugin, bool adopt_tab, base::json::Object so_far, Reply reply, Jobs& jobs,
                 base::WorkerGroup& workers, const std::function<void()>& wake = {});

// The note a finished check answers with.
std::string_view check_note(bool tab, bool has_panel);

// True when a check listed the plugin's tools and the panel tool is not among them: a tab of it
// would show only that tool's absence. A web page, or a plugin not checked yet, may have a tab.
bool lacks_panel_tool(const storage::WorkspacePlugin& entry);
// The plugin has a workspace tab to open: enabled, its tab on, and able to fill it.
bool offers_tab(const storage::WorkspacePlugin& entry);
// Why a plugin that lacks the panel tool shows no tab.
std::string no_tab_sentence(std::string_view name);

}  // namespace plugin_tools
