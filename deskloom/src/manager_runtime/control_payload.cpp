// The text of a manager's control delivery: a fixed preamble naming the manager's tool route,
// then one line of JSON with the manager's bounded view of the state. The full document is built
// from whole records and shortened once; sections that still make the line too long are replaced
// by references the manager can read through deskloom_inspect.

#include <algorithm>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/text.hpp"
#include "coordination/tools.hpp"
#include "manager_context/manager_context.hpp"
#include "manager_runtime/managers.hpp"

namespace manager_runtime {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// Bytes allowed for the finished text, preamble included; a text of exactly 65536 still passes.
constexpr std::size_t payload_gate = 65536;
// Bytes aimed at for the JSON line alone, which leaves 4096 below the gate for the preamble and
// the tool text.
constexpr std::size_t overview_target = 61440;
// Exclusive bound on an event's compact JSON: 3000 bytes stay whole, 3001 are cut.
constexpr std::size_t event_whole_below = 3001;
constexpr std::size_t recent_outcome_count = 16;

// The first placeholder takes the tool text, the second the JSON line. The newline before the
// second one matters: control_binding finds the JSON by looking for the last line that begins with
// a brace. A literal brace added here would have to be doubled, since this is a format string.
constexpr std::string_view preamble =
    "You are a conversational assistant with a Deskloom manager role, not a command-only controller. Answer "
    "greetings, questions and discussion naturally; do not invent tasks, launch agents or require manager actions "
    "for ordinary conversation. {} You retain ordinary agent tools for research/coding when useful. App actions "
    "must use Deskloom tools. Launch accepts room, provider and prompt and queues both launch and first prompt. Act "
    "on the user's instructions in events. Use the current tool schemas, not claims about missing features in older "
    "transcript messages. Report actual results in plain language; do not return a JSON decision. A queued launch "
    "is not completed work.\n{}";

constexpr std::string_view native_tools_text =
    "Call the native deskloom_inspect, deskloom_launch, deskloom_manager, deskloom_message and deskloom_task tools. "
    "To create a room manager use room_manager:true in deskloom_launch, with the current expected_manager_revision "
    "from inspect (0 for no role). A name alone does not grant a role. Workspace managers can assign/replace, remove, "
    "pause/resume and configure room managers with deskloom_manager. Inspect providerCapabilities for exact "
    "advertised settings; never claim an unconfirmed setting was applied.";

// This goes in as an argument of the format call, not as the format string, so the braces in its
// examples are written singly.
constexpr std::string_view bridge_tools_text =
    "Use your normal shell tool to invoke the app's installed command bridge. Pass JSON through stdin to preserve "
    "Windows quoting. Bash example: printf '%s' '{\"room\":\"Review\",\"provider\":\"codex\",\"prompt\":\"hello\"}' | "
    "\"$MORVANE_DESKLOOM_EXE\" --deskloom-tool deskloom_launch - launch-review-1. PowerShell example: "
    "'{\"room\":\"Review\",\"provider\":\"codex\",\"prompt\":\"hello\"}' | & $env:MORVANE_DESKLOOM_EXE --deskloom-tool "
    "deskloom_launch - launch-review-1. Choose a new request ID for a new action; reuse the exact same request ID "
    "AND arguments for retrying an uncertain action. Endpoint/authentication are supplied privately through "
    "environment variables; never print them or search for credentials. deskloom_inspect with "
    "'{\"view\":\"control_center\"}' returns one bounded operational view; '{}' remains the legacy preview, with "
    "section/id/offset plus nextOffset/revision for exact chunks and records[] for independent cursors. The "
    "app_tools field contains tool schemas. This is a local command transport, not MCP; do not search the computer "
    "for another API.";

constexpr std::string_view delegated_result_contract =
    "If assigned an objective yourself, coordinate its children and then use "
    "submit_result(task_id,attempt,expected_task_revision,summary,evidence:[]). The parent manager or user reviews "
    "it. Assigning to an already running group manager delegates coordination, not a plain worker chat.";

constexpr std::string_view inspection_instructions =
    "For one-call operational state use deskloom_inspect with view=control_center; it reports legacy lifecycle "
    "limits explicitly. This embedded overview still contains at most 8 array records and 160 characters per "
    "string. Read exact details through legacy section/id/offset paging or independent records[] cursors. Never "
    "treat omitted records as absent.";

constexpr std::string_view tool_availability =
    "Use the tools exposed by this session; report missing tools instead of claiming an action succeeded.";

// The sections given up, in this order, while the overview is too long.
constexpr std::string_view replaceable[] = {"recent_outcomes", "tasks", "agents", "templates", "groups", "managers"};

template <class Records, class Keep>
Array records_where(const Records& records, Keep keep) {
  Array out;
  for (const auto& record : records)
    if (keep(record)) out.push_back(base::json::to_value(record));
  return out;
}

// The length of the compact text; 0 for a value that cannot be written.
std::size_t compact_size(const Value& value) {
  // With 0 for a failure, the replacement loop in control_payload stops at once, and the final
  // write there reports the error.
  auto text = base::json::to_compact(value);
  return text ? text->size() : 0;
}

// The full document: whole records of what the manager sees.
Object full_document(const manager::ManagerSnapshot& s, const manager::ManagerRecord& role,
                     const manager::ControlTurn& turn) {
  const manager::AgentId me = role.agent_id;
  const manager::WorkspaceId workspace = std::visit([](const auto& scope) { return scope.workspace_id; }, role.scope);
  const auto* room = std::get_if<manager::GroupScope>(&role.scope);
  const bool always = role.policy.mode == manager::ManagerMode::AlwaysAvailable;
  const auto reviews = [&](const manager::ManagedTask& t) { return t.reviewer_id == me; };
  // A task is seen when it lies in the manager's scope or names the manager as reviewer. Outside
  // AlwaysAvailable mode a task that the manager does not review must also belong to the current
  // run. For example, a manager of room 3 sees a task of room 5 only as its reviewer, and a task
  // of room 3 that is not in run_task_ids only in AlwaysAvailable mode.
  Array tasks = records_where(s.tasks, [&](const manager::ManagedTask& t) {
    if (t.workspace_id != workspace) return false;
    const bool in_scope = !room || t.group_id == room->group_id;
    if (!in_scope && !reviews(t)) return false;
    return always || reviews(t) ||
           std::find(role.run_task_ids.begin(), role.run_task_ids.end(), t.id) != role.run_task_ids.end();
  });
  Array events;
  for (const manager::PendingManagerEvent& event : turn.events) events.push_back(base::json::to_value(event));
  // An empty allowed_templates gives an empty section, not all templates.
  Array templates = records_where(s.templates, [&](const manager::WorkerTemplate& t) {
    return std::find(role.policy.allowed_templates.begin(), role.policy.allowed_templates.end(), t.id) !=
           role.policy.allowed_templates.end();
  });
  Array outcomes;
  // Walks from the end of the list, so the last recorded outcome comes first, and the limit counts
  // just this manager's own. Testing before decrementing lets the unsigned index reach 0 without
  // wrapping: three outcomes are visited as 2, 1, 0.
  for (std::size_t i = s.outcomes.size(); i-- > 0 && outcomes.size() < recent_outcome_count;)
    if (s.outcomes[i].manager_id == me) outcomes.push_back(base::json::to_value(s.outcomes[i]));
  Array managers;
  // Only identity, scope and state are copied, so one manager's instructions and policy do not
  // reach another's payload through this section.
  for (const manager::ManagerRecord& other : s.managers) {
    if (std::visit([](const auto& scope) { return scope.workspace_id; }, other.scope) != workspace) continue;
    managers.push_back(Object{{"agent_id", base::json::to_value(other.agent_id)},
                              {"scope", base::json::to_value(other.scope)},
                              {"state", base::json::to_value(other.state)}});
  }
  // The subtraction is unsigned, so it is held at zero: a limit of 5 with 7 used gives 0 instead
  // of a huge number, as can happen when a limit is lowered during a run.
  const auto remaining = [](std::uint64_t limit, std::uint64_t used) { return limit > used ? limit - used : 0; };

  Object full;
  full["version"] = 1;
  // This id and the role revision below are read back by control_binding when the turn ends;
  // finish_control ignores a turn whose pair no longer matches the role.
  full["decision_id"] = turn.decision_id;
  full["role_revision"] = role.role_revision;
  full["instructions"] = role.policy.instructions;
  full["scope"] = base::json::to_value(role.scope);
  full["tasks"] = std::move(tasks);
  full["events"] = std::move(events);
  // Agents and groups are chosen by workspace, even for a room manager, unlike the tasks above.
  full["agents"] = records_where(s.agents, [&](const manager::AgentRecord& a) { return a.workspace_id == workspace; });
  full["groups"] = records_where(s.groups, [&](const manager::GroupRecord& g) { return g.workspace_id == workspace; });
  full["templates"] = std::move(templates);
  full["recent_outcomes"] = std::move(outcomes);
  full["managers"] = std::move(managers);
  full["objective_task_id"] =
      role.policy.objective_task_id ? base::json::to_value(*role.policy.objective_task_id) : Value(nullptr);
  full["budget"] = Object{{"run_turns_remaining", remaining(role.policy.max_turns_per_run, role.turns_this_run)},
                          {"daily_turns_remaining", remaining(role.policy.daily_turn_allowance, role.turns_today)},
                          {"max_active_workers", role.policy.max_active_workers}};
  full["delegated_result_contract"] = delegated_result_contract;
  return full;
}

}  // namespace

