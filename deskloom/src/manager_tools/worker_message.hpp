#pragma once
// `deskloom_message` from an agent without a manager role: attributed text to a collaborator
// linked to it in the workspace's graph, or to the manager or reviewer that owns its work, queued
// as one message delivery with its receipt and outcome.

#include <vector>

#include "collaboration_graph/collaboration_graph.hpp"
#include "manager_runtime/managers.hpp"
#include "manager_tools/receipts.hpp"

namespace manager_tools {

// Who the caller may write to, in the snapshot's agent order.
std::vector<manager::AgentId> worker_message_recipients(const manager::ManagerSnapshot& snapshot,
                                                        manager::WorkspaceId workspace, manager::AgentId caller,
                                                        const collaboration_graph::Graph* graph);

// The tool result with the peer messages waiting for the caller attached under
// "incoming_peer_messages": added to an object, else beside the result as "tool_result".
Value append_inbox(Value result, base::json::Object content);

// The answer to a message an agent sent: the delivery the engine made for it (the newest message
// from `sender` to `recipient` with that correlation), its state and whether its event was
// recorded or why its wake was blocked; "Structured message Delivery was not retained" when the
// engine kept none.
base::Result<Value> sent_message_answer(const manager::ManagerSnapshot& after, manager::AgentId sender,
                                        manager::AgentId recipient, const std::string& correlation,
                                        const std::string& detail);

ToolResult worker_message(manager_runtime::Managers& managers, manager::AgentId caller, manager::WorkspaceId workspace,
                          std::string_view name, const ToolCallRef& call, const collaboration_graph::Graph* graph);

}  // namespace manager_tools
