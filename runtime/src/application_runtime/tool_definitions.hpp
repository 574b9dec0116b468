#pragma once
// The application tools as agents see them, and the error form of every application call.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/codec.hpp"

namespace application_runtime {

// Whether an application effect happened; only `Uncertain` says that it may exist.
enum class OutcomeClass : std::uint8_t { RefusedNoEffect, Accepted, Completed, FailedNoEffect, Cancelled, Uncertain };

inline auto json_enum(base::json::tag<OutcomeClass>) {
  return base::json::enumeration<OutcomeClass>({{OutcomeClass::RefusedNoEffect, "refused_no_effect"},
                                                {OutcomeClass::Accepted, "accepted"},
                                                {OutcomeClass::Completed, "completed"},
                                                {OutcomeClass::FailedNoEffect, "failed_no_effect"},
                                                {OutcomeClass::Cancelled, "cancelled"},
                                                {OutcomeClass::Uncertain, "uncertain"}});
}

// The one error form of an application call: a sentence and its class.
struct ApplicationRuntimeError {
  std::string message;
  OutcomeClass outcome = OutcomeClass::Uncertain;
};

// One application tool: its name, the contract text its model reads and its input schema.
struct ToolDefinition {
  std::string name;
  std::string description;
  base::json::Value input_schema;
};

// The four application tools, in their fixed order; schemas with keys in ascending byte order.
std::vector<ToolDefinition> stable_tool_definitions();

}  // namespace application_runtime
