/*
 * Builds manager snapshots for tests out of a seed and a set of counts, so the same call gives the
 * same state again. A builder starts from a new document and adds one kind of record after
 * another, with later kinds picking their owners, tasks and templates from the lists filled before
 * them. One random generator and the document's own id counter feed those steps, which ties the
 * result to their order. Presets choose the counts, and some go on to edit the built snapshot by
 * hand up to a limit or to fill optional values. Each finished snapshot passes the whole-state
 * check before it is returned, and a failure throws. Separate helpers make single remote receipts,
 * bare task lists with chosen flaws, and observations of an agent.
 */
#include "manager_samples.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "base/json/codec.hpp"

namespace manager_samples {

namespace {

using namespace manager;
using agent_status::AgentPhase;
using agent_status::AgentStatus;
using agent_status::AgentWorkKind;
using agent_status::AgentWorkRef;
using agent_status::StatusQuality;
using collaboration_graph::Link;
using collaboration_graph::LinkKind;
using collaboration_graph::LinkRule;
using collaboration_graph::RuleTrigger;
using collaboration_graph::Specialty;

// SplitMix64: small, fast and the same everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The stored state only steps by the constant; the mixing works on a copy. Unsigned arithmetic
    // wraps on overflow, so the sequence does not depend on the platform.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // For n == 0 it returns 0 without drawing, so such a call does not shift the numbers that
  // follow.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  // The top 53 bits over 2^53 give a value in [0, 1) that a double holds exactly. So p = 0 is
  // never true and p = 1 is true each time, but a number is drawn either way.
  bool chance(double p) { return static_cast<double>(next() >> 11) / 9007199254740992.0 < p; }

 private:
  std::uint64_t state_;
};

// Lower-case ASCII with no quotes or backslashes: one character here is one byte in the JSON text,
// which pad() counts on.
constexpr std::string_view words[] = {"the",   "worker", "checks",   "every", "plan",  "before", "changing",
                                      "files", "and",    "reports",  "each",  "step",  "with",   "evidence",
                                      "from",  "tests",  "reviewer", "build", "notes", "room"};

// Readable text of exactly `length` bytes (ASCII, no characters that need escaping).
std::string prose(Rng& rng, std::size_t length) {
  std::string text;
  // The last word may overshoot by a space and eight letters at most, so 16 spare bytes avoid a
  // second allocation.
  text.reserve(length + 16);
  while (text.size() < length) {
    if (!text.empty()) text += ' ';
    text += words[rng.below(std::size(words))];
  }
  // The cut can fall inside a word or just after one. With length 4, "the worker" becomes "the "
  // and then "the.", so the text does not end in a space. Length 0 gives an empty string.
  text.resize(length);
  if (!text.empty() && text.back() == ' ') text.back() = '.';
  if (!text.empty() && text.front() == ' ') text.front() = 'A';
  return text;
}

// Pads with zeros to 16 lower-case digits, so 255 gives 00000000000000ff.
std::string hex16(std::uint64_t value) { return fmt::format("{:016x}", value); }

// How many records of each kind Builder makes, and how long their texts are. Some counts are also
// divisors: workspaces and agents must be at least 1, and launches need at least one template.
struct Shape {
  std::size_t workspaces = 1;
  std::size_t rooms_per_workspace = 4;
  std::size_t agents = 10;
  std::size_t room_managers = 2;
  std::size_t templates = 5;
  std::size_t tasks = 20;
  std::size_t task_text = 400;
  std::size_t deliveries = 60;
  // Caps the Queued deliveries that deliveries() makes for one workspace; the three that inbox()
  // adds are not counted against it.
  std::size_t pending_per_workspace = 10;
  std::size_t payload = 200;
  std::size_t outcomes = 30;
  std::size_t events = 5;
  std::size_t audit = 100;
  std::size_t receipts = 10;
  // Length of the text inside the receipt's JSON wrapper; the stored body is 25 bytes longer.
  std::size_t receipt_body = 300;
  std::size_t tombstones = 20;
  // Must be above zero when there are receipts or tombstones, since their namespace is picked
  // modulo this count.
  std::size_t namespaces = 10;
  std::size_t launches = 3;
  std::size_t peer_hops = 10;
  std::size_t remote_commands = 3;
  std::size_t diagnostics = 2;
  std::size_t quarantined = 2;
  std::size_t plans = 10;
  std::size_t target_bytes = 0;  // pad task descriptions up to this pretty size (0: no padding)
};

// Good for one build: build() moves the snapshot out and leaves nothing usable behind.
class Builder {
 public:
  explicit Builder(std::uint64_t seed) : rng_(seed) { s_ = ManagerSnapshot::new_document(); }

  // Agents need rooms, managers need agents and templates, tasks need agents, and launches need
  // templates and managers. The steps also share one id counter and one generator, so moving a
  // step or adding a draw changes what the steps after it produce, even where the lists would
  // still be there.
  ManagerSnapshot build(const Shape& shape) {
    shape_ = shape;
    rooms();
    agents();
    templates();
    managers();
    plans();
    tasks();
    journals();
    deliveries();
    inbox();
    outcomes();
    events();
    audit();
    receipts();
    launches();
    hops();
    handoffs();
    remote_commands();
    diagnostics();
    // Has to come last: it measures the whole document, and a record added afterwards would push
    // the text past the target.
    if (shape_.target_bytes) pad(shape_.target_bytes);
    // s_ is a member, so without the move the return would copy the whole snapshot.
    return std::move(s_);
  }

  ManagerSnapshot& snapshot() { return s_; }

 private:
  // Templates, tasks, deliveries, events, launches and role revisions all draw from this one
  // counter, so an id is not reused between kinds.
  std::uint64_t id() { return s_.take_next_id(); }
  // Workspace ids count up from 10, as in rooms(). With 4 workspaces, i = 5 gives 11.
  WorkspaceId workspace(std::size_t i) const { return WorkspaceId(10 + i % shape_.workspaces); }

  void rooms() {
    // Rooms are added workspace by workspace, so those of workspace w start at index w *
    // rooms_per_workspace, which agents() relies on. The third room of the second workspace gets
    // id 100 + 100 + 2 = 202; ids stay distinct up to 100 rooms per workspace.
    for (std::size_t w = 0; w < shape_.workspaces; ++w)
      for (std::size_t r = 0; r < shape_.rooms_per_workspace; ++r)
        s_.groups.push_back(GroupRecord{GroupId(100 + w * 100 + r), WorkspaceId(10 + w), fmt::format("Room {}", r + 1)});
  }

