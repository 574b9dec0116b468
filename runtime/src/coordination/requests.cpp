/*
 * Turns the JSON arguments of agent tools into typed requests and checks them. The record
 * descriptions pair JSON keys with fields, the codecs are defined from them, and the read
 * functions run those codecs. Reading settles keys and types; the validate functions then check
 * lengths, counts and combinations. A move goes one step further: resolve matches its names
 * against a manager snapshot and gives back ids. Nothing here launches, sends or moves anything,
 * and the snapshot is only read.
 */
#include "coordination/requests.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "manager_state/snapshot.hpp"

namespace coordination {

// The return type is deduced, so this definition has to come before the code that uses it; that is
// why the records stand above the codec macros.
inline auto json_record(base::json::tag<WorkerReportStep>) {
  using base::json::field;
  return base::json::record<WorkerReportStep>(field("label", &WorkerReportStep::label))
      .named("WorkerReportStep")
      .deny_unknown();
}

inline auto json_record(base::json::tag<WorkerReportEvidence>) {
  using base::json::field;
  return base::json::record<WorkerReportEvidence>(field("label", &WorkerReportEvidence::label),
                                                  field("reference", &WorkerReportEvidence::reference))
      .named("WorkerReportEvidence")
      .deny_unknown();
}

inline auto json_record(base::json::tag<WorkerImplementationPlan>) {
  using base::json::field;
  return base::json::record<WorkerImplementationPlan>(
             field("name", &WorkerImplementationPlan::name),
             field("expected_revision", &WorkerImplementationPlan::expected_revision))
      .named("WorkerImplementationPlan")
      .deny_unknown();
}

// Describes keys and types only. Limits such as the 16 steps of the input schema are not checked
// by this record.
inline auto json_record(base::json::tag<DeclareSteps>) {
  using base::json::field;
  return base::json::record<DeclareSteps>(field("task_id", &DeclareSteps::task_id),
                                          field("attempt", &DeclareSteps::attempt),
                                          field("expected_task_revision", &DeclareSteps::expected_task_revision),
                                          field("steps", &DeclareSteps::steps),
                                          field("implementation_plan", &DeclareSteps::implementation_plan))
      .named("DeclareSteps")
      .deny_unknown();
}

inline auto json_record(base::json::tag<UpdateStep>) {
  using base::json::field;
  return base::json::record<UpdateStep>(field("task_id", &UpdateStep::task_id),
                                        field("attempt", &UpdateStep::attempt),
                                        field("expected_task_revision", &UpdateStep::expected_task_revision),
                                        field("step_index", &UpdateStep::step_index),
                                        field("state", &UpdateStep::state))
      .named("UpdateStep")
      .deny_unknown();
}

// Evidence may be missing and then reads as the field's default, so a submit with only a summary
// is accepted here.
inline auto json_record(base::json::tag<Submit>) {
  using base::json::field;
  return base::json::record<Submit>(field("task_id", &Submit::task_id), field("attempt", &Submit::attempt),
                                    field("expected_task_revision", &Submit::expected_task_revision),
                                    field("summary", &Submit::summary),
                                    field("evidence", &Submit::evidence).or_default())
      .named("Submit")
      .deny_unknown();
}

inline auto json_record(base::json::tag<ReadFeedback>) {
  using base::json::field;
  return base::json::record<ReadFeedback>(
             field("task_id", &ReadFeedback::task_id),
             field("review_task_revision", &ReadFeedback::review_task_revision),
             field("expected_feedback_revision", &ReadFeedback::expected_feedback_revision),
             field("offset", &ReadFeedback::offset).or_default(), field("limit", &ReadFeedback::limit))
      .named("ReadFeedback")
      .deny_unknown();
}

// The value of "operation" selects the record to read. The names are listed without their types,
// so their order has to follow the order of the alternatives in WorkerReport.
inline auto json_variant(base::json::tag<WorkerReport>) {
  return base::json::tagged<WorkerReport>("operation", {"declare_steps", "update_step", "submit", "read_feedback"})
      .named("WorkerReport");
}

// The record knows the keys group and task. Agents may send room and prompt instead, which
// Launch::read renames before this record is applied, so the unknown-key rule does not refuse
// them.
inline auto json_record(base::json::tag<Launch>) {
  using base::json::field;
  return base::json::record<Launch>(
             field("provider", &Launch::provider).or_default(), field("name", &Launch::name).or_default(),
             field("group", &Launch::group), field("model", &Launch::model).or_default(),
             field("count", &Launch::count).or_default(), field("task", &Launch::task),
             field("room_manager", &Launch::room_manager).or_default(),
             field("expected_manager_revision", &Launch::expected_manager_revision).or_default(),
             field("reasoning_effort", &Launch::reasoning_effort).or_default())
      .named("Launch")
      .deny_unknown();
}

inline auto json_record(base::json::tag<Message>) {
  using base::json::field;
  return base::json::record<Message>(field("agent", &Message::agent), field("text", &Message::text),
                                     field("correlation_id", &Message::correlation_id),
                                     field("reply_to_delivery_id", &Message::reply_to_delivery_id))
      .named("Message")
      .deny_unknown();
}

inline auto json_record(base::json::tag<MoveAgent>) {
  using base::json::field;
  return base::json::record<MoveAgent>(field("agent", &MoveAgent::agent), field("from_room", &MoveAgent::from_room),
                                       field("room", &MoveAgent::room), field("reason", &MoveAgent::reason))
      .named("MoveAgent")
      .deny_unknown();
}

}  // namespace coordination

