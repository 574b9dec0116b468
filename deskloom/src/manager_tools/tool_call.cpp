// The manager tool call and its transaction: session and namespace, replay, authority, and the
// bodies of `deskloom_task`, `deskloom_manager`, managers' `deskloom_message` and `deskloom_launch`,
// each storing its receipt and outcome in the same transaction as its effect.

#include "manager_tools/tool_call.hpp"

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/text.hpp"
#include "coordination/requests.hpp"
#include "manager_admin/manager_admin.hpp"
#include "manager_tools/agent_tools.hpp"
#include "manager_tools/collaboration.hpp"
#include "manager_tools/worker_message.hpp"
#include "manager_tools/worker_report.hpp"

namespace manager_tools {

using base::json::Object;
using manager::AgentId;
using manager::ManagerSnapshot;

namespace {

// A call that carries no workspace (its agent is placed in none) has nothing to act on.
constexpr const char* workspace_unavailable = "Workspace unavailable";

// Everything the transaction body is handed.
struct Transaction {
  // The references point at the arguments of manager_tool_call, so a Transaction must not outlive
  // that call or be kept for a later frame.
  const Caller& caller;
  const ToolCallRef& call;
  std::string name;
  // Serves as the key of the recorded outcome and, in message_body, as the correlation ID when the
  // sender gives none.
  std::string identity;
  std::string canonical;
  // Filled only for deskloom_launch, after validation; launch_body dereferences it without a test,
  // so it must be set before transaction runs.
  std::optional<coordination::Launch> launch;
  const CallContext& context;
};

// An exact, case-sensitive match: "codex" is known, "Codex" is not. launch_body replaces an empty
// result with Codex.
std::optional<manager::ProviderKind> provider_kind(std::string_view provider) {
  if (provider == "codex") return manager::ProviderKind::Codex;
  if (provider == "kiro") return manager::ProviderKind::Kiro;
  if (provider == "cursor") return manager::ProviderKind::Cursor;
  if (provider == "opencode") return manager::ProviderKind::OpenCode;
  if (provider == "claude") return manager::ProviderKind::Claude;
  return std::nullopt;
}

// The pointer leads into the given snapshot, so it should be used before that snapshot is edited;
// null means the agent holds no manager role.
const manager::ManagerRecord* role_of(const ManagerSnapshot& snapshot, AgentId agent) {
  const auto at = snapshot.role_index(agent);
  return at ? &snapshot.managers[*at] : nullptr;
}

// Lets an agent without a manager role submit one kind of command, a review result, for a task it
// was assigned to review. Each mismatch, even a command that can't be read, gives nullopt, and the
// caller then answers that there is no role. The scope returned is the task's own group, not the
// whole workspace.
std::optional<manager::ManagerScope> assigned_review_scope(const ManagerSnapshot& snapshot, const Caller& caller,
                                                           const ToolCallRef& call) {
  if (call.tool != "deskloom_task" || !call.arguments.is_object()) return std::nullopt;
  const Value* command = call.arguments.get_object().if_contains("command");
  if (!command) return std::nullopt;
  auto read = base::json::from_value<manager::ManagerCommand>(*command);
  if (!read) return std::nullopt;
  const auto* review = read->get_if<manager::ManagerCommand::ReviewResult>();
  if (!review) return std::nullopt;
  const manager::ManagedTask* task = snapshot.find_task(review->task_id);
  if (!task || task->workspace_id != caller.workspace) return std::nullopt;
  // The reviewer must be the caller and must not also be the assignee, so nobody gains authority
  // here to review their own work.
  if (task->reviewer_id != caller.id || task->assignee_id == caller.id) return std::nullopt;
  return manager::GroupScope{caller.workspace, task->group_id};
}

Value applied_detail(std::string detail) {
  Object object;
  object.emplace("detail", std::move(detail));
  object.emplace("status", "applied");
  return Value(std::move(object));
}

ToolResult task_body(manager::ManagerEngine& engine, const Transaction& t) {
  const Value& arguments = t.call.arguments;
  // The size test refuses extra members: {"command":{…},"note":1} fails and the note is not
  // silently ignored.
  if (!arguments.is_object() || arguments.get_object().size() != 1 || !arguments.get_object().contains("command"))
    return base::fail("Supply exactly one command object");
  auto command = base::json::from_value<manager::ManagerCommand>(arguments.get_object().at("command"));
  if (!command) return base::fail(command.error());
  // Without a clock callback the time is recorded as 0.
  const std::uint64_t now = t.context.now ? t.context.now() : 0;
  std::visit(
      [&](auto& op) {
        // The host's time replaces whatever the agent sent in this field. The test runs at compile
        // time for each operation type, so operations without recorded_at pass through unchanged.
        if constexpr (requires { op.recorded_at; }) op.recorded_at = now;
      },
      command->operation);
  auto applied = engine.apply(manager::Actor::of(t.caller.id), std::move(*command));
  if (!applied) return base::fail(applied.error());
  return applied_detail(applied->message);
}

ToolResult manager_body(manager::ManagerEngine& engine, const Transaction& t) {
  auto request = manager_admin::read_request(t.call.arguments);
  if (!request) return base::fail(request.error());
  // Works directly on the writable snapshot and not through engine.apply; the caller's ID is
  // passed along as the one who acts.
  auto applied = manager_admin::apply(engine.host_snapshot(), t.caller.id, std::move(*request));
  if (!applied) return base::fail(applied.error());
  return applied_detail(std::string(*applied));
}

// Resolves a display name to one agent, sends through the engine and builds the answer from the
// state after the send. The error returns leave transaction without an applied receipt.
ToolResult message_body(manager::ManagerEngine& engine, const Transaction& t) {
  auto message = coordination::Message::read(t.call.arguments);
  if (!message) return base::fail(message.error());
  if (auto valid = message->validate(); !valid) return base::fail(valid.error());
  const ManagerSnapshot& snapshot = engine.snapshot();
  std::optional<AgentId> recipient;
  std::size_t matches = 0;
  // The loop counts all matches and does not stop at the first, because display names can repeat.
  // Two active agents called "Ada" give matches 2, and the message is refused where a guess could
  // reach the wrong one.
  for (const manager::AgentRecord& agent : snapshot.agents) {
    if (agent.workspace_id == t.caller.workspace && agent.active && agent.display_name == message->agent) {
      recipient = agent.id;
      ++matches;
    }
  }
  if (matches != 1) return base::fail("Recipient must identify one active agent in this workspace");
  // A message without a correlation ID starts a chain named after its own call, which keeps the ID
  // unique to that namespace and call ID.
  const std::string correlation = message->correlation_id.value_or(t.identity);
  manager::ManagerCommand::SendMessage send;
  send.target_agent_id = *recipient;
  send.text = message->text;
  send.causal_chain_id = correlation;
  send.hop_count = 0;
  send.reply_to_delivery_id = message->reply_to_delivery_id;
  auto applied = engine.apply(manager::Actor::of(t.caller.id), manager::ManagerCommand(std::move(send)));
  if (!applied) return base::fail(applied.error());
  // The engine can accept the command and still report that it needs attention. This is turned
  // into a failure here, so no applied receipt is stored for it.
  if (applied->effect && std::holds_alternative<manager::NeedsAttention>(*applied->effect))
    return base::fail(applied->message);
  return sent_message_answer(engine.snapshot(), t.caller.id, *recipient, correlation, applied->message);
}

// An intent with another kind of effect has no room to compare and gives false.
bool launches_into(const manager::LaunchIntent& intent, manager::GroupId room) {
  const auto* worker = std::get_if<manager::LaunchWorker>(&intent.effect);
  return worker && worker->group_id == room;
}

// Records intents to launch, and starts no worker itself: it resolves the room, checks the
// caller's scope, finds or creates a template, allows it in the caller's policy and queues one
// intent per worker. This is why the answer says "queued".
ToolResult launch_body(manager::ManagerEngine& engine, const Transaction& t) {
  const coordination::Launch& launch = *t.launch;
  const ManagerSnapshot& snapshot = engine.snapshot();
  std::optional<manager::GroupId> room;
  std::size_t matches = 0;
  for (const manager::GroupRecord& group : snapshot.groups) {
    // Names are compared without regard to ASCII case, so rooms "Build" and "build" both match
    // either spelling; matches is then 2 and the launch is refused as ambiguous.
    if (group.workspace_id == t.caller.workspace && base::text::equals_ignore_ascii_case(group.display_name, launch.group)) {
      room = group.id;
      ++matches;
    }
  }
  if (matches != 1)
    return base::fail("Room name must resolve to exactly one room in this workspace; call deskloom_inspect");
  const auto role_at = snapshot.role_index(t.caller.id);
  if (!role_at) return base::fail("This agent has no manager role");
  const manager::ManagerRecord& role = snapshot.managers[*role_at];
  bool room_manager = false;
  // A manager of one room may launch only into that room and only ordinary workers. The other
  // branch is reached by managers of wider scope, and only when a room manager is asked for.
  if (const auto* scope = std::get_if<manager::GroupScope>(&role.scope)) {
    if (scope->group_id != *room) return base::fail("This room is outside this manager's assigned scope");
    if (launch.room_manager) return base::fail("Only workspace managers can launch room managers");
  } else if (launch.room_manager) {
    // 0 stands for a room without a manager, so a first room manager is requested with an expected
    // revision of 0. If the room's manager is at revision 3 and the caller expects 2, the role
    // changed since the caller looked, and the replacement is refused.
    std::uint64_t current = 0;
    for (const manager::ManagerRecord& other : snapshot.managers) {
      const auto* scope = std::get_if<manager::GroupScope>(&other.scope);
      if (scope && scope->workspace_id == t.caller.workspace && scope->group_id == *room) current = other.role_revision;
    }
    if (current != launch.expected_manager_revision)
      return base::fail("Room manager changed; inspect its current role_revision before replacement");
    // The revision check can't see a launch still under way, since no manager record exists for it
    // yet. An earlier room-manager intent therefore blocks a second one until its assignment
    // completes, or until it fails or is cancelled.
    for (const manager::LaunchIntent& intent : snapshot.launches) {
      if (intent.room_manager && !intent.assignment_complete && intent.state != manager::DeliveryState::Failed &&
          intent.state != manager::DeliveryState::Cancelled && launches_into(intent, *room))
        return base::fail("A room-manager launch is already pending for this room");
    }
    room_manager = true;
  }
  const manager::ProviderKind provider = provider_kind(launch.provider).value_or(manager::ProviderKind::Codex);
  std::optional<std::uint64_t> template_id;
  for (const manager::WorkerTemplate& candidate : snapshot.templates) {
    // Edit permission is part of the match, so a caller without it does not pick up a template
    // that allows edits; a template created below takes the caller's own setting as well.
    if (candidate.workspace_id == t.caller.workspace && candidate.group_id == *room && candidate.provider == provider &&
        candidate.model == launch.model && candidate.allow_edits == t.caller.allow_edits) {
      template_id = candidate.id;
      break;
    }
  }
  if (!template_id) {
    auto made = engine.create_template(t.caller.workspace, *room,
                                       fmt::format("{} · {} · manager launch", launch.provider, launch.group), provider,
                                       launch.model, t.caller.allow_edits);
    if (!made) return base::fail(made.error());
    template_id = *made;
  }
  {
    // The role is looked up again in the writable snapshot; the test of role_at above makes the
    // dereference valid. The block ends these references before the loop, where engine.apply
    // changes the state.
    ManagerSnapshot& writable = engine.host_snapshot();
    manager::ManagerRecord& own = writable.managers.edit(*writable.role_index(t.caller.id));
    auto& allowed = own.policy.allowed_templates;
    // A template reused by a later launch is already in the list, and the search keeps it from
    // being added twice. This happens before the launch commands are applied, so the policy
    // already names the template by then.
    if (std::find(allowed.begin(), allowed.end(), *template_id) == allowed.end()) allowed.push_back(*template_id);
  }
  base::json::Array agents;
  for (std::uint64_t i = 1; i <= launch.count; ++i) {
    // A count of 1 keeps the name as given; a count of 3 with the name "Ada" gives "Ada 1", "Ada
    // 2" and "Ada 3".
    const std::string display = launch.count == 1 ? launch.name : fmt::format("{} {}", launch.name, i);
    // The agents are read from the engine again in each round, so changes made by earlier rounds
    // are seen. Inactive agents and those of other workspaces do not block a name.
    for (const manager::AgentRecord& agent : engine.snapshot().agents) {
      if (agent.workspace_id == t.caller.workspace && agent.active && agent.display_name == display)
        return base::fail(fmt::format("Agent {} already exists", display));
    }
    manager::LaunchWorker worker{*template_id, *room, display, std::nullopt};
    auto applied = engine.apply(manager::Actor::of(t.caller.id), manager::ManagerCommand(std::move(worker)));
    if (!applied) return base::fail(applied.error());
    ManagerSnapshot& writable = engine.host_snapshot();
    if (writable.launches.empty()) return base::fail("Launch intent was not retained");
    // Relies on apply having added the new intent at the back of the list. The prompt, the
    // room-manager mark and the reasoning effort are not part of the LaunchWorker command, so they
    // are written onto the intent here.
    manager::LaunchIntent& intent = writable.launches.edit(writable.launches.size() - 1);
    intent.initial_prompt = launch.task;
    intent.room_manager = room_manager;
    intent.expected_manager_revision = launch.expected_manager_revision;
    intent.reasoning_effort = launch.reasoning_effort;
    Object entry;
    entry.emplace("launch_id", intent.id);
    entry.emplace("name", display);
    entry.emplace("task_id", nullptr);
    agents.emplace_back(std::move(entry));
  }
  Object answer;
  answer.emplace("agents", std::move(agents));
  answer.emplace("detail",
                 "Launch and initial prompt are durable; prompt dispatch waits for the worker session to become ready.");
  answer.emplace("status", "queued");
  return Value(std::move(answer));
}

// The transaction of the four coordinating tools: the body, then the receipt and the outcome.
ToolResult transaction(manager_runtime::Managers& managers, const Transaction& t) {
  // Tool names are matched in turn, and an unknown one fails without touching the state. The
  // engine is valid only inside this callback.
  return managers.edit([&](manager::ManagerEngine& engine) -> ToolResult {
    ToolResult answer = t.call.tool == "deskloom_task"      ? task_body(engine, t)
                        : t.call.tool == "deskloom_manager" ? manager_body(engine, t)
                        : t.call.tool == "deskloom_message" ? message_body(engine, t)
                        : t.call.tool == "deskloom_launch"  ? launch_body(engine, t)
                                                            : ToolResult(base::fail("Unknown Deskloom manager tool"));
    // A failed body stores nothing here; record_failed_tool_receipt writes the failure in an edit
    // of its own.
    if (!answer) return answer;
    // The stored text is the very answer returned below, so a replay parses back to the same
    // value.
    std::string body = compact(*answer);
    remember_applied(engine.host_snapshot(), t.caller.id, t.name, t.call.call_id, t.canonical, body,
                     manager_outcome_limit);
    return answer;
  });
}

ReportPlace report_place(const Caller& caller, const CallContext& context) {
  // As in task_body, a context without a clock gives the time 0.
  return ReportPlace{caller.workspace, context.folder, context.now ? context.now() : 0};
}

bool non_negative_integer(const Value* value) {
  // A null pointer, a fraction, a string or a negative number gives false. Must be tested before
  // integer is called.
  return value && (value->is_uint64() || (value->is_int64() && value->get_int64() >= 0));
}

// Needs a value that passed non_negative_integer: a negative one would wrap to a huge number, and
// a non-integer has no int64 to read.
std::uint64_t integer(const Value& value) {
  return value.is_uint64() ? value.get_uint64() : static_cast<std::uint64_t>(value.get_int64());
}

// `deskloom_task_field`: a field of a task moved into a new plan file or taken back, then its
// receipt; the plan files the move wrote stay when the receipt cannot be stored.
ToolResult task_field_call(manager_runtime::Managers& managers, const Caller& caller, std::string_view name,
                           const manager::ManagerScope& authority, const ToolCallRef& call, Workplace* place) {
  // A copy, not a reference: it is the state handed back to the managers if the receipt can't be
  // stored after the plan files have changed.
  ManagerSnapshot before = managers.state();
  if (!call.arguments.is_object()) return base::fail("deskloom_task_field expects an object");
  const Object& arguments = call.arguments.get_object();
  const Value* action = arguments.if_contains("action");
  if (!action || !action->is_string()) return base::fail("Supply action");
  const Value* task_id = arguments.if_contains("task_id");
  if (!non_negative_integer(task_id)) return base::fail("Supply task_id");
  const Value* revision = arguments.if_contains("expected_task_revision");
  if (!non_negative_integer(revision)) return base::fail("Supply expected_task_revision");
  const Value* field = arguments.if_contains("field");
  std::optional<manager::TaskField> which;
  // A missing field, a value of another type or an unknown word matches neither name and leaves
  // the choice empty, which is refused below.
  if (field && *field == "description") which = manager::TaskField::Description;
  if (field && *field == "acceptance_criteria") which = manager::TaskField::AcceptanceCriteria;
  if (!which) return base::fail("Choose description or acceptance_criteria");
  const manager::ManagedTask* task = before.find_task(manager::ManagedTaskId(integer(*task_id)));
  if (!task || task->workspace_id != caller.workspace) return base::fail("Task not found in this workspace");
  // Only a room-scoped authority is compared with the task's group; a wider scope has already
  // passed through the workspace test.
  if (const auto* room = std::get_if<manager::GroupScope>(&authority); room && room->group_id != task->group_id)
    return base::fail("Task is outside this manager's scope");
  const bool reinline = action->get_string() == "reinline";
  if (!reinline && action->get_string() != "move_to_plan") return base::fail("Choose move_to_plan or reinline");
  // The revision the agent expects travels with the move. A plan title is added only when moving
  // out, since taking a field back creates no new plan.
  FieldMove move{task->id, integer(*revision), *which, std::nullopt};
  if (!reinline) {
    const Value* title = arguments.if_contains("title");
    if (!title || !title->is_string()) return base::fail("Supply a collision-safe new plan title");
    move.plan_title = std::string(title->get_string());
  }
  if (!place) return base::fail(workspace_unavailable);
  // Files may be written from here on, so all argument and scope checks stand above this line,
  // where a refusal still means that nothing happened.
  auto detail = place->move_field(caller.id, move);
  if (!detail) return base::fail(detail.error());
  const Value answer = applied_detail(std::move(*detail));
  const std::string body = compact(answer);
  const std::string canonical = canonical_text(call);
  auto kept = managers.edit([&](manager::ManagerEngine& engine) -> base::Status {
    remember_receipt(engine.host_snapshot(), caller.id, name, call.call_id, canonical, manager::ReceiptClass::Applied,
                     body);
    return {};
  });
  if (!kept) {
    // Returns the managers to the earlier copy, but plan files already written remain. The
    // sentence therefore says "uncertain", which failure_class records as Uncertain and not as a
    // plain failure.
    managers.rollback_uncommitted(std::move(before));
    return base::fail(
        "uncertain, effect may exist: task field operation completed but its durable receipt was not committed; an "
        "orphan plan may require recovery: " +
        kept.error());
  }
  return answer;
}

}  // namespace

// An unknown provider is returned as given, and the view then points into the argument's own text,
// so it must not outlive that text.
std::string_view provider_display_name(std::string_view provider) {
  if (provider == "codex") return "Codex";
  if (provider == "claude") return "Claude Code";
  if (provider == "kiro") return "Kiro CLI";
  if (provider == "cursor") return "Cursor";
  if (provider == "opencode") return "OpenCode";
  return provider;
}

// The order of the gates matters: session and namespace, receipt reading, read-only calls, replay,
// plan and report, and only then manager authority. Replay stands before authority so that a
// repeat gets its recorded answer even if the role has since been paused or removed.
ToolResult manager_tool_call(manager_runtime::Managers& managers, const Caller& caller, const ToolCallRef& call,
                             const CallContext& context) {
  if (caller.stopped) return base::fail("Agent session is stopped");
  if (!caller.session) return base::fail("Agent session is not ready");
  const ManagerSnapshot& snapshot = managers.state();
  const std::optional<std::string> name = snapshot.receipt_namespace_for_session(caller.id, *caller.session);
  // Without a namespace there is no key to store a receipt under, so the call is turned away
  // before it can have an effect.
  if (!name) return base::fail("Durable receipt namespace is initializing; retry after manager state is saved");

  if (call.tool == "deskloom_result") return receipt_value(snapshot, caller.id, *name, call.arguments);
  // Read-only calls leave here without a replay check or receipt. A plan read without a plan
  // callback falls to the workspace error.
  if (!receipt_required(call)) {
    if (call.tool == "deskloom_plan" && context.plan) return context.plan(call.arguments);
    if (call.tool == "deskloom_report")
      return worker_report(managers, caller.id, *name, call, report_place(caller, context));
    return base::fail(workspace_unavailable);
  }

  // The numbers are positions in the Preflight variant: 0 Run, 1 Refused, 2 Replayed. Reordering
  // its alternatives without changing these cases would let refused calls run.
  switch (auto preflight = replay_preflight(snapshot, caller.id, *name, call); preflight.index()) {
    case 1: return base::fail(std::get<Refused>(preflight).sentence);
    case 2: return std::get<Replayed>(std::move(preflight)).result;
    default: break;
  }
  // Plans and reports are handled before the authority check, so agents without a manager role can
  // use them.
  if (call.tool == "deskloom_plan") {
    if (!context.plan) return base::fail(workspace_unavailable);
    ToolResult answer = context.plan(call.arguments);
    if (!answer) return answer;
    const std::string canonical = canonical_text(call);
    // The plan has already changed when its receipt is stored, so a failure here can't be told as
    // "no effect"; the word "uncertain" also sets the class recorded for it.
    auto kept = managers.edit([&](manager::ManagerEngine& engine) -> base::Status {
      remember_receipt(engine.host_snapshot(), caller.id, *name, call.call_id, canonical, manager::ReceiptClass::Applied,
                       compact(*answer));
      return {};
    });
    if (!kept)
      return base::fail(
          "uncertain, effect may exist: plan mutation completed but its durable receipt was not admitted: " +
          kept.error());
    return answer;
  }
  if (call.tool == "deskloom_report")
    return worker_report(managers, caller.id, *name, call, report_place(caller, context));

  // Authority.
  const std::optional<manager::ManagerScope> review = assigned_review_scope(snapshot, caller, call);
  manager::ManagerScope authority;
  if (const manager::ManagerRecord* role = role_of(snapshot, caller.id)) {
    // Only Running lets a manager act. This state has its own sentence because it asks for a
    // human; the other states are reported as paused.
    if (role->state == manager::ManagerRunState::NeedsAttention)
      return base::fail("Manager needs attention; a human must resume it from the deskloom before it can act");
    if (role->state != manager::ManagerRunState::Running)
      return base::fail("Manager is paused; resume it before performing actions");
    authority = role->scope;
  } else {
    // The same tool takes two roads: an agent without a role goes through worker_message, a
    // running manager through message_body in the transaction below.
    if (call.tool == "deskloom_message")
      return worker_message(managers, caller.id, caller.workspace, *name, call, context.graph);
    // The review scope counts only for agents without a role; a manager keeps the scope of its
    // role even when it is the assigned reviewer.
    if (!review)
      return base::fail(
          "This agent has no manager role; only managers can coordinate managed work. Assigned reviewers may submit "
          "their own review_result; otherwise use deskloom_message or deskloom_report.");
    authority = *review;
  }
  const bool acts_on_application = call.tool == "deskloom_agent" || call.tool == "deskloom_collaboration" ||
                                   call.tool == "deskloom_move_agent";
  // The branches below dereference context.place, so this test must stay ahead of them.
  // task_field_call gets the pointer instead and checks it itself.
  if (acts_on_application && !context.place) return base::fail(workspace_unavailable);
  if (call.tool == "deskloom_agent")
    return agent_control_tool_call(managers, *context.place, caller.id, caller.workspace, *name, authority, call);
  if (call.tool == "deskloom_task_field") return task_field_call(managers, caller, *name, authority, call, context.place);

  Transaction t{caller, call, *name, receipt_identity(*name, call.call_id), canonical_text(call), std::nullopt, context};

  // A repeat whose receipt is gone but whose outcome is still recorded.
  for (const manager::CommandOutcome& outcome : snapshot.outcomes) {
    // Agent control and field moves have returned by now, so this search serves only the tools
    // further down. It needs both the same manager and the same identity.
    if (outcome.manager_id != caller.id || outcome.decision_id != t.identity) continue;
    // Outcomes keep the whole canonical text, so the comparison is exact and not made by digest.
    if (outcome.canonical_payload != t.canonical) return base::fail("Conflicting replay of a Deskloom tool call");
    auto read = base::json::parse(outcome.message);
    if (!read) return base::fail(read.error());
    return std::move(*read);
  }

  if (call.tool == "deskloom_collaboration")
    return collaboration_tool_call(managers, *context.place, caller.id, caller.workspace, authority, *name, call,
                                   t.canonical);
  if (call.tool == "deskloom_move_agent")
    return move_agent_tool_call(managers, *context.place, caller.id, caller.workspace, *name, call, t.canonical);
  if (call.tool == "deskloom_launch") {
    auto launch = coordination::Launch::read(call.arguments);
    if (!launch) return base::fail(launch.error());
    // Arguments and installation are checked before the edit begins, so a bad launch leaves the
    // manager state untouched. A context without an installed callback counts as not installed.
    if (auto valid = launch->validate(); !valid) return base::fail(valid.error());
    if (!context.installed || !context.installed(launch->provider))
      return base::fail(fmt::format("{} is not installed; use Providers & installations",
                                    provider_display_name(launch->provider)));
    t.launch = std::move(*launch);
  }
  return transaction(managers, t);
}

// Keeps a failure for later repeats, but only where it would be the first record of the call. It
// reports nothing back: the agent already has its sentence, whether or not this edit succeeds.
void record_failed_tool_receipt(manager_runtime::Managers& managers, const Caller& caller, const ToolCallRef& call,
                                const std::string& sentence) {
  if (!receipt_required(call) || !caller.session) return;
  const ManagerSnapshot& snapshot = managers.state();
  const std::optional<std::string> name = snapshot.receipt_namespace_for_session(caller.id, *caller.session);
  if (!name || snapshot.namespace_retired(caller.id, *name)) return;
  // A call that already has a receipt keeps it. Without this test, a refusal for a conflicting
  // replay would overwrite the applied receipt of the original call under the same ID.
  if (snapshot.receipt(caller.id, *name, call.call_id).found() || !managers.storage_healthy()) return;
  auto body = base::json::to_compact(Value(base::json::String(sentence.data(), sentence.size())));
  // The sentence is stored as a JSON string because replay_preflight reads failure bodies that
  // way; the fallback carries its own quotes for the same reason.
  std::string text = body ? std::move(*body) : std::string("\"Tool failed\"");
  const std::string canonical = canonical_text(call);
  (void)managers.edit([&](manager::ManagerEngine& engine) -> base::Status {
    // The class follows the wording, so a sentence with "uncertain" is replayed with the advice to
    // reconcile, and others as plain failures.
    remember_receipt(engine.host_snapshot(), caller.id, *name, call.call_id, canonical, failure_class(sentence),
                     std::move(text));
    return {};
  });
}

}  // namespace manager_tools
