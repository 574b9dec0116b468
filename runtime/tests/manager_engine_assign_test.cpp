// assign_task: refusals in check order that leave the state as it was, attempts and reviewers,
// delegation to a manager, the reporting notes byte for byte, and the bridge note run by bash with
// names that need quoting.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "manager/engine.hpp"
#include "manager_engine_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_engine_assign_test {

namespace {

using namespace manager;
using namespace engine_support;
using Shape = std::function<void(ManagerSnapshot&)>;

// The revision is the one the sender last saw, and the engine compares it with the task's own.
// Task 7 stands at revision 2 in these tests, so 2 passes that comparison and 1 is refused as
// stale.
ManagerCommand assign(std::uint64_t task, std::uint64_t revision, std::uint64_t agent) {
  return ManagerCommand(ManagerCommand::AssignTask{ManagedTaskId(task), revision, AgentId(agent)});
}

// The rows run from the task itself, through the actor, revision and task state, to the worker and
// the reviewer. Each row starts from a fresh small_state, so no row sees what another one changed.
TEST(AssignTask, RefusalsInCheckOrder) {
  struct Row {
    std::string name;
    Shape shape;
    Actor actor;
    ManagerCommand command;
    std::string refusal;
  };
  // Gives back a shape that adds task 7 after `more` has altered it. The returned lambda holds its
  // own copy of `more`, because the parameter is gone by the time the shape runs. A null `more` is
  // skipped, since calling an empty std::function throws.
  const auto with = [](std::function<void(ManagedTask&)> more) {
    return [more](ManagerSnapshot& s) {
      ManagedTask t = parser_task(7);
      if (more) more(t);
      s.tasks.push_back(t);
    };
  };
  const Shape plain = with(nullptr);
  // Rows with a [&] lambda refer to `plain` and `with`, so both must outlive the loop that runs
  // the shapes. Declaring them in the same test body ensures that.
  const std::vector<Row> rows = {
      {"unknown task", [](ManagerSnapshot&) {}, Actor::user(), assign(7, 2, 200), "Task not found"},
      {"room manager of another room", plain, Actor::of(AgentId(101)), assign(7, 2, 200),
       "Actor cannot operate outside its manager scope"},
      {"stale revision", plain, Actor::user(), assign(7, 1, 200), "Task revision changed"},
      {"running", with([](ManagedTask& t) { t.state = ManagedTaskState::Running; }), Actor::user(), assign(7, 2, 200),
       "Task is not assignable in its current state"},
      {"done", with([](ManagedTask& t) { t.state = ManagedTaskState::Done; }), Actor::user(), assign(7, 2, 200),
       "Task is not assignable in its current state"},
      {"a dependency not done",
       [&](ManagerSnapshot& s) {
         // Task 6 is present but left as parser_task makes it, so the refusal comes from its not
         // being accepted and not from a missing dependency.
         s.tasks.push_back(parser_task(6));
         with([](ManagedTask& t) { t.dependencies = {ManagedTaskId(6)}; })(s);
       },
       Actor::user(), assign(7, 2, 200), "Task dependencies must be accepted before assignment"},
      {"an unknown worker", plain, Actor::user(), assign(7, 2, 999), "Agent status target is not registered"},
      {"a stopped worker",
       [&](ManagerSnapshot& s) {
         plain(s);
         // The argument of edit is a position in the list, not an agent id. Position 2 holds
         // worker 200, the one these rows assign to.
         s.agents.edit(2).status.phase = agent_status::AgentPhase::Stopped;
       },
       Actor::user(), assign(7, 2, 200), "Assignment target is not an active structured agent"},
      {"a worker of another room", plain, Actor::user(), assign(7, 2, 201),
       "Assignment target must belong to the task group"},
      {"a worker held from dispatch",
       [&](ManagerSnapshot& s) {
         plain(s);
         // The hold is written into the status by hand, and the expected text repeats it as
         // phase=Paused with status_revision=1.
         s.agents.edit(2).status.dispatch_paused = true;
         s.agents.edit(2).status.phase = agent_status::AgentPhase::Paused;
       },
       Actor::user(), assign(7, 2, 200),
       "Worker is not assignable: phase=Paused, status_revision=1, queued_count=0, reason=none. Inspect the canonical "
       "agent status and settle or stop genuine work before retrying."},
      {"a worker busy with another task",
       [&](ManagerSnapshot& s) {
         plain(s);
         // Task 8 and delivery 900 have to agree: both name agent 200 and attempt 1. The status is
         // not touched here, yet the refusal reads phase=Busy with status_revision=2, so the busy
         // phase follows from the accepted delivery.
         ManagedTask other = parser_task(8);
         other.state = ManagedTaskState::Running;
         other.assignee_id = AgentId(200);
         other.attempt = 1;
         s.tasks.push_back(other);
         Delivery d;
         d.id = 900;
         d.workspace_id = WorkspaceId(1);
         d.target_agent_id = AgentId(200);
         d.task_id = ManagedTaskId(8);
         d.task_attempt = 1;
         d.kind = DeliveryKind::Assignment;
         d.state = DeliveryState::Accepted;
         d.payload = "work";
         s.deliveries.push_back(d);
       },
       Actor::user(), assign(7, 2, 200),
       "Worker is not assignable: phase=Busy, status_revision=2, queued_count=0, reason=none. Inspect the canonical "
       "agent status and settle or stop genuine work before retrying."},
      {"the worker reviews the task", with([](ManagedTask& t) { t.reviewer_id = AgentId(200); }), Actor::user(),
       assign(7, 2, 200), "Worker cannot be its own reviewer"},
      {"a paused manager", with([](ManagedTask& t) { t.reviewer_id = AgentId(201); }), Actor::user(),
       assign(7, 2, 100), "Start the receiving manager before delegating an objective to it"},
  };
  for (const Row& row : rows) {
    ManagerSnapshot s = small_state();
    row.shape(s);
    // The row's shape comes from `with`, which reaches the task alone, so the manager is paused
    // here by matching the row's name. If the row is renamed without changing this line, the
    // manager keeps running and accepts the objective, as the delegation test below shows.
    if (row.name == "a paused manager") s.managers.edit(0).state = ManagerRunState::Paused;
    ManagerEngine engine = engine_over(s);
    // Taken after the engine is built, so anything that construction does to the state does not
    // count as a change made by the refused command.
    const std::string before = compact(engine.snapshot());
    auto result = engine.apply(row.actor, row.command);
    // A command that is wrongly accepted has no error to read, so the test stops here before the
    // next line asks for one.
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error(), row.refusal) << row.name;
    EXPECT_EQ(compact(engine.snapshot()), before) << row.name;
  }
}

