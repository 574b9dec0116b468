// The task commands through `apply`: refusals at each bound and one past that leave the state and
// its identifier counter as they were, and the records, audit lines and messages of create,
// cancel, amend and reopen byte for byte.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "manager/engine.hpp"
#include "manager_engine_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_engine_tasks_test {

namespace {

using namespace manager;
using namespace engine_support;
using Shape = std::function<void(ManagerSnapshot&)>;

// Gives a command that is complete for `group`, with parent, dependencies and reviewer left unset.
// A test changes one field of a copy, so a refusal can be traced to that field.
ManagerCommand::CreateTask create(std::uint64_t group) {
  ManagerCommand::CreateTask op;
  op.title = "Parser";
  op.description = "Write the parser.";
  op.acceptance_criteria = "Tests pass.";
  op.group_id = GroupId(group);
  return op;
}

// The task sits at revision 3, so a command that expects 3 is current and one that expects 2 is
// stale. The workspace is fixed at 1; a task for another workspace must have it overwritten by the
// caller. The title is built from the identifier, and the reopen test finds "Task 7" again in the
// reason stored with a plan.
ManagedTask stored_task(std::uint64_t id, ManagedTaskState state, std::uint64_t group = 10) {
  ManagedTask t;
  t.id = ManagedTaskId(id);
  t.workspace_id = WorkspaceId(1);
  t.group_id = GroupId(group);
  t.title = "Task " + std::to_string(id);
  t.description = "description";
  t.acceptance_criteria = "criteria";
  t.state = state;
  t.revision = 3;
  return t;
}

// The delivery goes to worker 200 of room 10. Only the state differs between callers in ways the
// commands react to: it decides whether a cancellation can finish at once and whether a blocked
// task may be amended.
Delivery assignment_delivery(std::uint64_t id, std::uint64_t task, DeliveryState state) {
  Delivery d;
  d.id = id;
  d.workspace_id = WorkspaceId(1);
  d.target_agent_id = AgentId(200);
  d.task_id = ManagedTaskId(task);
  d.task_attempt = 1;
  d.kind = DeliveryKind::Assignment;
  d.state = state;
  d.payload = "assignment";
  return d;
}

// One case for `run_rows`. `refused` comes last and defaults to true, so a refusal row leaves it
// out and a success row must end in false; without that false, `outcome` would be read as an error
// text.
struct Row {
  std::string name;
  // Runs on the `small_state` value before the engine is built. It may adjust that state or
  // replace it altogether, as the reopen rows do, but the result must be one that
  // `ManagerEngine::create` accepts, because `engine_over` throws otherwise.
  Shape shape;
  Actor actor;
  ManagerCommand command;
  std::string outcome;  // the refusal, or the message of a success
  bool refused = true;
};

// Each row on a fresh engine: a refusal leaves the compact bytes as they were; a success returns
// the message.
void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    ManagerSnapshot s = small_state();
    row.shape(s);
    ManagerEngine engine = engine_over(s);
    // Taken from the engine and not from `s`, so the comparison below is between two states of the
    // same engine and shows only what the command did.
    const std::string before = compact(engine.snapshot());
    auto result = engine.apply(row.actor, row.command);
    if (row.refused) {
      // A failed ASSERT returns from `run_rows` alone: the later rows are skipped, but the calling
      // test goes on with the statements after its call.
      ASSERT_FALSE(result) << row.name;
      EXPECT_EQ(result.error(), row.outcome) << row.name;
      // Comparing the serialized state catches a partial change, such as a task appended or an
      // identifier taken before the refusal, which a check of the error text would miss.
      EXPECT_EQ(compact(engine.snapshot()), before) << row.name;
    } else {
      ASSERT_TRUE(result) << row.name << ": " << result.error();
      EXPECT_EQ(result->message, row.outcome) << row.name;
      // A success row also demands that the command hands back no effect, so a command that
      // returns one needs a test of its own.
      EXPECT_FALSE(result->effect) << row.name;
    }
  }
}

// For rows where `small_state` already has what the case needs.
const Shape unchanged = [](ManagerSnapshot&) {};