  // The ids are taken as given and not looked up: agents() calls this before any task or delivery
  // has been added.
  AgentWorkRef work(std::uint64_t task, std::uint32_t attempt, std::uint64_t delivery) {
    AgentWorkRef ref;
    ref.kind = AgentWorkKind::TaskAttempt;
    ref.task_id = ManagedTaskId(task);
    ref.attempt = attempt;
    ref.delivery_id = delivery;
    ref.provider_turn_id = fmt::format("turn-{}", delivery);
    ref.label = fmt::format("task {}, attempt {}", task, attempt);
    ref.started_at_ms = 1700000000000 + delivery;
    return ref;
  }

  void agents() {
    for (std::size_t i = 0; i < shape_.agents; ++i) {
      AgentRecord agent;
      agent.id = AgentId(1000 + i);
      const std::size_t w = i % shape_.workspaces;
      // Agents go round the workspaces first and then round the rooms of each. With 2 workspaces
      // of 8 rooms, agent 5 has w = 1 and room (5 / 2) % 8 = 2, which is index 10, the third room
      // of the second workspace.
      const GroupRecord& room = s_.groups[w * shape_.rooms_per_workspace + (i / shape_.workspaces) % shape_.rooms_per_workspace];
      agent.workspace_id = room.workspace_id;
      agent.group_id = room.id;
      agent.display_name = fmt::format("Agent {}", i + 1);
      // The provider and the phase below both follow i % 5, so a given provider value comes with
      // the same phase each time.
      agent.provider = static_cast<ProviderKind>(i % 5);
      agent.generation = i + 1;
      agent.session_id = fmt::format("session-{}-{}", i, rng_.next() % 100000);
      AgentStatus status;
      status.quality = StatusQuality::Canonical;
      status.status_revision = 3 + i;
      status.last_seen_at_ms = 1700000000000 + i * 1000;
      status.changed_at_ms = status.last_seen_at_ms;
      status.native_tools = i % 3 == 0;
      // Five agents in a row cover the five phases used here. Each case fills just the fields that
      // go with its phase: current work for Busy, a count and next work for Queued, the pause flag
      // for Paused, interrupted work and a reason for Stopped.
      switch (i % 5) {
        case 0: status.phase = AgentPhase::Ready; break;
        case 1:
          status.phase = AgentPhase::Busy;
          status.current_work = work(1, 1, 1);
          break;
        case 2:
          status.phase = AgentPhase::Queued;
          status.queued_count = 2;
          status.next_work = work(2, 1, 2);
          break;
        case 3:
          status.phase = AgentPhase::Paused;
          status.dispatch_paused = true;
          break;
        default:
          status.phase = AgentPhase::Stopped;
          status.interrupted_work = work(3, 1, 3);
          status.reason = "Provider process is stopped; this observation does not distinguish explicit user stop "
                          "from process exit.";
          break;
      }
      // Both flags are derived from the phase so that they cannot disagree with it, and they must
      // be read before status is moved into the agent.
      agent.active = agent_status::is_live(status.phase);
      agent.busy = status.phase == AgentPhase::Busy;
      agent.status = std::move(status);
      s_.agents.push_back(std::move(agent));
    }
  }

  void templates() {
    for (std::size_t i = 0; i < shape_.templates; ++i) {
      const GroupRecord& room = s_.groups[i % s_.groups.size()];
      // Templates go round the rooms: with 4 rooms the fifth template is back in the first one.
      // launches() later takes the room from the template it uses.
      s_.templates.push_back(WorkerTemplate{id(), room.workspace_id, room.id, fmt::format("Builder template {}", i + 1),
                                            static_cast<ProviderKind>(i % 5), i % 2 ? "gpt-5-codex" : "", i % 3 != 0});
    }
  }

  void managers() {
    // Counts the roles handed out. Agents are taken in list order and wrap round, so there should
    // be at least as many agents as managers if no agent is to hold two roles.
    std::size_t next_agent = 0;
    const auto role = [&](ManagerScope scope) {
      ManagerRecord record;
      record.agent_id = s_.agents[next_agent++ % s_.agents.size()].id;
      record.scope = scope;
      record.role_revision = id();
      // next_agent has already moved on, so the first role gets value 1 and not 0. State and mode
      // use the same remainder and therefore change together.
      record.state = static_cast<ManagerRunState>(next_agent % 3);
      record.wake_on_report = record.state == ManagerRunState::Paused;
      record.policy.instructions = prose(rng_, 120);
      record.policy.mode = static_cast<ManagerMode>(next_agent % 3);
      // At most the first six templates are allowed, whichever rooms they belong to.
      for (std::size_t t = 0; t < std::min<std::size_t>(s_.templates.size(), 6); ++t)
        record.policy.allowed_templates.push_back(s_.templates[t].id);
      // Only a manager in the AlwaysAvailable mode gets a schedule here.
      if (record.policy.mode == ManagerMode::AlwaysAvailable) record.policy.schedule_minutes = 15;
      record.turns_this_run = 3;
      // The bucket and the day below agree with the 1700000000 seconds used for times elsewhere:
      // divided by 60 that is 28333333, and divided by 86400 it is 19675.
      record.minute_bucket = 28333333;
      record.turns_this_minute = 1;
      record.utc_day = 19675;
      record.turns_today = 7;
      // Only a Running manager has an open decision. Its number comes from the shared counter, so
      // the state also affects the ids that follow.
      if (record.state == ManagerRunState::Running) record.active_decision_id = fmt::format("decision-{}", id());
      record.no_progress_count = 1;
      s_.managers.push_back(std::move(record));
    };
    // Workspace roles come first: agent w sits in workspace 10 + w, so each of these managers
    // belongs to the workspace it manages, and managers[0] is the one of workspace 10.
    for (std::size_t w = 0; w < shape_.workspaces; ++w) role(WorkspaceScope{WorkspaceId(10 + w)});
    // Stops at the last room when more room managers are asked for than there are rooms.
    for (std::size_t r = 0; r < shape_.room_managers && r < s_.groups.size(); ++r)
      role(GroupScope{s_.groups[r].workspace_id, s_.groups[r].id});
  }

  void plans() {
    // Writing goes through edit(), which is called once here and not for each plan.
    plans_index::PlanIndex& index = s_.plans_index.edit();
    for (std::size_t i = 0; i < shape_.plans; ++i) {
      plans_index::PlanMetadata entry;
      entry.workspace_id = workspace(i);
      entry.name = fmt::format("plan-{}", i + 1);
      entry.metadata_revision = 1 + i % 4;
      entry.last_seen_title = fmt::format("Plan {}", i + 1);
      entry.last_seen_content_revision = hex16(rng_.next());
      index.plans.push_back(std::move(entry));
    }
  }

