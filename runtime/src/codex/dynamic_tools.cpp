// Dynamic tools: this program's tools declared to Codex when a thread starts or resumes, and the
// answers to Codex's calls of them, kept so that a repeated call is answered without running again.

#include <algorithm>

#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "codex/conversation.hpp"
#include "coordination/tools.hpp"

namespace codex {

namespace json = boost::json;
using namespace base::json::access;

std::vector<json::value> deskloom_tool_catalogue() { return coordination::tools(); }

void Conversation::register_deskloom_tools() {
  auto insert = [this](const json::value& definition) {
    json::value name = copy_or_null(member(definition, "name"));
    bool named = member(definition, "name") != nullptr;
    std::erase_if(dynamic_tools_, [&](const json::value& existing) {
      const json::value* existing_name = member(existing, "name");
      if (!existing_name) return !named;
      return named && *existing_name == name;
    });
    dynamic_tools_.push_back(definition);
  };
  for (const auto& definition : deskloom_tool_catalogue()) insert(definition);
  for (const auto& definition : plugin_tools_) insert(definition);
}

void Conversation::admit_tool_call(const json::value& id, const json::value& params) {
  ToolCall call{text_member(params, "callId").value_or(""), text_member(params, "tool").value_or(""), id,
                copy_or_null(member(params, "arguments"))};
  bool declared = std::any_of(dynamic_tools_.begin(), dynamic_tools_.end(), [&](const json::value& definition) {
    const json::value* name = member(definition, "name");
    return name && name->is_string() && name->get_string() == call.tool;
  });
  if (call.call_id.empty() || !declared || tool_results_.size() >= max_tool_results) {
    refuse(id, -32602, refusal_tool_not_granted);
    return;
  }
  if (auto answered = tool_results_.find(call.call_id); answered != tool_results_.end()) {
    if (answered->second.tool == call.tool && answered->second.arguments == call.arguments) {
      // A provider that cannot take the answer has gone; its end is reported apart.
      base::ignore(send_raw(json::object{{"id", id}, {"result", answered->second.result}}));
    } else {
      refuse(id, -32602, refusal_tool_conflict);
    }
    return;
  }
  bool queued = std::any_of(tool_calls_.begin(), tool_calls_.end(),
                            [&](const ToolCall& waiting) { return waiting.call_id == call.call_id; });
  if (queued || tool_calls_.size() >= max_queued_tool_calls) {
    refuse(id, -32602, refusal_tool_pending);
    return;
  }
  tool_calls_.push_back(std::move(call));
}

base::Status Conversation::finish_with(const ToolCall& call, bool success, std::string text) {
  json::object result{{"contentItems", json::array{json::object{{"text", std::move(text)}, {"type", "inputText"}}}},
                      {"success", success}};
  // Only an answer Codex has been sent counts as given: a refused one leaves the call open for
  // another answer, and a replay of the call id is never answered with it.
  if (auto sent = send_raw(json::object{{"id", call.id}, {"result", result}}); !sent)
    return base::fail("The answer was not sent: " + sent.error());
  tool_results_[call.call_id] = ToolResult{call.tool, call.arguments, std::move(result)};
  return base::ok();
}

base::Status Conversation::finish_tool(const ToolCall& call, const base::Result<json::value>& outcome) {
  if (!outcome) return finish_with(call, false, outcome.error());
  return finish_with(call, true, compact_text(*outcome));
}

base::Status Conversation::finish_tool_text(const ToolCall& call, const base::Result<std::string>& outcome) {
  if (!outcome) return finish_with(call, false, outcome.error());
  return finish_with(call, true, *outcome);
}

}  // namespace codex
