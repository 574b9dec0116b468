#pragma once
// The rows of the workspace's Diagnostics page: every agent of the workspace, terminal agents
// first, with its kind and a one-word state. A click picks that agent; the owner selects it.

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "office/layouts.hpp"

namespace conversation_view {

class ChatAgent;

// A terminal agent as the list shows it.
struct TerminalProcess {
  std::string_view name;
  std::size_t workspace = 0;
  bool running = false;
};

// The agent a row was clicked for, by its position among all agents of its kind.
struct PickTerminal {
  std::size_t index = 0;
};
struct PickConversation {
  std::size_t index = 0;
};
using ProcessPick = std::variant<PickTerminal, PickConversation>;

// Draws the rows of `workspace`'s agents and where each was drawn into `drawn`.
std::optional<ProcessPick> processes_list(std::size_t workspace, const std::vector<TerminalProcess>& terminals,
                                          const std::vector<ChatAgent>& conversations,
                                          std::vector<office::TaskButtonLayout>& drawn);

}  // namespace conversation_view
