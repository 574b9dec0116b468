// The agent tool catalogue. Definitions are written as JSON text in the order a reader of the
// contract expects and sorted once when built; the command schemas of `deskloom_task` are taken
// from the control decision schema so that a tool command and a decision command never differ.

#include "coordination/tools.hpp"

#include <string>
#include <string_view>

#include "application_runtime/tool_definitions.hpp"
#include "coordination/plan.hpp"
#include "manager_control/decision.hpp"

namespace coordination {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// Turns one of this file's schema texts into a JSON value by parsing it at run time. It is meant
// for text the program itself supplies, because a parse failure ends the process instead of
// returning an error. Arguments sent by an agent must take a path that can refuse them, such as
// the `read` functions of the request records.
Value parsed(std::string_view text) {
  auto value = base::json::parse(text);
  // A syntax slip in a schema, such as a missing brace, therefore shows up the first time the
  // catalogue is built, and no caller has to handle a half-built tool list. Editing a schema text
  // and then calling `tools()` once is enough to exercise this check.
  if (!value) std::abort();  // the program's own text
  // The parsed value sits inside a result wrapper, so a plain return could not move it out by
  // itself; the explicit move avoids copying the whole schema tree.
  return std::move(*value);
}

// Builds one catalogue entry out of four keys. Name and description are copied into JSON strings,
// so the views passed in need to live only for the length of the call; the schema is taken by
// value and moved in. Both the entries parsed from text and those given a ready JSON value end
// here, which gives them one common outer shape.
Value definition(std::string_view name, std::string_view description, Value schema) {
  Object tool;
  tool.emplace("type", "function");
  // The JSON library has its own string view type, so the standard view is handed over as pointer
  // and length. The length matters: a view need not end in a null character.
  tool.emplace("name", boost::json::string_view(name.data(), name.size()));
  tool.emplace("description", boost::json::string_view(description.data(), description.size()));
  tool.emplace("inputSchema", std::move(schema));
  Value out(std::move(tool));
  // JSON objects keep their insertion order, so the keys have to be sorted after the last one is
  // added. A key added below this step would land at the end, out of order.
  base::json::sort_keys(out);
  return out;
}

// Overload for schemas kept as text. Parsing yields a JSON value, so the inner call picks the
// overload above and does not call itself again.
Value definition(std::string_view name, std::string_view description, std::string_view schema) {
  return definition(name, description, parsed(schema));
}

// The compiler joins neighbouring literals with nothing between them, so each piece but the last
// ends in a space. Dropping one would run two words together in the text the agent reads. The same
// holds for the other descriptions here.
constexpr std::string_view inspect_description =
    "Read manager state in one bounded call with view=control_center: all legacy agents and attributed work, "
    "exact workload counts, blockers and reasons, manager actions, transport issues, stable ordering/revision, "
    "and explicit unknowns where legacy data has no answer. generated_at_ms is non-authoritative. Exact "
    "multi-record reads use records[] with independent section/id/record_revision/offset cursors and "
    "per-record conflicts. Legacy section/id paging and the default 8-record/160-character overview remain "
    "supported unchanged.";
// Nothing is required, so an empty object is a valid call and gets the default overview that the
// description mentions. An empty "records" array does not fit, since it needs 1 to 64 items; a
// caller with no exact reads leaves the key out. The offset is accepted under two spellings,
// "next_offset" and "nextOffset", and because other keys are refused, removing either spelling
// would break callers that send it.
constexpr std::string_view inspect_schema = R"({"type":"object","properties":{
  "view":{"type":"string","enum":["control_center"]},
  "since_revision":{"type":"string"},
  "records":{"type":"array","minItems":1,"maxItems":64,"items":{"type":"object","properties":{
    "section":{"type":"string"},"id":{"type":"integer","minimum":0},"record_revision":{"type":"string"},
    "offset":{"type":"integer","minimum":0}},"required":["section"],"additionalProperties":false}},
  "section":{"type":"string"},
  "correlation_id":{"type":"string","maxLength":128,"description":"With section=deliveries, return the exact message exchange sharing this structured correlation ID."},
  "id":{"type":"integer","minimum":0},
  "offset":{"type":"integer","minimum":0},
  "next_offset":{"type":"integer","minimum":0},
  "nextOffset":{"type":"integer","minimum":0},
  "limit":{"type":"integer","minimum":0},
  "revision":{"type":"string"}},"additionalProperties":false})";

