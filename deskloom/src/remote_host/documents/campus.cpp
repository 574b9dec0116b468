// The campus of the workspace document: one array per room, each with a row per occupant of its
// desks, as the shared occupant builder lists them; viewers address agents by the stable "agent"
// and "terminal", never by the frame's "id".

#include "agent_fleet/fleet.hpp"
#include "campus_occupants/occupants.hpp"
#include "manager_runtime/managers.hpp"
#include "remote_host/documents/builders.hpp"
#include "storage/settings.hpp"

namespace remote_host::documents::detail {

namespace {

// Unknown values are sent as null and keep their member, so a viewer can tell an unset allow_edits
// from false. The real numbers also become null when they are NaN or infinite, which JSON cannot
// express.
Value summary_row(const campus::AgentSummary& summary) {
  Array tasks;
  for (const std::string& task : summary.tasks) tasks.emplace_back(task);
  Object o;
  o.emplace("additional_tasks", summary.additional_tasks);
  o.emplace("allow_edits", summary.allow_edits ? Value(*summary.allow_edits) : Value(nullptr));
  o.emplace("context_percent", optional_real(summary.context_percent));
  o.emplace("context_size", optional_number(summary.context_size));
  o.emplace("context_used", optional_number(summary.context_used));
  o.emplace("credits", optional_real(summary.credits));
  o.emplace("effort", summary.effort);
  o.emplace("limits", summary.limits);
  o.emplace("model", summary.model);
  o.emplace("provider", summary.provider);
  o.emplace("room", summary.room);
  o.emplace("tasks", std::move(tasks));
  return Value(std::move(o));
}

Value occupant_row(const campus_occupants::Seat& seat) {
  const campus::Occupant& o = seat.occupant;
  Object row;
  row.emplace("agent", seat.agent ? Value(seat.agent->value) : Value(nullptr));
  row.emplace("bubble", o.bubble);
  // The colour is an array of four in the fixed order red, green, blue, alpha, so its elements are
  // told apart by position alone.
  row.emplace("color", Array{o.accent.r, o.accent.g, o.accent.b, o.accent.a});
  row.emplace("id", o.key);
  row.emplace("model_provider", o.model_provider);
  row.emplace("name", o.name);
  row.emplace("quota_hit", o.quota_hit);
  row.emplace("role", campus_occupants::role_word(o.role));
  // "state" is a word derived from the status enumeration, while "status" on the next line is the
  // occupant's own free text.
  row.emplace("state", campus_occupants::status_word(o.status));
  row.emplace("status", o.status_text);
  row.emplace("summary", summary_row(o.summary));
  row.emplace("terminal", seat.terminal ? Value(*seat.terminal) : Value(nullptr));
  return Value(std::move(row));
}

}  // namespace

// The rooms are counted from the copied workspace entry, whereas the occupants come from the live
// settings, agents and manager state, addressed by the workspace's position in the settings' list.
Array campus_rows(const Scope& scope) {
  const campus_occupants::Sources sources{scope.live.settings, scope.live.fleet.agents, scope.live.fleet.chat_agents,
                                          scope.live.managers.state()};
  Array rooms;
  for (std::size_t room = 0; room < scope.copy.groups.size(); ++room) {
    Array rows;
    for (const campus_occupants::Seat& seat : campus_occupants::room_occupants(sources, scope.position, room))
      rows.push_back(occupant_row(seat));
    // A room without occupants still adds its empty array, because the index in the result is the
    // room's position. Three rooms with one occupant in the last give two empty arrays and then
    // one holding a single row.
    rooms.emplace_back(std::move(rows));
  }
  return rooms;
}

}  // namespace remote_host::documents::detail