// Two commands are refused at different depths on one engine, then a third succeeds. The success
// shows that nothing leaked: it gets identifier 9000, the very one the counter stood at before the
// refusals.
TEST(TaskCommands, RefusedCommandsConsumeNoIdentifier) {
  ManagerSnapshot s = small_state();
  s.groups.clear();  // no room list: the room of a task is not checked against it
  // The user's create below must raise a notice for manager 100, as it does for managers in this
  // mode in CreatedTaskRecordAuditAndNotices. Only then does the full queue stand in its way.
  s.managers.edit(0).policy.mode = ManagerMode::AlwaysAvailable;
  fill_event_queue(s, 5000, "waiting");
  // The queued events were given their identifiers directly, without drawing on the counter, so
  // the counter is set by hand.
  s.next_id = 9000;
  ManagerEngine engine = engine_over(s);
  const std::string before = compact(engine.snapshot());

  // The handler takes an identifier, appends and audits, then validation refuses room 0.
  auto invalid = engine.apply(Actor::of(AgentId(100)), ManagerCommand(create(0)));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Managed task exceeds field or reference limits");
  EXPECT_EQ(compact(engine.snapshot()), before);
  // The handler appends the task, then the full event queue refuses the user's notice.
  auto full = engine.apply(Actor::user(), ManagerCommand(create(10)));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Manager event queue capacity reached");
  // Still the text taken before the first refusal, so this covers both refusals together.
  EXPECT_EQ(compact(engine.snapshot()), before);

  // The queue is still full here. The create succeeds because a manager's own task raises no
  // notice, so it needs no place in the queue.
  auto created = engine.apply(Actor::of(AgentId(100)), ManagerCommand(create(10)));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->message, "Created task 9000");
  // One step from 9000 to 9001: the successful create took one identifier and the refused ones
  // took none.
  EXPECT_EQ(engine.snapshot().next_id, 9001u);
  // The first audit line has sequence 1, so the audit line written by the refused create was
  // undone along with its number.
  EXPECT_EQ(engine.snapshot().audit.back().sequence, 1u);
}

