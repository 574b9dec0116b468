#pragma once
// The background tasks panel of an ACP agent's conversation: the provider's tasks and subagents
// that still run, each openable to read what it reported, with "Background", "Background all"
// and "Stop". Drawn only while a task runs; user-interface thread.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "acp/conversation.hpp"
#include "base/clock.hpp"

namespace conversation_view {

// The running tasks of a conversation, copied so that requests made while drawing leave the list
// of the frame alone.
std::vector<acp::ProviderTask> running_tasks(const acp::State& state);
// Keeps only the ids of running tasks in `expanded`.
void keep_running_expanded(std::set<std::string>& expanded, const std::vector<acp::ProviderTask>& running);

// `subagent_type`, else "Subagent" for "local_agent", "Shell" for "local_bash", else the kind.
std::string task_label(const acp::ProviderTask& task);
// "{seconds}s", then the tokens, the tool calls and "background" when known, joined with " · ".
std::string task_detail(const acp::ProviderTask& task, base::MonoTime now);
// The first line of the summary that is not blank (untrimmed), after `last_tool` and " · ".
std::optional<std::string> task_summary_line(const acp::ProviderTask& task);

// The panel over `running`; the last action of the frame leaves its failure sentence in
// `action_error` (or clears it when it succeeded).
void background_tasks(const std::vector<acp::ProviderTask>& running, acp::Conversation& conversation,
                      std::set<std::string>& expanded, std::optional<std::string>& action_error, float max_height,
                      base::MonoTime now);

}  // namespace conversation_view
