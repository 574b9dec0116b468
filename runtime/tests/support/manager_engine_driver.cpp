/*
 * Drives a ManagerEngine through steps drawn from a Choices source and checks its state after each
 * one. Driver::step advances a test clock, picks a weighted entry from the table and lets it call
 * the engine; the entry leaves a description, a refusal flag and any fault it saw in the shared
 * DriverState. The step then writes the state as compact JSON and compares bytes: a refusal must
 * leave them equal, while a change must validate and read back alike. Faults come back in the
 * StepReport, and a state that passed becomes the baseline for the next step.
 */
#include "manager_engine_driver.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/json/json.hpp"
#include "manager/engine.hpp"
#include "manager_admin/manager_admin.hpp"
#include "manager_inbox/inbox.hpp"
#include "structured/structured.hpp"
#include "../manager_engine_support.hpp"

namespace engine_driver {

using namespace manager;
using agent_status::AgentObservation;
using agent_status::AgentPhase;

// Takes just as many bytes as n - 1 needs, highest first, and reduces them modulo n. For n = 1000
// the span 999 needs two bytes: 0x01 0x2C gives 300, and 0xFF 0xFF gives 65535 % 1000 = 535. For n
// of 0 or 1 no byte is used. When the bytes run out the value is built from what was left, and
// from then on each draw is 0, so a finished input still gives a defined run.
std::uint64_t ByteChoices::below(std::uint64_t n) {
  if (n <= 1) return 0;
  std::uint64_t value = 0;
  for (std::uint64_t span = n - 1; span != 0 && at_ < bytes_.size(); span >>= 8) value = (value << 8) | bytes_[at_++];
  return value % n;
}

// Builds a start state with two workspaces. Workspace 1 has two rooms, a manager for the whole
// workspace (100), a manager for room 11 (101) and three agents without a role. Workspace 2 has
// one agent and no manager, which gives commands a target outside the managers' scopes.
ManagerSnapshot staffed_rooms() {
  ManagerSnapshot s = ManagerSnapshot::new_document();
  s.groups.push_back(GroupRecord{GroupId(10), WorkspaceId(1), "Build"});
  s.groups.push_back(GroupRecord{GroupId(11), WorkspaceId(1), "Review"});
  s.groups.push_back(GroupRecord{GroupId(20), WorkspaceId(2), "Elsewhere"});
  const auto agent = [&](std::uint64_t id, std::uint64_t workspace, std::uint64_t group, std::string name) {
    s.agents.push_back(engine_support::live_agent(id, workspace, group, std::move(name)));
  };
  agent(100, 1, 10, "Lead");
  agent(101, 1, 11, "Critic");
  agent(200, 1, 10, "Builder");
  agent(201, 1, 10, "Tester");
  agent(202, 1, 11, "Checker");
  agent(300, 2, 20, "Stranger");
  s.managers.push_back(engine_support::role(100, WorkspaceScope{WorkspaceId(1)}));
  s.managers.push_back(engine_support::role(101, GroupScope{WorkspaceId(1), GroupId(11)}));
  const auto task = [&](std::uint64_t id, std::uint64_t group, std::optional<std::uint64_t> reviewer) {
    ManagedTask t;
    t.id = ManagedTaskId(id);
    t.workspace_id = WorkspaceId(1);
    t.group_id = GroupId(group);
    t.title = "Task " + std::to_string(id);
    t.description = "Do the work of task " + std::to_string(id) + ".";
    t.acceptance_criteria = "The work is checked.";
    // A task without a reviewer keeps reviewer_id empty, and actor_for then looks to the assignee
    // for a review.
    if (reviewer) t.reviewer_id = AgentId(*reviewer);
    s.tasks.push_back(std::move(t));
  };
  task(400, 10, std::nullopt);
  // This task lies in room 10 but is reviewed by the manager of room 11, so review across rooms is
  // covered from the start.
  task(401, 10, 101);
  task(402, 11, 101);
  base::ignore(s.plans_index.edit().observe(WorkspaceId(1), "design", "Design", ManagerSnapshot::fnv64("# Design")));
  // The ids set by hand above end at 402. next_id has to lie above them, since check_ids reports a
  // task whose id reaches it.
  s.next_id = 1000;
  return s;
}

namespace {

// Writes the state's compact text into `out`, which keeps its room from the last use: a step writes
// the whole state several times, and growing a fresh text each time cost more than the writing.
void compact_into(std::string& out, const ManagerSnapshot& s) {
  // Clearing first matters because append_compact adds to what is there; without it the old text
  // would stay in front of the new one.
  out.clear();
  if (auto status = base::json::append_compact(out, s); !status)
    throw std::runtime_error("the state does not write: " + status.error());
}

std::string compact(const ManagerSnapshot& s) {
  std::string out;
  compact_into(out, s);
  return out;
}

// Uncertain is left out on purpose of the count: check_in_flight allows an agent a new turn beside
// a delivery in that state.
bool in_flight(DeliveryState state) {
  return state == DeliveryState::Dispatching || state == DeliveryState::Sent || state == DeliveryState::Accepted ||
         state == DeliveryState::Cancelling;
}

// Lists the three closed states, so a task in any other state, Blocked and Uncertain included,
// counts as open.
bool open_task(ManagedTaskState state) {
  return state != ManagedTaskState::Done && state != ManagedTaskState::Cancelled && state != ManagedTaskState::Failed;
}

// A copy of the state taken at some step, with the bytes it wrote then.
struct Kept {
  // Writing this copy again at a later step must still give the bytes stored beside it. A
  // difference means that a change to the engine's state reached storage which the copy shares.
  ManagerSnapshot copy;
  std::string bytes;
  std::size_t step = 0;
};

// A decision applied earlier, with what it returned.
struct Decided {
  // The decision is kept whole, so that decide_again can send it unchanged or with one part
  // altered and compare the answer with the stored report.
  AgentId manager;
  manager_control::ControlDecision decision;
  DecisionReport report;
};

}  // namespace

// Holds all that lasts from one step to the next, and the entries work on it directly. Members are
// initialised in the order of their declaration, so clock has to stay before engine, which is made
// with it, and engine before last_sound, which copies its snapshot. The Choices object is held by
// reference and must outlive this one.
struct DriverState {
  DriverState(Choices& c, ManagerSnapshot start)
      : choices(c), clock(1'800'000'000'000ULL), engine(make(std::move(start), clock)), last_sound(engine.snapshot()) {
    // The first step compares with these two values, so they have to describe the start state
    // before any entry runs.
    next_id = engine.snapshot().next_id;
    last_bytes = compact(engine.snapshot());
    draw_graphs();
  }

  // Handoff routes between agents of each workspace, some to a role, with every trigger.
  void draw_graphs() {
    using namespace collaboration_graph;
    // An ordered map makes the draws below follow the workspace numbers, so the same choices give
    // the same graphs again.
    std::map<std::uint64_t, std::vector<AgentId>> members;
    for (const AgentRecord& a : s().agents) members[a.workspace_id.value].push_back(a.id);
    for (auto& [workspace, agents] : members) {
      // Only the first twelve agents of a workspace can become ends of a route; this bounds the
      // graph for a large start state.
      if (agents.size() > 12) agents.resize(12);
      Graph& g = graph_of[workspace];
      for (AgentId a : agents)
        if (one_in(3)) g.specialties[a] = {one_in(2) ? Specialty::Reviewer : Specialty::Builder};
      // Makes one to six tries. Self links and repeated links are dropped, so a graph can end with
      // fewer rules or none: workspace 2 of staffed_rooms has a single agent, from equals to each
      // time, and its rule list stays empty.
      for (std::uint64_t i = 0, n = 1 + pick(6); i < n; ++i) {
        const AgentId from = agents[pick(agents.size())];
        const AgentId to = agents[pick(agents.size())];
        if (from == to) continue;
        Link link{from, to, "", LinkKind::Handoff, std::nullopt, std::nullopt};
        if (one_in(3)) link.to_role = one_in(2) ? Specialty::Reviewer : Specialty::Builder;
        if (std::find(g.links.begin(), g.links.end(), link) != g.links.end()) continue;
        g.links.push_back(link);
        std::optional<std::uint16_t> attempts;
        if (one_in(3)) attempts = static_cast<std::uint16_t>(1 + pick(3));
        // The trigger values run from 1 to 4. The rule carries its own copy of the link, equal to
        // the one just added to g.links.
        g.rules.push_back(LinkRule{link, "Check the work.", static_cast<RuleTrigger>(1 + pick(4)), attempts});
      }
      // The pointer stays good because std::map does not move its values when others are added. An
      // entry of graph_of must not be erased while graphs still points to it.
      graphs.push_back(WorkspaceGraph{WorkspaceId(workspace), &g});
    }
  }

