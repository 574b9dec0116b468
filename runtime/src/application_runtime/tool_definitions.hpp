#pragma once
// The application tools as agents see them, and the error form of every application call.

#include <cstdint>
#include <string>
#include <vector>

#include "application_connections/outcome.hpp"
#include "base/json/codec.hpp"

namespace application_runtime {

// The outcome words and the error form live with the line records; the tools speak them too.
using application_connections::ApplicationRuntimeError;
using application_connections::OutcomeClass;

// One application tool: its name, the contract text its model reads and its input schema.
struct ToolDefinition {
  std::string name;
  std::string description;
  base::json::Value input_schema;
};

// The four application tools, in their fixed order; schemas with keys in ascending byte order.
std::vector<ToolDefinition> stable_tool_definitions();

}  // namespace application_runtime