  plans_index::PlanLink link(std::size_t plan, plans_index::PlanLinkRole role) {
    plans_index::PlanLink link;
    // Wraps round the plan names: with 10 plans, plan 10 gives "plan-1". The max keeps the
    // division from being by zero when there are no plans.
    link.name = fmt::format("plan-{}", plan % std::max<std::size_t>(shape_.plans, 1) + 1);
    link.role = role;
    // A fresh random value, not the revision the index holds for that plan, so the two are not
    // expected to match.
    link.pinned_content_revision = hex16(rng_.next());
    link.pinned_metadata_revision = 1;
    link.linked_at = 1700000000 + plan;
    return link;
  }

  void tasks() {
    for (std::size_t i = 0; i < shape_.tasks; ++i) {
      ManagedTask task;
      task.id = ManagedTaskId(id());
      const AgentRecord& worker = s_.agents[i % s_.agents.size()];
      // The next agent in the list, so with two or more agents nobody reviews their own task.
      const AgentRecord& reviewer = s_.agents[(i + 1) % s_.agents.size()];
      task.workspace_id = worker.workspace_id;
      task.group_id = worker.group_id;
      task.title = fmt::format("Implement part {} of the release", i + 1);
      task.attempt = 1 + static_cast<std::uint32_t>(i % 3);
      // Runs from 10 to 16, which leaves room for the places below that subtract 1 or 2 and keeps
      // it above the revisions 4 and 5 in the amendment record.
      task.revision = 10 + i % 7;
      // Tasks 4, 13, 22 and so on hold their description by reference; the inline text stays empty
      // and pad() leaves them alone.
      if (i % 9 == 4) {
        task.description_ref = PlanFieldReference{fmt::format("task-{}-description", task.id.value), hex16(rng_.next()),
                                                  task.revision - 1, shape_.task_text + 120, prose(rng_, 160)};
      } else {
        task.description = prose(rng_, shape_.task_text);
      }
      task.acceptance_criteria = prose(rng_, shape_.task_text / 4 + 20);
      task.plan_links.push_back(link(i, plans_index::PlanLinkRole::ImplementationSpec));
      if (i % 2) task.plan_links.push_back(link(i + 1, plans_index::PlanLinkRole::Evidence));
      task.assignee_id = worker.id;
      task.reviewer_id = reviewer.id;
      // The parent is at half the index and so already exists: task 8 points to 4, and 4 to 2.
      // Index 0 is left out because it would have to be its own parent.
      if (i > 0 && i % 4 == 0) task.parent_task_id = s_.tasks[i / 2].id;
      // Looks back at most three tasks and takes each with even odds. Since a dependency points
      // only to an earlier task, there can be no cycle and no duplicate; d <= i keeps the index
      // from wrapping below zero.
      for (std::size_t d = 1; d <= 3 && d <= i; ++d)
        if (rng_.chance(0.5)) task.dependencies.push_back(s_.tasks[i - d].id);
      task.state = static_cast<ManagedTaskState>(i % 11);
      if (i % 3 != 2) {
        TaskResult result;
        result.summary = prose(rng_, 200);
        for (int e = 0; e < 3; ++e)
          result.evidence.push_back(EvidenceReference{fmt::format("test run {}", e), fmt::format("ctest -R part{}", e), false});
        // Both branches are wrapped in the variant type because the conditional operator needs one
        // common type.
        result.provenance = i % 2 ? TaskResultProvenance{AssigneeSubmitted{worker.id, task.attempt}}
                                  : TaskResultProvenance{SessionHarvested{worker.id, task.attempt, 500 + i}};
        task.result = std::move(result);
      }
      if (i % 4 == 1)
        task.last_review = ReviewRecord{reviewer.id, false, prose(rng_, 300), task.revision - 2};
      if (i % 6 == 5) {
        task.prior_cancellations.push_back(
            CancellationRecord{"User", "Superseded by a newer plan", 1700000100, ManagedTaskState::Running, 77, 1700000160});
        task.cancellation = CancellationRecord{fmt::format("Agent(AgentId({}))", reviewer.id), "Duplicate of another task",
                                               1700000200, ManagedTaskState::Queued, std::nullopt, std::nullopt};
      }
      // Only the criteria differ in this record: the description's digest stands on both sides,
      // while the criteria go from the digest of a placeholder text to that of the present one.
      // For a description held by reference, the digest is that of the empty inline text.
      if (i % 5 == 3) {
        const std::string before = ManagerSnapshot::fnv64("old text");
        task.amendment_history.push_back(TaskAmendmentRecord{"User", "Clarified the acceptance criteria", 1700000300, 4, 5,
                                                             false, true, ManagerSnapshot::fnv64(task.description),
                                                             ManagerSnapshot::fnv64(task.description), before,
                                                             ManagerSnapshot::fnv64(task.acceptance_criteria)});
      }
      s_.tasks.push_back(std::move(task));
    }
  }

  void journals() {
    for (std::size_t i = 0; i < s_.tasks.size(); ++i) {
      const ManagedTask& task = s_.tasks[i];
      if (i % 3 == 0) continue;
      // Covers the current attempt and the one before it. Tasks with i % 3 == 0 are skipped above
      // and are the ones with attempt 1, so those left have two journals each: attempt 2 gives 1
      // and 2, attempt 3 gives 2 and 3.
      for (std::uint32_t attempt = task.attempt > 1 ? task.attempt - 1 : 1; attempt <= task.attempt; ++attempt) {
        TaskStepJournal journal;
        journal.task_id = task.id;
        journal.attempt = attempt;
        // Dereferenced without a test because tasks() gives every task an assignee.
        journal.reported_by = *task.assignee_id;
        journal.declared_task_revision = task.revision - 1;
        for (int k = 0; k < 4; ++k) {
          TaskStep step;
          step.label = fmt::format("Step {}: {}", k + 1, words[rng_.below(std::size(words))]);
          step.state = static_cast<TaskStepState>(k % 5);
          if (k % 2) step.changed_at_ms = 1700000000000 + 1000 * k;
          journal.steps.push_back(std::move(step));
        }
        s_.task_step_journals.push_back(std::move(journal));
      }
    }
  }

