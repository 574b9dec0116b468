#pragma once
// The one catalogue of tools served to every agent this program starts: natively to Codex, as
// the MCP tool list of structured agents and as a shell command to terminal agents. A pure
// function of the program text; every call builds the same list afresh.

#include <vector>

#include "base/json/json.hpp"

namespace coordination {

// The eighteen definitions ("type", "name", "description", "inputSchema"), with every object's
// keys in ascending byte order; `deskloom_report` carries its native (union) schema.
std::vector<base::json::Value> tools();

// The same list with the flat MCP form of the report schema in `deskloom_report`.
std::vector<base::json::Value> tools_for();

// The two forms of the `deskloom_report` input schema.
base::json::Value worker_report_schema();
base::json::Value worker_report_mcp_schema();

}  // namespace coordination