// The text separates launching from task creation and says "queued, not completed", so that an
// agent does not take a successful reply as finished work and knows to look up the outcome with
// the inspect tool.
constexpr std::string_view launch_description =
    "Launch an agent in a named room of the current workspace and deliver its initial prompt as a message when "
    "ready. This does not create a task. Create concrete deliverables explicitly with deskloom_task. Returns "
    "queued, not completed. Provider: codex, kiro, cursor, opencode or claude. Model optional. Use "
    "deskloom_inspect for results. Normal manager launch limits apply.";
// The keys must stay in step with what `Launch::read` accepts, as that reader refuses undeclared
// keys. A count of 1 or 15 fits and 0 or 16 does not. The rule that a room manager is launched
// with a count of 1 links two keys, so it is given in words and not in the numeric range. The
// provider is required here although the `Launch` record also carries a default for it.
constexpr std::string_view launch_schema = R"({"type":"object","properties":{
  "room":{"type":"string"},
  "provider":{"type":"string","enum":["codex","kiro","cursor","opencode","claude"]},
  "prompt":{"type":"string"},
  "name":{"type":"string"},
  "model":{"type":"string"},
  "count":{"type":"integer","minimum":1,"maximum":15},
  "room_manager":{"type":"boolean","description":"Assign actual room-manager role before delivering its objective. Workspace managers only; count must be 1."},
  "expected_manager_revision":{"type":"integer","minimum":0,"description":"For room_manager: current role_revision from inspect, or 0 for no manager. Replacement transfers reviews."},
  "reasoning_effort":{"type":"string","description":"Exact provider-advertised effort value. Unsupported values block the initial prompt with an explicit error."}},
  "required":["room","provider","prompt"],"additionalProperties":false})";

constexpr std::string_view message_description =
    "Send attributed content to a named active agent in this workspace. Managers can message any opted-in agent; "
    "other agents can message linked collaborators and their owning manager/reviewer. Busy recipients receive "
    "queued content with their next Deskloom tool response, without ending or interrupting their turn. Idle "
    "recipients receive a new turn. Returns queued, not completed. Use correlation_id and reply_to_delivery_id "
    "for answers. Avoid acknowledgement-only loops. If no independent work remains, end your turn; incoming "
    "messages can then resume you.";
// Both exchange keys are optional and match the optional fields of `Message`. A message that
// answers nothing leaves "reply_to_delivery_id" out; 0 is not a way to say "none", because the
// minimum is 1.
constexpr std::string_view message_schema = R"({"type":"object","properties":{
  "agent":{"type":"string"},
  "text":{"type":"string","maxLength":16384},
  "correlation_id":{"type":"string","maxLength":128,"description":"Optional opaque exchange identity; replies must match their parent."},
  "reply_to_delivery_id":{"type":"integer","minimum":1,"description":"Optional prior message Delivery ID being answered; this records reply linkage, not comprehension."}},
  "required":["agent","text"],"additionalProperties":false})";

// This description is shared by two forms of the report tool: `tools()` pairs it with one schema
// and `tools_for()` replaces only the schema. The wording therefore has to suit both.
constexpr std::string_view report_description =
    "Task-scoped worker reporting. declare_steps durably records the current assignee's own decomposition and "
    "atomically pins an implementation plan. Write it with deskloom_plan and supply its revision when available; "
    "otherwise write plans/<name>.md with ordinary file tools, omit expected_revision, and Deskloom re-reads and "
    "pins the exact file. A loose file is never enough. update_step records unverified progress as it happens; "
    "submit is refused until a spec is linked and all steps are done or skipped. Every mutation enforces "
    "assignee, attempt and task revision. read_feedback remains read-only. This grants no manager or "
    "verification authority.";