  void deliveries() {
    // Queued deliveries so far per workspace, indexed by workspace id minus 10.
    std::vector<std::size_t> pending(shape_.workspaces, 0);
    std::uint64_t previous_message = 0;
    for (std::size_t i = 0; i < shape_.deliveries; ++i) {
      const AgentRecord& target = s_.agents[i % s_.agents.size()];
      Delivery d;
      d.id = id();
      d.workspace_id = target.workspace_id;
      d.target_agent_id = target.id;
      // Generation and session are copied from the target, so the delivery belongs to the agent's
      // current process and not to an earlier one.
      d.process_generation = target.generation;
      d.session_id = target.session_id;
      d.request_id = fmt::format("{}", 9000 + i);
      d.provider_turn_id = fmt::format("turn-{}", i);
      d.kind = static_cast<DeliveryKind>(i % 5);
      const std::size_t w = static_cast<std::size_t>(target.workspace_id.value - 10);
      // Every third delivery is queued until its workspace reaches the cap. With the default 60
      // deliveries and a cap of 10, indexes 0, 3, up to 27 are queued; from 30 on all are
      // Finished, except multiples of 7 such as 42, which are Uncertain.
      if (pending[w] < shape_.pending_per_workspace && i % 3 == 0) {
        d.state = DeliveryState::Queued;
        ++pending[w];
      } else {
        d.state = i % 7 == 0 ? DeliveryState::Uncertain : DeliveryState::Finished;
      }
      d.payload = prose(rng_, shape_.payload);
      // The test for an empty task list avoids a division by zero when a preset asks for no tasks.
      // Attempt 1 fits any task, since attempts start there.
      if (d.kind == DeliveryKind::Assignment && !s_.tasks.empty()) {
        d.task_id = s_.tasks[i % s_.tasks.size()].id;
        d.task_attempt = 1;
      }
      if (d.kind == DeliveryKind::Message) {
        d.sender_agent_id = s_.agents[(i + 1) % s_.agents.size()].id;
        // Messages form one chain per workspace; a reply names the chain's previous message.
        d.correlation_id = fmt::format("chain-{}", d.workspace_id.value);
        d.correlation_hop = static_cast<std::uint8_t>(i % 9);
        // Zero means no message has been made yet. The workspace test keeps a reply from naming a
        // message in another workspace's chain.
        if (previous_message) {
          const Delivery* earlier = find_delivery(previous_message);
          if (earlier && earlier->workspace_id == d.workspace_id) d.reply_to_delivery_id = previous_message;
        }
        d.context_included_at_ms = 1700000000000 + i;
        previous_message = d.id;
      }
      if (d.state == DeliveryState::Uncertain) d.last_error = "Provider outcome unknown; inspect before retrying";
      s_.deliveries.push_back(std::move(d));
    }
  }

  // A linear search. The pointer goes into the list, so it should be used before the next delivery
  // is added.
  const Delivery* find_delivery(std::uint64_t delivery) const {
    for (const Delivery& d : s_.deliveries)
      if (d.id == delivery) return &d;
    return nullptr;
  }

  void inbox() {
    // Index 1 is the agent that agents() made Busy; with a single agent the min falls back to
    // index 0.
    const AgentRecord& busy = s_.agents[std::min<std::size_t>(1, s_.agents.size() - 1)];
    Delivery turn;
    turn.id = id();
    turn.workspace_id = busy.workspace_id;
    turn.target_agent_id = busy.id;
    turn.process_generation = busy.generation;
    turn.session_id = busy.session_id;
    turn.kind = DeliveryKind::UserInstruction;
    turn.state = DeliveryState::Accepted;
    turn.payload = "Continue the release checklist.";
    // Built before the turn is moved into the list, because it needs the turn's id. The session is
    // dereferenced directly, as agents() sets one for each agent.
    manager::PeerInboxBatch batch{busy.id, *busy.session_id, "call-1", turn.id, {}, false};
    s_.deliveries.push_back(std::move(turn));
    for (int m = 0; m < 2; ++m) {
      Delivery message;
      message.id = id();
      message.workspace_id = busy.workspace_id;
      message.target_agent_id = busy.id;
      message.process_generation = busy.generation;
      message.session_id = busy.session_id;
      message.kind = DeliveryKind::Message;
      message.state = DeliveryState::Sent;
      // Ends in the same call id the batch was given above; change the two together.
      message.request_id = "tool-inbox:call-1";
      message.payload = "Can you share the failing test name?";
      message.sender_agent_id = s_.agents[0].id;
      // The id must be noted before the message is moved away on the next line.
      batch.messages.push_back(message.id);
      s_.deliveries.push_back(std::move(message));
    }
    s_.peer_inboxes.push_back(std::move(batch));
  }

  void outcomes() {
    for (std::size_t i = 0; i < shape_.outcomes; ++i) {
      const ManagerRecord& role = s_.managers[i % s_.managers.size()];
      // Three commands share a decision: i = 4 gives decision-41 and c1, so the pair of decision
      // and command does not repeat. Every fourth outcome, starting with the first, is a refused
      // one with its own detail text.
      s_.outcomes.push_back(CommandOutcome{role.agent_id, fmt::format("decision-{}", 40 + i / 3), fmt::format("c{}", i % 3),
                                           fmt::format(R"({{"op":"create_task","title":"Part {}"}})", i), i % 4 != 0,
                                           i % 4 ? fmt::format("Created task {}", i) : "Task revision changed"});
    }
  }

  void events() {
    for (std::size_t i = 0; i < shape_.events; ++i) {
      PendingManagerEvent event;
      event.id = id();
      event.manager_id = s_.managers[i % s_.managers.size()].agent_id;
      event.summary = fmt::format("Worker report for task {}: {}", i, prose(rng_, 80));
      event.acknowledged = i % 2 == 0;
      event.trigger_kind = static_cast<ManagerTriggerKind>(i % 4);
      event.subject_id = 1 + i;
      event.subject_revision = 3;
      event.occurrence_count = 1 + static_cast<std::uint32_t>(i % 3);
      // The last trigger lies 500 ms after the first, so the two times are in order for each
      // event.
      event.first_triggered_at_ms = 1700000000000 + i;
      event.last_triggered_at_ms = 1700000000500 + i;
      if (i % 5 == 0) event.wake_blocked_reason = "Explicit user pause blocks automatic wake; trigger retained";
      s_.pending_events.push_back(std::move(event));
    }
  }

  void audit() {
    for (std::size_t i = 0; i < shape_.audit; ++i) {
      AuditRecord record;
      // Audit records have a counter of their own and use up no document ids.
      record.sequence = s_.take_audit_sequence();
      record.actor = i % 2 ? "User" : fmt::format("Agent(AgentId({}))", 1000 + i % 7);
      record.action = i % 3 ? "assign_task" : "create_task";
      record.detail = fmt::format("{} -> {}", 1 + i % 50, 1000 + i % 7);
      s_.audit.push_back(std::move(record));
    }
  }

