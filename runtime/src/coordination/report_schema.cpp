// The two input schemas of `deskloom_report`: the union that Codex registers, one branch per
// operation, and the flat object that MCP clients get, since several of them refuse a top-level
// union. Both are assembled from one set of property shapes so that they cannot drift apart.

#include <string>
#include <string_view>

#include "coordination/tools.hpp"

namespace coordination {

namespace {

// A parse failure ends the process, because the text is built only from constants in this code and
// no input can cause it. A typo in a fragment therefore shows when the schema is first built, not
// when the program is compiled.
base::json::Value literal(const std::string& text) {
  auto parsed = base::json::parse(text);
  if (!parsed) std::abort();  // the program's own text
  base::json::sort_keys(*parsed);
  return std::move(*parsed);
}

// Drops the closing brace of the shape, adds the description as a last key and closes the object
// again: {"type":"integer","minimum":1} with the text X becomes
// {"type":"integer","minimum":1,"description":"X"}. The shape has to be an object with at least
// one key, and the description is inserted unescaped, so it must hold no double quote or
// backslash.
std::string described(std::string_view shape, std::string_view description) {
  std::string out(shape.substr(0, shape.size() - 1));
  out += R"(,"description":")";
  out += description;
  out += R"("})";
  return out;
}

// Task ids, attempts and task revisions share this shape, so 0 is refused for them; position below
// is for values where 0 is meaningful, such as the first step index.
constexpr std::string_view identifier = R"({"type":"integer","minimum":1})";
constexpr std::string_view position = R"({"type":"integer","minimum":0})";
constexpr std::string_view steps =
    R"({"type":"array","minItems":1,"maxItems":16,"items":{"type":"object","properties":{"label":{"type":"string","minLength":1,"maxLength":120}},"required":["label"],"additionalProperties":false}})";
constexpr std::string_view state =
    R"({"type":"string","enum":["not_started","in_progress","done","failed","skipped"]})";
// JSON Schema counts maxLength in characters, so a text within this limit can take more than 65536
// bytes.
constexpr std::string_view summary = R"({"type":"string","maxLength":65536})";
constexpr std::string_view evidence =
    R"({"type":"array","maxItems":128,"items":{"type":"object","properties":{"label":{"type":"string","maxLength":256},"reference":{"type":"string","maxLength":4096}},"required":["label","reference"],"additionalProperties":false}})";
// Equal lower and upper bounds demand exactly 16 characters.
constexpr std::string_view revision16 = R"({"type":"string","minLength":16,"maxLength":16})";

// Only the name is required, so the description has to tell the agent when expected_revision may
// be left out. The two schemas word this differently, which is why the text is a parameter.
std::string plan_link(std::string_view description) {
  return described(
      R"({"type":"object","properties":{"name":{"type":"string"},"expected_revision":{"type":"string","minLength":16,"maxLength":16}},"required":["name"],"additionalProperties":false})",
      description);
}

// The shape goes in as raw JSON. Passing a plain word instead of a JSON value would make literal
// abort.
std::string member(std::string_view key, std::string_view shape) {
  return "\"" + std::string(key) + "\":" + std::string(shape);
}

// Since operation is written first, each further property can simply start with a comma. The
// required list is ready-made JSON text of quoted names and has to include "operation" itself; a
// property that is not in it is optional.
std::string branch(std::string_view operation, std::initializer_list<std::string> properties,
                   std::string_view required) {
  std::string out = R"({"type":"object","properties":{"operation":{"const":")" + std::string(operation) + "\"}";
  for (const auto& property : properties) out += "," + property;
  out += R"(},"required":[)" + std::string(required) + R"(],"additionalProperties":false})";
  return out;
}

}  // namespace