// Each row upsets one condition of an otherwise good create, and the limits come in pairs, the
// last value accepted and the first one refused. The commands are built first, mostly as copies of
// one another with a single field changed.
TEST(TaskCommands, CreateTaskChecksInOrder) {
  // Builds a shape that stores `count` tasks with identifiers from 2000 on. The inner lambda
  // captures `count` by value because it is called after this one has returned.
  const auto tasks = [](std::size_t count) {
    return [count](ManagerSnapshot& s) {
      for (std::size_t i = 0; i < count; ++i) s.tasks.push_back(stored_task(2000 + i, ManagedTaskState::Todo));
      // With 1000 tasks the identifiers run from 2000 to 2999, so 5000 lies clear of them. It is
      // also why the success rows that use this shape expect "Created task 5000".
      s.next_id = 5000;
    };
  };
  // Names a parent but no expected revision, which is refused with the same text as a stale
  // revision. Task 2000 is the one that `tasks(1)` stores.
  ManagerCommand::CreateTask with_parent = create(10);
  with_parent.parent_task_id = ManagedTaskId(2000);
  ManagerCommand::CreateTask parent_revision = with_parent;
  // 3 is the revision that `stored_task` sets; the stale variant below asks for 2.
  parent_revision.expected_parent_revision = 3;
  ManagerCommand::CreateTask stale_parent = with_parent;
  stale_parent.expected_parent_revision = 2;
  // Copied from the command with the right revision, so only the absence of task 77 is left to
  // refuse it.
  ManagerCommand::CreateTask missing_parent = parent_revision;
  missing_parent.parent_task_id = ManagedTaskId(77);
  ManagerCommand::CreateTask dependency = create(10);
  dependency.dependencies = {ManagedTaskId(2000)};
  // The same command as `dependency`. The two rows differ in state: in one, task 2000 does not
  // exist; in the other, it exists in workspace 2. Both must give the same error text.
  ManagerCommand::CreateTask foreign_dependency = dependency;
  ManagerCommand::CreateTask reviewer = create(10);
  // Worker 201 is in room 11 while the task goes to room 10: a reviewer has to share the
  // workspace, not the room.
  reviewer.reviewer_id = AgentId(201);
  ManagerCommand::CreateTask foreign_reviewer = create(10);
  foreign_reviewer.reviewer_id = AgentId(300);
  ManagerCommand::CreateTask at_gate = create(10);
  ManagerCommand::CreateTask past_gate = create(10);
  {
    // Stands in for the task that the engine will create, to measure its prompt before any
    // padding. Identifier 1000 is the next one `small_state` hands out, and the texts are those of
    // the command. If the counter or the texts of `create` change, the probe must follow, or the
    // two rows may miss the limit.
    ManagedTask probe;
    probe.id = ManagedTaskId(1000);
    probe.workspace_id = WorkspaceId(1);
    probe.group_id = GroupId(10);
    probe.title = at_gate.title;
    probe.description = at_gate.description;
    probe.acceptance_criteria = at_gate.acceptance_criteria;
    const std::size_t base = probe.assignment_payload(1, 2, nullptr).size();
    // Pads the description so that the whole prompt, not the description alone, meets the limit.
    // If the unpadded prompt took 400 bytes, 65136 bytes of padding would bring it to exactly
    // 65536, and the next line's 65137 to 65537. Each 'd' is one byte, so characters and bytes
    // agree.
    at_gate.description += std::string(65536 - base, 'd');
    past_gate.description += std::string(65537 - base, 'd');
  }
  const std::vector<Row> rows = {
      {"999 tasks", tasks(999), Actor::user(), create(10), "Created task 5000", false},
      {"1000 tasks", tasks(1000), Actor::user(), create(10), "Managed task capacity reached"},
      {"a room without a room record takes its agents' workspace",
       [](ManagerSnapshot& s) {
         // Agents 101 and 201 still belong to room 11, so its workspace can be found through them.
         // Room 99 in the next row has neither a record nor an agent, and the inference fails.
         s.groups.clear();
         s.next_id = 5000;
       },
       Actor::user(), create(11), "Created task 5000", false},
      {"a room known to nobody", unchanged, Actor::user(), create(99),
       "Cannot infer workspace for the selected group"},
      {"an agent without a record", unchanged, Actor::of(AgentId(555)), create(10), "Actor agent is not registered"},
      {"a worker has no scope", unchanged, Actor::of(AgentId(200)), create(10),
       "Actor cannot operate outside its manager scope"},
      {"a room manager outside its room", unchanged, Actor::of(AgentId(101)), create(10),
       "Actor cannot operate outside its manager scope"},
      {"a room of another workspace", unchanged, Actor::of(AgentId(100)), create(20),
       "Task group no longer exists in this workspace"},
      {"a missing parent", tasks(1), Actor::user(), missing_parent, "Parent task not found"},
      {"a parent without a revision", tasks(1), Actor::user(), with_parent, "Parent task revision or workspace changed"},
      {"a stale parent revision", tasks(1), Actor::user(), stale_parent, "Parent task revision or workspace changed"},
      {"a parent at its revision", tasks(1), Actor::user(), parent_revision, "Created task 5000", false},
      {"a missing dependency", unchanged, Actor::user(), dependency,
       "Task dependency is missing or outside the workspace"},
      {"a dependency in another workspace",
       [&](ManagerSnapshot& s) {
         // Room 20 and workspace 2 are set together because `small_state` puts that room there.
         // The dependency thus differs from the new task by workspace, not by a mismatch of its
         // own.
         ManagedTask other = stored_task(2000, ManagedTaskState::Todo, 20);
         other.workspace_id = WorkspaceId(2);
         s.tasks.push_back(other);
       },
       Actor::user(), foreign_dependency, "Task dependency is missing or outside the workspace"},
      {"a reviewer of the workspace", unchanged, Actor::user(), reviewer, "Created task 1000", false},
      {"a reviewer of another workspace", unchanged, Actor::user(), foreign_reviewer,
       "Reviewer is not eligible in this workspace"},
      {"a prompt of 65536 bytes", unchanged, Actor::user(), at_gate, "Created task 1000", false},
      {"a prompt of 65537 bytes", unchanged, Actor::user(), past_gate,
       "refused, no effect: assignment_composition gate limit=65536 actual=65537; move description or "
       "acceptance_criteria to a pinned plan reference"},
  };
  run_rows(rows);
}

