#pragma once
// Durable receipts of the agents' tool calls. Every call that can change state is recorded in the
// manager state, keyed by the caller, its receipt namespace (one per provider session) and the
// call ID: a repeat with the same arguments is answered from the record and never runs twice, a
// repeat with other arguments is refused, and a failure is recorded too so that a retry learns
// the first outcome.

#include <string>
#include <string_view>
#include <variant>

#include "base/json/json.hpp"
#include "base/result.hpp"
#include "manager_state/snapshot.hpp"

namespace manager_tools {

using base::json::Value;

// A tool's answer: a JSON value, or the sentence it failed with.
using ToolResult = base::Result<Value>;

// One call as the handlers see it, whichever road it came by.
struct ToolCallRef {
  std::string_view call_id;
  std::string_view tool;
  const Value& arguments;
};

// Whether the call needs a durable receipt: every call but the read-only ones.
bool receipt_required(const ToolCallRef& call);
// The compact JSON of [tool, arguments] with object keys in ascending byte order at every depth.
std::string canonical_text(const ToolCallRef& call);
// Its 16-digit FNV-1a digest.
std::string canonical_digest(const ToolCallRef& call);
// "native:" + namespace + ":" + call ID.
std::string receipt_identity(std::string_view name, std::string_view call_id);
std::string_view class_word(manager::ReceiptClass kind);

// What the preflight decided before a receipt-bearing call runs.
struct Run {};
struct Refused {
  std::string sentence;
};
struct Replayed {
  ToolResult result;
};
using Preflight = std::variant<Run, Refused, Replayed>;
Preflight replay_preflight(const manager::ManagerSnapshot& snapshot, manager::AgentId actor, std::string_view name,
                           const ToolCallRef& call);

// Builds the receipt of a call and stores it; runs inside the transaction of the call's effect.
void remember_receipt(manager::ManagerSnapshot& snapshot, manager::AgentId actor, std::string_view name,
                      std::string_view call_id, std::string_view canonical, manager::ReceiptClass kind,
                      std::string body);

// Stores the applied receipt of a state-changing call together with its command outcome, and keeps
// the newest `outcome_limit` outcomes; runs inside the transaction of the call's effect.
void remember_applied(manager::ManagerSnapshot& snapshot, manager::AgentId actor, std::string_view name,
                      std::string_view call_id, std::string_view canonical, const std::string& body,
                      std::size_t outcome_limit);

// The answer of a known call whose stored body is gone.
ToolResult bodiless_replay(manager::ReceiptClass kind, std::string_view identity, std::string_view detail);

// The class a failure sentence is recorded with: "uncertain" when it says an effect may exist.
manager::ReceiptClass failure_class(std::string_view sentence);

// `deskloom_result`: one page of a receipt of the caller's namespace (or of another namespace of
// the same agent named by "namespace").
ToolResult receipt_value(const manager::ManagerSnapshot& snapshot, manager::AgentId actor, std::string_view name,
                         const Value& arguments);

// The compact text of a value (objects as they are); values built here always write.
std::string compact(const Value& value);

}  // namespace manager_tools