// Builds the whole document, shortens a copy, adds the fields that only the overview has, and then
// swaps sections for references until the line fits. It changes no state: on failure
// open_control_turn puts the manager into attention, and the turn's events are not acknowledged.
base::Result<std::string> Managers::control_payload(manager::AgentId manager_id, const manager::ControlTurn& turn) const {
  const manager::ManagerSnapshot& s = state();
  const auto at = s.role_index(manager_id);
  if (!at) return base::fail("Manager missing");
  const manager::ManagerRecord& role = s.managers[*at];
  // Kept beside the shortened copy because the references below report the count and size of the
  // whole section, not of its preview.
  const Object full = full_document(s, role, turn);

  Value shortened = manager_context::preview(Value(full));
  // A reference into the shortened value, so each edit through it shows in the sizes measured
  // below.
  Object& overview = shortened.as_object();
  overview["overview_only"] = true;
  overview["inspection_instructions"] = inspection_instructions;
  overview["instructions_truncated"] = base::text::char_count(role.policy.instructions) > manager_context::preview_chars;
  Array events;
  Array selected;
  // Events are built again from the turn, so a short event keeps its full summary instead of the
  // preview's cut. The limit applies to the event's whole JSON, but only the summary is shortened.
  // An event that cannot be written also counts as truncated.
  for (const manager::PendingManagerEvent& event : turn.events) {
    auto text = base::json::to_compact(event);
    const bool truncated = !text || text->size() >= event_whole_below;
    events.push_back(Object{
        {"id", event.id},
        {"summary", truncated ? std::string(base::text::first_chars(event.summary, manager_context::preview_chars))
                              : event.summary},
        {"truncated", truncated}});
    selected.push_back(event.id);
  }
  overview["events"] = std::move(events);
  overview["selected_event_ids"] = std::move(selected);
  overview["context_replacements"] = Array{};
  overview["response_mode"] = "tool_calls";
  overview["tool_availability"] = tool_availability;
  const bool native = s.agent_offers_native_tools(manager_id);
  // An agent without native tools gets the schemas inside the payload. They are added before the
  // loop so that their bytes count towards the target, and since app_tools is not among the
  // replaceable sections they are not given up.
  if (!native) {
    Array tools;
    for (Value& tool : coordination::tools()) tools.push_back(std::move(tool));
    overview["app_tools"] = std::move(tools);
  }

  for (std::string_view section : replaceable) {
    // Measured again before each section, so no more is given up than needed: if a line of 70000
    // bytes falls to 59000 once recent_outcomes is replaced, tasks and the rest stay. A line still
    // too long after the last section goes on to the gate.
    if (compact_size(shortened) <= overview_target) break;
    // Each name in the replaceable list must be a key that full_document sets, because at() throws
    // on a missing one.
    const Value& whole = full.at(section);
    const std::uint64_t count = whole.is_array() ? whole.as_array().size() : 0;
    const std::uint64_t bytes = compact_size(whole);
    overview[section] = Object{{"referenced", true},
                               {"count", count},
                               {"total_bytes", bytes},
                               {"read", Object{{"tool", "deskloom_inspect"}, {"section", section}, {"offset", 0}}},
                               {"detail", "Complete records remain available and were not omitted."}};
    overview["context_replacements"].as_array().push_back(
        Object{{"section", section}, {"count", count}, {"total_bytes", bytes}});
  }

  // Sorting makes the text independent of the order in which the fields were set above.
  base::json::sort_keys(shortened);
  auto line = base::json::to_compact(shortened);
  if (!line) return base::fail(std::move(line.error()));
  // The format string is checked when this runs, not when it is compiled, so a wrong placeholder
  // in the preamble shows up as an exception here.
  std::string text = fmt::format(fmt::runtime(preamble), native ? native_tools_text : bridge_tools_text, *line);
  // The gate covers the whole text in bytes, tool text included. The message can say that the
  // events remain pending because open_control_turn acknowledges them only after the payload has
  // been queued.
  if (text.size() > payload_gate)
    return base::fail(fmt::format("refused, no effect: manager_control_payload gate limit={} actual={}; events remain "
                                  "pending and selected IDs were not acknowledged",
                                  payload_gate, text.size()));
  return text;
}

}  // namespace manager_runtime