// The four operation names also stand in the enum of the flat schema and in the json_variant of
// WorkerReport, so a new operation has to be added in all three places.
base::json::Value worker_report_schema() {
  const std::string declare = branch(
      "declare_steps",
      {member("task_id", identifier), member("attempt", identifier), member("expected_task_revision", identifier),
       member("steps", steps),
       member("implementation_plan",
              plan_link("Plan file to link. Supply expected_revision from deskloom_plan when available; omit it "
                        "only after writing plans/<name>.md with ordinary file tools, and Deskloom will re-read "
                        "and pin the exact current file."))},
      R"("operation","task_id","attempt","expected_task_revision","steps")");
  // Only the step index and the state are required beside the operation, so
  // {"operation":"update_step","step_index":0,"state":"done"} is a complete call.
  const std::string update = branch(
      "update_step",
      {member("task_id", described(identifier, "Optional. Omit it: the engine resolves your current assignment. "
                                               "Required only if you hold more than one reportable assignment.")),
       member("attempt", described(identifier, "Optional. Inferred from your current assignment when omitted.")),
       member("expected_task_revision",
              described(identifier, "Optional for a progress checkpoint. Supply it to fence strictly; omitting it "
                                    "avoids reading state first. submit still requires it.")),
       member("step_index", position), member("state", state)},
      R"("operation","step_index","state")");
  // Evidence is left out of the required list, which agrees with the or_default of that field in
  // the Submit record.
  const std::string submit = branch(
      "submit",
      {member("task_id", identifier), member("attempt", identifier), member("expected_task_revision", identifier),
       member("summary", summary), member("evidence", evidence)},
      R"("operation","task_id","attempt","expected_task_revision","summary")");
  const std::string feedback = branch(
      "read_feedback",
      {member("task_id", identifier), member("review_task_revision", identifier),
       member("expected_feedback_revision", revision16), member("offset", position), member("limit", position)},
      R"("operation","task_id","review_task_revision","expected_feedback_revision")");
  // Each branch fixes operation to a different constant, so a call can match at most one of them
  // even though anyOf would allow more.
  return literal(R"({"anyOf":[)" + declare + "," + update + "," + submit + "," + feedback + "]}");
}

// A flat object cannot say which fields belong to which operation, so that knowledge moves into
// the descriptions. {"operation":"submit"} satisfies this schema although submit needs more, so
// the reader of the call has to enforce the rest.
base::json::Value worker_report_mcp_schema() {
  std::string properties =
      member("operation",
             described(R"({"type":"string","enum":["declare_steps","update_step","submit","read_feedback"]})",
                       "Operation determines which remaining fields are required; invalid combinations are "
                       "refused without effect.")) +
      "," +
      member("task_id",
             described(identifier, "Required except when update_step can unambiguously infer the current assignment.")) +
      "," +
      member("attempt", described(identifier, "Required by declare_steps and submit; optional for update_step when "
                                               "inferred from the current assignment.")) +
      "," +
      member("expected_task_revision",
             described(identifier,
                       "Required by declare_steps and submit; optional for update_step progress checkpoints.")) +
      "," + member("steps", described(steps, "Required by declare_steps.")) + "," +
      member("implementation_plan",
             plan_link("For declare_steps: plan file to link. Supply expected_revision from deskloom_plan when "
                       "available; omit it only after writing plans/<name>.md with ordinary file tools, and "
                       "Deskloom re-reads and pins the exact current file.")) +
      "," + member("step_index", described(position, "Required by update_step.")) + "," +
      member("state", described(state, "Required by update_step.")) + "," +
      member("summary", described(summary, "Required by submit.")) + "," + member("evidence", evidence) + "," +
      member("review_task_revision", described(identifier, "Required by read_feedback.")) + "," +
      member("expected_feedback_revision", described(revision16, "Required by read_feedback.")) + "," +
      member("offset", position) + "," + member("limit", position);
  // Unknown keys are still ruled out, but a key that belongs to a different operation is not.
  return literal(R"({"type":"object","properties":{)" + properties +
                 R"(},"required":["operation"],"additionalProperties":false})");
}

}  // namespace coordination
