// The JSON Schema of a control decision. Every object schema comes from one helper, so that each
// has the same four members and requires every property it lists; a command's schema ends its
// "required" with "id" and "op". The document is sorted once at the end: every object lists its
// members in ascending byte order, arrays keep the order they were built in.

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "manager_control/decision.hpp"

namespace manager_control {
namespace detail::decision_output_schema {

using base::json::Array;
using base::json::Object;
using base::json::Value;

using Property = std::pair<std::string_view, Value>;

// Builds the one-member schema that the scalar helpers return and one_of extends. The view must
// stay valid just for the call, as the JSON value keeps its own copy of the text.
Value typed(std::string_view type) {
  Object schema;
  // Pointer and length are passed on, so the text needs no terminating zero.
  schema.emplace("type", boost::json::string_view(type.data(), type.size()));
  return schema;
}

// These three state a type and nothing more: an empty string, 0 and -1 all match.
Value string() { return typed("string"); }
Value integer() { return typed("integer"); }
Value boolean() { return typed("boolean"); }

// "type": [type, "null"].
Value nullable(std::string_view type) {
  Object schema;
  // The second entry is the string "null", a type name, not a JSON null. nullable("integer") gives
  // {"type": ["integer", "null"]}. Since objects require each listed property, a value that does
  // not apply is sent as null, not left out.
  schema.emplace("type", Array{boost::json::string_view(type.data(), type.size()), "null"});
  return schema;
}

// One schema holds for all elements. No length is set, so an empty array matches.
Value array_of(Value items) {
  Object schema;
  schema.emplace("type", "array");
  schema.emplace("items", std::move(items));
  return schema;
}

// The schema plus "enum" with the values in the order given.
Value one_of(Value schema, std::initializer_list<Value> values) {
  Array listed;
  // The elements of an initializer list are const, so they are copied here, not moved.
  for (const Value& v : values) listed.push_back(v);
  // The schema passed in must already hold an object. emplace keeps an existing member, so a
  // second one_of on the same schema would leave the first "enum" in place.
  schema.get_object().emplace("enum", std::move(listed));
  return schema;
}

// Names must be distinct: on a duplicate, "properties" would keep the first schema while
// "required" listed the name twice.
Value object(std::vector<Property> properties) {
  Object members;
  Array required;
  // The vector is taken by value and walked by reference, so each schema can be moved out instead
  // of copied.
  for (auto& [name, schema] : properties) {
    required.emplace_back(boost::json::string_view(name.data(), name.size()));
    members.emplace(boost::json::string_view(name.data(), name.size()), std::move(schema));
  }
  Object schema;
  schema.emplace("type", "object");
  schema.emplace("properties", std::move(members));
  schema.emplace("required", std::move(required));
  // Closes the object: a member whose name is not in "properties" fails validation, so a misspelt
  // name is refused, not ignored.
  schema.emplace("additionalProperties", false);
  return schema;
}

// The caller's list must not contain "id" or "op", which are appended here. For assign_task,
// "required" becomes task_id, expected_task_revision, agent_id, id, op.
Value command(std::string_view op, std::vector<Property> properties) {
  properties.emplace_back("id", string());
  // An enum of one value pins "op", so a command can match just the branch built for its own name.
  properties.emplace_back("op", one_of(string(), {Value(boost::json::string_view(op.data(), op.size()))}));
  return object(std::move(properties));
}

Value evidence_item() {
  // The enum for "verified" holds only false, so a decision that marks its own evidence as
  // verified does not match.
  return object({{"label", string()}, {"reference", string()}, {"verified", one_of(boolean(), {false})}});
}

// Shared by plan_link and the waivers of plan_status, so both accept the same roles.
Value plan_role() { return one_of(string(), {"implementation_spec", "deliverable", "evidence"}); }

Value waiver_item() {
  return object({{"task_id", integer()},
                 {"role", plan_role()},
                 {"reason", string()},
                 {"actor", string()},
                 {"recorded_at", integer()}});
}

// The order of these calls is the order of the branches in the output, as sorting leaves arrays
// alone.
Array commands() {
  Array all;
  // The two parent fields are not tied together: the schema also accepts one as null and the other
  // as an integer.
  all.emplace_back(command("create_task", {{"title", string()},
                                           {"description", string()},
                                           {"acceptance_criteria", string()},
                                           {"group_id", integer()},
                                           {"reviewer_id", nullable("integer")},
                                           {"parent_task_id", nullable("integer")},
                                           {"expected_parent_revision", nullable("integer")},
                                           {"dependencies", array_of(integer())}}));
  all.emplace_back(command("assign_task",
                           {{"task_id", integer()}, {"expected_task_revision", integer()}, {"agent_id", integer()}}));
  all.emplace_back(command("launch_worker", {{"template_id", integer()},
                                             {"group_id", integer()},
                                             {"display_name", string()},
                                             {"task_id", nullable("integer")}}));
  all.emplace_back(command("send_message", {{"target_agent_id", integer()},
                                            {"related_task_id", nullable("integer")},
                                            {"text", string()},
                                            {"causal_chain_id", string()},
                                            {"hop_count", integer()},
                                            {"reply_to_delivery_id", nullable("integer")}}));
  all.emplace_back(command("submit_result", {{"task_id", integer()},
                                             {"attempt", integer()},
                                             {"expected_task_revision", integer()},
                                             {"summary", string()},
                                             {"evidence", array_of(evidence_item())}}));
  all.emplace_back(command("review_result", {{"task_id", integer()},
                                             {"expected_task_revision", integer()},
                                             {"accept", boolean()},
                                             {"rationale", string()}}));
  all.emplace_back(command("request_help", {{"task_id", integer()}, {"reason", string()}}));
  all.emplace_back(command("cancel_task", {{"task_id", integer()},
                                           {"expected_task_revision", integer()},
                                           {"reason", string()},
                                           {"recorded_at", integer()}}));
  // Null matches for either text, and for both at once.
  all.emplace_back(command("amend_task", {{"task_id", integer()},
                                          {"expected_task_revision", integer()},
                                          {"description", nullable("string")},
                                          {"acceptance_criteria", nullable("string")},
                                          {"reason", string()},
                                          {"recorded_at", integer()}}));
  all.emplace_back(command("task_lifecycle", {{"action", one_of(string(), {"reopen"})},
                                              {"task_id", integer()},
                                              {"expected_task_revision", integer()},
                                              {"reason", string()},
                                              {"recorded_at", integer()}}));
  // "requirement" needs null in both places: the type list admits it and the enum must list it
  // too, since a value has to satisfy both keywords.
  all.emplace_back(command("plan_link", {{"action", one_of(string(), {"add", "remove", "set_requirement"})},
                                         {"task_id", integer()},
                                         {"expected_task_revision", integer()},
                                         {"name", string()},
                                         {"role", plan_role()},
                                         {"requirement", one_of(nullable("string"), {"required", "supporting", nullptr})},
                                         {"expected_content_revision", string()},
                                         {"expected_metadata_revision", integer()},
                                         {"recorded_at", integer()}}));
  // All three actions share one shape. A "complete" must therefore still carry "owner_group_id",
  // even as null, and "waivers", even as an empty array.
  all.emplace_back(command("plan_status", {{"action", one_of(string(), {"complete", "reopen", "set_owner"})},
                                           {"workspace_id", integer()},
                                           {"name", string()},
                                           {"expected_content_revision", string()},
                                           {"expected_metadata_revision", integer()},
                                           {"note", string()},
                                           {"reason", string()},
                                           {"waivers", array_of(waiver_item())},
                                           {"owner_group_id", nullable("integer")},
                                           {"recorded_at", integer()}}));
  return all;
}

}  // namespace detail::decision_output_schema

base::json::Value decision_output_schema() {
  namespace schema = detail::decision_output_schema;
  // This wrapper has "anyOf" as its sole member and does not come from object(); the closing rules
  // sit in each branch.
  base::json::Object any_command;
  any_command.emplace("anyOf", schema::commands());
  // "version" matches 1 alone, and "commands" may be empty, but "next" must still be given.
  base::json::Value document =
      schema::object({{"version", schema::one_of(schema::integer(), {1})},
                      {"decision_id", schema::string()},
                      {"role_revision", schema::integer()},
                      {"summary", schema::string()},
                      {"commands", schema::array_of(std::move(any_command))},
                      {"next", schema::one_of(schema::string(), {"wait", "request_review"})}});
  // This has to stay the last change, because a member added later would land at the end of its
  // object whatever its name. An object built as type, properties, required, additionalProperties
  // comes out as additionalProperties, properties, required, type.
  base::json::sort_keys(document);
  return document;
}

}  // namespace manager_control