constexpr std::string_view task_description =
    "Create, assign, amend, cancel with a required durable reason, review tasks or submit results using the "
    "durable manager engine. Inspect first for IDs/revisions. Launch agents with deskloom_launch; message with "
    "deskloom_message.";

// A tool command is a decision command without its decision-local "id".
Value task_schema() {
  // Starting from the decision schema means that a command kind added there appears in the task
  // tool with no edit here, and a changed field changes in both places.
  Value decision = manager_control::decision_output_schema();
  // The array is copied, so the edits below touch only this copy. Each `at` and `as_array` throws
  // if the expected key or type is not there, so a change to the layout of the decision schema
  // stops the catalogue from being built instead of producing a task tool without commands.
  Array commands = decision.at("properties").at("commands").at("items").at("anyOf").as_array();
  for (Value& command : commands) {
    Object& schema = command.as_object();
    // Removing the property is only half of the change: "id" must also leave the required list
    // below. A schema that still required it would demand a key that tool callers are no longer
    // told about.
    schema.at("properties").as_object().erase("id");
    Array& required = schema.at("required").as_array();
    // The names are filtered into a second array in their old order, which avoids erasing from the
    // array while walking it. For example, a required list of "id", "a", "b" becomes "a", "b", and
    // a list without "id" comes through unchanged.
    Array kept;
    for (Value& name : required)
      if (!(name.is_string() && name.get_string() == "id")) kept.push_back(std::move(name));
    // The names kept were moved out of the old array, which now holds emptied values, so it must
    // be replaced as a whole before anything reads it.
    required = std::move(kept);
  }
  Object command;
  // The alternatives sit one level down, under a single "command" key, so the tool's own top level
  // is a plain object schema like those of the other tools in this file.
  command.emplace("anyOf", std::move(commands));
  Object properties;
  properties.emplace("command", std::move(command));
  Object schema;
  schema.emplace("type", "object");
  schema.emplace("properties", std::move(properties));
  schema.emplace("required", Array{"command"});
  // This closes only the outer wrapper, so nothing may stand beside "command". How strict each
  // command is about its own keys still comes from the decision schema.
  schema.emplace("additionalProperties", false);
  return Value(std::move(schema));
}

constexpr std::string_view manager_description =
    "Workspace manager: assign/replace, remove, pause/resume or configure room managers. Inspect roles first. Does "
    "not expand filesystem/provider permissions. Remove transfers outstanding reviews to you. Assign requires an "
    "active agent already in that room.";
// One flat schema serves all five operations, so it requires only what they share: the operation,
// the room and the revision the caller last saw. Keys needed by some operations, such as "agent"
// for assign or "policy" for configure, are optional here and explained in the descriptions.
constexpr std::string_view manager_schema = R"({"type":"object","properties":{
  "operation":{"type":"string","enum":["assign","remove","pause","resume","configure"]},
  "room":{"type":"string"},
  "expected_revision":{"type":"integer","minimum":0},
  "agent":{"type":"string"},
  "policy":{"type":"object","description":"For configure: complete existing ManagerPolicy returned by inspect, with changes. Includes instructions, mode, objective and scheduling/budgets."}},
  "required":["operation","room","expected_revision"],"additionalProperties":false})";

