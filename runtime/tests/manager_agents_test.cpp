// Agent records: registering and refreshing the agents the desktop observes (at most 64 active), the
// canonical status derived from their open deliveries, taking back the assignments of a process
// that went away, and pruning records nobody needs.

#include <gtest/gtest.h>

#include <functional>

#include "manager/engine.hpp"
#include "manager/operations.hpp"
#include "manager/recovery.hpp"
#include "manager_ops_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_agents_test {

namespace {

using namespace manager;
using namespace ops_support;
using agent_status::AgentObservation;
using agent_status::AgentPhase;
using agent_status::AgentWorkKind;
using agent_status::AgentWorkRef;
using agent_status::StatusQuality;

// The reclaim as observation calls it, keeping what it leaves for the manager events.
class Reclaimer final : public RecoveryEngine {
 public:
  // Both lists grow across calls and are not cleared here, so one Reclaimer gathers what every
  // reclaim made through it has left behind.
  std::vector<ReclaimNotice> notices;
  std::vector<std::uint64_t> uncertain;

  // Hands the work to take_back_assignments, which changes the snapshot in place. The caller gets
  // only the interrupted work, if there was any; notices and uncertain deliveries are not part of
  // that return value, so they are copied to the members before the result goes out of scope.
  base::Result<std::optional<AgentWorkRef>> reclaim_agent_assignments(ManagerSnapshot& s, AgentId agent,
                                                                      std::uint64_t generation,
                                                                      std::string_view reason) override {
    Reclaimed reclaimed = take_back_assignments(s, agent, generation, reason);
    notices.insert(notices.end(), reclaimed.notices.begin(), reclaimed.notices.end());
    uncertain.insert(uncertain.end(), reclaimed.uncertain_deliveries.begin(), reclaimed.uncertain_deliveries.end());
    return reclaimed.interrupted;
  }
  // Does nothing and reports success, so a test that observes through this class gets no follow-up
  // for a failed delivery. Tests that need the resulting manager events go through ManagerEngine
  // instead.
  base::Status trigger_delivery_failure(ManagerSnapshot&, std::uint64_t) override { return base::ok(); }
};

// Builds an observation of an idle, running agent in workspace 1, room 10, at time 5000. Tests
// change single fields afterwards, so each case differs from an acceptable observation in one
// respect only. An id of 0 is passed through unchanged, which the "no agent" case depends on.
AgentObservation seen(std::uint64_t id, std::string name = "Builder", std::uint64_t generation = 1) {
  AgentObservation o;
  o.display_name = std::move(name);
  o.session_id = "session-" + std::to_string(id);
  o.agent_id = AgentId(id);
  o.workspace_id = WorkspaceId(1);
  o.group_id = GroupId(10);
  o.generation = generation;
  o.observed_at_ms = 5000;
  o.busy = false;
  return o;
}

// Appends a delivery to the snapshot and returns a copy of it. The copy keeps its id and turn id
// for later comparison, but does not follow state changes made in the snapshot.
Delivery delivery(ManagerSnapshot& s, std::uint64_t target, DeliveryKind kind, DeliveryState state,
                  std::optional<std::uint64_t> task = std::nullopt, std::uint32_t attempt = 0,
                  std::uint64_t generation = 1) {
  Delivery d;
  // Ids come from the snapshot's own counter, so deliveries created later get later ids. The
  // status test relies on this: its call order is also the identifier order.
  d.id = s.take_next_id();
  d.workspace_id = WorkspaceId(1);
  d.target_agent_id = AgentId(target);
  d.process_generation = generation;
  d.kind = kind;
  d.state = state;
  if (task) d.task_id = ManagedTaskId(*task);
  d.task_attempt = attempt;
  d.payload = "Work on it.";
  // Only an Accepted delivery gets a provider turn id, derived from its own id so that a test can
  // tell which delivery a status was taken from.
  if (state == DeliveryState::Accepted) d.provider_turn_id = "turn-" + std::to_string(d.id);
  s.deliveries.push_back(d);
  return d;
}

TEST(AgentRecords, ObservationsAreCheckedBeforeAnythingIsRegistered) {
  struct Case {
    const char* name;
    AgentObservation observation;
    bool accepted;
  };
  std::vector<Case> cases;
  // The limit is tested from both sides: 100 bytes is the longest name accepted and 101 is the
  // first one refused.
  cases.push_back({"a name of 100 bytes", seen(3, std::string(100, 'n')), true});
  cases.push_back({"a name of 101 bytes", seen(3, std::string(101, 'n')), false});
  // The name is not empty, so a plain emptiness check would let it through; a name made of blanks
  // has to be refused as well.
  cases.push_back({"a name of spaces", seen(3, "  "), false});
  cases.push_back({"no agent", seen(0), false});
  AgentObservation no_room = seen(3);
  no_room.group_id = GroupId(0);
  cases.push_back({"no room", no_room, false});
  AgentObservation no_workspace = seen(3);
  no_workspace.workspace_id = WorkspaceId(0);
  cases.push_back({"no workspace", no_workspace, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerSnapshot s = rooms();
    Reclaimer engine;
    // The whole snapshot is kept as text so that a refusal can be shown to leave no partial
    // registration behind, whichever field was at fault.
    const std::string before = compact(s);
    auto observed = observe_agent(s, c.observation, engine);
    if (!c.accepted) {
      ASSERT_FALSE(observed.has_value());
      EXPECT_EQ(observed.error(), "Invalid structured agent observation");
      EXPECT_EQ(compact(s), before);
      continue;
    }
    ASSERT_TRUE(observed.has_value()) << observed.error();
    EXPECT_TRUE(*observed);
    expect_sound(s);
  }
}

TEST(AgentRecords, AFirstObservationRegistersAReadyAgentAndARepeatChangesAndClonesNothing) {
  ManagerSnapshot s = rooms();
  Reclaimer engine;
  AgentObservation o = seen(3);
  o.native_tools = true;
  ASSERT_EQ(observe_agent(s, o, engine), true);
  ASSERT_EQ(s.agents.size(), 1u);
  const AgentRecord& record = s.agents[0];
  EXPECT_EQ(record.display_name, "Builder");
  EXPECT_EQ(record.session_id, "session-3");
  EXPECT_TRUE(record.active);
  EXPECT_FALSE(record.busy);
  EXPECT_EQ(record.status.phase, AgentPhase::Ready);
  EXPECT_EQ(record.status.quality, StatusQuality::Canonical);
  EXPECT_EQ(record.status.status_revision, 1u);
  EXPECT_EQ(record.status.native_tools, true);
  EXPECT_EQ(record.status.changed_at_ms, 5000u);
  EXPECT_FALSE(record.status.reason);
  // Registering the agent also adds one receipt namespace. The repeat below must leave that list
  // alone too.
  ASSERT_EQ(s.receipt_namespaces.size(), 1u);
  expect_sound(s);

  // Copies of a snapshot share list storage until one side edits it, so this copy serves both as
  // the expected content and as a probe for needless cloning.
  const ManagerSnapshot copy = s;
  // Only the time moves from 5000 to 6000. A newer timestamp on an otherwise equal observation
  // does not count as a change.
  o.observed_at_ms = 6000;
  ASSERT_EQ(observe_agent(s, o, engine), false);
  // Equal text would not reveal a list that was cloned and rewritten with the same values. Shared
  // storage does show that the repeat never opened the list for editing.
  EXPECT_TRUE(s.agents.shares_storage_with(copy.agents));
  EXPECT_TRUE(s.receipt_namespaces.shares_storage_with(copy.receipt_namespaces));
  EXPECT_EQ(compact(s), compact(copy));

  // An older process generation is stale.
  o.generation = 0;
  // Busy now differs from the record, so applying the stale observation by mistake would show up
  // in the comparison.
  o.busy = true;
  ASSERT_EQ(observe_agent(s, o, engine), false);
  EXPECT_EQ(compact(s), compact(copy));
}

TEST(AgentRecords, AtMost64AgentsAreActiveAndOnlyLiveOnesCount) {
  ManagerSnapshot s = rooms();
  for (std::uint64_t id = 1; id <= 64; ++id) s.agents.push_back(agent(id, 1, 10, "Agent " + std::to_string(id)));
  // With this one there are 65 records but only 64 live agents. A lost session takes no place
  // under the limit.
  s.agents.push_back(agent(65, 1, 10, "Gone", AgentPhase::SessionLost));
  Reclaimer engine;
  const std::string before = compact(s);
  auto refused = observe_agent(s, seen(70), engine);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Structured active-agent limit reached (64)");
  EXPECT_EQ(compact(s), before);

  // A stopped agent can be registered even while all 64 places are taken, because its record does
  // not count as active.
  AgentObservation stopped = seen(71, "Stopped");
  stopped.stopped = true;
  ASSERT_EQ(observe_agent(s, stopped, engine), true);
  EXPECT_EQ(s.agents.back().status.phase, AgentPhase::Stopped);
  expect_sound(s);

  // Stopping one of the 64 leaves 63 live agents, so the newcomer becomes the 64th and is accepted
  // although the list already holds 66 records.
  s.agents.edit(0).status.phase = AgentPhase::Stopped;
  ASSERT_EQ(observe_agent(s, seen(72, "Newcomer"), engine), true);
  expect_sound(s);
}

TEST(AgentRecords, TheStatusFollowsTheOpenDeliveriesInIdentifierOrder) {
  ManagerSnapshot base_state = rooms();
  base_state.agents.push_back(agent(3, 1, 10, "Builder"));
  // Two of these deliveries must not be counted for agent 3: this finished one, and the queued one
  // for agent 4 further down.
  delivery(base_state, 3, DeliveryKind::Message, DeliveryState::Finished);
  const Delivery queued = delivery(base_state, 3, DeliveryKind::Message, DeliveryState::Queued);
  const Delivery accepted = delivery(base_state, 3, DeliveryKind::Assignment, DeliveryState::Accepted, 50, 2);
  const Delivery later = delivery(base_state, 3, DeliveryKind::UserInstruction, DeliveryState::Accepted);
  delivery(base_state, 4, DeliveryKind::Message, DeliveryState::Queued);
  base_state.agents.push_back(agent(4, 1, 10, "Tester"));

  ManagerSnapshot s = base_state;
  // Busy is not given, so the phase has to come from the deliveries alone. The return value true
  // means that the record changed.
  ASSERT_EQ(refresh_live_agent_status(s, AgentId(3), std::nullopt, std::nullopt, 7000, std::nullopt), true);
  const agent_status::AgentStatus& status = s.agents[0].status;
  EXPECT_EQ(status.phase, AgentPhase::Busy);
  ASSERT_TRUE(status.current_work);
  // Two deliveries are Accepted. The one with the lower id becomes the current work, and the later
  // user instruction waits behind it.
  EXPECT_EQ(status.current_work->delivery_id, accepted.id);
  EXPECT_EQ(status.current_work->label, "task 50, attempt 2");
  EXPECT_EQ(status.current_work->kind, AgentWorkKind::TaskAttempt);
  EXPECT_EQ(status.current_work->provider_turn_id, accepted.provider_turn_id);
  // The count covers open deliveries other than the current work: the queued message and the later
  // accepted instruction make 2. The message has the lower id, so it is the next work.
  EXPECT_EQ(status.queued_count, 2u);
  ASSERT_TRUE(status.next_work);
  EXPECT_EQ(status.next_work->delivery_id, queued.id);
  EXPECT_EQ(status.next_work->label, fmt::format("Message delivery {}", queued.id));
  EXPECT_TRUE(s.agents[0].busy);
  expect_sound(s);

  struct Case {
    const char* name;
    // Ids of the deliveries to finish before the refresh. Each case settles both accepted ones,
    // which leaves no current work.
    std::vector<std::uint64_t> settle;
    std::optional<bool> busy, paused;
    AgentPhase phase;
  };
  const Case cases[] = {
      {"queue only", {accepted.id, later.id}, false, std::nullopt, AgentPhase::Queued},
      {"paused queue", {accepted.id, later.id}, false, true, AgentPhase::Paused},
      {"nothing open", {accepted.id, later.id, queued.id}, false, std::nullopt, AgentPhase::Ready},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the untouched base state, because the refresh and the settling both
    // change the snapshot.
    ManagerSnapshot t = base_state;
    for (std::size_t i = 0; i < t.deliveries.size(); ++i)
      if (std::find(c.settle.begin(), c.settle.end(), t.deliveries[i].id) != c.settle.end())
        t.deliveries.edit(i).state = DeliveryState::Finished;
    ASSERT_TRUE(refresh_live_agent_status(t, AgentId(3), c.busy, c.paused, 7000, std::nullopt).has_value());
    EXPECT_EQ(t.agents[0].status.phase, c.phase);
    EXPECT_FALSE(t.agents[0].status.current_work);
    // A case that passes no paused value expects false, since the record was not paused before.
    EXPECT_EQ(t.agents[0].status.dispatch_paused, c.paused.value_or(false));
    expect_sound(t);
  }

  // An unregistered agent is an error and not a quiet "nothing changed", so a caller can tell the
  // two apart.
  auto unknown = refresh_live_agent_status(s, AgentId(9), true, std::nullopt, 7000, std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Agent status target is not registered");
}

TEST(AgentRecords, BusyWithoutAnAcceptedDeliveryKeepsItsUnattributedWorkAndItsStart) {
  ManagerSnapshot s = rooms();
  s.agents.push_back(agent(3, 1, 10, "Builder", AgentPhase::Stopped));
  const std::string before = compact(s);
  // With no busy report and no deliveries there is nothing to suggest that the stopped agent is
  // running again, so the record stays as it is.
  ASSERT_EQ(refresh_live_agent_status(s, AgentId(3), std::nullopt, std::nullopt, 7000, std::nullopt), false);
  EXPECT_EQ(compact(s), before);

  // An explicit busy report is enough to move the stopped record to Busy. No accepted delivery
  // explains the work, so a placeholder without a delivery id is recorded, starting at the time of
  // this refresh.
  ASSERT_EQ(refresh_live_agent_status(s, AgentId(3), true, std::nullopt, 7000, std::nullopt), true);
  ASSERT_TRUE(s.agents[0].status.current_work);
  AgentWorkRef expected;
  expected.kind = AgentWorkKind::ProviderOperation;
  expected.label = "Provider reports unattributed active work";
  expected.started_at_ms = 7000;
  EXPECT_EQ(*s.agents[0].status.current_work, expected);
  EXPECT_EQ(s.agents[0].status.phase, AgentPhase::Busy);

  // The new queued message gives the second refresh something to change. The work already recorded
  // must survive that, including its start at 7000 instead of the new 9000.
  delivery(s, 3, DeliveryKind::Message, DeliveryState::Queued);
  ASSERT_EQ(refresh_live_agent_status(s, AgentId(3), true, std::nullopt, 9000, std::nullopt), true);
  EXPECT_EQ(s.agents[0].status.current_work, expected);
  EXPECT_EQ(s.agents[0].status.queued_count, 1u);
  expect_sound(s);
}

// Agent 3 (generation 1) works on task 50 (reviewed by `reviewer`) in room 10, where agent 2
// manages the room and agent 1 the workspace.
struct Reclaim {
  // The test deliveries differ in attempt, state and process generation, so that a reclaim has to
  // pick the right one of three for the same task.
  ManagerSnapshot s = rooms();
  Delivery first, second;

  explicit Reclaim(std::optional<std::uint64_t> reviewer, DeliveryState state, bool room_manager = true) {
    s.agents.push_back(agent(1, 1, 11, "Lead"));
    s.agents.push_back(agent(2, 1, 10, "Foreman"));
    s.agents.push_back(agent(3, 1, 10, "Builder", AgentPhase::Busy));
    s.agents.push_back(agent(4, 1, 10, "Peer"));
    s.managers.push_back(role(1, WorkspaceScope{WorkspaceId(1)}));
    if (room_manager) s.managers.push_back(role(2, GroupScope{WorkspaceId(1), GroupId(10)}));
    ManagedTask t = task(50, 1, 10, ManagedTaskState::Running, 3, reviewer);
    // Attempt 2 matches the second delivery, while the finished first one belongs to attempt 1.
    // Revision 4 gives a known start, so one reclaim must end at 5.
    t.attempt = 2;
    t.revision = 4;
    s.tasks.push_back(t);
    // The same agent is assigned here too, but the work is already handed in for review, so losing
    // the process must not reopen it.
    s.tasks.push_back(task(51, 1, 10, ManagedTaskState::AwaitingReview, 3));
    first = delivery(s, 3, DeliveryKind::Assignment, DeliveryState::Finished, 50, 1);
    second = delivery(s, 3, DeliveryKind::Assignment, state, 50, 2);
    delivery(s, 3, DeliveryKind::Assignment, DeliveryState::Queued, 50, 2, 2);  // another process
  }
};

TEST(AgentRecords, ANewGenerationTakesBackAStartedAssignmentAndTellsWhoMustCheckIt) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> reviewer;
    bool room_manager;
    // Id of the manager who must get the notice. A reviewer with a manager role comes first, then
    // the room manager, then the workspace manager: reviewer 4 has no role, so agent 2 is told,
    // and without a room manager it is agent 1.
    std::uint64_t told;
  };
  const Case cases[] = {
      {"a reviewer with a role", 1, true, 1},
      {"a reviewer without a role", 4, true, 2},
      {"no reviewer", std::nullopt, true, 2},
      {"no room manager", std::nullopt, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reclaim r(c.reviewer, DeliveryState::Accepted, c.room_manager);
    auto engine = ManagerEngine::create(r.s);
    ASSERT_TRUE(engine.has_value()) << engine.error();
    // Generation 2 replaces the recorded generation 1. That alone triggers the reclaim, although
    // the observation reports a running, idle agent.
    ASSERT_EQ(engine->observe_agent(seen(3, "Builder", 2)), true);
    const ManagerSnapshot& s = engine->snapshot();
    const ManagedTask& t = s.tasks[0];
    EXPECT_EQ(t.state, ManagedTaskState::Todo);
    EXPECT_FALSE(t.assignee_id);
    EXPECT_FALSE(t.result);
    EXPECT_EQ(t.revision, 5u);
    EXPECT_EQ(s.tasks[1].state, ManagedTaskState::AwaitingReview);  // not reclaimable
    EXPECT_EQ(s.deliveries[0].state, DeliveryState::Finished);
    // An accepted assignment may have had effects, so it ends as Uncertain and not as Cancelled.
    // The finished delivery before it and the one addressed to generation 2 after it keep their
    // states.
    EXPECT_EQ(s.deliveries[1].state, DeliveryState::Uncertain);
    EXPECT_EQ(s.deliveries[1].last_error,
              "Agent process generation changed before work completed; provider turn had started because this "
              "delivery reached Accepted; this is not evidence of comprehension");
    EXPECT_EQ(s.deliveries[2].state, DeliveryState::Queued);
    // Only the first two events are checked, and their order matters: the reopened task is
    // reported before the failed delivery.
    ASSERT_GE(s.pending_events.size(), 2u);
    const PendingManagerEvent& notice = s.pending_events[0];
    EXPECT_EQ(notice.manager_id, AgentId(c.told));
    EXPECT_EQ(notice.trigger_kind, ManagerTriggerKind::TaskStateChanged);
    EXPECT_EQ(notice.subject_id, 50u);
    EXPECT_EQ(notice.subject_revision, 5u);
    EXPECT_EQ(notice.summary,
              "Task 50 reopened and unassigned after its agent disappeared. Its assignment Delivery reached Accepted, "
              "which proves a provider turn started but not that anything was understood. Inspect possible partial "
              "effects; the durable step checkpoint is unknown.");
    const PendingManagerEvent& failure = s.pending_events[1];
    EXPECT_EQ(failure.trigger_kind, ManagerTriggerKind::DeliveryFailed);
    EXPECT_EQ(failure.subject_id, r.second.id);
    EXPECT_EQ(audit_lines(s), std::vector<std::string>{"engine | reclaim_started_assignment | task 50 from agent 3"});
    EXPECT_EQ(s.agents[2].generation, 2u);
    expect_sound(s);
  }
}

TEST(AgentRecords, RecoveryTakesBackTheAssignmentsOfASnapshotNoEngineHolds) {
  Reclaim r(1, DeliveryState::Accepted);
  base::TestClock clock;
  // Called on the type with the snapshot and clock passed in, because no engine exists to supply
  // them. Changes go straight into the given snapshot.
  auto reclaimed = ManagerEngine::reclaim_agent_assignments(r.s, clock, AgentId(3), 1, "Deskloom restarted");
  ASSERT_TRUE(reclaimed.has_value()) << reclaimed.error();
  ASSERT_TRUE(*reclaimed);
  // The returned work names the accepted delivery of attempt 2, not the finished one of attempt 1
  // for the same task.
  EXPECT_EQ((*reclaimed)->delivery_id, r.second.id);
  EXPECT_EQ(r.s.tasks[0].state, ManagedTaskState::Todo);
  ASSERT_EQ(r.s.pending_events.size(), 2u);
  EXPECT_EQ(r.s.pending_events[0].first_triggered_at_ms, clock.now_ms());
}

TEST(AgentRecords, AStopTakesBackAnUnstartedAssignmentQuietlyAndKeepsTheInterruptedWork) {
  {
    SCOPED_TRACE("unstarted");
    // Sent is still short of Accepted, so no provider turn is known to have started. The delivery
    // can be cancelled outright and no manager has to check for partial effects.
    Reclaim r(1, DeliveryState::Sent);
    auto engine = ManagerEngine::create(r.s);
    ASSERT_TRUE(engine.has_value()) << engine.error();
    AgentObservation stop = seen(3);
    stop.stopped = true;
    ASSERT_EQ(engine->observe_agent(stop), true);
    // The engine works on its own snapshot, so the result has to be fetched before the fixture can
    // be checked.
    r.s = engine->snapshot();
    EXPECT_EQ(r.s.tasks[0].state, ManagedTaskState::Todo);
    EXPECT_EQ(r.s.deliveries[1].state, DeliveryState::Cancelled);
    EXPECT_EQ(r.s.deliveries[1].last_error,
              "Provider process was observed stopped; reclaimed before any assignment delivery reached Accepted, so no "
              "provider turn was observed to start");
    EXPECT_TRUE(r.s.pending_events.empty());
    EXPECT_EQ(audit_lines(r.s),
              std::vector<std::string>{"engine | reclaim_unstarted_assignment | task 50 from agent 3"});
    const agent_status::AgentStatus& status = r.s.agents[2].status;
    EXPECT_EQ(status.phase, AgentPhase::Stopped);
    EXPECT_EQ(status.quality, StatusQuality::Canonical);
    // Nothing had started, so nothing counts as interrupted. The second block shows the opposite
    // for an accepted delivery.
    EXPECT_FALSE(status.interrupted_work);
    EXPECT_EQ(status.reason,
              "Provider process is stopped; this observation does not distinguish explicit user stop from process "
              "exit.");
    EXPECT_FALSE(r.s.agents[2].active);
    expect_sound(r.s);
  }
  {
    SCOPED_TRACE("started");
    Reclaim r(1, DeliveryState::Accepted);
    auto engine = ManagerEngine::create(r.s);
    ASSERT_TRUE(engine.has_value()) << engine.error();
    AgentObservation stop = seen(3);
    stop.stopped = true;
    ASSERT_EQ(engine->observe_agent(stop), true);
    r.s = engine->snapshot();
    const agent_status::AgentStatus& status = r.s.agents[2].status;
    // After the stop the work moves from current to interrupted, so the record still tells which
    // task and attempt were cut off.
    ASSERT_TRUE(status.interrupted_work);
    EXPECT_EQ(status.interrupted_work->delivery_id, r.second.id);
    EXPECT_EQ(status.interrupted_work->label, "task 50, attempt 2");
    EXPECT_FALSE(status.current_work);
    expect_sound(r.s);
  }
}

TEST(AgentRecords, PruningKeepsEveryRecordThatIsStillNeeded) {
  struct Case {
    const char* name;
    // Adds the one fact that may tie agent 3 to the snapshot. Agent 3 has a lost session in every
    // case, so the outcome depends on that fact or on the live list.
    std::function<void(ManagerSnapshot&)> arrange;
    bool kept;
  };
  const Case cases[] = {
      {"nothing needs it", [](ManagerSnapshot&) {}, false},
      {"live", [](ManagerSnapshot&) {}, true},
      {"holds a role", [](ManagerSnapshot& s) { s.managers.push_back(role(3, WorkspaceScope{WorkspaceId(1)})); }, true},
      {"reviews an open task",
       [](ManagerSnapshot& s) { s.tasks.push_back(task(50, 1, 10, ManagedTaskState::AwaitingReview, 4, 3)); }, true},
      {"reviewed a done task", [](ManagerSnapshot& s) { s.tasks.push_back(task(50, 1, 10, ManagedTaskState::Done, 4, 3)); },
       false},
      {"assigned an open task",
       [](ManagerSnapshot& s) { s.tasks.push_back(task(50, 1, 10, ManagedTaskState::Blocked, 3)); }, true},
      {"target of an uncertain delivery",
       [](ManagerSnapshot& s) { delivery(s, 3, DeliveryKind::Message, DeliveryState::Uncertain); }, true},
      {"target of a failed delivery",
       [](ManagerSnapshot& s) { delivery(s, 3, DeliveryKind::Message, DeliveryState::Failed); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerSnapshot s = rooms();
    s.agents.push_back(agent(3, 1, 10, "Gone", AgentPhase::SessionLost));
    s.agents.push_back(agent(4, 1, 10, "Here"));
    c.arrange(s);
    // The "live" case arranges nothing in the snapshot; its name selects a live list containing
    // agent 3. Renaming the case would empty that list and make its expectation fail.
    const std::vector<AgentId> live = std::string_view(c.name) == "live" ? std::vector<AgentId>{AgentId(3)}
                                                                          : std::vector<AgentId>{};
    // Taken after the arrangement, so any loss of shared storage can only come from pruning.
    const ManagerSnapshot copy = s;
    EXPECT_EQ(prune_inactive_agents(s, live), !c.kept);
    ASSERT_EQ(s.agents.size(), c.kept ? 2u : 1u);
    // Agent 4 is not in the live list either, yet stays in every case because its own record is
    // not inactive.
    EXPECT_EQ(s.agents.back().id, AgentId(4));
    if (c.kept) {
      EXPECT_TRUE(s.agents.shares_storage_with(copy.agents));
    }
    expect_sound(s);
  }
}

}  // namespace

}  // namespace manager_agents_test
