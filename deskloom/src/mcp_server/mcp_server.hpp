#pragma once
// "--mcp-server": the Model Context Protocol server of one structured agent on standard input and
// output, one JSON-RPC message per line. It answers "initialize" and "ping" itself and forwards
// "tools/list" and "tools/call" to the agent's bridge; it keeps no state between messages except
// the counter of fresh request ids.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/result.hpp"
#include "local_tools/local_tools.hpp"

namespace mcp_server {

// The start of every program that starts agents' bridges: declares that it answers the two
// client modes and, when `args[1]` names one, runs it and gives its exit status (1 with the
// failure on standard error). None means the program goes on with its own work.
std::optional<int> run_client_mode(const std::vector<std::string>& args);

// Serves until standard input ends (success) or a read or write fails.
base::Status run(int input_fd = 0, int output_fd = 1);

// The reply to one parsed message, or none (a message without "id" is never answered or called).
std::optional<base::json::Value> handle(const base::json::Value& message, const local_tools::Credential& credential);

// The reply to one input line: the frame checks, then `handle`. None for a blank line.
std::optional<base::json::Value> handle_line(std::string_view line, const local_tools::Credential& credential);

// The bridge request id of a call: the same for the same tool and equal arguments, fresh for
// the application tools that read live state and for invocations without idempotency.
std::string call_request_id(std::string_view tool, const base::json::Value& arguments);

// Keys sorted and written bare: {a:null,b:[1,{a:2}]}.
std::string canonical_json(const base::json::Value& value);

// The answers to the internal tool "deskloom_mcp_tools": the whole catalogue for structured
// agents, only the workspace and plugin tools for terminal agents; the plugin tools follow.
local_tools::OwnerReply tool_list_reply(const std::vector<base::json::Value>& plugin_tools);
local_tools::OwnerReply terminal_tool_list_reply(const std::vector<base::json::Value>& plugin_tools);

// Answers the calls waiting on a bridge that has no application behind it (the command-line
// verification, tests of one conversation): the tool list, and every other call refused. The
// agent's MCP server then starts without waiting for an owner that never comes.
void answer_without_owner(local_tools::Bridge& bridge);

}  // namespace mcp_server