// A task created by the user must reach the managers whose scope covers its room, and a task
// created by a manager must not. The identifiers checked here depend on how many notices were
// queued in between.
TEST(TaskCommands, CreatedTaskRecordAuditAndNotices) {
  ManagerSnapshot s = small_state();
  s.managers.edit(0).policy.mode = ManagerMode::AlwaysAvailable;  // workspace manager: covers room 11
  s.managers.edit(1).policy.mode = ManagerMode::AlwaysAvailable;  // room 11's manager
  // This manager has the same mode as the other two, so only its scope can keep it from being
  // notified.
  s.managers.push_back(role(300, WorkspaceScope{WorkspaceId(2)}));
  s.managers.edit(2).policy.mode = ManagerMode::AlwaysAvailable;  // another workspace
  ManagerEngine engine = engine_over(s);
  ManagerCommand::CreateTask op = create(11);
  // Manager 101 is now both the reviewer and the manager of the room, yet the list below expects a
  // single notice for it.
  op.reviewer_id = AgentId(101);
  auto created = engine.apply(Actor::user(), ManagerCommand(op));
  ASSERT_TRUE(created) << created.error();
  // A reference into the engine's state, read only before the next `apply`, which appends another
  // task.
  const ManagedTask& t = engine.snapshot().tasks.back();
  EXPECT_EQ(t.id, ManagedTaskId(1000));
  EXPECT_EQ(t.workspace_id, WorkspaceId(1));
  EXPECT_EQ(t.group_id, GroupId(11));
  EXPECT_EQ(t.state, ManagedTaskState::Todo);
  EXPECT_EQ(t.revision, 1u);
  EXPECT_EQ(t.attempt, 1u);
  EXPECT_EQ(t.reviewer_id, AgentId(101));
  EXPECT_FALSE(t.assignee_id);
  std::vector<std::pair<std::uint64_t, std::string>> events;
  for (const PendingManagerEvent& e : engine.snapshot().pending_events) events.emplace_back(e.manager_id.value, e.summary);
  // Comparing the whole list fixes the order and the number of notices too, so a notice to manager
  // 300 or a second one to 101 would fail here.
  EXPECT_EQ(events, (std::vector<std::pair<std::uint64_t, std::string>>{{100, "User created task 1000"},
                                                                       {101, "User created task 1000"}}));
  const AuditRecord& audit = engine.snapshot().audit.back();
  EXPECT_EQ(audit.actor, "User");
  EXPECT_EQ(audit.action, "create_task");
  EXPECT_EQ(audit.detail, "1000");

  // A manager's task joins its run and raises no notice (the two notices took 1001 and 1002).
  const std::size_t events_before = engine.snapshot().pending_events.size();
  ASSERT_TRUE(engine.apply(Actor::of(AgentId(101)), ManagerCommand(create(11))));
  // Index 1 is manager 101, the second one that `small_state` adds. Its run list holds just its
  // own task, not task 1000 that the user created in the same room.
  EXPECT_EQ(engine.snapshot().managers[1].run_task_ids, std::vector<ManagedTaskId>{ManagedTaskId(1003)});
  EXPECT_EQ(engine.snapshot().pending_events.size(), events_before);
  EXPECT_EQ(engine.snapshot().audit.back().actor, "Agent(AgentId(101))");
}

// The time travels in the command and is not read from a clock, so the stored record can be
// compared field by field with a fixed value.
ManagerCommand cancel(std::uint64_t task, std::uint64_t revision, std::string reason = "Not needed") {
  ManagerCommand::CancelTask op;
  op.task_id = ManagedTaskId(task);
  op.expected_task_revision = revision;
  op.reason = std::move(reason);
  op.recorded_at = 1700000000;
  return ManagerCommand(op);
}

