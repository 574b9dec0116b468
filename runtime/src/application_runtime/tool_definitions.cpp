/*
 * Builds the list of application tools offered to agents, with their input schemas. The schemas
 * are written as JSON text, joined with a shared connection_id fragment where needed, then parsed
 * and sorted by the local schema helper on each call.
 */
#include "application_runtime/tool_definitions.hpp"

#include "base/json/json.hpp"

namespace application_runtime {

namespace {

// The view may point into a temporary string, which lives until the full call expression ends; the
// parsed value is what is kept.
base::json::Value schema(std::string_view text) {
  // The texts are the program's own, so a failure here is a fault of the program text.
  auto parsed = base::json::parse(text);
  if (!parsed) std::abort();
  // Sorting lets the texts below put "type" first, although "additionalProperties" comes first in
  // the result.
  base::json::sort_keys(*parsed);
  return std::move(*parsed);
}

// A bare object member without braces or a trailing comma, so a text that adds further properties
// must begin them with a comma.
constexpr std::string_view connection_id = R"("connection_id":{"type":"string","minLength":1,"maxLength":128})";

}  // namespace

std::vector<ToolDefinition> stable_tool_definitions() {
  std::vector<ToolDefinition> tools;
  tools.push_back({"application_connections", "List application connections visible to the trusted caller.",
                   schema(R"({"type":"object","properties":{},"additionalProperties":false})")});
  // The std::string conversion makes + work here; neighbouring raw literals are joined before any
  // + is applied.
  tools.push_back({"application_actions",
                   "Open or reuse the caller's application session and list exact advertised actions.",
                   schema(std::string(R"({"type":"object","properties":{)") + std::string(connection_id) +
                          R"(},"required":["connection_id"],"additionalProperties":false})")});
  // Only connection_id is required. A limit of 1 or 64 fits the schema, while 0 or 65 does not.
  tools.push_back({"application_observe", "Read bounded caller-scoped application observations.",
                   schema(std::string(R"({"type":"object","properties":{)") + std::string(connection_id) +
                          R"(,"after_revision":{"type":"integer","minimum":0},)"
                          R"("limit":{"type":"integer","minimum":1,"maximum":64}},)"
                          R"("required":["connection_id"],"additionalProperties":false})")});
  // Both expected_revision and idempotency_key may be left out. A definition_revision starts at 1,
  // but an expected_revision of 0 is valid.
  tools.push_back({"application_invoke", "Invoke one exact advertised action revision for the trusted caller.",
                   schema(std::string(R"({"type":"object","properties":{)") + std::string(connection_id) +
                          R"(,"action_name":{"type":"string","minLength":1,"maxLength":128},)"
                          R"("definition_revision":{"type":"integer","minimum":1},)"
                          R"("arguments":{"type":"object"},)"
                          R"("expected_revision":{"type":"integer","minimum":0},)"
                          R"("idempotency_key":{"type":"string","minLength":1,"maxLength":128}},)"
                          R"("required":["connection_id","action_name","definition_revision","arguments"],)"
                          R"("additionalProperties":false})")});
  return tools;
}

}  // namespace application_runtime
