#pragma once
// The final answers of manager tool calls, built once the state they depend on is saved: each is
// rebuilt against the durable receipt of its call, so the agent is told what the saved state
// records (applied, did not happen, may exist).

#include <string>
#include <string_view>

#include "local_tools/local_tools.hpp"
#include "manager_tools/receipts.hpp"

namespace manager_tools {

// What a held answer remembers of its call.
struct HeldCall {
  manager::AgentId agent;
  std::string session;
  std::string call_id;
  std::string canonical_digest;
  bool receipt_required = false;
  bool retired = false;
};

// The reply of a bridge call. `storage_error` is empty while the manager storage is sound.
local_tools::OwnerReply owner_reply(const manager::ManagerSnapshot& snapshot, std::string_view storage_error,
                                    const HeldCall& call, const ToolResult& result);

// A Codex call's answer is inline only below this many bytes.
inline constexpr std::size_t native_inline_limit = 262144;

// The result handed to a Codex conversation for a held answer.
ToolResult native_after_durable_commit(const manager::ManagerSnapshot& snapshot, std::string_view storage_error,
                                       manager::AgentId agent, std::string_view session, const ToolCallRef& call,
                                       bool retired, const ToolResult& result);

}  // namespace manager_tools