// The rows cover who may cancel, in which states, and how much history fits. The flows then check
// how the deliveries of a task decide whether its cancellation completes at once.
TEST(TaskCommands, CancelTask) {
  const auto with_task = [](ManagedTaskState state, std::vector<DeliveryState> deliveries = {}) {
    return [=](ManagerSnapshot& s) {
      s.tasks.push_back(stored_task(7, state));
      // The counter is local to the shape, so the deliveries are numbered from 900 in list order
      // each time it runs. The flows rely on 900 being the first one.
      std::uint64_t id = 900;
      for (DeliveryState d : deliveries) s.deliveries.push_back(assignment_delivery(id++, 7, d));
    };
  };
  const std::vector<Row> rows = {
      {"unknown task", unchanged, Actor::user(), cancel(7, 3), "Task not found"},
      {"out of scope", with_task(ManagedTaskState::Todo), Actor::of(AgentId(101)), cancel(7, 3),
       "Actor cannot operate outside its manager scope"},
      {"stale revision", with_task(ManagedTaskState::Todo), Actor::user(), cancel(7, 2),
       "Task cannot be cancelled at this revision"},
      {"done", with_task(ManagedTaskState::Done), Actor::user(), cancel(7, 3),
       "Task cannot be cancelled at this revision"},
      {"failed", with_task(ManagedTaskState::Failed), Actor::user(), cancel(7, 3),
       "Task cannot be cancelled at this revision"},
      {"cancelled", with_task(ManagedTaskState::Cancelled), Actor::user(), cancel(7, 3),
       "Task cannot be cancelled at this revision"},
      {"uncertain may be cancelled", with_task(ManagedTaskState::Uncertain), Actor::user(), cancel(7, 3),
       "Task 7 cancellation recorded: Not needed", false},
      {"62 prior and a current one",
       [&](ManagerSnapshot& s) {
         // A task that is already cancelling can be cancelled again, and the earlier records are
         // kept. With 62 prior records and a current one, the new request brings the total to 64
         // and is accepted; the next row, with 63 prior, would reach 65 and is refused.
         with_task(ManagedTaskState::Cancelling)(s);
         ManagedTask& t = s.tasks.edit(0);
         t.cancellation = CancellationRecord{"User", "r", 1, ManagedTaskState::Todo, std::nullopt, std::nullopt};
         // Copies of the current record are enough, since the row depends on how many there are
         // and not on what they say.
         t.prior_cancellations.assign(62, *t.cancellation);
       },
       Actor::user(), cancel(7, 3), "Task 7 cancellation recorded: Not needed", false},
      {"63 prior and a current one",
       [&](ManagerSnapshot& s) {
         with_task(ManagedTaskState::Cancelling)(s);
         ManagedTask& t = s.tasks.edit(0);
         t.cancellation = CancellationRecord{"User", "r", 1, ManagedTaskState::Todo, std::nullopt, std::nullopt};
         t.prior_cancellations.assign(63, *t.cancellation);
       },
       Actor::user(), cancel(7, 3), "Task cancellation history capacity reached"},
  };
  run_rows(rows);

  // `deliveries_after` is matched to `deliveries` by position, so both lists need the same length
  // and order.
  struct Flow {
    std::string name;
    std::vector<DeliveryState> deliveries;
    ManagedTaskState state_after;
    std::vector<DeliveryState> deliveries_after;
  };
  // A queued delivery can be dropped on the spot and a failed one stays as it is, so the first
  // task ends up Cancelled. A sent delivery can only be asked to stop: it and its task both wait
  // in Cancelling.
  const std::vector<Flow> flows = {
      {"nothing sent completes at once", {DeliveryState::Queued, DeliveryState::Failed}, ManagedTaskState::Cancelled,
       {DeliveryState::Cancelled, DeliveryState::Failed}},
      {"a sent delivery keeps it cancelling", {DeliveryState::Sent}, ManagedTaskState::Cancelling,
       {DeliveryState::Cancelling}},
      {"no delivery", {}, ManagedTaskState::Cancelled, {}},
  };
  for (const Flow& f : flows) {
    ManagerSnapshot s = small_state();
    with_task(ManagedTaskState::Queued, f.deliveries)(s);
    ManagerEngine engine = engine_over(s);
    auto result = engine.apply(Actor::of(AgentId(100)), cancel(7, 3, "Scope changed"));
    ASSERT_TRUE(result) << f.name << ": " << result.error();
    const ManagedTask& t = engine.snapshot().tasks[0];
    EXPECT_EQ(t.state, f.state_after) << f.name;
    // One step from 3 to 4, even where the cancellation is requested and completed by the same
    // command.
    EXPECT_EQ(t.revision, 4u) << f.name;
    ASSERT_TRUE(t.cancellation);
    const bool completed = f.state_after == ManagedTaskState::Cancelled;
    // The record names the first delivery, 900, even when that delivery was still queued and is
    // cancelled by the same command. Without deliveries the field stays empty.
    const std::optional<std::uint64_t> active = f.deliveries.empty() ? std::nullopt : std::optional<std::uint64_t>(900);
    // The record keeps Queued, the state the task had before the command. When the cancellation
    // completes at once, its completion time equals the time of the request; otherwise it stays
    // empty until later.
    EXPECT_EQ(*t.cancellation, (CancellationRecord{"Agent(AgentId(100))", "Scope changed", 1700000000,
                                                   ManagedTaskState::Queued, active,
                                                   completed ? std::optional<std::uint64_t>(1700000000) : std::nullopt}))
        << f.name;
    std::vector<DeliveryState> states;
    for (const Delivery& d : engine.snapshot().deliveries) states.push_back(d.state);
    EXPECT_EQ(states, f.deliveries_after) << f.name;
    EXPECT_EQ(engine.snapshot().audit.back().action, "cancel_task");
    EXPECT_EQ(engine.snapshot().audit.back().detail, "task=7 reason=Scope changed");
  }
}

