#pragma once
// The tool dispatcher's own state on the application object: the answers of manager tool calls
// held until the state they depend on is saved, and the rotation over the structured agents.
// Everything here lives in memory only; after a restart the receipts answer repeated calls.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/channel.hpp"
#include "codex/conversation.hpp"
#include "local_tools/local_tools.hpp"
#include "manager_tools/inspection.hpp"
#include "manager_tools/replies.hpp"

namespace manager_tools {

// A held answer of a bridge call.
struct PendingOwnerReply {
  base::OneshotSender<local_tools::OwnerReply> reply;
  HeldCall call;
  ToolResult result;
};

// A held answer of a Codex dynamic tool call.
struct PendingNativeReply {
  manager::AgentId agent;
  std::uint64_t generation = 0;
  codex::ToolCall call;
  bool retired = false;
  ToolResult result;
};

// Structured agents are served within this budget each frame.
inline constexpr double dispatch_budget_seconds = 0.004;

struct ToolDispatch {
  std::vector<PendingInspection> inspections;
  std::vector<PendingOwnerReply> held_bridge;
  std::vector<PendingNativeReply> held_native;
  // The structured agent served first in the next frame.
  std::size_t cursor = 0;
};

}  // namespace manager_tools