constexpr std::string_view collaboration_description =
    "Manager-only, revision-checked editing of agent specialties and explicit collaboration or handoff routes. "
    "For set_roles supply agent and roles. For add_link/remove_link supply from_agent, to_agent, kind and "
    "optional endpoint roles; label is accepted only by add_link. Specialties guide work but grant no authority. "
    "Collaborate routes permit peer messaging in both directions; handoff routes describe the next "
    "manager-guided stage and do not dispatch automatically. Read workspace_configuration_revision and "
    "collaboration from deskloom_inspect before editing.";
// These are macros because only literals can be joined into one constant string at compile time; a
// named string view could not be placed between two literals. This one holds the bare list without
// brackets, so that it can be closed directly for "roles" or be followed by null for the endpoint
// roles.
#define LOOMHALL_SPECIALTIES R"("orchestrator","planner","builder","writer","reviewer","explorer","watcher","advisor")"
// Expands to a complete property schema, used for the three keys that name an agent, so their
// wording and limits stay the same.
#define LOOMHALL_AGENT_NAME \
  R"({"type":"string","minLength":1,"description":"Exact display name of one active agent in this manager's scope."})"
// The raw literal is closed before each macro and reopened after it, since macros are not expanded
// inside a literal. For the endpoint roles null has to appear both in "type" and in "enum",
// because a value must satisfy both. The limit of 8 roles equals the number of specialties, and
// items must be unique, so an agent may hold all of them; a ninth specialty would need a higher
// limit too.
constexpr std::string_view collaboration_schema = R"({"type":"object","properties":{
  "operation":{"type":"string","enum":["set_roles","add_link","remove_link"]},
  "agent":)" LOOMHALL_AGENT_NAME R"(,
  "roles":{"type":"array","maxItems":8,"uniqueItems":true,"items":{"type":"string","enum":[)" LOOMHALL_SPECIALTIES R"(]}},
  "from_agent":)" LOOMHALL_AGENT_NAME R"(,
  "to_agent":)" LOOMHALL_AGENT_NAME R"(,
  "kind":{"type":"string","enum":["collaborate","handoff"]},
  "from_role":{"type":["string","null"],"enum":[)" LOOMHALL_SPECIALTIES R"(,null]},
  "to_role":{"type":["string","null"],"enum":[)" LOOMHALL_SPECIALTIES R"(,null]},
  "label":{"type":"string","maxLength":100},
  "expected_revision":{"type":"string","minLength":1}},
  "required":["operation","expected_revision"],"additionalProperties":false})";
#undef LOOMHALL_SPECIALTIES
#undef LOOMHALL_AGENT_NAME

constexpr std::string_view move_description =
    "Move one live worker between rooms in this workspace, preserving its session, conversation and existing "
    "tasks. Workspace managers may move any worker; room managers may transfer workers out of their own room, "
    "not pull workers from another room. Agents holding manager roles must have that role reassigned or removed "
    "first. Inspect exact agent and room names first. from_room fences stale moves; destination capacity is "
    "enforced. Replays of the same call ID do not move again. Existing task ownership is unchanged.";
// All four keys are required and may not be empty, and they match the fields of `MoveAgent`.
// "from_room" is the room where the caller believes the worker is, and "room" is the destination;
// swapping them would reverse the move.
constexpr std::string_view move_schema = R"({"type":"object","properties":{
  "agent":{"type":"string","minLength":1,"maxLength":1024},
  "from_room":{"type":"string","minLength":1,"maxLength":1024},
  "room":{"type":"string","minLength":1,"maxLength":1024},
  "reason":{"type":"string","minLength":1,"maxLength":1024}},
  "required":["agent","from_room","room","reason"],"additionalProperties":false})";

// The text spells out what neither operation proves or undoes, so that a manager does not read a
// successful stop as a judgement on the work or as a rollback of files.
constexpr std::string_view agent_description =
    "Stop or interrupt one live agent this manager owns. interrupt cancels the agent's current provider turn and "
    "keeps its session; stop ends the provider session. Neither is a verdict on the work, neither removes files "
    "the agent already wrote, and neither proves the provider discarded work it had already performed. Scope is "
    "the calling manager's workspace, and additionally its room when it is a room manager. A manager cannot stop "
    "itself. A durable reason is required.";