// A field left as nullopt is not amended, so a row can target the description, the criteria or
// both. The task is fixed at 7, the identifier the shapes below store.
ManagerCommand amend(std::uint64_t revision, std::optional<std::string> description,
                     std::optional<std::string> criteria = std::nullopt) {
  ManagerCommand::AmendTask op;
  op.task_id = ManagedTaskId(7);
  op.expected_task_revision = revision;
  op.description = std::move(description);
  op.acceptance_criteria = std::move(criteria);
  op.reason = "Clarified";
  op.recorded_at = 1700000001;
  return ManagerCommand(op);
}

// The rows check which states, sources and histories permit an amendment; the part after them
// checks the record that an accepted one leaves behind.
TEST(TaskCommands, AmendTask) {
  // `more` changes the task before it is stored. An empty function tests as false and is skipped,
  // so plain rows need to pass only a state.
  const auto with_task = [](ManagedTaskState state, std::function<void(ManagedTask&)> more = nullptr) {
    return [=](ManagerSnapshot& s) {
      ManagedTask t = stored_task(7, state);
      if (more) more(t);
      s.tasks.push_back(t);
    };
  };
  const std::string in_flight =
      "Task brief cannot be amended while work is in flight; cancel or reconcile the active attempt first";
  const std::string reviewing =
      "Task brief cannot be amended while under review or Done; complete an explicit review/reopen transition first";
  const PlanFieldReference reference{"design", "0123456789abcdef", 3, 100, "excerpt"};
  const std::vector<Row> rows = {
      {"unknown task", unchanged, Actor::user(), amend(3, "new"), "Task not found"},
      {"out of scope", with_task(ManagedTaskState::Todo), Actor::of(AgentId(200)), amend(3, "new"),
       "Actor cannot operate outside its manager scope"},
      {"stale revision", with_task(ManagedTaskState::Todo), Actor::user(), amend(2, "new"),
       "Task revision changed; current revision is 3"},
      {"queued", with_task(ManagedTaskState::Queued), Actor::user(), amend(3, "new"), in_flight},
      {"running", with_task(ManagedTaskState::Running), Actor::user(), amend(3, "new"), in_flight},
      {"cancelling", with_task(ManagedTaskState::Cancelling), Actor::user(), amend(3, "new"), in_flight},
      {"uncertain", with_task(ManagedTaskState::Uncertain), Actor::user(), amend(3, "new"), in_flight},
      {"awaiting review", with_task(ManagedTaskState::AwaitingReview), Actor::user(), amend(3, "new"), reviewing},
      {"done", with_task(ManagedTaskState::Done), Actor::user(), amend(3, "new"), reviewing},
      {"blocked with a queued delivery",
       [&](ManagerSnapshot& s) {
         // For a Blocked task the state alone does not settle the matter; its deliveries do. A
         // queued one prevents the amendment, while the Uncertain one in the next row counts as
         // settled, although a task that is itself Uncertain is refused as in flight.
         with_task(ManagedTaskState::Blocked)(s);
         s.deliveries.push_back(assignment_delivery(900, 7, DeliveryState::Queued));
       },
       Actor::user(), amend(3, "new"), "Blocked task still has a nonterminal Delivery; reconcile it before amendment"},
      {"blocked with a settled delivery",
       [&](ManagerSnapshot& s) {
         with_task(ManagedTaskState::Blocked)(s);
         s.deliveries.push_back(assignment_delivery(900, 7, DeliveryState::Uncertain));
       },
       Actor::user(), amend(3, "new"), "Amended task 7: Clarified", false},
      {"plan-backed description",
       with_task(ManagedTaskState::Todo,
                 [&](ManagedTask& t) {
                   // The inline text is cleared as the reference is set, so the field has one
                   // source. The command then amends that same field; the next row does the same
                   // for the criteria.
                   t.description.clear();
                   t.description_ref = reference;
                 }),
       Actor::user(), amend(3, "new"),
       "Description is plan-backed; re-inline it through deskloom_task_field before amendment"},
      {"plan-backed criteria",
       with_task(ManagedTaskState::Todo,
                 [&](ManagedTask& t) {
                   t.acceptance_criteria.clear();
                   t.acceptance_criteria_ref = reference;
                 }),
       Actor::user(), amend(3, std::nullopt, "new"),
       "Acceptance criteria are plan-backed; re-inline them through deskloom_task_field before amendment"},
      {"64 amendments",
       with_task(ManagedTaskState::Todo,
                 [](ManagedTask& t) {
                   const std::string digest = ManagerSnapshot::fnv64("");
                   // One digest serves for the four digest fields because the row depends on the
                   // number of records. With 64 stored, the amendment that would be the 65th is
                   // refused.
                   t.amendment_history.assign(64, TaskAmendmentRecord{"User", "r", 1, 1, 2, true, false, digest,
                                                                      digest, digest, digest});
                 }),
       Actor::user(), amend(3, "new"), "Task amendment history capacity reached"},
      {"the same description and no criteria", with_task(ManagedTaskState::Todo), Actor::user(),
       amend(3, "description"), "Task amendment did not change description or acceptance criteria"},
      {"the room manager of the task's room", with_task(ManagedTaskState::Failed, [](ManagedTask& t) {
         // Moved to room 11 so that the scope of manager 101 covers the task. The row also shows
         // that a Failed task may be amended.
         t.group_id = GroupId(11);
       }),
       Actor::of(AgentId(101)), amend(3, std::nullopt, "Stricter criteria"), "Amended task 7: Clarified", false},
  };
  run_rows(rows);

  ManagerSnapshot s = small_state();
  with_task(ManagedTaskState::ChangesRequested)(s);
  ManagerEngine engine = engine_over(s);
  // The description is sent again unchanged and the criteria are new. One real change is enough
  // for the amendment to be accepted, whereas the row that resends the description alone is
  // refused.
  ASSERT_TRUE(engine.apply(Actor::user(), amend(3, "description", "stricter")));
  const ManagedTask& t = engine.snapshot().tasks[0];
  EXPECT_EQ(t.state, ManagedTaskState::ChangesRequested);
  EXPECT_EQ(t.revision, 4u);
  EXPECT_EQ(t.acceptance_criteria, "stricter");
  // Revisions 3 and 4 frame the change, and the flags false and true say that only the criteria
  // differ. The digests come in pairs of before and after: equal for the description, different
  // for the criteria.
  EXPECT_EQ(t.amendment_history.back(),
            (TaskAmendmentRecord{"User", "Clarified", 1700000001, 3, 4, false, true,
                                 ManagerSnapshot::fnv64("description"), ManagerSnapshot::fnv64("description"),
                                 ManagerSnapshot::fnv64("criteria"), ManagerSnapshot::fnv64("stricter")}));
  EXPECT_EQ(engine.snapshot().audit.back().detail, "task=7 reason=Clarified");
  EXPECT_EQ(engine.snapshot().audit.back().action, "amend_task");
}