  void receipts() {
    for (std::size_t i = 0; i < shape_.namespaces; ++i) {
      const AgentRecord& owner = s_.agents[i % s_.agents.size()];
      // The name contains an id from the shared counter, which keeps namespaces distinct. Every
      // eleventh one has its flag set.
      s_.receipt_namespaces.push_back(ReceiptNamespace{fmt::format("ns-{}", hex16(id())), owner.id, i % 11 == 10,
                                                       ManagerSnapshot::fnv64(fmt::format("session-{}", i))});
    }
    // Maps a call number to a namespace and a call id. The pointer stays good because no namespace
    // is added after the loop above.
    const auto call = [&](std::size_t i) -> std::pair<const ReceiptNamespace*, std::string> {
      const ReceiptNamespace& space = s_.receipt_namespaces[i % s_.receipt_namespaces.size()];
      return {&space, fmt::format("call-{}", i)};
    };
    for (std::size_t i = 0; i < shape_.tombstones; ++i) {
      auto [space, call_id] = call(i);
      s_.receipt_tombstones.push_back(ReceiptTombstone{space->namespace_, call_id, space->actor_id,
                                                       hex16(rng_.next()), static_cast<ReceiptClass>(i % 3),
                                                       hex16(rng_.next())});
    }
    for (std::size_t i = 0; i < shape_.receipts; ++i) {
      // Numbering goes on after the tombstones, so no call has both a tombstone and a receipt. By
      // default tombstones hold call-0 to call-19 and receipts call-20 to call-29.
      auto [space, call_id] = call(shape_.tombstones + i);
      std::string body = fmt::format(R"({{"status":"ok","text":"{}"}})", prose(rng_, shape_.receipt_body));
      // Length and digest describe the body and have to be taken before it is moved into the
      // receipt.
      const std::uint64_t length = body.size();
      const std::string digest = ManagerSnapshot::fnv64(body);
      s_.receipts.push_back(ToolReceipt{space->namespace_, call_id, space->actor_id, hex16(rng_.next()),
                                        static_cast<ReceiptClass>(i % 3), std::move(body), length, digest});
    }
  }

  void launches() {
    for (std::size_t i = 0; i < shape_.launches; ++i) {
      LaunchIntent launch;
      launch.initial_prompt = prose(rng_, 120);
      launch.id = id();
      const WorkerTemplate& from = s_.templates[i % s_.templates.size()];
      // The room comes from the template, so the two agree. Without tasks the worker is launched
      // with no task.
      launch.effect = LaunchWorker{from.id, from.group_id, fmt::format("Worker {}", i + 1),
                                   s_.tasks.empty() ? std::nullopt : std::optional(s_.tasks[i % s_.tasks.size()].id)};
      // Odd launches are complete: Finished, with an agent and the assignment done. Even ones are
      // still Queued and have no agent.
      launch.state = i % 2 ? DeliveryState::Finished : DeliveryState::Queued;
      if (i % 2) launch.agent_id = s_.agents[i % s_.agents.size()].id;
      launch.assignment_complete = i % 2 == 1;
      launch.requested_by = s_.managers[0].agent_id;
      // Copied from the same manager that requests the launch, so the expected revision is the one
      // it really has.
      launch.expected_manager_revision = s_.managers[0].role_revision;
      launch.reasoning_effort = i % 3 ? "medium" : "";
      s_.launches.push_back(std::move(launch));
    }
  }

  void hops() {
    PeerHops& hops = s_.peer_hops.edit();
    // The key is the JSON text of a two-element array, for example [10,"chain-3"], so its spelling
    // matters down to the spaces. The values run from 1 to 8.
    for (std::size_t i = 0; i < shape_.peer_hops; ++i)
      hops[fmt::format(R"([{},"chain-{}"])", 10 + i % shape_.workspaces, i)] = static_cast<std::uint8_t>(1 + i % 8);
  }

  void handoffs() {
    manager::HandoffJournal& journal = s_.handoffs.edit();
    journal.initialized = true;
    for (std::size_t i = 0; i < s_.tasks.size() && i < 1000; ++i) {
      const ManagedTask& task = s_.tasks[i];
      // The cursor equals the task's present revision, state and attempt. It has to be written
      // after tasks() has settled them.
      journal.cursors[task.id] = {task.revision, task.state, task.attempt};
      if (i % 10 != 0) continue;
      // Assignee and reviewer are dereferenced without a test because tasks() sets both. Only
      // every tenth task gets this receipt.
      LinkRule rule = collaboration_graph::Graph::default_handoff_rule(
          Link{*task.assignee_id, *task.reviewer_id, "", LinkKind::Handoff, Specialty::Builder, Specialty::Reviewer});
      journal.receipts.push_back(manager::HandoffReceipt{
          task.id, task.revision, rule, manager::HandoffState::Delivered,
          "Queued through the task system; provider execution is not yet confirmed", std::nullopt});
    }
  }

  void remote_commands() {
    for (std::size_t i = 0; i < shape_.remote_commands; ++i)
      s_.remote_commands.push_back(remote_receipt(i, 10 + i % shape_.workspaces));
  }

  void diagnostics() {
    for (std::size_t i = 0; i < shape_.diagnostics; ++i)
      s_.payload_diagnostics.push_back(PayloadDiagnostic{"assignment_composition", 65536, 70000 + i, "description",
                                                         60000, fmt::format("request-{}", i), hex16(rng_.next())});
    for (std::size_t i = 0; i < shape_.quarantined; ++i)
      s_.quarantined.push_back(QuarantinedReference{"task", 90000 + i, "Referenced task no longer exists"});
  }

  // Lengthens task descriptions until the pretty text is exactly `target` bytes: one more ASCII
  // byte of a string adds exactly one byte to the text.
  void pad(std::size_t target) {
    // The document is written out once; after that the size is followed by adding, which spares a
    // full rewrite for each task.
    std::size_t size = pretty(s_).size();
    // Padding can only add bytes, so a shape that is already too large is reported as an error.
    if (size > target) throw std::logic_error(fmt::format("sample of {} bytes exceeds its target {}", size, target));
    for (std::size_t i = 0; i < s_.tasks.size() && size < target; ++i) {
      if (s_.tasks[i].description_ref) continue;
      ManagedTask& task = s_.tasks.edit(i);
      const std::size_t room = max_task_text - task.description.size();
      // Fills each task up to the text limit before going to the next, and the last one only as
      // far as the target needs. The loop also ends when the tasks run out.
      const std::size_t add = std::min(room, target - size);
      // One byte more is made and the first dropped, which leaves exactly add bytes; for add = 0
      // that is the empty string.
      task.description += prose(rng_, add + 1).substr(1);
      size += add;
    }
  }

  Rng rng_;
  Shape shape_;
  ManagerSnapshot s_;
};

// Takes the snapshot by value, so callers can move it in and it is moved out again. An invalid
// sample throws with the check's own message instead of failing later in a test.
ManagerSnapshot checked(ManagerSnapshot snapshot) {
  if (auto valid = snapshot.validate(); !valid) throw std::logic_error("sample snapshot is invalid: " + valid.error());
  return snapshot;
}

}  // namespace

// Also serves as the measure of size for pad() and deliveries(), so the text here must be the same
// form the targets are given in.
std::string pretty(const ManagerSnapshot& snapshot) {
  auto text = base::json::to_pretty(snapshot);
  if (!text) throw std::logic_error(text.error());
  return std::move(*text);
}