constexpr std::string_view agent_schema = R"({"type":"object","properties":{
  "operation":{"type":"string","enum":["stop","interrupt"]},
  "agent":{"type":"string","description":"Display name of exactly one live agent in this workspace."},
  "reason":{"type":"string","maxLength":1024,"description":"Durable reason recorded with the action."}},
  "required":["operation","agent","reason"],"additionalProperties":false})";

constexpr std::string_view result_description =
    "Read a durable tool result from a namespace owned by the calling agent without re-executing it. Namespace "
    "defaults to the current session; a prior owned namespace remains readable. Available to workers and "
    "managers; another agent's namespace is refused. Tombstones return outcome class without a body.";
// Only "call_id" is required. Leaving out "namespace" means the current session, so a caller needs
// it only to reach a result from one of its earlier namespaces.
constexpr std::string_view result_schema = R"({"type":"object","properties":{
  "call_id":{"type":"string","maxLength":128},
  "namespace":{"type":"string","description":"Optional prior namespace from a receipt ID; must belong to this calling agent."},
  "offset":{"type":"integer","minimum":0},
  "limit":{"type":"integer","minimum":0},
  "revision":{"type":"string"}},
  "required":["call_id"],"additionalProperties":false})";

constexpr std::string_view task_field_description =
    "Move an inline task field to a collision-safe new pinned plan, or re-inline the pinned contents. Both "
    "actions use task revision CAS. A crash after file creation leaves an identifiable orphan plan and never "
    "overwrites an existing plan.";
// Task ids and revisions start at 1 here, so 0 cannot stand for "unknown"; the caller has to read
// the task first. The "field" list names the two task texts that can be moved into a plan or
// brought back.
constexpr std::string_view task_field_schema = R"({"type":"object","properties":{
  "action":{"type":"string","enum":["move_to_plan","reinline"]},
  "task_id":{"type":"integer","minimum":1},
  "expected_task_revision":{"type":"integer","minimum":1},
  "field":{"type":"string","enum":["description","acceptance_criteria"]},
  "title":{"type":"string"}},
  "required":["action","task_id","expected_task_revision","field"],"additionalProperties":false})";

// The per-call content limit appears twice, in the text and in "maxLength"; both come from the
// limit the plan dispatch enforces.
std::string plan_description() {
  // Built at run time because the limit is turned into text. The division is a whole-number one,
  // so a limit of 65536 bytes would read "64" while 1536 would read "1"; the limit should stay a
  // multiple of 1024 for the sentence to be exact.
  return "Read and write this workspace's durable Markdown plans in its plans/ folder. Available to managers and "
         "to workers without a manager role; writing also requires the conversation's workspace-edit choice. The "
         "same files are plain Markdown at plans/<name>.md in your working directory, so ordinary file tools work "
         "too. list returns every plan with its revision. read returns a bounded UTF-8 chunk: pass next_offset to "
         "continue, and restart at 0 if the revision changes mid-read. write creates from title, or replaces an "
         "existing name when expected_revision matches; a stale revision conflicts and changes nothing. append "
         "requires expected_revision and never appends on a stale revision, so retrying an unconfirmed append "
         "cannot duplicate: re-read to find out whether it landed. Content is limited to " +
         std::to_string(max_call_content_bytes / 1024) +
         " KiB per call; replacing a larger document through this tool is not supported, use your file tools or "
         "the app's Plans editor.";
}
std::string plan_schema() {
  // Here the limit is inserted as a plain number, without quotes, since "maxLength" takes an
  // integer. JSON Schema counts characters, whereas the limit is in bytes: an accented letter is
  // one character but two bytes in UTF-8. Text that fits the schema can thus still be over the
  // byte limit, and the check in the plan dispatch stays necessary.
  return R"({"type":"object","properties":{
  "operation":{"type":"string","enum":["list","read","write","append","status","links"]},
  "name":{"type":"string","description":"Existing plan name from list, lowercase letters, digits and hyphens."},
  "title":{"type":"string","description":"For write only: human title of a NEW plan; the file name is derived from it."},
  "content":{"type":"string","maxLength":)" +
         std::to_string(max_call_content_bytes) + R"(,"description":"For write: the whole document. For append: the block to add."},
  "expected_revision":{"type":"string","description":"Revision the caller believes is current. Required for append; required to replace an existing plan."},
  "offset":{"type":"integer","minimum":0,"description":"For read: byte offset, always a value returned as next_offset or 0."},
  "limit":{"type":"integer","minimum":0,"description":"For read: maximum bytes; clamped to a whole-character chunk that always makes progress."}},
  "required":["operation"],"additionalProperties":false})";
}

