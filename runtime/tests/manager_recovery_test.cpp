// Agent status reduction, the engine's status change of one agent, and restart recovery: what each
// in-flight record becomes, which engine operations recovery calls and in what order, the one-time
// upgrades of older documents, and recovery of its own output changing nothing.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "agent_status/agent_status.hpp"
#include "manager/recovery.hpp"
#include "manager_state/snapshot.hpp"
#include "manager_samples.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_recovery_test {

namespace {

using namespace manager;
using agent_status::AgentPhase;
using agent_status::AgentStatus;
using agent_status::AgentWorkKind;
using agent_status::AgentWorkRef;
using agent_status::StatusQuality;
using agent_status::StatusUpdate;

// Both the status revision and the role revision are tested at this value, where a plain increment
// would wrap to 0.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// Everything but the label is fixed, so two refs built with the same label compare equal and a
// test can check a stored ref against a fresh one.
AgentWorkRef work(std::string label) {
  AgentWorkRef ref;
  ref.kind = AgentWorkKind::TaskAttempt;
  ref.task_id = ManagedTaskId(7);
  ref.attempt = 1;
  ref.label = std::move(label);
  return ref;
}

// A canonical busy status seen last at 200.
AgentStatus busy_status() {
  AgentStatus status;
  status.phase = AgentPhase::Busy;
  status.quality = StatusQuality::Canonical;
  // A busy update without current work is refused, so without this line the updates that same_as()
  // copies from this status would fail before reaching what a test wants to see.
  status.current_work = work("build");
  status.last_seen_at_ms = 200;
  // The change time differs from the last-seen time, so a test can tell which of the two an update
  // moved.
  status.changed_at_ms = 150;
  // One applied change shows as revision 5.
  status.status_revision = 4;
  status.reason = "working";
  // same_as() has no counterpart for this field. The tests use it to see that a reduce leaves
  // alone what the update does not state.
  status.native_tools = true;
  return status;
}

// The update that states the status as it is.
StatusUpdate same_as(const AgentStatus& status, std::optional<std::uint64_t> at) {
  // An update states the whole lifecycle part of a status, so each such field is copied, absent
  // ones included. A field forgotten here would count as a change and make the "changes nothing"
  // test fail. An empty `at` stands for an observation without a time.
  StatusUpdate update;
  update.observed_at_ms = at;
  update.phase = status.phase;
  update.quality = status.quality;
  update.current_work = status.current_work;
  update.interrupted_work = status.interrupted_work;
  update.queued_count = status.queued_count;
  update.next_work = status.next_work;
  update.dispatch_paused = status.dispatch_paused;
  update.reason = status.reason;
  return update;
}

// The update is observed at 900, well after the stored 200. Since the status must still equal a
// fresh busy_status(), neither last seen may become 900 nor the revision 5: a time alone is not a
// change.
TEST(AgentStatusReduce, AnUpdateThatStatesTheStatusChangesNothingNotEvenTheTimes) {
  AgentStatus status = busy_status();
  auto result = status.reduce(same_as(status, 900));
  ASSERT_TRUE(result);
  // The result has two layers: the outer one says whether the update was accepted, the inner bool
  // whether it changed the status.
  EXPECT_FALSE(*result);
  EXPECT_EQ(status, busy_status());
}

TEST(AgentStatusReduce, AnAppliedUpdateMovesTheRevisionAndTheTimes) {
  struct Row {
    const char* name;
    std::optional<std::uint64_t> at;
    std::uint64_t revision_before;
    std::uint64_t last_seen, changed, revision;
  };
  // Last seen becomes the larger of the stored and the observed time, while the change time takes
  // the observed time as given. An update at 100 therefore leaves last seen at 200 but moves the
  // change time from 150 back to 100.
  const Row rows[] = {
      {"later time", 300, 4, 300, 300, 5},
      {"earlier time: last seen never decreases", 100, 4, 200, 100, 5},
      {"the same time", 200, 4, 200, 200, 5},
      {"no time keeps both", std::nullopt, 4, 200, 150, 5},
      {"the revision stays at its largest value", 300, max_u64, 300, 300, max_u64},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentStatus status = busy_status();
    status.status_revision = row.revision_before;
    StatusUpdate update = same_as(status, row.at);
    // One lifecycle field has to differ, otherwise reduce() would report no change and leave the
    // times and the revision as they were.
    update.reason = "only the reason differs";
    auto result = status.reduce(std::move(update));
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_EQ(status.reason, "only the reason differs");
    EXPECT_EQ(status.last_seen_at_ms, row.last_seen);
    EXPECT_EQ(status.changed_at_ms, row.changed);
    EXPECT_EQ(status.status_revision, row.revision);
    EXPECT_EQ(status.native_tools, true);
  }
}

// An update is a full statement and not a patch: a field left empty clears the stored value, as
// the row without a reason shows. Each row changes one aspect of an otherwise equal update, and
// that alone must be enough to count as a change.
TEST(AgentStatusReduce, EveryLifecycleFieldCountsAndAbsentValuesClear) {
  struct Row {
    const char* name;
    void (*change)(StatusUpdate&);
  };
  const Row rows[] = {
      {"progress detail of the current work", [](StatusUpdate& u) { u.current_work->progress.detail = "other"; }},
      {"quality legacy to canonical", [](StatusUpdate& u) { u.quality = StatusQuality::Legacy; }},
      {"interrupted work", [](StatusUpdate& u) { u.interrupted_work = work("cut"); }},
      {"next work and queue", [](StatusUpdate& u) {
         // Two fields change in one update, yet the revision moves by a single step, from 4 to 5.
         u.next_work = work("next");
         u.queued_count = 2;
       }},
      {"dispatch hold", [](StatusUpdate& u) { u.dispatch_paused = true; }},
      {"no reason clears the reason", [](StatusUpdate& u) { u.reason.reset(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentStatus status = busy_status();
    // Without an observation time the row's own change is the only thing that can make reduce()
    // return true.
    StatusUpdate update = same_as(status, std::nullopt);
    row.change(update);
    // The copy is taken after the change and before the move below, which may leave `update`
    // empty.
    const StatusUpdate expected = update;
    auto result = status.reduce(std::move(update));
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_EQ(status.quality, expected.quality);
    EXPECT_EQ(status.current_work, expected.current_work);
    EXPECT_EQ(status.interrupted_work, expected.interrupted_work);
    EXPECT_EQ(status.next_work, expected.next_work);
    EXPECT_EQ(status.queued_count, expected.queued_count);
    EXPECT_EQ(status.dispatch_paused, expected.dispatch_paused);
    EXPECT_EQ(status.reason, expected.reason);
    EXPECT_EQ(status.status_revision, 5u);
  }
}

// Validation comes before any write: a refused update must leave no partial result behind, not
// even the later time 999.
TEST(AgentStatusReduce, ARefusedUpdateLeavesTheStatusExactlyAsItWas) {
  struct Row {
    const char* name;
    void (*change)(StatusUpdate&);
    const char* sentence;
  };
  const Row rows[] = {
      {"busy without current work", [](StatusUpdate& u) { u.current_work.reset(); },
       "Busy agent status requires current_work"},
      {"a 2001-byte reason, otherwise equal", nullptr, "Agent status reason exceeds bounded text limit"},
      {"a 257-byte label", [](StatusUpdate& u) { u.current_work->label = std::string(257, 'l'); },
       "Agent work status exceeds bounded text limits"},
      {"stopped with a queue",
       [](StatusUpdate& u) {
         u.phase = AgentPhase::Stopped;
         // The work is removed so that the queue count alone contradicts the stopped phase.
         u.current_work.reset();
         u.queued_count = 1;
       },
       "Stopped/lost agent status cannot carry active or queued work"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentStatus status = busy_status();
    // The row without a change function puts the long reason into the status itself, before the
    // update is copied from it. The update then equals the status in every field and is still
    // refused, so the limits also hold for an update that would change nothing.
    if (!row.change) status.reason = std::string(2001, 'r');
    const AgentStatus before = status;
    // The time is later than the stored 200, so a write made before the refusal would show in the
    // comparison with `before`.
    StatusUpdate update = same_as(status, 999);
    if (row.change) row.change(update);
    auto result = status.reduce(std::move(update));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.sentence);
    EXPECT_EQ(status, before);
  }
}

// The status stays at its default, which counts as never reduced, so the two flags decide whether
// this agent is live. Tests that want the phase to decide assign a status afterwards.
AgentRecord agent(std::uint64_t id, bool active, bool busy, std::uint64_t generation = 3) {
  AgentRecord record;
  record.id = AgentId(id);
  record.workspace_id = WorkspaceId(1);
  record.group_id = GroupId(1);
  record.display_name = "agent " + std::to_string(id);
  record.generation = generation;
  record.active = active;
  record.busy = busy;
  return record;
}

// Revision 0 means that the status was never changed, and the stored flags answer. From revision 1
// on the phase answers alone: Busy is active and busy, Starting and Paused are active only,
// Stopped and SessionLost are neither. Stopped at revision 2 with both flags set thus gives false
// and false.
TEST(AgentLiveness, ANeverReducedStatusDefersToTheStoredFlagsAndAnyOtherToItsPhase) {
  using agent_status::Liveness;
  struct Row {
    AgentPhase phase;
    std::uint64_t revision;
    bool stored_active, stored_busy;
    Liveness expected;
  };
  const Row rows[] = {
      {AgentPhase::Stopped, 0, true, true, {true, true}},     // flags answer, whatever the phase says
      {AgentPhase::Busy, 0, false, false, {false, false}},
      {AgentPhase::Busy, 1, false, false, {true, true}},      // phase answers from the first change on
      {AgentPhase::Paused, 7, false, true, {true, false}},
      {AgentPhase::Starting, 1, false, false, {true, false}},
      {AgentPhase::Stopped, 2, true, true, {false, false}},
      {AgentPhase::SessionLost, 3, true, false, {false, false}},
  };
  for (const Row& row : rows) {
    // The status is filled in directly and not through reduce(), which is what allows pairs such
    // as Busy with revision 0.
    AgentStatus status;
    status.phase = row.phase;
    status.status_revision = row.revision;
    EXPECT_EQ(agent_status::liveness(status, row.stored_active, row.stored_busy), row.expected)
        << static_cast<int>(row.phase) << " at revision " << row.revision;
    // The record must give the same answer as the free function above, so its flags are set to the
    // row's values and may contradict the phase.
    AgentRecord record = agent(1, row.stored_active, row.stored_busy);
    record.status = status;
    EXPECT_EQ(record.is_active(), row.expected.active);
    EXPECT_EQ(record.is_busy(), row.expected.busy);
  }
}

TEST(AgentLiveness, TheManagersClockReadsTheGivenClock) {
  base::TestClock clock(0);
  EXPECT_EQ(agent_status::now_ms(clock), 0u);
  clock.advance(std::chrono::milliseconds(1234));
  EXPECT_EQ(agent_status::now_ms(clock), 1234u);
  // Without an argument the function reads the real clock. The bound also catches a wrong unit,
  // because the current time in seconds is about a thousand times smaller than in milliseconds.
  EXPECT_GT(agent_status::now_ms(), 1'600'000'000'000ULL);
}

// The flags duplicate what the phase says, so each accepted update has to write them again,
// whether or not the status itself changed.
TEST(ReduceAgentStatus, FindsTheRecordAndKeepsItsFlagsInStepWithThePhase) {
  // The target is the second record, so an implementation that took the first one, or used the id
  // as an index, would fail.
  SharedList<AgentRecord> agents{agent(1, false, false), agent(2, false, false)};
  StatusUpdate to_busy;
  to_busy.phase = AgentPhase::Busy;
  to_busy.quality = StatusQuality::Canonical;
  to_busy.current_work = work("w");
  auto changed = reduce_agent_status(agents, AgentId(2), to_busy);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  // Both flags began as false and were not part of the update, so these values come from the Busy
  // phase.
  EXPECT_TRUE(agents[1].active);
  EXPECT_TRUE(agents[1].busy);
  EXPECT_EQ(agents[1].status.phase, AgentPhase::Busy);
  EXPECT_EQ(agents[0], agent(1, false, false));

  // Unchanged status: the flags are still set from the phase.
  agents.edit(1).busy = false;
  auto same = reduce_agent_status(agents, AgentId(2), to_busy);
  ASSERT_TRUE(same);
  // False speaks of the status only. The record was still written, since the busy flag that was
  // cleared by hand is set again.
  EXPECT_FALSE(*same);
  EXPECT_TRUE(agents[1].busy);

  // This copy has to keep its contents while the list it came from is passed on for changing. It
  // serves as the reference for both refusals below.
  const SharedList<AgentRecord> before = agents;
  StatusUpdate broken = to_busy;
  broken.current_work.reset();
  auto refused = reduce_agent_status(agents, AgentId(2), broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Busy agent status requires current_work");
  EXPECT_EQ(agents, before);

  // An unknown id is an error. It does not add a record.
  auto unknown = reduce_agent_status(agents, AgentId(9), to_busy);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Agent status target is not registered");
  EXPECT_EQ(agents, before);
}

// --- Restart recovery ---

const std::string inbox_text =
    "Deskloom restarted during a tool inbox exchange; content may have reached the provider. Inspect before "
    "retrying.";
const std::string accepted_text =
    "Deskloom restarted after Delivery reached Accepted, proving a provider turn started but not comprehension";
// Expected for the queued, the sent and the cancelling delivery alike: each of them had not
// reached Accepted when the restart came.
const std::string not_accepted_text =
    "Deskloom restarted before Delivery reached Accepted; no provider turn was observed to start";
const std::string lost_reason =
    "Provider session is not attached after restart; prior stop intent and last-seen time may be unavailable. "
    "Messaging and assignment remain unavailable until a current provider observation reattaches the agent.";
// This reason exists only between two steps of recovery. Migration writes it and the lost-session
// update then replaces it, so a test can see it only from inside the reclaim call.
const std::string migrated_reason =
    "Migrated from snapshot v1 active/busy aliases; stop intent and last-seen time were not recorded.";

// What recovery asked of the engine, in order; interrupted work is handed back for agent 11.
class RecordingEngine final : public RecoveryEngine {
 public:
  // Both operations write to one list, so the test checks the order between reclaims and failures
  // as well as the order within each kind.
  std::vector<std::string> calls;
  base::Result<std::optional<AgentWorkRef>> reclaim_agent_assignments(ManagerSnapshot&, AgentId agent,
                                                                      std::uint64_t generation,
                                                                      std::string_view reason) override {
    calls.push_back("reclaim " + std::to_string(agent.value) + " generation " + std::to_string(generation) + ": " +
                    std::string(reason));
    // Handing work back for a single agent shows that it lands in that agent's interrupted work
    // and is not carried over to the next one.
    if (agent.value == 11) return std::optional<AgentWorkRef>(work("interrupted"));
    // An empty optional is a success: the reclaim worked and there was no interrupted work.
    return std::optional<AgentWorkRef>();
  }
  base::Status trigger_delivery_failure(ManagerSnapshot&, std::uint64_t delivery) override {
    calls.push_back("failure " + std::to_string(delivery));
    return base::ok();
  }
};

Delivery delivery(std::uint64_t id, DeliveryState state, std::string payload = "p") {
  Delivery d;
  d.id = id;
  d.workspace_id = WorkspaceId(1);
  d.target_agent_id = AgentId(11);
  d.kind = DeliveryKind::Message;
  d.state = state;
  d.payload = std::move(payload);
  // The text is preset so that a record left alone by recovery can be told from one whose error
  // was replaced.
  d.last_error = "earlier error";
  return d;
}

// Revision 3 marks the status as already reduced. Its phase counts and the migration from the
// stored flags does not apply to it.
AgentStatus canonical(AgentPhase phase) {
  AgentStatus status;
  status.phase = phase;
  status.quality = StatusQuality::Canonical;
  status.status_revision = 3;
  // Busy is the one phase here that is given work, in line with the rule that a busy status
  // requires it.
  if (phase == AgentPhase::Busy) status.current_work = work("w");
  return status;
}

ManagerRecord role(std::uint64_t agent_id, ManagerRunState state, bool wake_on_report) {
  ManagerRecord r;
  // The group id repeats the agent id, so roles built for different agents have different scopes.
  r.agent_id = AgentId(agent_id);
  r.scope = GroupScope{WorkspaceId(1), GroupId(agent_id)};
  // Starting at 5 makes each policy upgrade countable: one gives 6, two give 7.
  r.role_revision = 5;
  r.state = state;
  r.wake_on_report = wake_on_report;
  // Each role starts with an open decision, so recovery has something to clear whatever the run
  // state is.
  r.active_decision_id = "decision-1";
  return r;
}

workspace_commands::Receipt remote_command(workspace_commands::Outcome outcome) {
  // The same outcome has to give an equal receipt on each call, because the recovery test compares
  // an untouched receipt with one built afresh.
  workspace_commands::Receipt receipt = manager_samples::remote_receipt(static_cast<std::size_t>(outcome), 10);
  receipt.outcome = outcome;
  // Recovery replaces this text when it settles a command, and keeps it otherwise.
  receipt.detail = "as stored";
  return receipt;
}

// A version 2 document with one record of every in-flight kind.
ManagerSnapshot in_flight() {
  ManagerSnapshot s = ManagerSnapshot::new_document();
  // The position in this list sets the id: the first state gets 100 and the last, Cancelling, gets
  // 108. The batch below and the table of expected results refer to these ids, so a state inserted
  // in the middle would shift them all.
  for (auto state : {DeliveryState::Queued, DeliveryState::Dispatching, DeliveryState::Sent, DeliveryState::Accepted,
                     DeliveryState::Finished, DeliveryState::Failed, DeliveryState::Cancelled, DeliveryState::Uncertain,
                     DeliveryState::Cancelling})
    s.deliveries.push_back(delivery(100 + s.deliveries.size(), state));
  // 104 (finished) and 101 (dispatching) ride in a tool inbox; 103 (accepted) carries the batch.
  manager::PeerInboxBatch batch;
  batch.actor = AgentId(11);
  batch.turn = 103;
  // The order is deliberately not ascending: the failure calls are expected as 101, 103, 104,
  // which is the order of the deliveries and not that of the batch.
  batch.messages = {104, 101};
  s.peer_inboxes.push_back(batch);

  LaunchIntent dispatching;
  dispatching.id = 40;
  dispatching.state = DeliveryState::Dispatching;
  dispatching.error = "old";
  // The copy takes over the old error text, which shows that only the dispatching launch gets a
  // new one.
  LaunchIntent queued = dispatching;
  queued.id = 41;
  queued.state = DeliveryState::Queued;
  s.launches = {dispatching, queued};

  s.remote_commands = {remote_command(workspace_commands::Outcome::Executing), remote_command(workspace_commands::Outcome::Completed)};

  // The generation differs from the default of 3 used by the others, so the reclaim call shows
  // that each record's own generation is passed.
  AgentRecord busy = agent(11, true, true, 7);
  busy.status = canonical(AgentPhase::Busy);
  AgentRecord ready = agent(12, true, false);
  ready.status = canonical(AgentPhase::Ready);
  AgentRecord stopped = agent(13, false, false);
  stopped.status = canonical(AgentPhase::Stopped);
  AgentRecord lost = agent(14, false, false);
  lost.status = canonical(AgentPhase::SessionLost);
  AgentRecord legacy_active = agent(15, true, false);  // never reduced: the flags speak
  AgentRecord legacy_busy = agent(16, true, true);
  // The reclaim calls are expected in this order, and the tests below address the records by their
  // index here.
  s.agents = {busy, ready, stopped, lost, legacy_active, legacy_busy};

  // The three roles cover the cases of resuming: paused with the wake flag, paused without it, and
  // already running.
  s.managers = {role(21, ManagerRunState::Paused, true), role(22, ManagerRunState::Paused, false),
                role(23, ManagerRunState::Running, false)};
  return s;
}

TEST(ManagerRecovery, SettlesEveryRecordThatWasInFlight) {
  RecordingEngine engine;
  // The second argument receives the work that recovery does not do itself. The stored document
  // goes in by value or by constant reference, since it is a temporary here.
  const ManagerSnapshot s = ManagerSnapshot::recover(in_flight(), engine);

  struct Row {
    std::uint64_t id;
    DeliveryState state;
    std::string error;
  };
  const Row expected[] = {
      {100, DeliveryState::Cancelled, not_accepted_text},  // queued, never dispatched
      {101, DeliveryState::Uncertain, inbox_text},         // named by the inbox batch
      {102, DeliveryState::Cancelled, not_accepted_text},  // sent
      {103, DeliveryState::Uncertain, accepted_text},      // the batch's turn: by its own state
      {104, DeliveryState::Uncertain, inbox_text},         // finished, but named by the batch
      {105, DeliveryState::Failed, "earlier error"},
      {106, DeliveryState::Cancelled, "earlier error"},
      {107, DeliveryState::Uncertain, "earlier error"},
      {108, DeliveryState::Cancelled, not_accepted_text},  // cancelling
  };
  // The sizes must match before the loop, which uses one index for both lists. Recovery settles
  // deliveries in place and removes none.
  ASSERT_EQ(s.deliveries.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(s.deliveries[i].id, expected[i].id);
    EXPECT_EQ(s.deliveries[i].state, expected[i].state);
    EXPECT_EQ(s.deliveries[i].last_error, expected[i].error);
  }
  // The batch is consumed by recovery. If it stayed, a second recovery could settle the deliveries
  // it names once more.
  EXPECT_TRUE(s.peer_inboxes.empty());

  EXPECT_EQ(s.launches[0].state, DeliveryState::Uncertain);
  EXPECT_EQ(s.launches[0].error, "Launch may have occurred before restart; inspect before launching again");
  // A queued launch stays queued, while a queued delivery is cancelled. Only the launch that was
  // being dispatched may already have taken effect.
  EXPECT_EQ(s.launches[1].state, DeliveryState::Queued);
  EXPECT_EQ(s.launches[1].error, "old");

  EXPECT_EQ(s.remote_commands[0].outcome, workspace_commands::Outcome::Uncertain);
  EXPECT_EQ(s.remote_commands[0].detail,
            "Host restarted before the operation result was committed; reconcile before retrying");
  // A command with a known outcome keeps all its fields, the stored detail included.
  EXPECT_EQ(s.remote_commands[1], remote_command(workspace_commands::Outcome::Completed));

  // Live agents lose their session after their assignments were reclaimed; ended ones keep theirs.
  struct AgentRow {
    std::uint64_t id;
    AgentPhase phase;
    StatusQuality quality;
  };
  const AgentRow agents[] = {
      {11, AgentPhase::SessionLost, StatusQuality::Canonical}, {12, AgentPhase::SessionLost, StatusQuality::Canonical},
      {13, AgentPhase::Stopped, StatusQuality::Canonical},     {14, AgentPhase::SessionLost, StatusQuality::Canonical},
      {15, AgentPhase::SessionLost, StatusQuality::Legacy},    {16, AgentPhase::SessionLost, StatusQuality::Legacy},
  };
  for (std::size_t i = 0; i < std::size(agents); ++i) {
    SCOPED_TRACE(agents[i].id);
    const AgentRecord& record = s.agents[i];
    EXPECT_EQ(record.status.phase, agents[i].phase);
    EXPECT_EQ(record.status.quality, agents[i].quality);
    // The flags must follow the phase here too. Agents 11, 12, 15 and 16 entered recovery with the
    // active flag set.
    EXPECT_FALSE(record.active);
    EXPECT_FALSE(record.busy);
  }
  EXPECT_EQ(s.agents[0].status.reason, lost_reason);
  // The work comes from the engine's answer, labelled "interrupted", and not from the current work
  // "w" that the agent had before.
  EXPECT_EQ(s.agents[0].status.interrupted_work, work("interrupted"));
  EXPECT_EQ(s.agents[0].status.current_work, std::nullopt);
  // Equality covers the revision, which is still 3: recovery did not reduce an ended agent a
  // second time.
  EXPECT_EQ(s.agents[2].status, canonical(AgentPhase::Stopped));
  EXPECT_EQ(s.agents[3].status, canonical(AgentPhase::SessionLost));
  // Migrated first (revision 1), then lost (revision 2).
  EXPECT_EQ(s.agents[4].status.status_revision, 2u);
  EXPECT_EQ(s.agents[4].status.interrupted_work, std::nullopt);

  // All reclaims come before the first failure. Agents 13 and 14 are missing because their
  // sessions had already ended. A failure is reported for each delivery that this recovery made
  // uncertain, so 107, which was uncertain before, and the cancelled ones cause no call.
  const std::vector<std::string> calls = {
      "reclaim 11 generation 7: Deskloom restarted without an attached provider session",
      "reclaim 12 generation 3: Deskloom restarted without an attached provider session",
      "reclaim 15 generation 3: Deskloom restarted without an attached provider session",
      "reclaim 16 generation 3: Deskloom restarted without an attached provider session",
      "failure 101",
      "failure 103",
      "failure 104",
  };
  EXPECT_EQ(engine.calls, calls);

  EXPECT_EQ(s.managers[0].state, ManagerRunState::Running);
  // Resuming uses up the wake flag: the role with the flag goes from Paused to Running once, and
  // the flag is cleared in the same step.
  EXPECT_FALSE(s.managers[0].wake_on_report);
  EXPECT_EQ(s.managers[1].state, ManagerRunState::Paused);
  EXPECT_EQ(s.managers[2].state, ManagerRunState::Running);
  for (const ManagerRecord& r : s.managers) EXPECT_EQ(r.active_decision_id, std::nullopt);
  EXPECT_EQ(s.version, 2u);
}

TEST(ManagerRecovery, MigratesNeverReducedStatusesFromTheStoredFlags) {
  ManagerSnapshot s = ManagerSnapshot::new_document();
  // The three records are the meaningful pairs of flags: active and busy, active only, and
  // neither.
  s.agents = {agent(1, true, true), agent(2, true, false), agent(3, false, false)};
  // Capture the migrated statuses before the lost-session step by refusing nothing and reading
  // the interrupted work the engine would hand back: the reclaim sees the migrated record.
  class Peek final : public RecoveryEngine {
   public:
    std::vector<AgentStatus> seen;
    base::Result<std::optional<AgentWorkRef>> reclaim_agent_assignments(ManagerSnapshot& s, AgentId agent,
                                                                        std::uint64_t, std::string_view) override {
      // The record is read from the snapshot that recovery passes in, at the one moment when it is
      // migrated but not yet marked as lost.
      for (const AgentRecord& r : s.agents)
        if (r.id == agent) seen.push_back(r.status);
      // The failure comes after the look at the record, so this engine also tests that a refused
      // reclaim does not stop recovery.
      return base::fail("unavailable");
    }
    base::Status trigger_delivery_failure(ManagerSnapshot&, std::uint64_t) override { return base::ok(); }
  } engine;
  // The version is what makes recovery treat this as an older document. The records themselves
  // look the same in both versions.
  s.version = 1;
  const ManagerSnapshot out = ManagerSnapshot::recover(s, engine);

  // A version 1 document: every agent, even the stopped one, is reclaimed and loses its session.
  ASSERT_EQ(engine.seen.size(), 3u);
  EXPECT_EQ(engine.seen[0].phase, AgentPhase::Busy);
  // A busy status must name its work, but the old flags never said which. Migration fills in a
  // work of the unknown kind with attempt 0, so that the status keeps the rule.
  ASSERT_TRUE(engine.seen[0].current_work);
  EXPECT_EQ(engine.seen[0].current_work->kind, AgentWorkKind::UnknownLegacyTurn);
  EXPECT_EQ(engine.seen[0].current_work->label, "Legacy snapshot recorded busy without durable work identity");
  EXPECT_EQ(engine.seen[0].current_work->attempt, 0u);
  EXPECT_EQ(engine.seen[0].current_work->progress, agent_status::WorkProgress::default_progress());
  // Active without busy becomes Ready, and neither flag becomes Stopped.
  EXPECT_EQ(engine.seen[1].phase, AgentPhase::Ready);
  EXPECT_EQ(engine.seen[2].phase, AgentPhase::Stopped);
  for (const AgentStatus& status : engine.seen) {
    EXPECT_EQ(status.quality, StatusQuality::Legacy);
    EXPECT_EQ(status.reason, migrated_reason);
    // Migration counts as the first change, from 0 to 1. From here on the phase answers for the
    // agent and the flags no longer do.
    EXPECT_EQ(status.status_revision, 1u);
    EXPECT_EQ(status.last_seen_at_ms, std::nullopt);
  }
  for (const AgentRecord& r : out.agents) {
    EXPECT_EQ(r.status.phase, AgentPhase::SessionLost);
    EXPECT_EQ(r.status.quality, StatusQuality::Legacy);
    EXPECT_EQ(r.status.reason, lost_reason);
    // A failed reclaim still gives the lost-session update, without interrupted work.
    EXPECT_EQ(r.status.interrupted_work, std::nullopt);
  }
  EXPECT_EQ(out.version, 2u);
}

// An upgrade applies when its flag is unset and the value is exactly the old default: allowance
// 100 becomes 10000 and 4 workers become 32. Each applied upgrade adds one to the role revision,
// so both together lead from 5 to 7, while 99 and 5 stay as they are.
TEST(ManagerRecovery, AppliesEachPolicyUpgradeOnceByItsFlag) {
  struct Row {
    const char* name;
    bool daily_applied, capacity_applied;
    std::uint32_t allowance, workers;
    std::uint32_t allowance_after, workers_after;
    std::uint64_t revision_after;
  };
  const Row rows[] = {
      {"both old defaults", false, false, 100, 4, 10000, 32, 7},
      {"allowance 99 and workers 5 stay", false, false, 99, 5, 99, 5, 5},
      {"flags already set", true, true, 100, 4, 100, 4, 5},
      {"only the daily flag unset", false, true, 100, 4, 10000, 4, 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManagerSnapshot s = ManagerSnapshot::new_document();
    s.daily_defaults_applied = row.daily_applied;
    s.capacity_defaults_applied = row.capacity_applied;
    ManagerRecord r = role(21, ManagerRunState::Running, false);
    r.policy.daily_turn_allowance = row.allowance;
    r.policy.max_active_workers = row.workers;
    s.managers = {r};
    const ManagerSnapshot out = ManagerSnapshot::recover(s);
    EXPECT_EQ(out.managers[0].policy.daily_turn_allowance, row.allowance_after);
    EXPECT_EQ(out.managers[0].policy.max_active_workers, row.workers_after);
    EXPECT_EQ(out.managers[0].role_revision, row.revision_after);
    // The flag is set even if no value was changed. A role that is later given an allowance of 100
    // on purpose therefore keeps it at the next restart.
    EXPECT_TRUE(out.daily_defaults_applied);
    EXPECT_TRUE(out.capacity_defaults_applied);
  }
  // The revision saturates.
  ManagerSnapshot s = ManagerSnapshot::new_document();
  s.daily_defaults_applied = false;
  ManagerRecord r = role(21, ManagerRunState::Running, false);
  r.policy.daily_turn_allowance = 100;
  // An upgrade that applies would add one, so the revision has to stay at the largest value and
  // not wrap to 0.
  r.role_revision = max_u64;
  s.managers = {r};
  EXPECT_EQ(ManagerSnapshot::recover(s).managers[0].role_revision, max_u64);
}

// A process may restart many times, so a settled document has to be a fixed point: no revision
// moves, no text is rewritten and the engine is not called again.
TEST(ManagerRecovery, RecoveringItsOwnOutputChangesNothing) {
  RecordingEngine first_engine;
  const ManagerSnapshot once = ManagerSnapshot::recover(in_flight(), first_engine);
  RecordingEngine second_engine;
  const ManagerSnapshot twice = ManagerSnapshot::recover(once, second_engine);
  EXPECT_EQ(twice, once);
  // Nothing is left to act on after the first pass: the live agents have lost their sessions, the
  // deliveries are settled and the inbox batch is gone.
  EXPECT_TRUE(second_engine.calls.empty());

  // Without an engine the refusals are ignored and the result is as stable.
  const ManagerSnapshot plain = ManagerSnapshot::recover(in_flight());
  EXPECT_EQ(ManagerSnapshot::recover(plain), plain);
}

}  // namespace

}  // namespace manager_recovery_test
