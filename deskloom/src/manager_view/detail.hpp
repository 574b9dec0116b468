#pragma once
// The detail of one task on the board, framed in a panel of its state's colour, with the task's
// handoff receipts below it.

#include <span>
#include <string>

#include "manager_view/manager_view.hpp"

namespace manager_view {

void detail_panel(TaskDetails& d, const BoardInputs& in, const ManagedTask& task,
                  std::span<const manager::AgentRecord> agents, std::string& sentence);

}  // namespace manager_view