constexpr std::string_view workspace_description =
    "Read-only snapshot of the current workspace: its name and folder, rooms, every agent (name, kind structured "
    "or terminal, provider, room, running, busy, activity) and its plugins (name, enabled, tab). No credentials, "
    "transcripts or other workspaces. Use it to see who is here before messaging or launching, or from a plugin "
    "that builds a dashboard of the workspace.";
// With no properties declared and additional ones refused, the empty object is the only argument
// that fits.
constexpr std::string_view workspace_schema = R"({"type":"object","properties":{},"additionalProperties":false})";

constexpr std::string_view plugin_description =
    "Workspace plugins: custom tabs and tools for this workspace, built by you. A plugin is an MCP server over "
    "stdio (any script or program, e.g. a Python file) or just a web address. Register it and it is saved at "
    "once, offered to agents launched from now on, and its tab appears without any restart. A plugin that "
    "implements a tool named verlith_panel gets a tab showing the view it returns: JSON blocks (heading, text, "
    "markdown, status, table, button, form, card, columns, divider, image, meter, badges, chart, canvas, "
    "terminal, file) drawn in the app's theme, or a whole page via the view's html (self-contained HTML; "
    "window.verlith.action(name, form) and window.verlith.call(tool, args) reach the plugin) or url. A button "
    "with prompt and agent sends that prompt to the named agent. refresh_every (seconds) or the notification "
    "notifications/verlith/refresh keeps a tab live. register {name, url} makes a web page tab with no process "
    "(a dev server, a dashboard, any site). Your own MCP servers were fixed when you started, so use "
    "operation=call to run a plugin's tool from this session. Prefer tabs as files: put the plugin in "
    ".verlith/tabs/<name>/ with a tab.json ({name, description, command, args, env, panel, url}; relative args "
    "resolve in that folder) and call operation=scan, so the tab is versioned with the workspace. Operations: "
    "list; scan; register {name, command, args, env, panel | url}; update {name, command, args, env, panel, "
    "enabled, url}; remove {name}; check {name} (starts it, lists its tools, stops it, reloads a changed "
    "script); call {name, tool, arguments}; navigate {name, url} (page tabs); eval {name, script} (runs "
    "JavaScript in the page tab and returns its result as JSON); page_text {name} (the page's visible text). "
    "Names: lower-case letters, digits, - and _. Environment values are saved in plain text. deskloom_workspace "
    "returns the workspace snapshot a dashboard plugin needs.";
