#pragma once
// `deskloom_report`: a worker declares the steps of its assignment, updates one, submits its
// result, or reads its reviewer's feedback in pages. The three changing operations run as one
// transaction with their receipt and outcome; reading feedback only reads.

#include "manager_runtime/managers.hpp"
#include "manager_tools/receipts.hpp"

namespace manager_tools {

inline constexpr std::size_t report_outcome_limit = 2000;

// The call as the manager tool call hands it on, after the session, namespace and replay checks.
ToolResult worker_report(manager_runtime::Managers& managers, manager::AgentId caller, std::string_view name,
                         const ToolCallRef& call);

}  // namespace manager_tools