TEST(AssignTask, QueuesTheAssignmentWithItsNotes) {
  ManagerSnapshot s = small_state();
  s.tasks.push_back(parser_task(7));
  s.agents.edit(2).provider = ProviderKind::Claude;  // not native: the bridge notes
  ManagerEngine engine = engine_over(s);
  // Agent 100 may assign in room 10, while agent 101, manager of another room, was refused above
  // for the same task.
  auto result = engine.apply(Actor::of(AgentId(100)), assign(7, 2, 200));
  ASSERT_TRUE(result) << result.error();
  const ManagerSnapshot& after = engine.snapshot();
  const Delivery& d = after.deliveries.back();
  EXPECT_EQ(result->message, "Queued task 7 for agent 200");
  // Applying the command queues the delivery but does not send it. The effect hands the caller the
  // id of the delivery to dispatch next.
  EXPECT_EQ(result->effect, CommandEffect(Dispatch{d.id}));
  const ManagedTask& t = after.tasks[0];
  EXPECT_EQ(t.state, ManagedTaskState::Queued);
  EXPECT_EQ(t.assignee_id, AgentId(200));
  EXPECT_EQ(t.reviewer_id, AgentId(100));  // no room manager of room 10: the workspace manager
  EXPECT_EQ(t.attempt, 1u);                // a fresh task keeps its attempt
  EXPECT_EQ(t.revision, 3u);
  EXPECT_EQ(d.kind, DeliveryKind::Assignment);
  EXPECT_EQ(d.task_attempt, 1u);
  const AgentRecord& reviewer = after.agents[0];
  // The text and the notes both carry revision 3, the one the task has after the assignment, not
  // the 2 sent in the command. A worker that reports with the printed number therefore matches the
  // task.
  EXPECT_EQ(d.payload, parser_task(7).assignment_payload(1, 3, nullptr) +
                           assignment_reporting_notes(false, &reviewer, ManagedTaskId(7), 1, 3));
  EXPECT_EQ(after.audit.back().action, "assign_task");
  EXPECT_EQ(after.audit.back().detail, "7 -> 200");
  EXPECT_EQ(after.audit.back().actor, "Agent(AgentId(100))");
  // The worker's status now names the queued assignment.
  EXPECT_EQ(after.agents[2].status.phase, agent_status::AgentPhase::Queued);
  EXPECT_EQ(after.agents[2].status.next_work, ManagerEngine::delivery_work_ref(d));
}