// The command names no target state. The engine takes it as a reopening, audits it as
// `reopen_task` and accepts it only for a Done task.
ManagerCommand reopen(std::uint64_t revision) {
  ManagerCommand::TaskLifecycle op;
  op.task_id = ManagedTaskId(7);
  op.expected_task_revision = revision;
  op.reason = "Regression found";
  op.recorded_at = 1700000002;
  return ManagerCommand(op);
}

// The completion carries the same content revision as the one last seen, so the plan has not
// changed since it was completed. Its last field is empty, which means the completion has not been
// invalidated; the test below looks for that field to be filled.
plans_index::PlanMetadata complete_plan(std::string name) {
  plans_index::PlanMetadata plan;
  plan.workspace_id = WorkspaceId(1);
  plan.name = std::move(name);
  plan.status = plans_index::PlanStatus::Complete;
  plan.metadata_revision = 2;
  plan.completion = plans_index::PlanCompletion{"User", 1700000000, "0123456789abcdef", "done", {}, std::nullopt};
  plan.last_seen_title = "Plan";
  plan.last_seen_content_revision = "0123456789abcdef";
  return plan;
}

// Reopening a finished task must also withdraw the completion of each plan that required it, and
// leave a plan that it merely supported untouched.
TEST(TaskCommands, ReopenInvalidatesRequiredPlanCompletions) {
  ManagerSnapshot s = small_state();
  ManagedTask t = stored_task(7, ManagedTaskState::Done, 11);
  t.reviewer_id = AgentId(200);  // a worker of another room reviews it
  // The order alpha, beta, gamma matters: the plan index is filled in the same order, and the
  // checks at the end use positions 0 and 1 for the required plans and 2 for the supporting one.
  for (auto [name, requirement] : {std::pair{"alpha", plans_index::PlanLinkRequirement::Required},
                                   std::pair{"beta", plans_index::PlanLinkRequirement::Required},
                                   std::pair{"gamma", plans_index::PlanLinkRequirement::Supporting}})
    t.plan_links.push_back(plans_index::PlanLink{name, plans_index::PlanLinkRole::Evidence, requirement,
                                                 "0123456789abcdef", 2, 1700000000});
  s.tasks.push_back(t);
  plans_index::PlanIndex index;
  for (const char* name : {"alpha", "beta", "gamma"}) index.plans.push_back(complete_plan(name));
  s.plans_index = index;
  // Checks the hand-built state first, so that a mistake in the links or plans is reported here
  // with its own text.
  ASSERT_TRUE(s.validate()) << s.validate().error();

  // These shapes discard the state `run_rows` passes in and copy the prepared one over it. They
  // hold `s` by reference, so it must stay alive and unchanged until the rows have run.
  const std::vector<Row> rows = {
      {"stale", [&](ManagerSnapshot& x) { x = s; }, Actor::user(), reopen(2),
       "Only a Done task at the expected revision can be reopened"},
      {"another room's worker that does not review it", [&](ManagerSnapshot& x) { x = s; x.tasks.edit(0).reviewer_id.reset(); },
       Actor::of(AgentId(200)), reopen(3), "Actor cannot operate outside its manager scope"},
      {"not done", [&](ManagerSnapshot& x) { x = s; x.tasks.edit(0).state = ManagedTaskState::Failed; },
       Actor::user(), reopen(3), "Only a Done task at the expected revision can be reopened"},
  };
  run_rows(rows);

  // The engine gets a copy, which leaves `s` as the record of how things stood before the
  // reopening.
  ManagerEngine engine = engine_over(s);
  // The second row refused this same worker once the reviewer was removed, so the review role is
  // what admits it here.
  auto reopened = engine.apply(Actor::of(AgentId(200)), reopen(3));  // the reviewer needs no scope
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->message, "Reopened task 7; linked required plan completions were invalidated");
  EXPECT_EQ(engine.snapshot().tasks[0].state, ManagedTaskState::ChangesRequested);
  EXPECT_EQ(engine.snapshot().tasks[0].revision, 4u);
  const auto& plans = engine.snapshot().plans_index->plans;
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(plans[i].completion->invalidated) << plans[i].name;
    // The reason joins the task's identifier, its title and the reason given in the command, so a
    // reader of the plan can see which task caused it.
    EXPECT_EQ(plans[i].completion->invalidated->reason, "Required linked task 7 (Task 7) was reopened: Regression found");
    EXPECT_EQ(plans[i].completion->invalidated->recorded_at, 1700000002u);
  }
  EXPECT_FALSE(plans[2].completion->invalidated);
  // Compares the whole plan entry with its state before the command, so a change to any compared
  // field would fail, not just an invalidation.
  EXPECT_EQ(plans[2], s.plans_index->plans[2]);
  EXPECT_EQ(engine.snapshot().audit.back().action, "reopen_task");
  EXPECT_EQ(engine.snapshot().audit.back().detail, "task=7 reason=Regression found");
  EXPECT_EQ(engine.snapshot().audit.back().actor, "Agent(AgentId(200))");
}

}  // namespace

}  // namespace manager_engine_tasks_test