ManagerSnapshot sized(Size size) {
  Shape shape;
  // There is no default case: a value not listed would keep the default shape and get no padding.
  switch (size) {
    // Keeps the default single workspace with four rooms and pads to 100000 bytes.
    case Size::S:
      shape.agents = 6;
      shape.tasks = 12;
      shape.task_text = 300;
      shape.deliveries = 30;
      shape.outcomes = 15;
      shape.audit = 44;
      shape.receipts = 6;
      shape.tombstones = 10;
      shape.namespaces = 6;
      shape.peer_hops = 6;
      shape.target_bytes = 100000;
      break;
    case Size::M:
      shape.workspaces = 2;
      shape.rooms_per_workspace = 8;
      shape.agents = 48;
      shape.room_managers = 10;
      shape.templates = 60;
      shape.tasks = 300;
      shape.task_text = 600;
      shape.deliveries = 400;
      shape.pending_per_workspace = 100;
      shape.payload = 300;
      shape.outcomes = 300;
      shape.events = 100;
      shape.audit = 400;
      shape.receipts = 64;
      shape.receipt_body = 1000;
      shape.tombstones = 300;
      shape.namespaces = 200;
      shape.launches = 40;
      shape.peer_hops = 200;
      shape.remote_commands = 50;
      shape.diagnostics = 20;
      shape.quarantined = 10;
      shape.plans = 200;
      shape.target_bytes = 2000000;
      break;
    case Size::L:
      shape.workspaces = 4;
      shape.rooms_per_workspace = 16;
      shape.agents = 64;
      shape.room_managers = 40;
      shape.templates = 256;
      shape.tasks = 1000;
      shape.task_text = 700;
      shape.deliveries = 2000;
      shape.pending_per_workspace = 200;
      shape.payload = 300;
      shape.outcomes = 1000;
      shape.events = 1000;
      shape.audit = 1000;
      shape.receipts = 256;
      shape.receipt_body = 2000;
      shape.tombstones = 2000;
      shape.namespaces = 1000;
      shape.launches = 256;
      shape.peer_hops = 1000;
      shape.remote_commands = 300;
      shape.diagnostics = 256;
      shape.quarantined = 50;
      shape.plans = 1000;
      // One byte below the limit, so the sample stays under it whether the limit itself is allowed
      // or not.
      shape.target_bytes = max_candidate_bytes - 1;
      break;
    case Size::ML:
      shape.workspaces = 3;
      shape.rooms_per_workspace = 12;
      shape.agents = 56;
      shape.room_managers = 24;
      shape.templates = 150;
      shape.tasks = 500;
      shape.task_text = 650;
      shape.deliveries = 800;
      shape.pending_per_workspace = 150;
      shape.payload = 300;
      shape.outcomes = 500;
      shape.events = 400;
      shape.audit = 600;
      shape.receipts = 120;
      shape.receipt_body = 1200;
      shape.tombstones = 800;
      shape.namespaces = 500;
      shape.launches = 150;
      shape.peer_hops = 500;
      shape.remote_commands = 150;
      shape.diagnostics = 120;
      shape.quarantined = 30;
      shape.plans = 500;
      shape.target_bytes = 4 * 1024 * 1024;
      break;
  }
  // The size is part of the seed, so each preset has its own random sequence.
  return checked(Builder(0x5eed0000 + static_cast<std::uint64_t>(size)).build(shape));
}

ManagerSnapshot dependency_graph() {
  Shape shape;
  // The builder adds no tasks here, so the graph below is the whole task list and can use all
  // max_tasks places.
  shape.tasks = 0;
  Builder builder(0xdeb5);
  ManagerSnapshot s = builder.build(shape);
  // Task k depends on the 128 tasks before it where there are that many: the deepest and widest
  // acyclic graph the limits allow, which a walk from every task pays for in full.
  for (std::size_t i = 0; i < max_tasks; ++i) {
    ManagedTask task;
    task.id = ManagedTaskId(s.take_next_id());
    task.workspace_id = s.agents[0].workspace_id;
    task.group_id = s.agents[0].group_id;
    task.title = fmt::format("Stage {}", i + 1);
    task.description = "Build the stage.";
    task.acceptance_criteria = "The stage builds.";
    // Takes the nearest earlier tasks, fewer at the start: task 2 depends on 1 and 0, and task 200
    // on 199 down to 72. Pointing only backwards keeps the graph free of cycles.
    for (std::size_t d = 1; d <= max_task_dependencies && d <= i; ++d) task.dependencies.push_back(s.tasks[i - d].id);
    // All tasks hang directly under the first, so the parent tree stays one level deep while the
    // dependencies are deep.
    if (i > 0) task.parent_task_id = s.tasks[0].id;
    s.tasks.push_back(std::move(task));
  }
  return checked(std::move(s));
}

ManagerSnapshot deliveries() {
  Shape shape;
  shape.workspaces = 8;
  shape.rooms_per_workspace = 2;
  shape.agents = 64;
  // inbox() still adds three deliveries, which is why the queue counts and the space left are
  // worked out below and not assumed.
  shape.deliveries = 0;
  Builder builder(0xde11);
  ManagerSnapshot s = builder.build(shape);
  // The builder's generator is private to it, so the payloads get one of their own.
  Rng rng(0xde12);
  std::vector<std::size_t> pending(8, 0);
  for (const Delivery& d : s.deliveries)
    if (is_pending(d.state)) ++pending[d.workspace_id.value - 10];
  // Correlated message chains, one per workspace, filling every workspace's queue to the limit.
  const std::size_t count = max_deliveries - s.deliveries.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t w = i % 8;
    // With 8 workspaces agent w lives in workspace 10 + w, which is what lets w index the pending
    // counts as well.
    const AgentRecord& target = s.agents[w];
    Delivery d;
    d.id = s.take_next_id();
    d.workspace_id = target.workspace_id;
    d.target_agent_id = target.id;
    d.process_generation = target.generation;
    d.session_id = target.session_id;
    d.kind = DeliveryKind::Message;
    d.state = pending[w] < max_pending_deliveries_per_workspace ? DeliveryState::Queued : DeliveryState::Finished;
    if (is_pending(d.state)) ++pending[w];
    // Agent 8 + w is in the same workspace as agent w, since (8 + w) % 8 = w, and is a different
    // agent.
    d.sender_agent_id = s.agents[8 + w].id;
    // 120 letters and an eight-digit number make 128 bytes, for example ending in 00000003 for w =
    // 3.
    d.correlation_id = std::string(120, 'c') + fmt::format("{:08}", w);
    d.correlation_hop = static_cast<std::uint8_t>((i / 8) % 9);
    // Messages go round the 8 workspaces, so the delivery eight places back is the previous one of
    // the same chain. The first eight have no predecessor; looking back from them would reach the
    // inbox deliveries.
    if (i >= 8) d.reply_to_delivery_id = s.deliveries[s.deliveries.size() - 8].id;
    d.payload = "Status?";
    s.deliveries.push_back(std::move(d));
  }
  // Then payloads of the 65536-byte limit, as many as the document's size gate leaves room for.
  std::size_t size = pretty(s).size();
  // Runs from the newest delivery to the oldest; the decrement inside the test lets an unsigned
  // index reach 0 without wrapping. It stops one byte below the document limit.
  for (std::size_t i = s.deliveries.size(); i-- > 0 && size < max_candidate_bytes - 1;) {
    Delivery& d = s.deliveries.edit(i);
    // The smaller of what this payload can still take and what the document can. A full payload
    // gives 0 and stays as it is.
    const std::size_t add = std::min(max_delivery_payload - d.payload.size(), max_candidate_bytes - 1 - size);
    d.payload += prose(rng, add + 1).substr(1);
    size += add;
  }
  return checked(std::move(s));
}