TEST(AssignTask, AttemptsCancelledTasksAndDelegation) {
  // A failed task is assigned with the next attempt.
  {
    ManagerSnapshot s = small_state();
    ManagedTask t = parser_task(7);
    t.state = ManagedTaskState::Failed;
    s.tasks.push_back(t);
    ManagerEngine engine = engine_over(s);
    // The attempt goes from 1 to 2 because the first one was used up by the failure. The delivery
    // carries the same number, which ties it to this attempt and not to the failed one.
    ASSERT_TRUE(engine.apply(Actor::user(), assign(7, 2, 200)));
    EXPECT_EQ(engine.snapshot().tasks[0].attempt, 2u);
    EXPECT_EQ(engine.snapshot().deliveries.back().task_attempt, 2u);
  }
  // A cancelled task keeps its cancellation among the prior ones.
  {
    ManagerSnapshot s = small_state();
    ManagedTask t = parser_task(7);
    t.state = ManagedTaskState::Cancelled;
    t.cancellation = CancellationRecord{"User", "stop", 5, ManagedTaskState::Todo, std::nullopt, 5};
    s.tasks.push_back(t);
    ManagerEngine engine = engine_over(s);
    ASSERT_TRUE(engine.apply(Actor::user(), assign(7, 2, 200)));
    const ManagedTask& after = engine.snapshot().tasks[0];
    EXPECT_FALSE(after.cancellation);
    // The snapshot received a copy of `t`, so `t` still holds the cancellation as it was before
    // the engine moved it into the list.
    EXPECT_EQ(after.prior_cancellations, std::vector<CancellationRecord>{*t.cancellation});
    const auto& audit = engine.snapshot().audit;
    // The next lines index with size() - 2, which would wrap to a huge number if the audit held
    // fewer than two entries.
    ASSERT_GE(audit.size(), 2u);
    // Resuming is recorded just before the assignment's own entry, hence second from the end. Its
    // attempt=2 is the number after the increase.
    EXPECT_EQ(audit[audit.size() - 2].action, "resume_cancelled_task");
    EXPECT_EQ(audit[audit.size() - 2].detail, "task=7 attempt=2 assignee=200; prior evidence retained");
  }
  // An objective delegated to a running manager.
  {
    ManagerSnapshot s = small_state();
    ManagedTask t = parser_task(7);
    // Without a named reviewer the queue test above ends up with manager 100, who here is the one
    // receiving the task. Naming agent 201 keeps assignee and reviewer apart.
    t.reviewer_id = AgentId(201);
    s.tasks.push_back(t);
    ManagerEngine engine = engine_over(s);
    auto result = engine.apply(Actor::user(), assign(7, 2, 100));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->message, "Delegated objective 7 to manager 100");
    // A manager gets no delivery, so there is nothing to dispatch. The task goes straight to
    // Running, is listed among the manager's run tasks, and its text travels in a pending event.
    EXPECT_FALSE(result->effect);
    const ManagedTask& after = engine.snapshot().tasks[0];
    EXPECT_EQ(after.state, ManagedTaskState::Running);
    EXPECT_EQ(after.assignee_id, AgentId(100));
    EXPECT_EQ(engine.snapshot().managers[0].run_task_ids, std::vector<ManagedTaskId>{ManagedTaskId(7)});
    EXPECT_TRUE(engine.snapshot().deliveries.empty());
    // The event holds the same assignment text a worker would get, at attempt 1 and revision 3,
    // but without the reporting notes.
    EXPECT_EQ(engine.snapshot().pending_events.back().summary,
              "Delegated objective 7: coordinate child work and submit_result only after reviewing it.\n" +
                  parser_task(7).assignment_payload(1, 3, nullptr));
  }
}