  // Static because it runs in the constructor's initialiser list, before the object is complete.
  // An unsound start state ends in an exception there, so the later checks can take the first
  // state as sound.
  static ManagerEngine make(ManagerSnapshot s, const base::Clock& clock) {
    auto engine = ManagerEngine::create(std::move(s), clock);
    if (!engine) throw std::invalid_argument("the driver's start state is unsound: " + engine.error());
    return std::move(*engine);
  }

  Choices& choices;
  base::TestClock clock;
  ManagerEngine engine;
  // The workspaces' collaboration graphs with handoff routes between their agents, as the host
  // holds them.
  std::map<std::uint64_t, collaboration_graph::Graph> graph_of;
  // Points into graph_of and is the form in which the engine takes the graphs; both are filled
  // once by draw_graphs.
  std::vector<WorkspaceGraph> graphs;
  // The state after the last step, which passed every check.
  ManagerSnapshot last_sound;
  // The next_id seen after the last step. check_ids compares with it and moves it on.
  std::uint64_t next_id = 0;
  std::size_t steps = 0;
  std::deque<Kept> kept;
  std::deque<Decided> decided;

  // What the running step did: its description, whether it was refused, and any fault it saw itself.
  // `before` holds the bytes before the step's last call (an entry may prepare with others first).
  std::string before;
  // The bytes of the state after the last step, and room for those after this one.
  std::string last_bytes;
  // Swapped with last_bytes at the end of a step, so both texts keep their room and no whole state
  // has to be copied.
  std::string after;
  // Shared room for rewriting a state or a copy. Its content counts only until the next
  // compact_into call on it.
  std::string scratch;
  std::string what;
  bool refused = false;
  std::string broken;

  const ManagerSnapshot& s() const { return engine.snapshot(); }
  // The calls before this point prepared the state; a refusal from here on must leave it as it is.
  void mark() { compact_into(before, s()); }

  // --- choices ---
  std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : choices.below(n); }
  // A draw of 0 means true here and in one_in. Once a ByteChoices has run out, each coin is
  // therefore true and each one_in hits, which callers with loops must survive: some_task stops
  // its tries at once in that case.
  bool coin() { return pick(2) == 0; }
  bool one_in(std::uint64_t n) { return pick(n) == 0; }
  // Absent in one case of three, otherwise true or false with even odds.
  std::optional<bool> maybe_bool() { return one_in(3) ? std::nullopt : std::optional<bool>(coin()); }
  // Mostly the recorded value, sometimes one past it, one before it, or a stranger.
  std::uint64_t near(std::uint64_t value) {
    // Seven draws of ten give the value itself. For 5 the others give 6, 4 or some number below
    // 1048576. A value of 0 has nothing before it and stays 0, as the subtraction would wrap to
    // the largest number.
    switch (pick(10)) {
      case 0: return value + 1;
      case 1: return value == 0 ? 0 : value - 1;
      case 2: return pick(1u << 20);
      default: return value;
    }
  }
  template <class T>
  const T* any(const SharedList<T>& list) {
    // Null stands for an empty list, and callers have to test for it unless they checked the list
    // before. The pointer leads into the engine's snapshot, so the entries copy the ids they need
    // before they call a method that changes the state.
    return list.empty() ? nullptr : &list[pick(list.size())];
  }
  std::string text(std::string_view base) {
    // Four draws of forty give awkward texts: empty, blank, far too long, or full of characters
    // that JSON has to escape. The other thirty-six give the base with a number below 1000.
    switch (pick(40)) {
      case 0: return "";
      case 1: return "  ";
      case 2: return std::string(70000, 'x');  // past every text bound
      case 3: return std::string(base) + " \"quoted\" 'single' \\ back\nline";
      default: return std::string(base) + " " + std::to_string(pick(1000));
    }
  }

  AgentId some_agent() {
    // One time in twelve the id is a free draw from 1 to 5000. It mostly names nobody but can hit
    // a real agent such as 200.
    if (s().agents.empty() || one_in(12)) return AgentId(1 + pick(5000));
    return any(s().agents)->id;
  }
  std::optional<AgentId> maybe_agent() { return one_in(3) ? std::nullopt : std::optional<AgentId>(some_agent()); }
  AgentId some_manager() {
    // One time in ten the result may be an agent without a role, so calls meant for managers also
    // meet callers who must not make them.
    if (s().managers.empty() || one_in(10)) return some_agent();
    return any(s().managers)->agent_id;
  }
  const ManagerRecord* role_of(AgentId agent) const {
    // Scans the roles for the agent and returns null when it has none. The result points into the
    // snapshot and goes stale when the state changes.
    for (const ManagerRecord& r : s().managers)
      if (r.agent_id == agent) return &r;
    return nullptr;
  }
  GroupId some_group_id() {
    if (s().groups.empty() || one_in(12)) return GroupId(1 + pick(5000));
    return any(s().groups)->id;
  }
  WorkspaceId some_workspace() {
    // The workspace is taken from a random room, so one with more rooms comes up more often: in
    // the start state workspace 1 has two of the three rooms.
    if (s().groups.empty() || one_in(12)) return WorkspaceId(1 + pick(50));
    return any(s().groups)->workspace_id;
  }
  ManagerScope some_scope() {
    if (s().groups.empty()) return WorkspaceScope{WorkspaceId(1)};
    const GroupRecord& g = *any(s().groups);
    // Both forms are built from the same room, so a group scope names a room and the workspace it
    // really belongs to.
    if (coin()) return WorkspaceScope{g.workspace_id};
    return GroupScope{g.workspace_id, g.id};
  }
  // Mostly an open task.
  const ManagedTask* some_task() {
    const auto& tasks = s().tasks;
    if (tasks.empty()) return nullptr;
    // Each of at most eight tries has a one in five chance of giving up first. The fall to the
    // last line is wanted: closed tasks must be aimed at too, and the bound ends the loop when no
    // task is open.
    for (int tries = 0; tries < 8 && !one_in(5); ++tries) {
      const ManagedTask& t = tasks[pick(tasks.size())];
      if (open_task(t.state)) return &t;
    }
    return &tasks[pick(tasks.size())];
  }
  // Mostly a task in one of `states`.
  const ManagedTask* task_in(std::initializer_list<ManagedTaskState> states) {
    std::vector<const ManagedTask*> found;
    for (const ManagedTask& t : s().tasks)
      if (std::find(states.begin(), states.end(), t.state) != states.end()) found.push_back(&t);
    // When no task is in a wanted state, or one time in six, the draw falls back to some_task. The
    // caller therefore must not rely on the state, and gets null only when there are no tasks at
    // all.
    if (found.empty() || one_in(6)) return some_task();
    return found[pick(found.size())];
  }
  ManagedTaskId task_id_or_stranger(const ManagedTask* t) {
    return t && !one_in(12) ? t->id : ManagedTaskId(1 + pick(1u << 20));
  }
  // Aims a task command at `t` (a task id of nobody's when there is none) and at a revision near
  // its own.
  template <class Op>
  void aim(Op& op, const ManagedTask* t) {
    // Both parts can be off on their own: a right id with an old revision, or a strange id with a
    // plausible one. Without a task the revision is near 0, thus mostly 0.
    op.task_id = task_id_or_stranger(t);
    op.expected_task_revision = near(t ? t->revision : 0);
  }
  const Delivery* some_delivery() { return any(s().deliveries); }
  const Delivery* delivery_in(std::initializer_list<DeliveryState> states) {
    std::vector<const Delivery*> found;
    for (const Delivery& d : s().deliveries)
      if (std::find(states.begin(), states.end(), d.state) != states.end()) found.push_back(&d);
    if (found.empty() || one_in(8)) return some_delivery();
    return found[pick(found.size())];
  }
  std::uint64_t delivery_id_or_stranger(const Delivery* d) { return d && !one_in(12) ? d->id : 1 + pick(1u << 20); }
  std::uint64_t template_id() {
    if (s().templates.empty() || one_in(6)) return 1 + pick(1u << 20);
    return any(s().templates)->id;
  }
  const plans_index::PlanMetadata* some_plan(WorkspaceId workspace) {
    std::vector<const plans_index::PlanMetadata*> found;
    // The chance is drawn once per plan of another workspace, so now and then a foreign plan joins
    // the candidates. Null means that no plan was found.
    for (const plans_index::PlanMetadata& p : s().plans_index->plans)
      if (p.workspace_id == workspace || one_in(8)) found.push_back(&p);
    if (found.empty()) return nullptr;
    return found[pick(found.size())];
  }