// The macros are used outside the namespace with qualified names, and after the records and the
// variant that they build on.
BASE_JSON_DEFINE_CODEC(coordination::WorkerReport)
BASE_JSON_DEFINE_CODEC(coordination::Launch)
BASE_JSON_DEFINE_CODEC(coordination::Message)
BASE_JSON_DEFINE_CODEC(coordination::MoveAgent)

namespace coordination {

// Returns the codec's own error when the arguments do not fit; no range check is added here.
base::Result<WorkerReport> read_worker_report(const base::json::Value& arguments) {
  return base::json::from_value<WorkerReport>(arguments);
}

// Both views point to string literals and stay valid for the whole run. The default provider has
// to remain one of the names that Launch::validate accepts.
std::string_view default_name() { return "Worker"; }
std::string_view default_provider() { return "codex"; }

namespace {

// Renames the agent-facing key to the record's own; both present is one key given twice.
base::Status rename(base::json::Object& object, std::string_view alias, std::string_view key) {
  auto found = object.find(boost::json::string_view(alias.data(), alias.size()));
  if (found == object.end()) return base::ok();
  // Without this test one of the two values would be silently ignored. Sending both room and group
  // gives "duplicate field `group`", which names the record's key rather than the alias.
  if (object.contains(boost::json::string_view(key.data(), key.size())))
    return base::failf("duplicate field `{}`", key);
  // The value is moved out first, because erase destroys the element and makes the iterator
  // invalid.
  base::json::Value value = std::move(found->value());
  object.erase(found);
  object.emplace(boost::json::string_view(key.data(), key.size()), std::move(value));
  return base::ok();
}

}  // namespace

base::Result<Launch> Launch::read(const base::json::Value& arguments) {
  // Anything but an object goes straight to the codec, which reports the mismatch; the renaming
  // below needs an object.
  if (!arguments.is_object()) return base::json::from_value<Launch>(arguments);
  // The caller's arguments are const, so the keys are renamed in a copy:
  // {"room":"Build","prompt":"Run tests"} becomes {"group":"Build","task":"Run tests"}.
  base::json::Value renamed = arguments;
  if (auto status = rename(renamed.get_object(), "room", "group"); !status) return base::fail(status.error());
  if (auto status = rename(renamed.get_object(), "prompt", "task"); !status) return base::fail(status.error());
  return base::json::from_value<Launch>(renamed);
}

// No defaults are filled in here: an empty provider or a blank name is refused, while an empty
// model or reasoning effort passes.
base::Status Launch::validate() const {
  static constexpr std::string_view providers[] = {"codex", "kiro", "cursor", "opencode", "claude"};
  const bool known_provider = std::find(std::begin(providers), std::end(providers), provider) != std::end(providers);
  // Lengths are in bytes, so 16384 is the 16 KiB of the message. A room manager can only be
  // launched alone: room_manager with a count of 2 fails although 2 is within 1 to 15. All rules
  // share one error sentence.
  const bool valid = known_provider && !base::text::is_blank(name) && name.size() <= 80 && !base::text::is_blank(group) &&
                     model.size() <= 120 && count >= 1 && count <= 15 && !base::text::is_blank(task) &&
                     task.size() <= 16384 && (!room_manager || count == 1) && reasoning_effort.size() <= 80;
  if (!valid)
    return base::fail("Supply a name, existing room, provider model ID (or empty default), 1–15 agents and a task "
                      "up to 16 KiB");
  return base::ok();
}

base::Result<Message> Message::read(const base::json::Value& arguments) {
  return base::json::from_value<Message>(arguments);
}

base::Status Message::validate() const {
  // A missing correlation id is fine, but a given one needs 1 to 128 ASCII bytes. The cast matters
  // where char is signed: byte 0xC3 would be -61 there, and so would count as below 0x80.
  const bool ascii_id =
      !correlation_id || (!correlation_id->empty() && correlation_id->size() <= 128 &&
                          std::all_of(correlation_id->begin(), correlation_id->end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  if (base::text::is_blank(agent) || agent.size() > 100 || base::text::is_blank(text) || text.size() > 16384 || !ascii_id)
    return base::fail("Supply an agent, message up to 16 KiB, and optional correlation ID up to 128 bytes");
  return base::ok();
}

base::Result<MoveAgent> MoveAgent::read(const base::json::Value& arguments) {
  return base::json::from_value<MoveAgent>(arguments);
}

namespace {

// The visitor reads workspace_id from whichever scope is held, so a new scope type without that
// member fails to compile.
base::WorkspaceId workspace_of(const manager::ManagerScope& scope) {
  return std::visit([](const auto& s) { return s.workspace_id; }, scope);
}

// The one room of the workspace with exactly this name, compared byte for byte.
base::Result<base::GroupId> one_room(const manager::ManagerSnapshot& snapshot, base::WorkspaceId workspace,
                                     std::string_view name) {
  // Counts through all groups instead of stopping at the first hit, because an ambiguous name must
  // be refused as well as an unknown one. Two rooms called "Build" in this workspace give 2 and
  // fail; a "Build" in another workspace does not count. The id in found is used only when the
  // count is 1.
  std::optional<base::GroupId> found;
  std::size_t matches = 0;
  for (const auto& group : snapshot.groups) {
    if (group.workspace_id != workspace || group.display_name != name) continue;
    ++matches;
    found = group.id;
  }
  if (matches != 1) return base::fail("Room name must identify exactly one room in this workspace");
  return *found;
}

}  // namespace

// Checks the texts, the caller's role, the worker, the rooms and finally the caller's reach, and
// returns the first failure. The ids are only as current as the snapshot they were taken from.
base::Result<MoveTarget> MoveAgent::resolve(const manager::ManagerSnapshot& snapshot, base::AgentId caller,
                                            base::WorkspaceId workspace) const {
  for (const std::string* text : {&agent, &from_room, &room, &reason})
    if (base::text::is_blank(*text) || text->size() > 1024)
      return base::fail("Supply agent, from_room, room and a reason (1–1024 bytes each)");

  // Agent, workspace and running state have to match in the same record, so a role in another
  // workspace or a stopped one gives the caller no right to move anyone.
  const manager::ManagerRecord* role = nullptr;
  for (const auto& manager : snapshot.managers) {
    if (manager.agent_id == caller && workspace_of(manager.scope) == workspace &&
        manager.state == manager::ManagerRunState::Running) {
      role = &manager;
      break;
    }
  }
  if (!role) return base::fail("A running manager in this workspace is required");

  const manager::AgentRecord* worker = nullptr;
  std::size_t live = 0;
  for (const auto& record : snapshot.agents) {
    // Inactive agents are skipped, so an ended "Worker" does not make a live one of the same name
    // ambiguous. Two live ones do, and the move is refused.
    if (record.workspace_id != workspace || record.display_name != agent || !record.is_active()) continue;
    ++live;
    worker = &record;
  }
  if (live != 1) return base::fail("Agent must identify exactly one live worker in this workspace");

  // Looks at manager records in any state and any workspace, unlike the search for the caller's
  // role, so even a role that is not running blocks the move.
  const bool holds_role = std::any_of(snapshot.managers.begin(), snapshot.managers.end(),
                                      [&](const manager::ManagerRecord& m) { return m.agent_id == worker->id; });
  if (holds_role) return base::fail("Reassign or remove the agent's manager role before moving it");

  // Both names are resolved to ids by the same rule, so the comparisons below do not depend on
  // display names.
  auto source = one_room(snapshot, workspace, from_room);
  if (!source) return base::fail(source.error());
  auto destination = one_room(snapshot, workspace, room);
  if (!destination) return base::fail(destination.error());

  // from_room states where the caller believes the worker to be. If the worker has since gone to
  // another room, the ids differ and the move is refused instead of acting on an outdated view.
  if (*source != worker->group_id) return base::fail("Agent room changed; inspect and retry with its current from_room");
  // The limit applies only to a manager with a group scope, and only to the source: such a manager
  // may send a worker from its own room to any other room of the workspace, but cannot fetch one
  // from elsewhere.
  if (const auto* group_scope = std::get_if<manager::GroupScope>(&role->scope);
      group_scope && group_scope->group_id != *source)
    return base::fail("Room managers may transfer only workers currently in their own room");
  return MoveTarget{worker->id, *source, *destination};
}

}  // namespace coordination