TEST(AssignTask, ReportingNotesByteForByte) {
  AgentRecord reviewer = live_agent(100, 1, 10);
  reviewer.display_name = "Ada";
  // The task id, attempt and revision are passed in and printed as given; no task is looked up.
  // The first argument chooses between the native tool wording and the shell commands.
  EXPECT_EQ(assignment_reporting_notes(true, &reviewer, ManagedTaskId(7), 2, 9),
            "\nTo ask a question or report a blocker before finishing, send a deskloom_message to Ada."
            "\nSubmit the final result through native deskloom_report with operation=submit, task_id=7, attempt=2, "
            "expected_task_revision=9 (or the newer task_revision returned by declare_steps), summary and evidence.");
  // The report's request ID begins with task 7 and attempt 2, so another attempt gets another ID.
  // Adjacent string literals are joined without a separator, so the break before :9 adds no byte
  // to the expected text.
  EXPECT_EQ(
      assignment_reporting_notes(false, &reviewer, ManagedTaskId(7), 2, 9),
      "\nTo ask a question or report a blocker before finishing, message Ada through the app bridge: printf '%s' "
      "'{\"agent\":\"Ada\",\"text\":\"your message\"}' | \"$MORVANE_DESKLOOM_EXE\" --deskloom-tool deskloom_message "
      "- report-1 . Use a new request ID per message; reuse one only to retry the same message."
      "\nUse the app bridge for every deskloom_report operation (declare_steps, update_step, and submit). After "
      "writing a plan with ordinary file tools, declare it with implementation_plan {\"name\":\"your-plan-name\"}; "
      "expected_revision is optional only for this file path, and Deskloom pins the exact file it reads. Submit the "
      "final result through the bridge, replacing expected_task_revision below with the newer task_revision returned "
      "by declare_steps: printf '%s' '{\"operation\":\"submit\",\"task_id\":7,\"attempt\":2,\"expected_task_revision\""
      ":9,\"summary\":\"your summary\",\"evidence\":[{\"label\":\"test or artifact\",\"reference\":\"path or "
      "command\"}]}' | \"$MORVANE_DESKLOOM_EXE\" --deskloom-tool deskloom_report - report-7-2-1 . Reuse that request "
      "ID only to retry the same report.");
  // No question note for an inactive reviewer, or without one.
  reviewer.active = false;
  // An inactive reviewer must give exactly the text of no reviewer at all, so nobody is told to
  // message an agent that cannot answer.
  EXPECT_EQ(assignment_reporting_notes(true, &reviewer, ManagedTaskId(7), 2, 9),
            assignment_reporting_notes(true, nullptr, ManagedTaskId(7), 2, 9));
  // The notes start with a line break even when the question note is left out, so they can be
  // appended directly to the assignment text.
  EXPECT_TRUE(assignment_reporting_notes(true, nullptr, ManagedTaskId(7), 2, 9).starts_with("\nSubmit"));
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string and no error, so the caller checks the command's exit status first.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// bash runs the question note's command with a stub tool that keeps what arrives on its standard
// input; python3 reads that as JSON and gives back the agent name, which must be the name as written.
TEST(AssignTask, BridgeNoteCarriesAnyNameThroughTheShell) {
  // The process id keeps two test runs on one machine out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("engine-bridge-note-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream stub(dir / "tool");
    // The stub ignores its arguments and finds its own directory from $0, so the file lands beside
    // it wherever it is called from. The enclosing block closes the stream, so the script is
    // complete on disk before bash starts it.
    stub << "#!/bin/sh\ncat > \"$(dirname \"$0\")/arrived.json\"\n";
  }
  std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
  // The names break different layers. A single quote ends the shell's quoting, a double quote,
  // backslash or line break needs escaping in JSON, and the last two would create the file `pwned`
  // if any part of them ran as a command.
  for (const std::string& name : {std::string("Plain"), std::string("O'Brien"), std::string("say \"hi\""),
                                 std::string("back\\slash"), std::string("two\nlines"), std::string("'; touch pwned; '"),
                                 std::string("$(touch pwned) `x` \u00e9")}) {
    AgentRecord reviewer = live_agent(100, 1, 10);
    reviewer.display_name = name;
    const std::string notes = assignment_reporting_notes(false, &reviewer, ManagedTaskId(7), 1, 2);
    // The command lies between this marker and the words after it. The question note comes first
    // in the text, so the first match is its command and not the one for submitting.
    const std::string start_marker = "through the app bridge: ";
    const std::size_t start = notes.find(start_marker) + start_marker.size();
    const std::size_t end = notes.find(" . Use a new request ID");
    ASSERT_NE(end, std::string::npos) << name;
    {
      std::ofstream script(dir / "note.sh");
      script << notes.substr(start, end - start) << "\n";
    }
    // Without this, a note that never reached the tool would leave the previous name's file in
    // place for python3 to read. Removing a file that is not there yet is no error.
    std::filesystem::remove(dir / "arrived.json");
    // The cd makes a stray `touch pwned` land in the directory checked below. python3 writes the
    // name without a trailing line break, so the comparison can be exact.
    const std::string run = "cd '" + dir.string() + "' && MORVANE_DESKLOOM_EXE='" + (dir / "tool").string() +
                            "' bash note.sh && python3 -c 'import json,sys; sys.stdout.write(json.load(open(\"" +
                            (dir / "arrived.json").string() + "\"))[\"agent\"])' > '" + (dir / "agent.txt").string() +
                            "'";
    // The steps are joined with &&, so 0 means that bash ran the note and python3 found valid JSON
    // with an agent field.
    ASSERT_EQ(std::system(run.c_str()), 0) << name;
    EXPECT_EQ(read_file(dir / "agent.txt"), name);
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned")) << name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

}  // namespace manager_engine_assign_test