  // --- outcomes ---
  void done(std::string description, const base::Status& status) {
    // A failed status marks the step as refused, and step() then demands that the state still
    // equals d.before. Entries that return early because there is nothing to do pass ok, so that
    // this demand is not made for them.
    what = std::move(description);
    if (!status) {
      refused = true;
      what += " refused: " + status.error();
    }
  }
  template <class T>
  void done(std::string description, const base::Result<T>& result) {
    // Reduces a result to its status; the value itself is dropped and only an error text is
    // carried on.
    done(std::move(description), result ? base::ok() : base::Status(base::fail(result.error())));
  }
  // Runs an engine method the way the host runs the ones that change the state in place: inside
  // the engine's transaction (copy, call, whole-state check, restore on refusal).
  template <class Change>
  void wrapped(std::string description, Change change) {
    // The transaction's own outcome is what gets reported, so a change that succeeds but fails the
    // whole-state check also counts as refused.
    auto result = engine.transaction(change);
    done(std::move(description), result);
  }
  // Runs an operation on a copy of the state and installs the copy when it passes (the way the
  // host runs operations over a snapshot, such as the peer inbox's).
  template <class Change>
  void on_copy(std::string description, Change change) {
    // A refusal by the operation returns before the install, so whatever it did to the copy is
    // thrown away. The install can refuse too, and that is reported under the same description.
    ManagerSnapshot copy = s();
    auto changed = change(copy);
    if (!changed) return done(std::move(description), changed);
    done(std::move(description), engine.replace_snapshot(std::move(copy)));
  }

  // --- commands ---
  ManagerCommand command();
  Actor actor_for(const ManagerCommand& command);
};

namespace {

ManagerCommand::CreateTask create_task(DriverState& d) {
  ManagerCommand::CreateTask op;
  op.title = d.text("Task");
  op.description = d.text("Do it.");
  op.acceptance_criteria = d.text("Done when checked.");
  op.group_id = d.some_group_id();
  if (d.coin()) op.reviewer_id = d.some_agent();
  // With a parent, three times in four a revision near the parent's goes along; otherwise the
  // expected revision stays empty, which tries the command without that condition.
  if (const ManagedTask* parent = d.one_in(3) ? d.some_task() : nullptr) {
    op.parent_task_id = parent->id;
    if (!d.one_in(4)) op.expected_parent_revision = d.near(parent->revision);
  }
  // Two thirds of the tasks get no dependency, the rest up to three. The draws are independent, so
  // the same task can appear twice.
  for (std::uint64_t i = 0, n = d.one_in(3) ? d.pick(4) : 0; i < n; ++i)
    if (const ManagedTask* t = d.some_task()) op.dependencies.push_back(t->id);
  return op;
}

}  // namespace

// Draws one of twelve commands with equal odds and fills it from the present state, so that many
// are acceptable while others miss by an id, a revision or a text. It only reads the state. The
// draws depend on what the state holds, so the same choices lead to the same command only from the
// same state.
ManagerCommand DriverState::command() {
  switch (pick(12)) {
    case 0: return create_task(*this);
    case 1: {
      const ManagedTask* t = task_in({ManagedTaskState::Todo, ManagedTaskState::ChangesRequested});
      ManagerCommand::AssignTask op;
      aim(op, t);
      op.agent_id = some_agent();
      // Each fitting agent that wins its coin replaces the one before, so later agents are
      // favoured. If 200, 201 and 202 all fit, 202 is taken in half of the cases, 201 in a quarter
      // and 200 in an eighth; in the last eighth the free draw above stays.
      if (t && coin())
        for (const AgentRecord& a : s().agents)
          if (a.workspace_id == t->workspace_id && a.is_active() && !role_of(a.id) && coin()) op.agent_id = a.id;
      return op;
    }
    case 2: {
      ManagerCommand::LaunchWorker op;
      op.template_id = template_id();
      op.group_id = some_group_id();
      op.display_name = text("Worker");
      if (coin())
        if (const ManagedTask* t = some_task()) op.task_id = t->id;
      return op;
    }
    case 3: {
      ManagerCommand::SendMessage op;
      op.target_agent_id = some_agent();
      if (one_in(3))
        if (const ManagedTask* t = some_task()) op.related_task_id = t->id;
      op.text = text("Hello");
      // Six chain names are shared by the messages of a run, so several of them land on the same
      // chain. One time in eight a name of 200 characters is tried instead.
      op.causal_chain_id = one_in(8) ? std::string(200, 'c') : "chain-" + std::to_string(pick(6));
      op.hop_count = static_cast<std::uint8_t>(pick(12));
      if (one_in(3)) op.reply_to_delivery_id = delivery_id_or_stranger(some_delivery());
      return op;
    }
    case 4: {
      const ManagedTask* t = task_in({ManagedTaskState::Running, ManagedTaskState::Queued});
      ManagerCommand::SubmitResult op;
      op.task_id = task_id_or_stranger(t);
      // Attempt and revision are drawn apart, so a result can be late in one and current in the
      // other.
      op.attempt = static_cast<std::uint32_t>(near(t ? t->attempt : 0));
      op.expected_task_revision = near(t ? t->revision : 0);
      op.summary = text("Finished");
      for (std::uint64_t i = 0, n = pick(3); i < n; ++i)
        op.evidence.push_back({text("log"), "file:///tmp/evidence-" + std::to_string(i), coin()});
      return op;
    }
    case 5: {
      const ManagedTask* t = task_in({ManagedTaskState::AwaitingReview});
      ManagerCommand::ReviewResult op;
      aim(op, t);
      op.accept = coin();
      op.rationale = text("Looked at it");
      return op;
    }
    case 6: {
      ManagerCommand::RequestHelp op;
      op.task_id = task_id_or_stranger(task_in({ManagedTaskState::Running, ManagedTaskState::Queued}));
      op.reason = text("Stuck");
      return op;
    }
    case 7: {
      const ManagedTask* t = some_task();
      ManagerCommand::CancelTask op;
      aim(op, t);
      op.reason = text("Not needed");
      // This is the clock's start value divided by 1000, plus up to 999. It does not follow the
      // clock as the steps advance it.
      op.recorded_at = 1'800'000'000 + pick(1000);
      return op;
    }
    case 8: {
      const ManagedTask* t = some_task();
      ManagerCommand::AmendTask op;
      aim(op, t);
      if (coin()) op.description = text("Amended text");
      // The second half of the condition makes sure that an amendment carries at least one new
      // text. One time in six the task's present criteria are sent again, which tries an amendment
      // that brings nothing new in that field.
      if (coin() || !op.description) op.acceptance_criteria = one_in(6) && t ? t->acceptance_criteria : text("Checked");
      op.reason = text("Scope changed");
      op.recorded_at = 1'800'000'000 + pick(1000);
      return op;
    }
    case 9: {
      // These are mostly ended or stuck tasks; some_task, as the fallback in task_in, mixes in
      // others.
      const ManagedTask* t = task_in({ManagedTaskState::Done, ManagedTaskState::Failed, ManagedTaskState::Cancelled,
                                      ManagedTaskState::Blocked, ManagedTaskState::Uncertain});
      ManagerCommand::TaskLifecycle op;
      aim(op, t);
      op.reason = text("Again");
      op.recorded_at = 1'800'000'000 + pick(1000);
      return op;
    }
    case 10: {
      const ManagedTask* t = some_task();
      ManagerCommand::PlanLink op;
      op.action = static_cast<PlanLinkAction>(pick(3));
      aim(op, t);
      const plans_index::PlanMetadata* plan = some_plan(t ? t->workspace_id : some_workspace());
      op.name = plan && !one_in(8) ? plan->name : "no-such-plan";
      op.role = static_cast<plans_index::PlanLinkRole>(1 + pick(3));
      if (coin()) op.requirement = static_cast<plans_index::PlanLinkRequirement>(1 + pick(2));
      // Without a plan, or one time in eight, a fixed text takes the place of the recorded content
      // revision. The metadata revision varies on its own through near.
      op.expected_content_revision = plan && !one_in(8) ? plan->last_seen_content_revision : "0123456789abcdef";
      op.expected_metadata_revision = near(plan ? plan->metadata_revision : 1);
      op.recorded_at = 1'800'000'000 + pick(1000);
      return op;
    }
    default: {
      const WorkspaceId workspace = some_workspace();
      const plans_index::PlanMetadata* plan = some_plan(workspace);
      ManagerCommand::PlanStatus op;
      op.action = static_cast<PlanStatusAction>(pick(3));
      // Half of the time the plan's own workspace is used. In the other half the drawn one stays,
      // and it can differ from the plan's when some_plan let a foreign plan in.
      op.workspace_id = plan && coin() ? plan->workspace_id : workspace;
      op.name = plan && !one_in(8) ? plan->name : "no-such-plan";
      op.expected_content_revision = plan && !one_in(8) ? plan->last_seen_content_revision : "0123456789abcdef";
      op.expected_metadata_revision = near(plan ? plan->metadata_revision : 1);
      op.note = text("Note");
      op.reason = text("Because");
      if (one_in(3))
        if (const ManagedTask* t = some_task())
          op.waivers.push_back({t->id, plans_index::PlanLinkRole::Evidence, "Not applicable", "User"});
      // Setting an owner needs a group, so it is given each time. The other actions get one in a
      // sixth of the cases, to try a field they have no need of.
      if (op.action == PlanStatusAction::SetOwner || one_in(6)) op.owner_group_id = some_group_id();
      op.recorded_at = 1'800'000'000 + pick(1000);
      return op;
    }
  }
}

