#pragma once
// The agent image reader's tool definition and the shaping of its answer into an MCP result.

#include "base/json/json.hpp"
#include "base/result.hpp"

namespace image_read {

inline constexpr std::size_t max_mcp_base64 = 218456;

// The definition of "deskloom_read_image", in the form of the other agent tools.
base::json::Value tool_definition();

// The MCP "tools/call" result of the tool's answer: a text item with the metadata and the image.
base::Result<base::json::Value> mcp_result(const base::json::Value& answer);

}  // namespace image_read