ManagerSnapshot receipts() {
  Shape shape;
  shape.namespaces = max_receipt_namespaces;
  shape.tombstones = max_receipt_tombstones;
  shape.receipts = max_receipts;
  // 256 bodies of 8192 bytes each: 2 MiB.
  shape.receipt_body = 8192 - std::string(R"({"status":"ok","text":""})").size();
  return checked(Builder(0x2ec1).build(shape));
}

ManagerSnapshot maximal() {
  Shape shape;
  shape.workspaces = 1;
  shape.rooms_per_workspace = 2;
  // Five agents give one in each phase used by agents().
  shape.agents = 5;
  shape.room_managers = 1;
  shape.templates = 1;
  // Tasks and message deliveries are written by hand below, so the builder makes none of its own;
  // only the three from inbox() are present beforehand.
  shape.tasks = 0;
  shape.deliveries = 0;
  shape.outcomes = 1;
  shape.events = 1;
  shape.audit = 1;
  shape.receipts = 1;
  shape.tombstones = 1;
  shape.namespaces = 1;
  shape.launches = 1;
  shape.peer_hops = 2;
  shape.remote_commands = 1;
  shape.diagnostics = 1;
  shape.quarantined = 1;
  shape.plans = 2;
  shape.task_text = 40;
  shape.payload = 40;
  shape.receipt_body = 20;
  Builder builder(0x3a11);
  ManagerSnapshot s = builder.build(shape);

  // Every optional value present, in every record kind.
  ManagerRecord& role = s.managers.edit(0);
  role.policy.objective_task_id = ManagedTaskId(1);
  role.policy.schedule_minutes = 30;
  role.active_decision_id = "decision-9";
  role.run_task_ids = {ManagedTaskId(1)};
  for (std::size_t i = 0; i < s.agents.size(); ++i) {
    AgentStatus& status = s.agents.edit(i).status;
    status.interrupted_work = AgentWorkRef{AgentWorkKind::Message, ManagedTaskId(1), 1, 2, "turn-2", "Message delivery 2",
                                          1700000000000, {}};
    status.interrupted_work->progress = {agent_status::ProgressKnowledge::WorkerReported, "Step 2", 1700000000500,
                                         "Worker reported step 2"};
    // Copied after the progress was filled in, so the next work carries it too.
    status.next_work = status.interrupted_work;
    status.reason = "Observed";
    status.last_seen_at_ms = 1700000000000;
    status.changed_at_ms = 1700000000000;
  }
  AgentStatus& busy = s.agents.edit(1).status;
  // Agent 1 is the one in the Busy phase, so it is given current work; the loop above has already
  // set the next work this copies.
  busy.current_work = busy.next_work;
  busy.queued_count = 1;

  // Taken after the last edit of the agents, so both references read finished records. With two
  // rooms, agents 0 and 2 share the first one, which puts worker and reviewer in the same room.
  const AgentRecord& worker = s.agents[0];
  const AgentRecord& reviewer = s.agents[2];
  // Makes tasks that differ only in id, title and where the result came from. It is called once
  // for each kind of provenance used here.
  const auto task = [&](TaskResultProvenance provenance) {
    ManagedTask t;
    t.id = ManagedTaskId(s.take_next_id());
    t.workspace_id = worker.workspace_id;
    t.group_id = worker.group_id;
    t.title = fmt::format("Ship feature {}", t.id.value);
    // Description and criteria are both held by reference, so the inline texts stay empty.
    t.description_ref = PlanFieldReference{"feature-description", "0123456789abcdef", 3, 210, "Build the feature"};
    t.acceptance_criteria_ref = PlanFieldReference{"feature-criteria", "fedcba9876543210", 3, 120, "Tests pass"};
    t.plan_links = {plans_index::PlanLink{"plan-1", plans_index::PlanLinkRole::ImplementationSpec,
                                          plans_index::PlanLinkRequirement::Required, "00112233445566ff", 1, 1700000000}};
    t.state = ManagedTaskState::Cancelled;
    t.assignee_id = worker.id;
    t.reviewer_id = reviewer.id;
    t.dependencies = {};
    t.attempt = 2;
    // The review (8), the amendment (5 to 6) and the field references (3) all name earlier
    // revisions than this one.
    t.revision = 9;
    t.result = TaskResult{"Implemented", {EvidenceReference{"unit tests", "ctest -R feature", false}}, false,
                          std::move(provenance)};
    t.last_review = ReviewRecord{reviewer.id, false, "Please add the edge cases", 8};
    t.cancellation = CancellationRecord{"User", "No longer needed", 1700000400, ManagedTaskState::Running, 77,
                                        1700000460};
    t.prior_cancellations = {CancellationRecord{"Agent(AgentId(1002))", "Paused for the freeze", 1700000100,
                                                ManagedTaskState::Queued, 70, 1700000100}};
    t.amendment_history = {TaskAmendmentRecord{"User", "Sharper criteria", 1700000200, 5, 6, true, true,
                                               ManagerSnapshot::fnv64("a"), ManagerSnapshot::fnv64(""),
                                               ManagerSnapshot::fnv64("b"), ManagerSnapshot::fnv64("")}};
    return t;
  };
  s.tasks.push_back(task(AssigneeSubmitted{worker.id, 2}));
  ManagedTask second = task(SessionHarvested{worker.id, 1, 41});
  // The second task has the first as both parent and dependency, which is why the first must
  // already be in the list.
  second.parent_task_id = s.tasks[0].id;
  second.dependencies = {s.tasks[0].id};
  s.tasks.push_back(std::move(second));
  s.tasks.push_back(task(LegacyUnknown{}));
  s.task_step_journals.push_back(TaskStepJournal{s.tasks[0].id, 2, worker.id, 8,
                                                 {TaskStep{"Write the tests", TaskStepState::Done, 1700000000100},
                                                  TaskStep{"Implement", TaskStepState::InProgress, 1700000000200}},
                                                 false});

  Delivery original;
  original.id = s.take_next_id();
  original.workspace_id = worker.workspace_id;
  original.target_agent_id = worker.id;
  original.process_generation = worker.generation;
  original.session_id = worker.session_id;
  original.request_id = "17";
  original.provider_turn_id = "turn-17";
  original.task_id = s.tasks[0].id;
  original.task_attempt = 2;
  original.kind = DeliveryKind::Message;
  original.state = DeliveryState::Uncertain;
  original.payload = "Please review the change.";
  original.last_error = "Provider outcome unknown";
  original.retry_of = 3;
  original.sender_agent_id = reviewer.id;
  original.correlation_id = "review-chain";
  original.correlation_hop = 1;
  original.context_included_at_ms = 1700000000900;
  original.unsent_retries = 1;
  original.retry_after = 1700000001000;
  // Copied before the original is moved away, so it has the same optional values; id, hop and the
  // link back are then changed. Its id is drawn later, so the reply points to an older delivery.
  Delivery reply = original;
  reply.id = s.take_next_id();
  reply.correlation_hop = 2;
  reply.reply_to_delivery_id = original.id;
  s.deliveries.push_back(std::move(original));
  s.deliveries.push_back(std::move(reply));

  LaunchIntent& launch = s.launches.edit(0);
  launch.error = "Template no longer exists";
  launch.agent_id = worker.id;
  launch.room_manager = true;
  // launch refers into the list, so both copies are made before anything is appended, which could
  // make the reference invalid. Each copy takes a new id and another kind of effect.
  LaunchIntent dispatch = launch;
  dispatch.id = s.take_next_id();
  // The first delivery is the turn that inbox() added, as the builder made no others before it.
  dispatch.effect = Dispatch{s.deliveries[0].id};
  LaunchIntent attention = launch;
  attention.id = s.take_next_id();
  attention.effect = NeedsAttention{s.managers[0].agent_id, "Manager model-turn budget reached"};
  s.launches.push_back(std::move(dispatch));
  s.launches.push_back(std::move(attention));

  manager::HandoffJournal& handoffs = s.handoffs.edit();
  handoffs.receipts.push_back(manager::HandoffReceipt{
      s.tasks[0].id, 9,
      LinkRule{Link{worker.id, reviewer.id, "review", LinkKind::Handoff, Specialty::Builder, Specialty::Reviewer},
               "Review the result.", RuleTrigger::WorkReady, 2},
      manager::HandoffState::Escalated, "Multiple handoff routes match this outcome; choose one explicitly",
      s.tasks[1].id});
  // Matches the revision, state and attempt of the first task above; change them together.
  handoffs.cursors[s.tasks[0].id] = {9, ManagedTaskState::Cancelled, 2};

  PendingManagerEvent& event = s.pending_events.edit(0);
  event.delivery_id = 14;
  event.control_delivery_id = 15;
  s.remote_commands.edit(0).prompt_binding = "prompt-binding-1";
  return checked(std::move(s));
}