// "env" accepts any variable name but only string values, so a number has to be sent as text.
// "arguments" is left open because its keys belong to the plugin's own tool. In these raw literals
// a closing parenthesis directly followed by a quote ends the text; the full stop after "tool)" in
// the "panel" description keeps the two apart.
constexpr std::string_view plugin_schema = R"({"type":"object","properties":{
  "operation":{"type":"string","enum":["list","scan","register","update","remove","check","call","navigate","eval","page_text"]},
  "name":{"type":"string","maxLength":32},
  "command":{"type":"string","maxLength":4096},
  "args":{"type":"array","items":{"type":"string","maxLength":4096},"maxItems":64},
  "env":{"type":"object","additionalProperties":{"type":"string","maxLength":4096}},
  "panel":{"type":"boolean","description":"Show the plugin as a workspace tab (needs the verlith_panel tool)."},
  "private":{"type":"boolean","description":"register/update: give every agent its own copy of the plugin instead of the one process Deskloom keeps for the tab and all agents (default false). Shared plugins' tools are offered to new agents by their own names, prefixed with the plugin name only when two plugins clash."},
  "enabled":{"type":"boolean"},
  "url":{"type":"string","maxLength":4096,"description":"register/update: make this a web page tab at this address; navigate: the address to open in the page tab."},
  "tool":{"type":"string","maxLength":256},
  "arguments":{"type":"object"},
  "script":{"type":"string","maxLength":65536,"description":"eval: JavaScript to run in the page tab; its result is returned as JSON."}},
  "required":["operation"],"additionalProperties":false})";

}  // namespace

// Builds the catalogue afresh on each call, parsing the schema texts again, so the caller owns the
// list and may change it freely, as `tools_for()` does. The entries of this file come first in a
// fixed order, followed by the runtime's stable definitions.
std::vector<Value> tools() {
  std::vector<Value> list;
  // Only a capacity hint. The 14 entries added by name leave room for 4 more before the vector has
  // to grow; a larger number still works.
  list.reserve(18);
  list.push_back(definition("deskloom_inspect", inspect_description, inspect_schema));
  list.push_back(definition("deskloom_launch", launch_description, launch_schema));
  list.push_back(definition("deskloom_message", message_description, message_schema));
  list.push_back(definition("deskloom_report", report_description, worker_report_schema()));
  list.push_back(definition("deskloom_task", task_description, task_schema()));
  list.push_back(definition("deskloom_manager", manager_description, manager_schema));
  list.push_back(definition("deskloom_collaboration", collaboration_description, collaboration_schema));
  list.push_back(definition("deskloom_move_agent", move_description, move_schema));
  list.push_back(definition("deskloom_agent", agent_description, agent_schema));
  list.push_back(definition("deskloom_result", result_description, result_schema));
  list.push_back(definition("deskloom_task_field", task_field_description, task_field_schema));
  // Both texts are temporary strings that live until the end of this statement. That is long
  // enough, because `definition` copies the description and parses the schema before it returns.
  list.push_back(definition("deskloom_plan", plan_description(), plan_schema()));
  list.push_back(definition("deskloom_workspace", workspace_description, workspace_schema));
  list.push_back(definition("deskloom_plugin", plugin_description, plugin_schema));
  // Passing these through `definition` gives them the same four sorted keys as the entries above,
  // so a reader of the list cannot tell the two sources apart by shape.
  for (auto& tool : application_runtime::stable_tool_definitions())
    list.push_back(definition(tool.name, tool.description, std::move(tool.input_schema)));
  return list;
}

// Returns the same catalogue, in the same order, with one difference: the report tool carries the
// MCP form of its schema. Starting from `tools()` means a new tool appears in both lists without
// further work.
std::vector<Value> tools_for() {
  std::vector<Value> list = tools();
  for (Value& tool : list) {
    Object& object = tool.as_object();
    // The lookup gives a null pointer when the key is absent, and the type is tested before the
    // text is read, so an entry without a string name is passed over and kept as it is.
    const Value* name = object.if_contains("name");
    // The match is on the tool's name and not on its position, so reordering the list is harmless,
    // but renaming the report tool means changing this text too. Assigning to the existing key
    // replaces its value in place, which leaves the sorted order of the outer keys intact.
    if (name && name->is_string() && name->get_string() == "deskloom_report")
      object["inputSchema"] = worker_report_mcp_schema();
  }
  return list;
}

}  // namespace coordination
