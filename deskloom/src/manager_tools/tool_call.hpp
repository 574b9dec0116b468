#pragma once
// The manager tool call: a structured agent's call of a Deskloom manager or worker tool, checked
// for its session, receipt namespace, replay and authority, and run as one transaction of the
// manager host that stores the call's durable receipt with its effect.

#include <functional>
#include <optional>
#include <string>

#include "collaboration_graph/collaboration_graph.hpp"
#include "manager_runtime/managers.hpp"
#include "manager_tools/receipts.hpp"
#include "manager_tools/workplace.hpp"

namespace manager_tools {

// The calling structured agent, as read once for the whole call.
struct Caller {
  manager::AgentId id;
  manager::WorkspaceId workspace;
  bool stopped = false;
  // The provider session the agent's receipts are bound to; none while it has none.
  std::optional<std::string> session;
  bool allow_edits = false;
};

// The outside facts a call may need.
struct CallContext {
  // Whether the provider's tool was located ("codex", "kiro", "cursor", "opencode", "claude").
  std::function<bool(std::string_view provider)> installed;
  // Whole seconds since the Unix epoch.
  std::function<std::uint64_t()> now;
  // The plan tool of the caller's workspace.
  std::function<ToolResult(const Value& arguments)> plan;
  // The caller's workspace folder; none when its workspace is gone.
  std::optional<std::string> folder;
  // The collaboration graph of the caller's workspace; null without one.
  const collaboration_graph::Graph* graph = nullptr;
  // The application around the caller; without it the tools that act on live agents, the settings
  // or plan files are not available.
  Workplace* place = nullptr;
};

inline constexpr std::size_t manager_outcome_limit = 256;

// Runs the call; a refusal is one sentence and leaves the manager state as it was.
ToolResult manager_tool_call(manager_runtime::Managers& managers, const Caller& caller, const ToolCallRef& call,
                             const CallContext& context);

// Records the failure of a receipt-bearing call as a "failed" or "uncertain" receipt when the
// host accepts edits and the call ID is still unknown; otherwise does nothing.
void record_failed_tool_receipt(manager_runtime::Managers& managers, const Caller& caller, const ToolCallRef& call,
                                const std::string& sentence);

// The display name of a launch provider ("Codex", "Claude Code", ...).
std::string_view provider_display_name(std::string_view provider);

}  // namespace manager_tools