workspace_commands::Receipt remote_receipt(std::size_t index, std::uint64_t workspace) {
  workspace_commands::Receipt receipt;
  receipt.principal = "account-7";
  receipt.device = fmt::format("device-{}", index % 3);
  receipt.workspace = workspace;
  receipt.remote_workspace = "laptop-workspace";
  receipt.id = fmt::format("cmd-{}", index);
  // The command repeats the receipt's id and remote workspace. All its fields are set before the
  // digest is taken, because the digest is computed from the command.
  receipt.command.id = receipt.id;
  receipt.command.workspace = receipt.remote_workspace;
  receipt.command.incarnation = "host-1";
  receipt.command.action = workspace_commands::TaskField{1 + index, 1, manager::TaskField::Description, std::nullopt};
  receipt.digest = *workspace_commands::digest(receipt.command);
  receipt.outcome = workspace_commands::Outcome::Completed;
  receipt.detail = "Task field moved";
  return receipt;
}

// Sets only ids, dependencies and parents, and runs no check, so the list may contain cycles,
// duplicates and unknown ids. A larger flaws value makes bad references more likely.
manager::SharedList<ManagedTask> random_dependency_tasks(std::uint64_t seed, std::size_t count,
                                                         std::size_t max_dependencies, double flaws) {
  Rng rng(seed);
  SharedList<ManagedTask> tasks;
  tasks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ManagedTask task;
    task.id = ManagedTaskId(i + 1);
    // The count runs from 0 to max_dependencies inclusive.
    const std::size_t n = rng.below(max_dependencies + 1);
    for (std::size_t k = 0; k < n; ++k) {
      std::uint64_t dependency = 0;
      // Ids run from 1 to count, so with count = 10 this gives 11 to 15, none of which exists.
      if (rng.chance(flaws * 0.05)) dependency = count + 1 + rng.below(5);                  // missing
      else if (rng.chance(flaws * 0.02)) dependency = i + 1;                                 // itself
      else if (rng.chance(flaws * 0.05) || i == 0) dependency = 1 + rng.below(count);        // any, maybe later
      else dependency = 1 + rng.below(i);                                                     // earlier
      task.dependencies.push_back(ManagedTaskId(dependency));
    }
    // About three tasks in ten get a parent. It may be a later task, so parent cycles can occur
    // even when flaws is 0.
    if (rng.chance(0.3)) {
      if (rng.chance(flaws * 0.05)) task.parent_task_id = ManagedTaskId(rng.chance(0.5) ? i + 1 : count + 7);
      else task.parent_task_id = ManagedTaskId(1 + rng.below(count));
      // A random pick can hit the task itself. That parent is dropped unless a draw against flaws
      // keeps it, so with flaws = 0 no task is its own parent.
      if (*task.parent_task_id == task.id && !rng.chance(flaws)) task.parent_task_id.reset();
    }
    tasks.push_back(std::move(task));
  }
  return tasks;
}

// Repeats what the record already says about the agent, so that only the time, given by the
// caller, is new. Fields not set here keep their defaults.
agent_status::AgentObservation observation_of(const manager::AgentRecord& agent, std::uint64_t observed_at_ms) {
  agent_status::AgentObservation o;
  o.display_name = agent.display_name;
  o.session_id = agent.session_id;
  o.agent_id = agent.id;
  o.workspace_id = agent.workspace_id;
  o.group_id = agent.group_id;
  o.generation = agent.generation;
  o.observed_at_ms = observed_at_ms;
  o.busy = agent.is_busy();
  o.dispatch_paused = agent.status.dispatch_paused;
  o.native_tools = agent.status.native_tools;
  o.provider = agent.provider;
  return o;
}

}  // namespace manager_samples