Actor DriverState::actor_for(const ManagerCommand& command) {
  // Results and help requests mostly come from the task's assignee.
  ManagedTaskId task;
  if (const auto* op = command.get_if<ManagerCommand::SubmitResult>()) task = op->task_id;
  if (const auto* op = command.get_if<ManagerCommand::RequestHelp>()) task = op->task_id;
  if (const auto* op = command.get_if<ManagerCommand::ReviewResult>()) task = op->task_id;
  // Commands of other kinds leave the id unset and skip this search. In three of four cases a
  // result or a help request comes from the assignee and a review from the reviewer, or from the
  // assignee if there is no reviewer. If the task does not exist or has neither, the general draw
  // below decides.
  if (task.value != 0 && !one_in(4))
    for (const ManagedTask& t : s().tasks)
      if (t.id == task) {
        if (command.get_if<ManagerCommand::ReviewResult>() && t.reviewer_id) return Actor::of(*t.reviewer_id);
        if (t.assignee_id) return Actor::of(*t.assignee_id);
      }
  // One draw of five gives the user, one any agent, and three a manager.
  switch (pick(5)) {
    case 0: return Actor::user();
    case 1: return Actor::of(some_agent());
    default: return Actor::of(some_manager());
  }
}

namespace {

// --- the entries ---

void apply_command(DriverState& d) {
  ManagerCommand command = d.command();
  const Actor actor = d.actor_for(command);
  // The name is copied into its own string because the command is moved into the engine before the
  // description is built.
  const std::string op(command.op());
  auto applied = d.engine.apply(actor, std::move(command));
  d.done("apply " + op + " as " + actor.text(), applied);
}

// A command as a tool hands it over: written, sometimes damaged, read strictly, then applied.
void apply_command_text(DriverState& d) {
  const ManagerCommand command = d.command();
  auto written = write_command_compact(command);
  if (!written) return d.done("write command", written);
  std::string text = std::move(*written);
  // Half of the texts stay whole. The others get an extra field right after the opening brace, are
  // cut short, or have one byte replaced, which can even leave the text valid.
  switch (d.pick(6)) {
    case 0: text.insert(1, "\"extra\":1,"); break;
    case 1: text.resize(d.pick(text.size())); break;
    case 2: text[d.pick(text.size())] = static_cast<char>(d.pick(256)); break;
    default: break;
  }
  // A text that cannot be parsed or read ends the step as a refusal before the engine is called,
  // so the state must be untouched then.
  auto value = base::json::parse(text);
  if (!value) return d.done("read command text", value);
  auto read = read_command_nested(*value);
  if (!read) return d.done("read command", read);
  // The name comes from the command that was read, since a replaced byte may have changed it from
  // the one that was written.
  const std::string op(read->op());
  auto applied = d.engine.apply(d.actor_for(*read), std::move(*read));
  d.done("apply text " + op, applied);
}

// A fresh control turn answered by a decision, as the host runs it.
void decide(DriverState& d) {
  // The calls before the first mark only prepare a chance for a turn: a trigger and a running
  // manager. Their refusals are ignored, because a turn that cannot open is a case worth running
  // as well.
  const AgentId manager = d.some_manager();
  if (d.coin())
    base::ignore(d.engine.transaction([&] {
      return d.engine.enqueue_manager_trigger(manager, static_cast<ManagerTriggerKind>(d.pick(4)), 1 + d.pick(5000),
                                              d.pick(4), d.text("Something happened"));
    }));
  if (d.one_in(3)) base::ignore(d.engine.transaction([&] { return d.engine.set_manager_running(manager, true); }));
  const std::uint64_t now = d.engine.now_ms();
  // The preparation may have changed the state already. Without this mark a refused begin would be
  // blamed for those changes.
  d.mark();
  auto opened = d.engine.transaction([&]() -> base::Result<std::optional<ControlTurn>> {
    return d.engine.begin_control_turn(manager, ManagerEngine::minute_bucket_of(now), ManagerEngine::utc_day_of(now));
  });
  if (!opened) return d.done("begin turn", opened);
  const ManagerRecord* role = d.role_of(manager);
  manager_control::ControlDecision decision;
  decision.version = 1;
  // The begin can succeed without opening a turn. The decision then gets a made-up id, so that
  // apply_decision also meets decisions nobody asked for.
  decision.decision_id = *opened ? (*opened)->decision_id : "decision-" + std::to_string(d.pick(1u << 20));
  decision.role_revision = role ? d.near(role->role_revision) : d.pick(10);
  decision.summary = d.text("Plan of the turn");
  // Up to four commands. One id in ten is forced to c0, so the second command can repeat the first
  // one's id: c0, c0, c2.
  for (std::uint64_t i = 0, n = d.pick(5); i < n; ++i)
    decision.commands.push_back({"c" + std::to_string(d.one_in(10) ? 0 : i), d.command()});
  decision.next = static_cast<manager_control::DecisionNext>(d.pick(2));
  // Marks again, since opening the turn may have changed the state. A refused decision must leave
  // the state as it was after the opening.
  d.mark();
  auto report = d.engine.apply_decision(manager, decision);
  if (report) {
    // Only answered decisions are remembered, at most eight. The oldest leaves first, which bounds
    // the memory of a long run.
    d.decided.push_back({manager, std::move(decision), *report});
    if (d.decided.size() > 8) d.decided.pop_front();
  }
  d.done(fmt::format("decision {} of {} ({} commands, {} turn)", (*opened ? (*opened)->decision_id : "unopened"),
                     manager, report ? report->outcomes.size() : 0, *opened ? "open" : "no"),
         report);
}

// An earlier decision again: replayed as it was, changed in one command, or with an old revision.
void decide_again(DriverState& d) {
  // Nothing to repeat yet, so the step makes a fresh decision and reports itself as one.
  if (d.decided.empty()) return decide(d);
  const Decided& earlier = d.decided[d.pick(d.decided.size())];
  manager_control::ControlDecision decision = earlier.decision;
  // Two of the four values replay the decision as it was. With value 1 an empty command list
  // cannot be altered, and the decision goes out unchanged.
  const std::uint64_t how = d.pick(4);
  if (how == 1 && !decision.commands.empty()) {
    decision.commands[d.pick(decision.commands.size())].command = d.command();
  } else if (how == 2) {
    decision.role_revision += d.coin() ? 1 : -1;
  }
  const std::string before = d.before;
  auto report = d.engine.apply_decision(earlier.manager, decision);
  const char* names[] = {"replayed", "conflicting", "stale", "replayed"};
  d.done(fmt::format("{} decision {} of {}", names[how], decision.decision_id, earlier.manager), report);
  if (!report) return;
  // An answered decision is only ever answered from its stored outcomes: nothing changes.
  compact_into(d.scratch, d.s());
  // Being answered is no refusal, so step() would accept changed bytes here. The entry has to make
  // this comparison itself.
  if (d.scratch != before) d.broken = "a decision answered again changed the state";
  // The count must match and each returned outcome must be among the stored ones; a different
  // order is let through.
  if (how == 0 || how == 3) {
    if (report->outcomes.size() != earlier.report.outcomes.size()) d.broken = "a replay returned other outcomes";
    for (const CommandOutcome& o : report->outcomes)
      if (std::find(earlier.report.outcomes.begin(), earlier.report.outcomes.end(), o) == earlier.report.outcomes.end())
        d.broken = "a replay returned an outcome that was never stored";
  } else if (how == 1 && !(earlier.decision == decision)) {
    // The comparison with the stored decision excludes the cases in which nothing was altered: an
    // empty command list, or a drawn command equal to the old one. Those may be answered like a
    // replay.
    d.broken = "a decision with a changed command was answered";
  }
}

// Raises small letters at random, so Build may arrive as BuIlD. Requests name rooms and agents by
// these names, and this tries names that differ only in case.
std::string jumbled(DriverState& d, std::string name) {
  for (char& c : name)
    if (d.coin() && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

void administer(DriverState& d) {
  // Mostly a workspace manager, made to run first most of the time.
  AgentId caller = d.some_agent();
  std::vector<AgentId> workspace_managers;
  for (const ManagerRecord& r : d.s().managers)
    if (std::holds_alternative<WorkspaceScope>(r.scope)) workspace_managers.push_back(r.agent_id);
  // Three times in four the caller is a workspace manager. Otherwise the free draw stays, which
  // also brings in room managers and agents without a role.
  if (!workspace_managers.empty() && !d.one_in(4)) caller = workspace_managers[d.pick(workspace_managers.size())];
  manager_admin::Request request;
  request.operation = static_cast<manager_admin::Operation>(d.pick(5));
  const GroupRecord* room = d.any(d.s().groups);
  request.room = room ? jumbled(d, room->display_name) : "Nowhere";
  // Stays 0 when the room has no manager, so 0 is the revision sent most often for an empty room.
  std::uint64_t revision = 0;
  for (const ManagerRecord& r : d.s().managers)
    if (room && r.scope == ManagerScope(GroupScope{room->workspace_id, room->id})) revision = r.role_revision;
  request.expected_revision = d.near(revision);
  // An assignment names an agent each time. Other operations carry one in a sixth of the cases, to
  // see how a surplus field is treated.
  if (request.operation == manager_admin::Operation::Assign || d.one_in(6))
    request.agent = d.s().agents.empty() ? "Nobody" : jumbled(d, d.any(d.s().agents)->display_name);
  if (request.operation == manager_admin::Operation::Configure || d.one_in(6)) {
    ManagerPolicy policy;
    if (d.coin() && !d.s().templates.empty()) policy.allowed_templates.push_back(d.template_id());
    if (d.one_in(4)) policy.max_turns_per_minute = 11;
    request.policy = policy;
  }
  if (!d.one_in(4)) base::ignore(d.engine.transaction([&] { return d.engine.set_manager_running(caller, true); }));
  // Making the caller run is preparation and may change the state. The refusal check has to begin
  // after it.
  d.mark();
  // Some requests arrive as text, read strictly first.
  if (d.one_in(4)) {
    auto text = base::json::to_compact(request);
    if (!text) return d.done("write request", text);
    // Position 1 lies just behind the opening brace. Half of the texts get an unknown key or a
    // second room key there, and the strict reader then has to decide.
    if (d.coin()) text->insert(1, d.coin() ? "\"unknown\":true," : "\"room\":\"again\",");
    auto read = manager_admin::read_request(*text);
    if (!read) return d.done("read request", read);
    request = std::move(*read);
  }
  const std::string answer = manager_admin::apply(d.engine, caller, request);
  // The answer is a text and not a status, so any answer other than updated is taken as a refusal.
  // step() then checks that the state did not change since the mark.
  d.refused = answer != manager_admin::updated;
  d.what = (d.refused ? "request refused: " : "request: ") + answer;
}

void field_reference(DriverState& d) {
  const ManagedTask* t = d.some_task();
  if (!t) return d.done("no task", base::ok());
  // The id is copied first because t points into the state that the calls below may change.
  const ManagedTaskId id = t->id;
  const std::uint64_t revision = d.near(t->revision);
  const TaskField field = d.coin() ? TaskField::Description : TaskField::AcceptanceCriteria;
  const Actor actor = d.coin() ? Actor::user() : Actor::of(d.some_agent());
  if (d.coin())
    return d.done("reinline", d.engine.reinline_task_field(actor, id, revision, field, d.text("Text again.")));
  PlanFieldReference reference{"moved-text", "0123456789abcdef", revision, 100 + d.pick(100000), d.text("Text")};
  // The engine is called without a transaction around it here, so on a refusal the method itself
  // has to leave the state as it was; step() compares the bytes.
  d.done("move field", d.engine.set_task_field_reference(actor, id, revision, field, reference));
}

void observe(DriverState& d) {
  AgentObservation o;
  if (const AgentRecord* a = d.one_in(5) ? nullptr : d.any(d.s().agents)) {
    o.agent_id = a->id;
    o.display_name = a->display_name;
    o.workspace_id = a->workspace_id;
    o.group_id = a->group_id;
    // Mostly the recorded generation, at times the next or the previous one, so late reports and
    // restarts of a process both occur.
    o.generation = d.near(a->generation);
    o.session_id = d.one_in(4) ? std::optional<std::string>("session-new") : a->session_id;
  } else {
    // Only a hundred ids are used for newcomers. A later draw can therefore name one that has been
    // recorded since, and then reports generation 1 for it.
    o.agent_id = AgentId(9000 + d.pick(100));
    o.display_name = d.one_in(10) ? " " : "Newcomer";
    o.workspace_id = d.some_workspace();
    o.group_id = d.some_group_id();
    o.generation = 1;
  }
  o.observed_at_ms = d.engine.now_ms();
  o.stopped = d.one_in(6);
  o.busy = d.maybe_bool();
  o.dispatch_paused = d.maybe_bool();
  d.wrapped("observe", [&] { return d.engine.observe_agent(o); });
}

void refresh(DriverState& d) {
  const AgentId agent = d.some_agent();
  const auto busy = d.maybe_bool();
  const auto paused = d.maybe_bool();
  d.wrapped("refresh", [&] { return d.engine.refresh_live_agent_status(agent, busy, paused, d.engine.now_ms(), std::nullopt); });
}

void prune(DriverState& d) {
  std::vector<AgentId> live;
  // The draws can repeat or name nobody, so the list may hold fewer than three recorded agents.
  for (int i = 0; i < 3; ++i) live.push_back(d.some_agent());
  d.wrapped("prune", [&]() -> base::Result<bool> { return d.engine.prune_inactive_agents(live); });
}

void reclaim(DriverState& d) {
  const AgentRecord* a = d.any(d.s().agents);
  const AgentId agent = a ? a->id : d.some_agent();
  const std::uint64_t generation = d.near(a ? a->generation : 1);
  d.wrapped("reclaim", [&] { return d.engine.reclaim_agent_assignments(agent, generation, "Provider process ended"); });
}

void roles(DriverState& d) {
  switch (d.pick(5)) {
    case 0: {
      const ManagerScope scope = d.some_scope();
      // No agent is given in a quarter of the cases, and the replacement is drawn separately, so
      // each of the two can be present without the other.
      const std::optional<AgentId> agent = d.one_in(4) ? std::nullopt : std::optional<AgentId>(d.some_agent());
      const std::optional<AgentId> replacement = d.maybe_agent();
      return d.wrapped("set manager", [&] { return d.engine.set_manager(scope, agent, replacement); });
    }
    case 1: {
      const AgentId manager = d.some_manager();
      const bool running = d.coin();
      return d.wrapped("run manager", [&] { return d.engine.set_manager_running(manager, running); });
    }
    case 2: {
      const AgentId manager = d.some_manager();
      ManagerPolicy policy;
      policy.mode = static_cast<ManagerMode>(d.pick(3));
      if (const ManagedTask* t = d.some_task(); t && d.coin()) policy.objective_task_id = t->id;
      // When a limit is set here it is 0, 1 or 2, low enough for a run to reach it soon.
      if (d.one_in(4)) policy.max_turns_per_minute = static_cast<std::uint32_t>(d.pick(3));
      if (d.one_in(4)) policy.max_turns_per_run = static_cast<std::uint32_t>(d.pick(3));
      return d.wrapped("policy", [&] { return d.engine.update_policy(manager, policy); });
    }
    case 3: {
      const ManagerScope scope = d.some_scope();
      return d.wrapped("pause scope", [&]() -> base::Status {
        d.engine.pause_scope(scope);
        return base::ok();
      });
    }
    default: {
      const ManagerScope scope = d.some_scope();
      // A template for a whole workspace is passed with group 0, since a workspace scope has no
      // group to name.
      const GroupId group =
          std::holds_alternative<GroupScope>(scope) ? std::get<GroupScope>(scope).group_id : GroupId(0);
      const WorkspaceId workspace = std::visit([](const auto& x) { return x.workspace_id; }, scope);
      std::string name = d.one_in(8) ? std::string(101, 'n') : "Builder";
      const bool edits = d.coin();
      return d.wrapped("template", [&] {
        return d.engine.create_template(workspace, group, name, ProviderKind::Codex, "", edits);
      });
    }
  }
}

void steps(DriverState& d) {
  std::vector<const ManagedTask*> assigned;
  for (const ManagedTask& task : d.s().tasks)
    if (task.assignee_id && (task.state == ManagedTaskState::Queued || task.state == ManagedTaskState::Running))
      assigned.push_back(&task);
  // Steps are drawn mostly for assigned tasks that are queued or running, and one time in six for
  // some other, to see those turned away.
  const ManagedTask* t = assigned.empty() || d.one_in(6) ? d.some_task() : assigned[d.pick(assigned.size())];
  if (!t) return d.done("no task", base::ok());
  const AgentId caller = t->assignee_id && !d.one_in(5) ? *t->assignee_id : d.some_agent();
  const ManagedTaskId id = t->id;
  const auto attempt = static_cast<std::uint32_t>(d.near(t->attempt));
  const std::uint64_t revision = d.near(t->revision);
  if (d.coin()) {
    std::vector<std::string> labels;
    // Up to seventeen labels out of twenty possible texts, so repeated labels are common and the
    // list can be empty.
    for (std::uint64_t i = 0, n = d.pick(18); i < n; ++i) labels.push_back("step " + std::to_string(d.pick(20)));
    return d.wrapped("declare steps", [&] { return d.engine.declare_task_steps(caller, id, attempt, revision, labels); });
  }
  // The index is drawn without a look at the task's steps and often lies past their end.
  const std::uint64_t index = d.pick(18);
  const auto state = static_cast<TaskStepState>(d.pick(5));
  d.wrapped("update step", [&] { return d.engine.update_task_step(caller, id, attempt, revision, index, state); });
}

void events(DriverState& d) {
  const AgentId manager = d.some_manager();
  switch (d.pick(4)) {
    case 0: {
      const auto kind = static_cast<ManagerTriggerKind>(d.pick(4));
      const std::uint64_t subject = d.coin() ? d.delivery_id_or_stranger(d.some_delivery()) : 1 + d.pick(5000);
      const std::uint64_t revision = d.pick(4);
      // One time in ten the summary is a single character longer than max_event_summary allows,
      // which tests the bound right at its edge.
      std::string summary = d.one_in(10) ? std::string(max_event_summary + 1, 's') : d.text("Event");
      std::optional<std::uint64_t> delivery;
      if (d.one_in(3)) delivery = d.delivery_id_or_stranger(d.some_delivery());
      return d.wrapped("trigger", [&] {
        return d.engine.enqueue_manager_trigger(manager, kind, subject, revision, summary, delivery);
      });
    }
    case 1: {
      std::string summary = d.text("Notice");
      return d.wrapped("host event", [&] { return d.engine.enqueue_manager_event(manager, summary); });
    }
    case 2: {
      // Looks up to two minutes ahead without moving the clock, so the turn can fall into a later
      // minute and, near the end of a day, into the next day. The turn is not answered in this
      // step, so an open decision can be left for later steps to meet.
      const std::uint64_t now = d.engine.now_ms() + d.pick(3) * 60'000;
      return d.wrapped("begin turn", [&] {
        return d.engine.begin_control_turn(manager, ManagerEngine::minute_bucket_of(now), ManagerEngine::utc_day_of(now));
      });
    }
    default:
      return d.wrapped("release decision", [&]() -> base::Status {
        (void)d.engine.release_stale_decision(manager);
        return base::ok();
      });
  }
}

void deliveries(DriverState& d) {
  switch (d.pick(6)) {
    case 0: {
      const AgentRecord* a = d.any(d.s().agents);
      // Workspace and target come from the same agent except in one case of eight, where the
      // workspace is a separate draw and may not fit.
      const WorkspaceId workspace = a && !d.one_in(8) ? a->workspace_id : d.some_workspace();
      const AgentId target = a ? a->id : d.some_agent();
      std::optional<ManagedTaskId> task;
      if (d.one_in(3))
        if (const ManagedTask* t = d.some_task()) task = t->id;
      const auto kind = static_cast<DeliveryKind>(d.pick(5));
      // The long payload is one byte over 64 KiB.
      std::string payload = d.one_in(10) ? std::string(65537, 'p') : d.text("Payload");
      return d.wrapped("queue delivery", [&] {
        return d.engine.queue_delivery(workspace, target, task, task ? 1 : 0, kind, payload);
      });
    }
    case 1: {
      const AgentId agent = d.some_agent();
      return d.wrapped("dispatch", [&]() -> base::Status {
        (void)d.engine.next_dispatch(agent);
        return base::ok();
      });
    }
    case 2: {
      // A delivery in the wanted state is only the likely pick. Others and unknown ids are passed
      // too, so the method has to check the state itself.
      const std::uint64_t id = d.delivery_id_or_stranger(d.delivery_in({DeliveryState::Dispatching}));
      std::optional<std::string> request;
      if (d.coin()) request = "request-" + std::to_string(d.pick(100));
      return d.wrapped("mark sent", [&] { return d.engine.mark_sent(id, request); });
    }
    case 3: {
      const std::uint64_t id = d.delivery_id_or_stranger(d.delivery_in({DeliveryState::Dispatching}));
      const bool uncertain = d.coin();
      return d.wrapped("dispatch failure", [&] { return d.engine.mark_dispatch_failure(id, "Send failed", uncertain); });
    }
    case 4: {
      const std::uint64_t id = d.delivery_id_or_stranger(d.delivery_in({DeliveryState::Uncertain}));
      return d.wrapped("retry", [&] { return d.engine.retry_uncertain(id); });
    }
    default: {
      const std::uint64_t id = d.delivery_id_or_stranger(d.delivery_in({DeliveryState::Uncertain, DeliveryState::Failed}));
      return d.wrapped("delivery failure", [&] { return d.engine.trigger_delivery_failure(id); });
    }
  }
}

// The peer inbox as the tool dispatcher drives it: ready, bind, answer, hand off; turns end.
void inbox(DriverState& d) {
  const AgentRecord* a = d.any(d.s().agents);
  if (!a) return d.done("no agent", base::ok());
  const AgentId agent = a->id;
  // An agent without a session gets the same foreign name as one whose session is swapped on
  // purpose.
  const std::string session = a->session_id && !d.one_in(6) ? *a->session_id : "session-other";
  // Four call names are enough for later steps to come back to a call that an earlier step
  // prepared.
  const std::string call = "call-" + std::to_string(d.pick(4));
  switch (d.pick(4)) {
    case 0:
      return d.wrapped("prepare inbox", [&] { return d.engine.prepare_peer_inbox(agent, session, call); });
    case 1: {
      const bool handed = d.coin();
      return d.wrapped("inbox handoff", [&]() -> base::Status {
        d.engine.peer_inbox_handoff(agent, session, call, handed);
        return base::ok();
      });
    }
    case 2: {
      const std::uint64_t turn = d.delivery_id_or_stranger(d.delivery_in({DeliveryState::Accepted}));
      // The state is a free draw and need not fit the delivery, so an inbox can be told of an end
      // in any order.
      const auto state = static_cast<DeliveryState>(d.pick(9));
      return d.wrapped("finish inboxes", [&]() -> base::Status {
        d.engine.finish_peer_inboxes(turn, state);
        return base::ok();
      });
    }
    default:
      // The module's operations on a copy that the host installs.
      return d.on_copy("prepare inbox on a copy", [&](ManagerSnapshot& s) -> base::Status {
        auto prepared = manager_inbox::prepare_peer_inbox(s, agent, session, call);
        if (!prepared) return base::fail(prepared.error());
        return base::ok();
      });
  }
}

// Provider events of structured agents, mostly about their deliveries in flight, sometimes out of
// order, late, of another process or session.
void provider_event(DriverState& d) {
  using namespace structured;
  const Delivery* x = d.delivery_in({DeliveryState::Dispatching, DeliveryState::Sent, DeliveryState::Accepted,
                                     DeliveryState::Cancelling});
  const AgentRecord* a = nullptr;
  if (x && !d.one_in(6))
    for (const AgentRecord& r : d.s().agents)
      if (r.id == x->target_agent_id) a = &r;
  // When the delivery's target is not recorded, or one time in six, the event comes from any
  // agent, so it can speak of a delivery that belongs to another.
  if (!a) a = d.any(d.s().agents);
  StructuredEvent e;
  e.agent = a ? a->id : d.some_agent();
  e.generation = d.near(a ? a->generation : 1);
  e.session = a && a->session_id && !d.one_in(8) ? a->session_id : std::optional<std::string>("session-other");
  // One event in six names no delivery. The others carry the chosen one's id or, if there was
  // none, a strange id.
  const std::optional<std::uint64_t> correlation =
      d.one_in(6) ? std::nullopt : std::optional<std::uint64_t>(d.delivery_id_or_stranger(x));
  const auto origin = static_cast<std::uint8_t>(d.pick(6));
  // Only three turn names exist, so starts and ends often meet under one name, also across
  // different deliveries.
  std::optional<std::string> turn = "turn-" + std::to_string(d.pick(3));
  std::string kind;
  // Starts and ends take three draws of eight each, so that turns get somewhere before a close or
  // a ready event comes between.
  switch (d.pick(8)) {
    case 0:
    case 1:
    case 2:
      e.kind = TurnStarted{origin, turn, correlation};
      kind = "turn started";
      break;
    case 3:
    case 4:
    case 5:
      e.kind = TurnCompleted{origin, static_cast<TurnOutcome>(d.pick(5)),
                             d.one_in(4) ? std::nullopt : std::optional<std::string>(d.text("Reply")), turn, correlation};
      kind = "turn completed";
      break;
    case 6:
      e.kind = Closed{d.text("Closed")};
      kind = "closed";
      break;
    default: {
      Ready r;
      r.capabilities[0] = static_cast<Capability>(d.pick(3));
      e.kind = r;
      kind = "ready";
    }
  }
  d.wrapped("provider " + kind, [&] { return d.engine.on_provider_event(e); });
}

// Automatic handoffs along the graphs' routes, run as the host runs them.
void handoffs(DriverState& d) {
  switch (d.pick(4)) {
    case 0:
    case 1: {
      // The answer is kept before anything runs, because it also chooses the description. When
      // nothing is due, one case in four reconciles all the same, to cover a call that comes too
      // often.
      const bool due = d.engine.handoffs_need_reconcile(d.graphs);
      if (!due && !d.one_in(4)) return d.done("handoffs not due", base::ok());
      return d.wrapped(due ? "reconcile handoffs" : "reconcile handoffs not due",
                       [&] { return d.engine.reconcile_handoffs(d.graphs); });
    }
    case 2: {
      const ManagedTask* t = d.task_in({ManagedTaskState::AwaitingReview, ManagedTaskState::Done,
                                        ManagedTaskState::ChangesRequested, ManagedTaskState::Blocked});
      if (!t || d.graphs.empty()) return d.done("no task", base::ok());
      // The graph is drawn apart from the task, so the rule may belong to another workspace than
      // the task's.
      const collaboration_graph::Graph& g = *d.graphs[d.pick(d.graphs.size())].graph;
      if (g.rules.empty()) return d.done("no route", base::ok());
      const collaboration_graph::LinkRule rule = g.rules[d.pick(g.rules.size())];
      const AgentId manager = d.some_manager();
      const ManagedTaskId task = t->id;
      return d.wrapped("execute handoff", [&] { return d.engine.execute_handoff(manager, task, rule); });
    }
    default: {
      const std::size_t receipts = d.s().handoffs->receipts.size();
      // An index equal to the count lies one past the last receipt. The task id is then a free
      // draw, while a valid index takes the id from its receipt, so both agree.
      const std::size_t index = receipts == 0 || d.one_in(6) ? receipts : d.pick(receipts);
      const ManagedTaskId task = index < receipts ? d.s().handoffs->receipts[index].task_id : ManagedTaskId(1 + d.pick(5000));
      std::string reason = d.text("Cannot hand off");
      return d.wrapped("escalate handoff", [&] { return d.engine.handoff_escalate(index, task, reason); });
    }
  }
}

// The reading methods: they answer without changing anything.
void reads(DriverState& d) {
  const AgentId agent = d.some_agent();
  (void)d.engine.next_queued(agent);
  (void)d.engine.reportable_managers(agent);
  base::ignore(d.engine.sole_reportable_assignment(agent));
  if (const ManagedTask* t = d.some_task())
    base::ignore(d.engine.task_report_current_revision(agent, t->id, t->attempt, t->revision));
  // The call name matches one of the four that the inbox entry uses, so these reads can find an
  // inbox that was prepared.
  if (const AgentRecord* a = d.any(d.s().agents); a && a->session_id) {
    (void)d.engine.inbox_turn(a->id, *a->session_id);
    (void)d.engine.peer_inbox_ready(a->id, *a->session_id, "call-0");
    (void)d.engine.peer_inbox_content(a->id, *a->session_id, "call-0");
  }
  (void)d.engine.handoffs_need_reconcile(d.graphs);
  d.done("reads", base::ok());
}

// A damaged copy offered as the new state: both forms of the whole-state check must agree on it,
// and the engine keeps its state when the copy is refused.
void replace_damaged(DriverState& d) {
  ManagerSnapshot copy = d.s();
  switch (d.pick(6)) {
    case 0:
      if (!copy.tasks.empty()) {
        // The element is copied out first, because push_back may move the list's storage while a
        // reference into it would still be read.
        ManagedTask twin = copy.tasks[d.pick(copy.tasks.size())];
        copy.tasks.push_back(std::move(twin));
      }
      break;
    case 1:
      if (!copy.tasks.empty()) copy.tasks.edit(d.pick(copy.tasks.size())).dependencies.push_back(ManagedTaskId(1 + d.pick(1u << 20)));
      break;
    case 2:
      if (!copy.deliveries.empty()) copy.deliveries.edit(d.pick(copy.deliveries.size())).payload.assign(70000, 'p');
      break;
    case 3:
      if (!copy.managers.empty()) {
        ManagerRecord twin = copy.managers[d.pick(copy.managers.size())];
        copy.managers.push_back(std::move(twin));
      }
      break;
    case 4:
      // Gives the second event the id of the first, which takes at least two events; otherwise the
      // copy stays undamaged.
      if (copy.pending_events.size() > 1) copy.pending_events.edit(1).id = copy.pending_events[0].id;
      break;
    default:
      // Mostly a harmless new name, so that an accepted copy occurs too; the text can still be
      // blank or far too long.
      if (!copy.agents.empty()) copy.agents.edit(d.pick(copy.agents.size())).display_name = d.text("Renamed");
      break;
  }
  auto skipping = copy.validate_against(d.s());
  auto full = copy.validate();
  // It is not enough that both refuse: they have to give the same error text, so the shorter check
  // must find the same fault first.
  if (skipping.has_value() != full.has_value() || (!full && skipping.error() != full.error()))
    d.broken = "the skipping check says " + (skipping ? std::string("ok") : skipping.error()) + " where the full one says " +
               (full ? std::string("ok") : full.error());
  // After a refusal step() compares the bytes with those from before, which shows that nothing of
  // the damaged copy got in.
  d.done("replace with damaged copy", d.engine.replace_snapshot(std::move(copy)));
}

// The number is a weight relative to the sum, at present 87, so apply runs in about 14 of 87
// steps. Order and weights decide which draw leads to which entry; changing them gives stored
// choice bytes another meaning. The name becomes part of the report, and step() looks for the text
// "deliveries: retry" there, so that entry and its description cannot be renamed alone.
constexpr Entry table[] = {
    {"apply", 14, apply_command},
    {"apply text", 4, apply_command_text},
    {"decision", 6, decide},
    {"decision again", 4, decide_again},
    {"admin", 4, administer},
    {"field reference", 3, field_reference},
    {"observe", 5, observe},
    {"refresh", 3, refresh},
    {"prune", 1, prune},
    {"reclaim", 2, reclaim},
    {"roles", 4, roles},
    {"steps", 3, steps},
    {"events", 5, events},
    {"deliveries", 10, deliveries},
    {"inbox", 4, inbox},
    {"provider event", 8, provider_event},
    {"handoffs", 4, handoffs},
    {"reads", 1, reads},
    {"replace damaged", 2, replace_damaged},
};

// --- the checks ---

std::string check_ids(const ManagerSnapshot& s, std::uint64_t& next_id) {
  // An id counter that fell could hand out a number a second time, so even a step that lowers it
  // without any clash is reported.
  if (s.next_id < next_id) return fmt::format("next_id fell from {} to {}", next_id, s.next_id);
  next_id = s.next_id;
  // An id has to lie below next_id: with 1000, an id of 999 passes and 1000 is reported. At the
  // largest number the counter cannot go on, and an id equal to it is then allowed.
  const auto reaches = [&](std::uint64_t id) { return id >= s.next_id && s.next_id != ~std::uint64_t(0); };
  for (const ManagedTask& t : s.tasks)
    if (reaches(t.id.value)) return fmt::format("task {} reaches next_id {}", t.id, s.next_id);
  for (const Delivery& x : s.deliveries)
    if (reaches(x.id)) return fmt::format("delivery {} reaches next_id {}", x.id, s.next_id);
  for (const PendingManagerEvent& e : s.pending_events)
    if (reaches(e.id)) return fmt::format("event {} reaches next_id {}", e.id, s.next_id);
  for (const WorkerTemplate& t : s.templates)
    if (reaches(t.id)) return fmt::format("template {} reaches next_id {}", t.id, s.next_id);
  for (const LaunchIntent& l : s.launches)
    if (reaches(l.id)) return fmt::format("launch {} reaches next_id {}", l.id, s.next_id);
  return {};
}

// At most one delivery in flight per agent. Messages that ride on a turn (shown in a control
// prompt and sent with it, or carried by a tool inbox) go with that turn and are not counted.
std::string check_in_flight(const ManagerSnapshot& s) {
  std::map<std::uint64_t, std::vector<const Delivery*>> flying;
  for (const Delivery& x : s.deliveries)
    if (in_flight(x.state)) flying[x.target_agent_id.value].push_back(&x);
  for (const auto& [agent, list] : flying) {
    // Say a control delivery and a message are both in flight with request r1: the message rides
    // along and the count is 1. A message with request r2 and no control delivery beside it is a
    // turn of its own, and the count of 2 is reported.
    std::size_t turns = 0;
    for (const Delivery* x : list) {
      const bool rides = x->kind == DeliveryKind::Message && x->request_id &&
                         (x->request_id->starts_with("tool-inbox:") ||
                          std::any_of(list.begin(), list.end(), [&](const Delivery* other) {
                            // The control delivery has to be in the same list, thus in flight for
                            // the same agent. One that has ended no longer carries the message.
                            return other != x && other->kind == DeliveryKind::Control && other->request_id == x->request_id;
                          }));
      if (!rides) ++turns;
    }
    if (turns > 1) return fmt::format("agent {} has {} deliveries in flight", agent, turns);
  }
  return {};
}

std::string check_flags(const ManagerSnapshot& s) {
  for (const AgentRecord& a : s.agents) {
    // Revision 0 is passed over, so the flags of such a record are not held against its phase.
    if (a.status.status_revision == 0) continue;
    // Both flags repeat what the phase already says. A method that changes the phase and forgets
    // one of them is caught here.
    if (a.active != agent_status::is_live(a.status.phase) || a.busy != (a.status.phase == AgentPhase::Busy))
      return fmt::format("agent {} is active={} busy={} in phase {}", a.id, a.active, a.busy,
                         static_cast<int>(a.status.phase));
  }
  return {};
}

// A task's attempt never falls. A settled task (done or cancelled) changes only through commands
// aimed at it; the delivery queue's own methods (`settles_nothing`) never touch it.
std::string check_tasks(const ManagerSnapshot& before, const ManagerSnapshot& after, bool settles_nothing) {
  std::map<std::uint64_t, const ManagedTask*> earlier;
  for (const ManagedTask& t : before.tasks) earlier[t.id.value] = &t;
  for (const ManagedTask& t : after.tasks) {
    const auto found = earlier.find(t.id.value);
    // A task that was not there before has nothing to be compared with.
    if (found == earlier.end()) continue;
    const ManagedTask& was = *found->second;
    if (t.attempt < was.attempt) return fmt::format("task {} fell from attempt {} to {}", t.id, was.attempt, t.attempt);
    const bool settled = was.state == ManagedTaskState::Done || was.state == ManagedTaskState::Cancelled;
    // The whole record is compared, so even a new revision number or an edited text counts as a
    // change.
    if (settles_nothing && settled && !(t == was)) return fmt::format("settled task {} changed without a command", t.id);
  }
  return {};
}

}  // namespace

// The table lives as long as the program, so the span stays good for any caller.
std::span<const Entry> entries() { return table; }

Driver::Driver(Choices& choices, ManagerSnapshot start)
    : state_(std::make_unique<DriverState>(choices, std::move(start))) {}
// Defined here because the unique_ptr needs the complete DriverState to delete it.
Driver::~Driver() = default;

// Refers to the engine's own snapshot, so what the caller sees moves on with the next step.
const ManagerSnapshot& Driver::state() const { return state_->s(); }

StepReport Driver::step() {
  DriverState& d = *state_;
  d.what.clear();
  d.refused = false;
  d.broken.clear();
  // Moves on by less than two minutes, so some steps share a minute and others start a new one,
  // which matters for limits counted by the minute.
  d.clock.advance(base::Millis(d.pick(120'000)));

  std::uint64_t total = 0;
  for (const Entry& e : table) total += e.weight;
  // Walks down the weights: a draw of 15 is past the 14 of apply, leaves 1, and 1 is below the 4
  // of apply text. The draw is below the total, so some entry is always reached.
  std::uint64_t at = d.pick(total);
  const Entry* entry = &table[0];
  for (const Entry& e : table) {
    if (at < e.weight) {
      entry = &e;
      break;
    }
    at -= e.weight;
  }

  // Two views of the same bytes are needed. This one stays at the start of the step, while
  // d.before is a copy that an entry may replace through mark().
  const std::string& before = d.last_bytes;
  d.before = before;
  entry->run(d);
  StepReport report{std::string(entry->name) + ": " + d.what, std::move(d.broken)};
  // Keeps the first fault, so one that the entry saw itself is not covered by the checks that
  // follow from it.
  const auto fail = [&](std::string what) {
    if (report.broken.empty()) report.broken = std::move(what);
  };

  const ManagerSnapshot& s = d.s();
  std::string& after = d.after;
  compact_into(after, s);
  // Compares with d.before, since preparing calls may rightly have changed the state earlier in
  // the same step.
  if (d.refused && after != d.before) fail("a refusal changed the state");
  // The costly checks run only when the bytes differ from those after the last step, as unchanged
  // bytes were checked before.
  if (after != before) {
    auto full = s.validate();
    if (!full) fail("the changed state fails the whole-state check: " + full.error());
    // The check that skips what is shared with the last sound state agrees with the full one.
    auto skipping = s.validate_against(d.last_sound);
    // The shorter check must reach the same verdict with the same text, or a fault could hide in a
    // part it passes over as shared.
    if (skipping.has_value() != full.has_value() || (!full && skipping.error() != full.error()))
      fail("the skipping whole-state check disagrees with the full one");
    // What is written must be readable and give the same bytes when written again, so that no
    // field is lost or changed on the way.
    auto back = read_snapshot(after);
    if (!back) fail("the changed state does not read back: " + back.error());
    else if (compact_into(d.scratch, *back); d.scratch != after) fail("the changed state reads back to other bytes");
  }
  // This and the next three checks run even without a change. check_ids also moves d.next_id on,
  // so it has to run once in each step.
  if (auto broken = check_ids(s, d.next_id); !broken.empty()) fail(broken);
  if (auto broken = check_in_flight(s); !broken.empty()) fail(broken);
  if (auto broken = check_flags(s); !broken.empty()) fail(broken);
  // The baseline is the last state that passed, and the flag is on for retries of uncertain
  // deliveries only.
  if (auto broken = check_tasks(d.last_sound, s, report.what.starts_with("deliveries: retry")); !broken.empty())
    fail(broken);
  // Copies of a large state are written again every eighth step only, to keep the runs short.
  if (after.size() < 1'000'000 || d.steps % 8 == 0)
    for (const Kept& k : d.kept)
      if (compact_into(d.scratch, k.copy); d.scratch != k.bytes)
        fail(fmt::format("the copy taken at step {} writes other bytes", k.step));

  ++d.steps;
  if (report.broken.empty()) {
    // A broken state does not become the baseline; later steps are still compared with the last
    // one that passed.
    d.last_sound = s;
    // After steps 7, 14 and 21 three copies are held, and step 28 drops the one from step 7. They
    // are taken after the check above, so each is first rewritten in a later step, when the engine
    // has had a chance to disturb it.
    if (d.steps % 7 == 0) {
      d.kept.push_back({s, after, d.steps});
      if (d.kept.size() > 3) d.kept.pop_front();
    }
  }
  // Runs for a broken step too, because the next step must start from the bytes the engine really
  // holds. The references before and after name the swapped texts, so they must not be read from
  // here on.
  std::swap(d.last_bytes, d.after);
  return report;
}

}  // namespace engine_driver
