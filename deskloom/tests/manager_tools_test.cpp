// The manager tool handlers against the manager host with a real store in a temporary folder:
// each refusal is its sentence and changes nothing but the failed receipt the dispatcher records;
// successes store their receipt and outcome in the same transaction as their effect.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "agent_status/agent_status.hpp"
#include "base/fs/file.hpp"
#include "manager_runtime/field_moves.hpp"
#include "manager_tools/collaboration.hpp"
#include "manager_tools/tool_call.hpp"
#include "manager_tools/worker_message.hpp"
#include "plans/plans.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_tools_test {

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using manager::AgentId;
using manager_tools::Caller;
using manager_tools::ToolCallRef;

// Parses text that a test wrote itself. A malformed text is recorded as a failure of the running
// test without ending it, since EXPECT_TRUE carries on, and the default Value gives the caller
// something to hold until its own checks fail as well.
Value json(std::string_view text) {
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Value();
}

// Gives each test a host of its own: one workspace with three rooms and four agents, all placed in
// Backend, with manager_id running as manager of the whole workspace. The names are chosen for
// their clashes: two agents are both called "Twin", and two rooms differ in letter case alone, so
// tests can ask for a name that matches more than one.
class ManagerTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated suffix over the six X characters in place, so the pattern has
    // to be a writable array; a pointer to a string literal would not do.
    char pattern[] = "/tmp/loomhall-tools-XXXXXX";
    root = mkdtemp(pattern);
    host = manager_runtime::Managers::load_from(root / "manager-state.json", true);
    ASSERT_TRUE(host.storage_healthy()) << host.storage_error();
    // "QA" and "qa" are separate rooms on purpose. A launch compares names without regard to case,
    // so "backend" finds Backend while "qa" matches two rooms and is refused. Moving an agent to
    // "QA" does find room 12, so the two tools must not be assumed to look rooms up alike.
    host.sync_groups({{backend, workspace, "Backend"}, {qa, workspace, "QA"}, {qa_lower, workspace, "qa"}});
    std::vector<agent_status::AgentObservation> seen;
    // The first element spells out std::pair, which fixes the element type of the list as an agent
    // ID with a C string; the later braces are converted to that type and would not be enough for
    // the deduction by themselves.
    for (auto [id, name] : {std::pair{manager_id, "Lead"}, {worker_id, "Ada"}, {twin_a, "Twin"}, {twin_b, "Twin"}}) {
      agent_status::AgentObservation& o = seen.emplace_back();
      o.agent_id = id;
      o.display_name = name;
      // The session text is derived from the ID, so agent 21 has "session-21". caller() and the
      // receipt lookups build the same text again, so a change of the form has to be made in each
      // of those places.
      o.session_id = "session-" + std::to_string(id.value);
      o.workspace_id = workspace;
      o.group_id = backend;
      o.generation = 1;
      o.observed_at_ms = 1;
      o.provider = structured::ProviderKind::Codex;
      o.native_tools = true;
      o.stopped = false;
      o.busy = false;
      o.dispatch_paused = false;
    }
    // The agents are reported to the host before the edit below names one of them as manager. It
    // is also through this report that the host learns the session texts under which receipts are
    // later looked up.
    host.sync_with_retained(seen, {});
    // Both changes are made in one edit. If the role is refused, the lambda returns that refusal
    // at once and the manager is not set running, so the assertion below prints the first cause.
    auto role = host.edit([&](manager::ManagerEngine& engine) -> base::Status {
      if (auto set = engine.set_manager(manager::WorkspaceScope{workspace}, manager_id, std::nullopt); !set) return set;
      return engine.set_manager_running(manager_id, true);
    });
    ASSERT_TRUE(role) << role.error() << " " << host.state().agents.size() << " " << host.storage_error();
    // Answers from a fixed rule instead of looking at the machine, so the refusal of a provider
    // that is not installed comes out the same wherever the tests run.
    context.installed = [](std::string_view provider) { return provider == "codex"; };
    // A fixed clock lets a test compare a stored time exactly, as the plan link's linked_at is
    // compared with 1'900'000'000.
    context.now = [] { return std::uint64_t{1'900'000'000}; };
  }
  void TearDown() override {
    // Saves may still be under way when a test body ends. Waiting for them, for up to five
    // seconds, comes before the folder is removed, since a late save would otherwise be writing
    // into a folder that is being deleted.
    host.wait_for_saves(std::chrono::seconds(5));
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // The session has to be the one reported in SetUp: it selects the receipt namespace, and a
  // session the host has not observed is refused before the tool runs. Tests that need another
  // kind of caller copy this one and change a single field.
  Caller caller(AgentId id) const { return Caller{id, workspace, false, "session-" + std::to_string(id.value), true}; }

  // One call as the dispatcher makes it: the handler, then the failed receipt of a refusal.
  manager_tools::ToolResult run(AgentId who, std::string_view tool, std::string_view arguments, std::string call_id) {
    // Parsed into a named value that lives until the function returns, because the same call is
    // used twice: by the handler and, after a refusal, for recording the receipt.
    const Value args = json(arguments);
    const ToolCallRef call{call_id, tool, args};
    auto result = manager_tools::manager_tool_call(host, caller(who), call, context);
    // A success has stored its receipt within the handler, so this step is for refusals. It keeps
    // the sentence under the call ID, which lets a retry with that ID be given the first answer.
    // With the host held read-only nothing can be stored here, and the refusal is still returned.
    if (!result) manager_tools::record_failed_tool_receipt(host, caller(who), call, result.error());
    return result;
  }

  // Doubled braces are format escapes for single ones. The title is put in as it stands, without
  // JSON escaping, so it must hold no quote or backslash. The description "d" is relied on later:
  // it is the text that the field move test expects to find in the plan file.
  std::string create(std::string_view title, std::uint64_t room) const {
    return fmt::format(
        R"({{"command":{{"op":"create_task","title":"{}","description":"d","acceptance_criteria":"a","group_id":{},"dependencies":[]}}}})",
        title, room);
  }

  fs::path root;
  // Replaced by a freshly loaded host in SetUp. Since the object is a member of the fixture, its
  // address stays the same, and the derived fixture can hand out a pointer to it.
  manager_runtime::Managers host;
  manager_tools::CallContext context;
  // The workspace, the rooms and the agents draw on separate numbers, so an ID used in the wrong
  // place does not match by chance. Tests also write some as literals: create("Mine", 11) means
  // the Backend room, and "session-21" means the manager.
  manager::WorkspaceId workspace{3};
  manager::GroupId backend{11}, qa{12}, qa_lower{13};
  AgentId manager_id{21}, worker_id{22}, twin_a{23}, twin_b{24};
};

// Runs each refused call twice under one call ID. The first run must leave the four collections at
// the sizes read just before it and store a failed receipt; the second must give the same sentence
// again. Reading the sizes anew for each case keeps the cases independent of one another.
TEST_F(ManagerTools, RefusalsAreTheirSentenceAndChangeNothingButTheFailedReceipt) {
  struct Case {
    AgentId who;
    std::string_view tool;
    std::string arguments;
    std::string_view sentence;  // a prefix of the refusal
  };
  // The cases range over the shape of the arguments, the tool's name, the caller's role and the
  // names within the request. The worker's create_task is well formed, so its refusal can be put
  // down to the missing role, and "Ada" is taken already by a live agent.
  const Case cases[] = {
      {manager_id, "deskloom_task", R"({"command":{},"extra":1})", "Supply exactly one command object"},
      {manager_id, "deskloom_task", R"({"command":"create"})", ""},
      {manager_id, "deskloom_frobnicate", "{}", "Unknown Deskloom manager tool"},
      {worker_id, "deskloom_task", create("Mine", 11), "This agent has no manager role; only managers can coordinate"},
      {manager_id, "deskloom_launch", R"({"group":"qa","task":"t"})",
       "Room name must resolve to exactly one room in this workspace; call deskloom_inspect"},
      {manager_id, "deskloom_launch", R"({"group":"Backend","task":"t","provider":"claude"})",
       "Claude Code is not installed; use Providers & installations"},
      {manager_id, "deskloom_launch", R"({"group":"Backend","task":"t","name":"Ada"})", "Agent Ada already exists"},
      {manager_id, "deskloom_message", R"({"agent":"Twin","text":"hello"})",
       "Recipient must identify one active agent in this workspace"},
      {manager_id, "deskloom_message", R"({"agent":"Ada","text":"hi","mood":"x"})", ""},
      {manager_id, "deskloom_manager", R"({"operation":"assign","room":"Backend"})", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case needs its own call ID. With a shared one, the second case would find the first
    // one's receipt and be given that answer.
    const std::string id = "refused-" + std::to_string(n++);
    const std::size_t tasks = host.state().tasks.size();
    const std::size_t launches = host.state().launches.size();
    const std::size_t templates = host.state().templates.size();
    const std::size_t outcomes = host.state().outcomes.size();
    auto result = run(c.who, c.tool, c.arguments, id);
    ASSERT_FALSE(result) << c.tool << " " << c.arguments;
    // Searching backwards from position 0 can match at the start alone, so this is a test for a
    // prefix: the result is 0 when the refusal begins with the sentence and npos otherwise.
    EXPECT_EQ(result.error().rfind(c.sentence, 0), 0u) << result.error();
    EXPECT_EQ(host.state().tasks.size(), tasks);
    EXPECT_EQ(host.state().launches.size(), launches);
    // A launch may need a template as well as launch entries. Counting the templates shows that a
    // launch refused for its room, provider or agent name has not left a template behind.
    EXPECT_EQ(host.state().templates.size(), templates) << c.arguments;
    EXPECT_EQ(host.state().outcomes.size(), outcomes);
    // Receipts are kept by agent, session namespace and call ID. The namespace has to be asked for
    // through the session, as the host gives it out and the test cannot work it out.
    const auto name = host.state().receipt_namespace_for_session(c.who, "session-" + std::to_string(c.who.value));
    ASSERT_TRUE(name);
    const manager::ReceiptLookup receipt = host.state().receipt(c.who, *name, id);
    ASSERT_TRUE(receipt.receipt) << c.arguments;
    EXPECT_EQ(receipt.receipt->class_, manager::ReceiptClass::Failed);
    // The retry learns the first outcome.
    auto again = run(c.who, c.tool, c.arguments, id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), result.error());
  }
}

// Calls the handler directly with altered callers, so no failed receipt is recorded for the first
// three. The arguments are an empty object throughout; that the answers speak of the session shows
// that it is checked before the arguments are.
TEST_F(ManagerTools, SessionAndRoleChecksComeFirst) {
  Caller stopped = caller(manager_id);
  stopped.stopped = true;
  Caller no_session = caller(manager_id);
  no_session.session.reset();
  Caller fresh = caller(manager_id);
  // The session is present but was not part of the observations in SetUp, so the host has no
  // receipt namespace for it. That is answered as something to retry, unlike a session that is
  // stopped or missing.
  fresh.session = "a-session-never-observed";
  const Value args = json("{}");
  const ToolCallRef call{"c", "deskloom_result", args};
  EXPECT_EQ(manager_tools::manager_tool_call(host, stopped, call, context).error(), "Agent session is stopped");
  EXPECT_EQ(manager_tools::manager_tool_call(host, no_session, call, context).error(), "Agent session is not ready");
  EXPECT_EQ(manager_tools::manager_tool_call(host, fresh, call, context).error(),
            "Durable receipt namespace is initializing; retry after manager state is saved");
  // Pausing keeps the role and takes away the right to act: the same agent is still the manager,
  // and a create_task that is otherwise well formed is refused until it is resumed.
  auto paused = host.edit([&](manager::ManagerEngine& engine) { return engine.set_manager_running(manager_id, false); });
  ASSERT_TRUE(paused) << paused.error();
  auto refused = run(manager_id, "deskloom_task", create("Held", 11), "paused-1");
  EXPECT_EQ(refused.error(), "Manager is paused; resume it before performing actions");
}

// Follows three launches: one that makes two agents and a template, one that finds that template
// again, and a repeat of the first call ID, which is answered from its receipt without reaching
// the launch step.
TEST_F(ManagerTools, ALaunchIsAllOrNothingAndReusesItsTemplate) {
  auto launched = run(manager_id, "deskloom_launch", R"({"group":"backend","task":"Build it","name":"Scout","count":2})", "l-1");
  ASSERT_TRUE(launched) << launched.error();
  ASSERT_EQ(launched->at("agents").as_array().size(), 2u);
  // With a count of 2 the given name is made distinct by a number: the second agent of "Scout" is
  // "Scout 2".
  EXPECT_EQ(launched->at("agents").as_array()[1].at("name"), "Scout 2");
  EXPECT_EQ(launched->at("status"), "queued");
  ASSERT_EQ(host.state().templates.size(), 1u);
  // The request gives no provider and writes the room as "backend", and the template's name
  // carries the provider that was filled in and the room in lower case. The next launch writes
  // "Backend" and must still find this template.
  EXPECT_EQ(host.state().templates[0].name, "codex · backend · manager launch");
  EXPECT_EQ(host.state().launches.back().initial_prompt, "Build it");
  auto second = run(manager_id, "deskloom_launch", R"({"group":"Backend","task":"More","name":"Other"})", "l-2");
  ASSERT_TRUE(second) << second.error();
  // The new launch differs in task and agent name, and in how the room is spelled, yet shares
  // provider and room, so the count stays at one. A template for each launch would make it two
  // here.
  EXPECT_EQ(host.state().templates.size(), 1u);
  // A repeat is the first answer, from the receipt; nothing is launched again.
  const std::size_t launches = host.state().launches.size();
  auto repeated = run(manager_id, "deskloom_launch", R"({"group":"backend","task":"Build it","name":"Scout","count":2})", "l-1");
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(*repeated, *launched);
  EXPECT_EQ(host.state().launches.size(), launches);
  // Outcomes are kept up to a limit, so code that reads them cannot count on an old one still
  // being there.
  EXPECT_LE(host.state().outcomes.size(), manager_tools::manager_outcome_limit);
}

// A message sent without a correlation ID is given one made from the call: "native:", the receipt
// namespace and the call ID, joined by colons. The outcome carries the same text as its decision
// ID, so the answer, the outcome and the receipt can be matched up.
TEST_F(ManagerTools, AManagersMessageAnswersWithItsDelivery) {
  auto sent = run(manager_id, "deskloom_message", R"({"agent":"Ada","text":"Please look at the parser"})", "m-1");
  ASSERT_TRUE(sent) << sent.error();
  const auto name = host.state().receipt_namespace_for_session(manager_id, "session-21");
  EXPECT_EQ(sent->at("correlation_id"), Value("native:" + *name + ":m-1"));
  EXPECT_EQ(sent->at("receipt_class"), "applied");
  EXPECT_TRUE(sent->at("delivery_id").is_number());
  const manager::ReceiptLookup receipt = host.state().receipt(manager_id, *name, "m-1");
  ASSERT_TRUE(receipt.receipt);
  EXPECT_EQ(receipt.receipt->class_, manager::ReceiptClass::Applied);
  EXPECT_EQ(host.state().outcomes.back().decision_id, "native:" + *name + ":m-1");
}

}  // namespace

namespace {

// Assigns a task to Ada and then reports on it in ways that do not fit: from an agent without an
// assignment, for another task, with a feedback reference that does not match, and as a submission
// before a plan is linked.
TEST_F(ManagerTools, AWorkersReportIsCheckedAgainstItsOwnAssignment) {
  auto created = run(manager_id, "deskloom_task", create("Report me", 11), "t-1");
  ASSERT_TRUE(created) << created.error();
  // This reference points into the host's state and is read just until the assignment runs. The ID
  // is copied out for later use, and the task is looked up again afterwards, because a call that
  // changes the state may leave an old reference dangling.
  const manager::ManagedTask& task = host.state().tasks.back();
  const std::uint64_t task_id = task.id.value;
  // The expected revision is a fence: the command names the revision it was written for, and a
  // task that has changed since then would refuse it.
  auto assigned = run(manager_id, "deskloom_task",
                      fmt::format(R"({{"command":{{"op":"assign_task","task_id":{},"expected_task_revision":{},"agent_id":{}}}}})",
                                  task_id, task.revision, worker_id.value),
                      "t-2");
  ASSERT_TRUE(assigned) << assigned.error();

  struct Case {
    AgentId who;
    std::string arguments;
    std::string_view sentence;
  };
  // twin_a holds no assignment, so it is refused both as a reporter and as a reader of feedback.
  // Adding 100 to the task ID names a task that this test did not create, and the answer then
  // speaks of the supplied task instead of the step.
  const Case cases[] = {
      {twin_a, R"({"operation":"update_step","step_index":0,"state":"done"})",
       "This agent has no queued or running assignment to report progress against"},
      {worker_id, fmt::format(R"({{"operation":"update_step","task_id":{},"step_index":0,"state":"done"}})", task_id + 100),
       "Supplied task"},
      {twin_a, fmt::format(R"({{"operation":"read_feedback","task_id":{},"review_task_revision":1,"expected_feedback_revision":"0000000000000000"}})", task_id),
       "Only the current task assignee may read its review feedback"},
      {worker_id, fmt::format(R"({{"operation":"read_feedback","task_id":{},"review_task_revision":1,"expected_feedback_revision":"0000000000000000"}})", task_id),
       "Review feedback changed or is unavailable; use the reference from the current assignment"},
      {worker_id, R"({"operation":"dance"})", ""},
  };
  // The call IDs count from zero in table order, and the last checks rely on it: "r-1" is the step
  // update for the other task and "r-3" is the assignee's feedback read. A case inserted before
  // these shifts the numbers.
  int n = 0;
  for (const Case& c : cases) {
    auto refused = run(c.who, "deskloom_report", c.arguments, "r-" + std::to_string(n++));
    ASSERT_FALSE(refused) << c.arguments;
    EXPECT_EQ(refused.error().rfind(c.sentence, 0), 0u) << refused.error();
  }
  // A submission goes through the engine's own checks; its refusal is recorded as failed.
  const manager::ManagedTask* current = host.state().find_task(manager::ManagedTaskId(task_id));
  ASSERT_TRUE(current);
  // Attempt and revision are the current ones, so the report passes those fences and it is the
  // missing plan link that refuses it. With a stale revision the test would meet a different
  // sentence.
  auto submitted = run(worker_id, "deskloom_report",
                       fmt::format(R"({{"operation":"submit","task_id":{},"attempt":{},"expected_task_revision":{},"summary":"Parser written"}})",
                                   task_id, current->attempt, current->revision),
                       "submit-1");
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error(), "Submit refused: task has no linked implementation_spec plan");
  EXPECT_EQ(host.state().receipt(worker_id, *host.state().receipt_namespace_for_session(worker_id, "session-22"), "submit-1")
                .receipt->class_,
            manager::ReceiptClass::Failed);
  // A feedback read leaves no receipt.
  const auto name = host.state().receipt_namespace_for_session(worker_id, "session-22");
  // run() passes this refusal to record_failed_tool_receipt just as it does the others, so it is
  // the recording that leaves feedback reads out. "r-1" went the same way and did leave its
  // receipt.
  EXPECT_FALSE(host.state().receipt(worker_id, *name, "r-3").found());
  EXPECT_TRUE(host.state().receipt(worker_id, *name, "r-1").found());
}

}  // namespace

namespace {

// The plan a worker names is read from the workspace folder as the call runs; every refusal, the
// ones after the link was made included, leaves the task, its plan links and the plan index as
// they were.
TEST_F(ManagerTools, AWorkerLinksItsOwnPlanWhileDeclaringItsSteps) {
  // Plans are looked up under the plans folder of context.folder. It is set before the first call
  // here, since the base fixture leaves it alone.
  const fs::path folder = root / "workspace";
  context.folder = folder.string();
  fs::create_directories(folder / "plans");
  const std::string plan_text = "# Parser plan\n\n1. Write it\n2. Test it\n";
  ASSERT_TRUE(base::fs::write_atomic(folder / "plans" / "parser.md", plan_text));
  ASSERT_TRUE(base::fs::write_atomic(folder / "plans" / "other.md", "# Other plan\n"));
  // The file has 300 × 1024 = 307,200 bytes, too many for the plan to be given a revision. It
  // exists and is found, so its refusal differs from that of the absent plan.
  ASSERT_TRUE(base::fs::write_atomic(folder / "plans" / "huge.md", std::string(300 * 1024, 'x')));
  auto entry = plans::entry(folder.string(), "parser");
  // Three layers have to hold before the revision can be read: the lookup succeeded, it found an
  // entry, and the entry has a revision. The order of the conditions keeps an empty layer from
  // being dereferenced.
  ASSERT_TRUE(entry && *entry && (*entry)->revision);
  const std::string revision = *(*entry)->revision;

  ASSERT_TRUE(run(manager_id, "deskloom_task", create("Plan me", 11), "t-1"));
  const manager::ManagedTaskId task_id = host.state().tasks.back().id;
  // Looks the task up anew at each use. A pointer kept from before a call might refer to a state
  // that the call has replaced, and declare() needs the attempt and revision that hold at the
  // moment.
  const auto task = [&] { return host.state().find_task(task_id); };
  ASSERT_TRUE(run(manager_id, "deskloom_task",
                  fmt::format(R"({{"command":{{"op":"assign_task","task_id":{},"expected_task_revision":{},"agent_id":{}}}}})",
                              task_id.value, task()->revision, worker_id.value),
                  "t-2"));
  // Builds a declaration against the task's present attempt and revision. The offset makes the
  // fence fail on purpose: with 5, a task at revision 2 would be sent 7. The plan and the steps
  // are put in as raw JSON, so the caller has to pass complete values.
  const auto declare = [&](std::string_view plan, std::uint64_t revision_offset = 0,
                           std::string_view steps = R"([{"label":"Write it"},{"label":"Test it"}])") {
    return fmt::format(
        R"({{"operation":"declare_steps","task_id":{},"attempt":{},"expected_task_revision":{},"steps":{},"implementation_plan":{}}})",
        task_id.value, task()->attempt, task()->revision + revision_offset, steps, plan);
  };

  struct Case {
    AgentId who;
    std::string arguments;
    std::string sentence;  // a prefix of the refusal
  };
  // The arguments are built once, before the loop, with the revision the task has now. They stay
  // valid because each refusal must leave the revision unchanged, which the loop checks; a case
  // that altered the task would turn the later ones into revision mismatches.
  const Case cases[] = {
      {worker_id, declare(R"({"name":"absent"})"),
       "Implementation plan was not found; create plans/<name>.md with deskloom_plan or ordinary file tools first"},
      {worker_id, declare(R"({"name":"parser","expected_revision":"0000000000000000"})"),
       fmt::format("Implementation plan revision changed: current={} expected=0000000000000000", revision)},
      {worker_id, declare(R"({"name":"huge"})"), "Implementation plan revision is unavailable"},
      {worker_id, declare(R"({"name":"parser"})", 5), "Worker report revision mismatch"},
      {twin_a, declare(R"({"name":"parser"})"), "Worker report caller mismatch"},
      {worker_id, declare(R"({"name":"parser"})", 0, R"([{"label":"Same"},{"label":"Same"}])"),
       "Step labels must be unique"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "plan-refused-" + std::to_string(n++);
    const std::uint64_t before = task()->revision;
    // A copy of the index itself, not of the pointer to it, so that a change made in place would
    // show in the comparison as well as an exchange of the whole index.
    const plans_index::PlanIndex index = *host.state().plans_index;
    auto refused = run(c.who, "deskloom_report", c.arguments, id);
    ASSERT_FALSE(refused) << c.arguments;
    EXPECT_EQ(refused.error().rfind(c.sentence, 0), 0u) << refused.error();
    EXPECT_EQ(task()->revision, before) << c.arguments;
    EXPECT_TRUE(task()->plan_links.empty()) << c.arguments;
    // A declaration links the plan and then stores the steps. Repeated step labels are a fault of
    // the second part, so progress, links and index are each checked for traces of a half-finished
    // declaration.
    EXPECT_FALSE(host.state().task_step_progress(task_id)) << c.arguments;
    EXPECT_EQ(*host.state().plans_index, index) << c.arguments;
    const auto name = host.state().receipt_namespace_for_session(c.who, "session-" + std::to_string(c.who.value));
    ASSERT_TRUE(name);
    EXPECT_EQ(host.state().receipt(c.who, *name, id).receipt->class_, manager::ReceiptClass::Failed);
  }

  // The revision the worker read is the file's: the plan is linked and the steps are fenced on
  // the revision the link gave the task.
  const std::size_t outcomes = host.state().outcomes.size();
  auto declared = run(worker_id, "deskloom_report",
                      declare(fmt::format(R"({{"name":"parser","expected_revision":"{}"}})", revision)), "declare-1");
  ASSERT_TRUE(declared) << declared.error();
  EXPECT_EQ(declared->at("status"), "steps_declared");
  // Linking the plan and declaring the steps both belong to this one call. The answer must carry
  // the revision that the task ends with, so that the worker can use it as the fence of its next
  // report.
  EXPECT_EQ(declared->at("task_revision"), task()->revision);
  EXPECT_EQ(declared->at("progress").at("total"), 2u);
  ASSERT_EQ(task()->plan_links.size(), 1u);
  const plans_index::PlanLink& link = task()->plan_links[0];
  EXPECT_EQ(link.name, "parser");
  EXPECT_EQ(link.role, plans_index::PlanLinkRole::ImplementationSpec);
  EXPECT_EQ(link.requirement, plans_index::PlanLinkRequirement::Required);
  // The link pins the content revision of the file as it was read, and further down the revision
  // of its index entry. A later edit of the file can therefore be told apart from what was agreed
  // here.
  EXPECT_EQ(link.pinned_content_revision, revision);
  EXPECT_EQ(link.linked_at, 1'900'000'000u);
  const plans_index::PlanMetadata* seen = host.state().plans_index->get(workspace, "parser");
  ASSERT_TRUE(seen);
  EXPECT_EQ(link.pinned_metadata_revision, seen->metadata_revision);
  // The title comes from the heading "# Parser plan" within the file, whereas the link and the
  // index find the plan by its file name, "parser".
  EXPECT_EQ(seen->last_seen_title, "Parser plan");
  // One more outcome for the whole declaration: the plan link made on the way does not add one of
  // its own.
  EXPECT_EQ(host.state().outcomes.size(), outcomes + 1);

  // A second declaration for the attempt links its plan, is refused, and takes the link back.
  const std::uint64_t linked_revision = task()->revision;
  // declare() is evaluated after the first declaration, so it sends the current revision and the
  // refusal is about the steps. Equal revisions before and after, one link and no index entry for
  // "other" together show that the link made during the call was taken back.
  auto again = run(worker_id, "deskloom_report", declare(R"({"name":"other"})"), "declare-2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Steps were already declared for this task attempt");
  EXPECT_EQ(task()->revision, linked_revision);
  EXPECT_EQ(task()->plan_links.size(), 1u);
  EXPECT_FALSE(host.state().plans_index->get(workspace, "other"));
}

}  // namespace

namespace {

// A worker has no manager role but may write to those it works with. Here that is Lead alone: the
// twins are live in the same room and still not offered as recipients.
TEST_F(ManagerTools, AWorkerWritesToWhoeverOwnsItsWork) {
  auto sent = run(worker_id, "deskloom_message", R"({"agent":"Lead","text":"Done with the parser","correlation_id":"x-1"})", "w-1");
  ASSERT_TRUE(sent) << sent.error();
  // A correlation ID supplied by the sender is returned unchanged; the form beginning with
  // "native:" is for messages that bring none.
  EXPECT_EQ(sent->at("correlation_id"), "x-1");
  EXPECT_EQ(sent->at("receipt_class"), "applied");
  struct Case {
    std::string arguments;
    std::string_view sentence;
  };
  // Text of nothing but spaces counts as no message. The correlation ID "é" is two bytes in UTF-8,
  // far below the limit of 128, so it is refused for its character and not for its length.
  const Case cases[] = {
      {R"({"agent":"Twin","text":"hello"})",
       "You can message linked collaborators and the manager/reviewer that owns your work. Available recipients: Lead"},
      {R"({"agent":"Lead","text":"   "})", "Supply an agent, message up to 16 KiB, and optional correlation ID up to 128 bytes"},
      {R"({"agent":"Lead","text":"hi","correlation_id":"é"})",
       "Supply an agent, message up to 16 KiB, and optional correlation ID up to 128 bytes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto refused = run(worker_id, "deskloom_message", c.arguments, "wr-" + std::to_string(n++));
    ASSERT_FALSE(refused) << c.arguments;
    EXPECT_EQ(refused.error(), c.sentence);
  }
  // The same worker once its workspace is gone: the dispatcher finds no workspace for it.
  Caller homeless = caller(worker_id);
  // A default WorkspaceId stands for having no workspace. The session is still the observed one,
  // so the call gets past the session checks and is refused for the workspace.
  homeless.workspace = manager::WorkspaceId{};
  const Value args = json(R"({"agent":"Lead","text":"Still there?"})");
  auto refused = manager_tools::manager_tool_call(host, homeless, ToolCallRef{"w-gone", "deskloom_message", args}, context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Workspace unavailable");
}

}  // namespace

namespace {

using manager_tools::AgentControlOperation;
using manager_tools::LiveAgent;
using workspace_commands::EffectFailure;

// The application around the caller as the tools see it: live agents, a workspace entry whose
// graph is saved in memory, and the effects the tools asked for. `after_effect` runs once an
// effect happened, before the receipt's transaction: a storage fault there makes the effect
// uncertain.
class Place final : public manager_tools::Workplace {
 public:
  bool settings_writable() const override { return writable; }
  std::vector<LiveAgent> live_agents() const override { return live; }
  // A failure set by the test is returned before anything is noted, so an empty `presented` means
  // that no move took effect. On success the action is noted first and effect() runs after it,
  // which leaves the action on record even when the hook then makes storage fail.
  workspace_commands::ExternalResult present(const workspace_commands::AgentPresentation& action) override {
    if (presentation_failure) return *presentation_failure;
    presented.push_back(action);
    effect();
    return std::string("Agent presentation updated");
  }
  // Keeps the same order as the room move: a refusal leaves `controlled` untouched, and a request
  // that was made is noted before the hook runs. The text returned here becomes the "detail" of
  // the tool's answer.
  base::Result<std::string> control(const LiveAgent& agent, AgentControlOperation operation) override {
    if (control_refusal) return base::fail(*control_refusal);
    controlled.emplace_back(agent.id, operation);
    effect();
    return std::string(operation == AgentControlOperation::Stop ? "Provider session stop requested"
                                                                : "Interrupt sent to the Codex turn");
  }
  const collaboration_graph::Graph& graph() const override { return workspace.collaboration; }
  // On a failure the stored graph and the count of saves stay as they were, as with a write that
  // did not happen. On success the given graph replaces the old one whole, so the caller has to
  // pass the complete graph and not a change to it.
  base::Status save_graph(collaboration_graph::Graph graph) override {
    if (save_failure) return base::fail(*save_failure);
    workspace.collaboration = std::move(graph);
    ++saves;
    effect();
    return base::ok();
  }
  // Computed from the workspace at each call and not stored, so a saved change of the graph moves
  // the revision at once, and an edit that still carries the earlier one is refused.
  std::string configuration_revision() const override {
    return manager_tools::workspace_configuration_revision(workspace);
  }
  // The host's own moves between the task and a plan file of the workspace's real folder.
  base::Result<std::string> move_field(manager::AgentId actor, const manager_tools::FieldMove& move) override {
    // Noted before the move is tried, unlike the other effects, so `moves` counts the requests
    // that got here, refused ones included. An empty list shows that the tool's own checks stopped
    // the call earlier.
    moves.push_back(move);
    const manager::Actor who = manager::Actor::of(actor);
    // The plan title decides the direction: with a title the field's text goes out to a new plan,
    // without one it is brought back into the task. Both pass the expected revision on, so the
    // host checks it once more itself.
    auto done = move.plan_title ? host->move_task_field_to_plan(workspace.directory, who, move.task,
                                                                move.expected_revision, move.field, *move.plan_title)
                                : host->reinline_task_field(workspace.directory, who, move.task,
                                                            move.expected_revision, move.field);
    if (done) effect();
    return done;
  }

  // Takes the hook out of after_effect before calling it, so it fires for one effect and a test
  // has to set it again for the next. Calling an empty hook would throw, hence the check.
  void effect() {
    if (after_effect) std::exchange(after_effect, nullptr)();
  }

  bool writable = true;
  std::vector<LiveAgent> live;
  // The two kinds matter to the receipt: a refusal says that nothing happened and is stored as
  // failed, while an uncertain failure says that the change may exist and is stored as uncertain.
  std::optional<EffectFailure> presentation_failure;
  std::optional<std::string> control_refusal;
  std::optional<std::string> save_failure;
  std::function<void()> after_effect;
  std::vector<workspace_commands::AgentPresentation> presented;
  std::vector<std::pair<AgentId, AgentControlOperation>> controlled;
  std::vector<manager_tools::FieldMove> moves;
  manager_runtime::Managers* host = nullptr;
  storage::Workspace workspace;
  int saves = 0;
};

// Adds an application around the manager host, so that tools with effects outside the host can be
// run. The host's records and the place's live agents are separate lists of the same four agents,
// and a test can make them disagree.
class AgentTools : public ManagerTools {
 protected:
  void SetUp() override {
    // The base SetUp comes first: it creates the folder that the workspace directory is placed in
    // and the host that the place points to.
    ManagerTools::SetUp();
    for (auto [id, name] : {std::pair{manager_id, "Lead"}, {worker_id, "Ada"}, {twin_a, "Twin"}, {twin_b, "Twin"}})
      place.live.push_back({id, 1, name});
    place.workspace.name = "Loom";
    place.workspace.id = workspace;
    // Lies within the test's temporary folder, so that plan files written by field moves are
    // removed with it in TearDown.
    place.workspace.directory = (root / "loom").string();
    fs::create_directories(place.workspace.directory);
    // The place and the context hold plain pointers to members of this fixture, which live as long
    // as the test does. Without this one, move_field would have no host to work on.
    place.host = &host;
    context.place = &place;
  }

  manager::GroupId room_of(AgentId id) const {
    for (const manager::AgentRecord& record : host.state().agents)
      if (record.id == id) return record.group_id;
    // An agent the host does not know gives a default room ID, which matches none of the rooms
    // used here, so a comparison fails instead of passing by accident.
    return {};
  }

  // Refused with the sentence (a prefix of it), leaving the failed or uncertain receipt only.
  void expect_refused(AgentId who, std::string_view tool, const std::string& arguments, std::string_view sentence,
                      manager::ReceiptClass kind = manager::ReceiptClass::Failed) {
    // The counter belongs to the fixture, so each use within a test has a new call ID, even when
    // the same arguments are sent again under other conditions, as the move tests do.
    const std::string id = "refused-" + std::to_string(++calls);
    const std::size_t outcomes = host.state().outcomes.size();
    auto result = run(who, tool, arguments, id);
    ASSERT_FALSE(result) << tool << " " << arguments;
    EXPECT_EQ(result.error().rfind(sentence, 0), 0u) << result.error();
    EXPECT_EQ(host.state().outcomes.size(), outcomes) << arguments;
    const auto name = host.state().receipt_namespace_for_session(who, "session-" + std::to_string(who.value));
    const manager::ReceiptLookup receipt = host.state().receipt(who, *name, id);
    ASSERT_TRUE(receipt.receipt) << arguments;
    // The receipt has to be stored for this check, so the helper cannot be used once the host is
    // held read-only; the tests with a storage fault call run() themselves.
    EXPECT_EQ(receipt.receipt->class_, kind) << arguments;
  }

  std::string move(std::string_view agent, std::string_view from, std::string_view to, std::string_view reason = "rebalance") {
    return fmt::format(R"({{"agent":"{}","from_room":"{}","room":"{}","reason":"{}"}})", agent, from, to, reason);
  }

  // A storage fault as the effect happens: the host takes no more transactions.
  void fault_after_effect() {
    // The hook runs within the effect, after it was noted and before the tool commits its receipt.
    // That moment is what matters: a hold placed before the call would refuse it with no effect at
    // all.
    place.after_effect = [this] { host.hold_read_only("disk gone"); };
  }

  Place place;
  int calls = 0;
};

// Goes through the checks that come before the move and then through failures of the move itself.
// Throughout, the list of presented actions must stay empty and Ada must remain in Backend.
TEST_F(AgentTools, AMoveIsRefusedWithItsSentenceBeforeAnyEffect) {
  struct Case {
    AgentId who;
    std::string arguments;
    std::string_view sentence;
  };
  // Several cases also show the order of the checks. The worker asks to move "Twin", which is
  // ambiguous too, but is told of the missing role, so the role is checked before the name.
  // from_room is a fence like a revision: it must name the room the agent is in now.
  const Case cases[] = {
      {manager_id, R"({"agent":"Ada","from_room":"Backend","room":"QA"})", "missing field `reason`"},
      {manager_id, R"({"agent":"Ada","from_room":"Backend","room":"QA","reason":"r","why":1})", "unknown field `why`"},
      {manager_id, move("Ada", "Backend", "QA", "  "), "Supply agent, from_room, room and a reason (1–1024 bytes each)"},
      {worker_id, move("Twin", "Backend", "QA"), "This agent has no manager role; only managers can coordinate"},
      {manager_id, move("Twin", "Backend", "QA"), "Agent must identify exactly one live worker in this workspace"},
      {manager_id, move("Lead", "Backend", "QA"), "Reassign or remove the agent's manager role before moving it"},
      {manager_id, move("Ada", "Backend", "Attic"), "Room name must identify exactly one room in this workspace"},
      {manager_id, move("Ada", "QA", "Backend"), "Agent room changed; inspect and retry with its current from_room"},
  };
  for (const Case& c : cases) expect_refused(c.who, "deskloom_move_agent", c.arguments, c.sentence);

  place.writable = false;
  expect_refused(manager_id, "deskloom_move_agent", move("Ada", "Backend", "QA"),
                 "Settings and command receipts must be writable");
  place.writable = true;
  // Index 1 is Ada, from the order in SetUp. The host still has her record while the application
  // no longer has her session, which is answered differently from an unknown name. She is put back
  // at the same index for the cases that follow.
  place.live.erase(place.live.begin() + 1);
  expect_refused(manager_id, "deskloom_move_agent", move("Ada", "Backend", "QA"), "Live agent session is unavailable");
  place.live.insert(place.live.begin() + 1, LiveAgent{worker_id, 1, "Ada"});
  place.presentation_failure = EffectFailure::refused("Add a desk before moving an agent into this room");
  expect_refused(manager_id, "deskloom_move_agent", move("Ada", "Backend", "QA"),
                 "Add a desk before moving an agent into this room");
  // The same request and the same failing step, but now the outcome is unknown. The sentence gains
  // the "uncertain" prefix and the receipt its own class, which warns the caller that a blind
  // repeat might move the agent twice.
  place.presentation_failure = EffectFailure::uncertain("settings write interrupted");
  expect_refused(manager_id, "deskloom_move_agent", move("Ada", "Backend", "QA"),
                 "uncertain, room change may exist: settings write interrupted", manager::ReceiptClass::Uncertain);
  EXPECT_TRUE(place.presented.empty());
  EXPECT_EQ(room_of(worker_id), backend);
}

TEST_F(AgentTools, AMoveRunsTheRoomMoveThenRecordsTheRoomWithItsReceipt) {
  // Both agents have a place in Backend's graph. Ada's has to go when she changes rooms, and
  // twin_a's must remain, so that a cleanup which drops more than the moved agent is noticed.
  place.workspace.collaboration.positions[worker_id] = collaboration_graph::Placement{backend, 10, 20};
  place.workspace.collaboration.positions[twin_a] = collaboration_graph::Placement{backend, 30, 20};
  // To the room it is already in: the placement stays and nothing is saved.
  auto stay = run(manager_id, "deskloom_move_agent", move("Ada", "Backend", "Backend"), "stay-1");
  ASSERT_TRUE(stay) << stay.error();
  EXPECT_EQ(place.saves, 0);
  EXPECT_TRUE(place.workspace.collaboration.positions.contains(worker_id));

  auto moved = run(manager_id, "deskloom_move_agent", move("Ada", "Backend", "QA"), "move-1");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, json(R"({"agent":"Ada","from_room":"Backend","reason":"rebalance","room":"QA",
                              "session_preserved":true,"status":"applied","tasks_unchanged":true})"));
  // Two actions, one from each call: the move to the room she is already in was also carried out,
  // it just had no placement to clear and nothing to save.
  ASSERT_EQ(place.presented.size(), 2u);
  const workspace_commands::AgentPresentation& action = place.presented.back();
  EXPECT_EQ(action.agent, worker_id.value);
  EXPECT_EQ(action.generation, 1u);
  // The expected name and room are those before the move, and the others are those wanted after
  // it. A move does not rename, so both names are "Ada" while the room goes from 11 to 12.
  EXPECT_EQ(action.expected_name, "Ada");
  EXPECT_EQ(action.name, "Ada");
  EXPECT_EQ(action.expected_group, backend.value);
  EXPECT_EQ(action.group, qa.value);
  EXPECT_EQ(room_of(worker_id), qa);
  // The one save is the removal of Ada's placement. The room itself is recorded by the host
  // together with the receipt, after the effects outside it.
  EXPECT_EQ(place.saves, 1);
  EXPECT_FALSE(place.workspace.collaboration.positions.contains(worker_id));
  EXPECT_TRUE(place.workspace.collaboration.positions.contains(twin_a));
  const auto name = host.state().receipt_namespace_for_session(manager_id, "session-21");
  EXPECT_EQ(host.state().receipt(manager_id, *name, "move-1").receipt->class_, manager::ReceiptClass::Applied);

  // The repeat is answered from the receipt and moves nothing again.
  auto repeated = run(manager_id, "deskloom_move_agent", move("Ada", "Backend", "QA"), "move-1");
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(*repeated, *moved);
  // Still two: the repeat was answered with the stored result. Running it again would have failed
  // instead, as Ada is no longer in Backend.
  EXPECT_EQ(place.presented.size(), 2u);
}

TEST_F(AgentTools, AMoveWhoseCleanupOrReceiptFailsSaysTheRoomMoved) {
  place.workspace.collaboration.positions[worker_id] = collaboration_graph::Placement{backend, 10, 20};
  // The room move is done by the time the graph is saved, so this failure cannot be reported as
  // having no effect. Storage of the host still works, and the uncertain receipt can be kept.
  place.save_failure = "Could not write workspaces.json";
  expect_refused(manager_id, "deskloom_move_agent", move("Ada", "Backend", "QA"),
                 "uncertain, room moved but placement cleanup could not be saved: Could not write workspaces.json",
                 manager::ReceiptClass::Uncertain);
  place.save_failure.reset();
  place.workspace.collaboration.positions.clear();
  fault_after_effect();
  // Backend is accepted as from_room again because the first attempt stopped before the host
  // recorded the new room. This time the cleanup passes and the receipt fails, and since the host
  // takes nothing more, no receipt is looked for.
  auto refused = run(manager_id, "deskloom_move_agent", move("Ada", "Backend", "QA"), "move-2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "uncertain, room moved but command receipt could not be committed: Wait for saving, or resolve the manager "
            "storage error");
  // Both attempts moved the agent in the application, although both were answered with an error.
  EXPECT_EQ(place.presented.size(), 2u);
}

TEST_F(AgentTools, AgentControlIsRefusedWithItsSentenceBeforeAnyEffect) {
  struct Case {
    std::string arguments;
    std::string_view sentence;
  };
  // Three ways of not finding the agent are kept apart: a shared name, an unknown name, and the
  // manager's own name. The last protects the turn that is making the call, since stopping it
  // would end the caller before it had its answer.
  const Case cases[] = {
      {R"({"operation":"pause","agent":"Ada","reason":"r"})", "unknown variant `pause`"},
      {R"({"operation":"stop","agent":"Ada"})", "missing field `reason`"},
      {R"({"operation":"stop","agent":"Ada","reason":" "})",
       "Supply a durable reason for stopping or interrupting an agent; no effect"},
      {R"({"operation":"stop","agent":"Twin","reason":"r"})",
       "That name matches more than one live agent in this workspace; no effect"},
      {R"({"operation":"stop","agent":"Ghost","reason":"r"})",
       "No live agent of that name in this workspace; it may already be stopped"},
      {R"({"operation":"interrupt","agent":"Lead","reason":"r"})",
       "A manager cannot stop or interrupt its own running turn; no effect"},
  };
  for (const Case& c : cases) expect_refused(manager_id, "deskloom_agent", c.arguments, c.sentence);
  // Here the tool's checks all pass and the application itself refuses. Its sentence is passed on
  // unchanged with a failed receipt, because nothing was sent to the agent.
  place.control_refusal = "No turn is running";
  expect_refused(manager_id, "deskloom_agent", R"({"operation":"interrupt","agent":"Ada","reason":"r"})",
                 "No turn is running");
  EXPECT_TRUE(place.controlled.empty());
}

TEST_F(AgentTools, AgentControlChecksTheManagersScope) {
  // A room manager of Backend may not act on an agent in QA.
  auto role = host.edit([&](manager::ManagerEngine& engine) -> base::Status {
    // twin_a becomes manager of the Backend room beside the manager of the workspace. The scope is
    // what the test is about: with a role for the whole workspace, the agent in QA would be within
    // reach.
    if (auto set = engine.set_manager(manager::GroupScope{workspace, backend}, twin_a, std::nullopt); !set) return set;
    manager::ManagerSnapshot& snapshot = engine.host_snapshot();
    for (std::size_t i = 0; i < snapshot.agents.size(); ++i)
      if (snapshot.agents[i].id == worker_id) snapshot.agents.edit(i).group_id = qa;
    return engine.set_manager_running(twin_a, true);
  });
  ASSERT_TRUE(role) << role.error();
  expect_refused(twin_a, "deskloom_agent", R"({"operation":"stop","agent":"Ada","reason":"r"})",
                 "Room manager scope does not cover that agent's room; no effect");
  // A caller whose workspace is not the one it manages.
  Caller elsewhere = caller(manager_id);
  // The role belongs to workspace 3 and the call claims to come from 99. The session is a known
  // one, so it is the comparison of the workspaces that refuses it.
  elsewhere.workspace = manager::WorkspaceId{99};
  const Value args = json(R"({"operation":"stop","agent":"Ada","reason":"r"})");
  auto refused = manager_tools::manager_tool_call(host, elsewhere, {"far-1", "deskloom_agent", args}, context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Manager scope does not cover this workspace; no effect");
  EXPECT_TRUE(place.controlled.empty());
}

TEST_F(AgentTools, AgentControlRecordsItsRequestAndSaysWhenTheReceiptWasLost) {
  // The variant may come as an object with its name as the only key; unknown keys are ignored.
  auto interrupted = run(manager_id, "deskloom_agent",
                         R"({"operation":{"interrupt":null},"agent":"Ada","reason":"stuck","note":"x"})", "c-1");
  ASSERT_TRUE(interrupted) << interrupted.error();
  // The status is "requested" and not "applied": the provider has been asked, and whether the turn
  // has ended is not known yet.
  EXPECT_EQ(interrupted->at("status"), "requested");
  EXPECT_EQ(interrupted->at("operation"), "interrupt");
  EXPECT_EQ(interrupted->at("detail"), "Interrupt sent to the Codex turn");
  EXPECT_EQ(interrupted->at("reason"), "stuck");
  const auto name = host.state().receipt_namespace_for_session(manager_id, "session-21");
  EXPECT_EQ(host.state().outcomes.back().decision_id, "native:" + *name + ":c-1");
  // The outcome keeps the whole answer as JSON text, so it is parsed before the comparison;
  // comparing the texts would make the test depend on the order of the keys.
  EXPECT_EQ(json(host.state().outcomes.back().message), *interrupted);
  ASSERT_EQ(place.controlled.size(), 1u);
  EXPECT_EQ(place.controlled[0], std::pair(worker_id, AgentControlOperation::Interrupt));

  fault_after_effect();
  auto stopped = run(manager_id, "deskloom_agent", R"({"operation":"stop","agent":"Ada","reason":"done"})", "c-2");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(),
            "uncertain, effect may exist: the agent was asked to stop but the durable receipt was not admitted: Wait "
            "for saving, or resolve the manager storage error");
  // The stop was sent even though the call returned an error, which is what the words "effect may
  // exist" tell the manager. Repeating the call could ask a second time.
  EXPECT_EQ(place.controlled.size(), 2u);
}

TEST_F(AgentTools, CollaborationEditsAreRefusedWithTheirSentenceAndLeaveTheGraph) {
  // Read once and used by the whole table. That works because no case may change the graph, and
  // the last lines confirm that the revision is still the same.
  const std::string revision = place.configuration_revision();
  auto roles = [&](std::string_view agent, std::string_view list, std::string_view at) {
    return fmt::format(R"({{"operation":"set_roles","agent":"{}","roles":{},"expected_revision":"{}"}})", agent, list, at);
  };
  // `extra` is placed straight after the last field, so a nonempty one has to begin with its own
  // comma, as the label and the role in the table do.
  auto link = [&](std::string_view op, std::string_view from, std::string_view to, std::string_view extra) {
    return fmt::format(R"({{"operation":"{}","from_agent":"{}","to_agent":"{}","kind":"collaborate","expected_revision":"{}"{}}})",
                       op, from, to, revision, extra);
  };
  struct Case {
    std::string arguments;
    std::string_view sentence;
  };
  // The first case is refused for its revision although the edit is otherwise sound. A link may
  // name a specialty just when its agent has it, so "builder" is refused here; the saving test
  // assigns it to Ada first.
  const Case cases[] = {
      {roles("Ada", R"(["builder"])", "0000"),
       "Workspace changed; call deskloom_inspect and retry with its current workspace_configuration_revision"},
      {roles("Ada", R"(["juggler"])", revision), "unknown variant `juggler`"},
      {R"({"operation":"merge"})", "unknown variant `merge`"},
      {link("remove_link", "Ada", "Lead", R"(,"label":"x")"), "unknown field `label`"},
      {roles("Twin", "[]", revision),
       "Agent name must identify exactly one active agent in this manager's scope; call deskloom_inspect"},
      {link("add_link", "Ada", "Ada", ""), "Choose two different agents; combine specialties on a single agent instead"},
      {link("add_link", "Ada", "Lead", R"(,"from_role":"builder")"), "Assign each selected specialty before creating its route"},
      {link("remove_link", "Ada", "Lead", ""), "Collaboration route not found"},
  };
  for (const Case& c : cases) expect_refused(manager_id, "deskloom_collaboration", c.arguments, c.sentence);
  // A graph that could not be saved is a plain failure: the save is the effect itself, so nothing
  // exists yet. The room move differs, as there the save comes after the effect.
  place.save_failure = "Could not save workspace: disk full";
  expect_refused(manager_id, "deskloom_collaboration", roles("Ada", R"(["builder"])", revision),
                 "Could not save workspace: disk full");
  place.save_failure.reset();
  place.writable = false;
  expect_refused(manager_id, "deskloom_collaboration", roles("Ada", R"(["builder"])", revision),
                 "Host settings and manager receipts must both be writable");
  EXPECT_EQ(place.workspace.collaboration, collaboration_graph::Graph{});
  EXPECT_EQ(place.configuration_revision(), revision);
}

// Each step needs the revision left by the one before, so the edits form a chain: set the roles,
// add a route that uses one of them, remove the route, clear the roles. The last step saves an
// edit whose receipt is then lost.
TEST_F(AgentTools, CollaborationEditsSaveTheGraphThenTheirReceipt) {
  const std::string first = place.configuration_revision();
  auto set = run(manager_id, "deskloom_collaboration",
                 R"({"operation":"set_roles","agent":"Ada","roles":["reviewer","builder","reviewer"],"expected_revision":")" + first + "\"}",
                 "g-1");
  ASSERT_TRUE(set) << set.error();
  // The request gave reviewer, builder and reviewer again; the answer has each once, with builder
  // first. Order and repeats in the request therefore do not reach the stored roles.
  EXPECT_EQ(set->at("result"), json(fmt::format(R"({{"agent":"Ada","agent_id":{},"operation":"set_roles","roles":["builder","reviewer"]}})", worker_id.value)));
  const std::string second = place.configuration_revision();
  EXPECT_NE(second, first);
  EXPECT_EQ(set->at("workspace_configuration_revision"), Value(second));
  EXPECT_EQ(set->at("detail"), "Collaboration configuration saved; specialties and handoffs grant no manager authority");
  EXPECT_EQ(place.workspace.collaboration.summary(worker_id), "Builder + Reviewer");
  // The same request under a new call ID finds the revision moved on.
  expect_refused(manager_id, "deskloom_collaboration",
                 R"({"operation":"set_roles","agent":"Ada","roles":["builder"],"expected_revision":")" + first + "\"}",
                 "Workspace changed; call deskloom_inspect");

  auto linked = run(manager_id, "deskloom_collaboration",
                    R"({"operation":"add_link","from_agent":"Ada","to_agent":"Lead","kind":"handoff","from_role":"builder","label":"ship it","expected_revision":")" +
                        second + "\"}",
                    "g-2");
  ASSERT_TRUE(linked) << linked.error();
  // The request names no to_role, and the answer says null instead of leaving the key out, so a
  // reader of the link finds the same keys each time.
  EXPECT_EQ(linked->at("result").at("link"),
            json(fmt::format(R"({{"from":{},"to":{},"label":"ship it","kind":"handoff","from_role":"builder","to_role":null}})",
                             worker_id.value, manager_id.value)));
  ASSERT_EQ(place.workspace.collaboration.links.size(), 1u);
  auto removed = run(manager_id, "deskloom_collaboration",
                     R"({"operation":"remove_link","from_agent":"Ada","to_agent":"Lead","kind":"handoff","from_role":"builder","expected_revision":")" +
                         place.configuration_revision() + "\"}",
                     "g-3");
  ASSERT_TRUE(removed) << removed.error();
  // A route is removed by its agents, kind and roles; a label in the request would be refused as
  // an unknown field. The answer returns the removed link as it was stored, so its label can be
  // seen once more.
  EXPECT_EQ(removed->at("result").at("link").at("label"), "ship it");
  EXPECT_TRUE(place.workspace.collaboration.links.empty());
  auto cleared = run(manager_id, "deskloom_collaboration",
                     R"({"operation":"set_roles","agent":"Ada","roles":[],"expected_revision":")" + place.configuration_revision() + "\"}",
                     "g-4");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(cleared->at("result").at("roles"), json("[]"));
  // An empty list takes the agent's entry out of the map. Storing an empty set would leave the
  // graph different from one in which she had no specialties.
  EXPECT_FALSE(place.workspace.collaboration.specialties.contains(worker_id));
  const auto name = host.state().receipt_namespace_for_session(manager_id, "session-21");
  EXPECT_EQ(host.state().outcomes.back().decision_id, "native:" + *name + ":g-4");

  // Saved in the settings but not recorded: the change stays and the answer says so.
  fault_after_effect();
  auto uncertain = run(manager_id, "deskloom_collaboration",
                       R"({"operation":"set_roles","agent":"Ada","roles":["writer"],"expected_revision":")" + place.configuration_revision() + "\"}",
                       "g-5");
  ASSERT_FALSE(uncertain);
  EXPECT_EQ(uncertain.error().rfind("uncertain, effect exists in host settings but its durable tool receipt could not be committed: ", 0), 0u)
      << uncertain.error();
  EXPECT_EQ(place.workspace.collaboration.summary(worker_id), "Writer");
}

TEST_F(AgentTools, TaskFieldChecksComeInOrderAndAFailedReceiptRollsTheHostBack) {
  auto created = run(manager_id, "deskloom_task", create("Fields", 11), "t-1");
  ASSERT_TRUE(created) << created.error();
  // A copy, so that its revision stays that of the new task. The helper below goes on sending it
  // after the move has changed the task, which is how the stale request for "Other" comes about.
  const manager::ManagedTask task = host.state().tasks.back();
  // The task ID is taken as text and not as a number, so that a case can send forms which are no
  // valid ID, such as -1 or the quoted "7".
  auto field = [&](std::string_view action, std::string task_id, std::string_view extra) {
    return fmt::format(R"({{"action":"{}","task_id":{},"expected_task_revision":{},"field":"description"{}}})", action,
                       task_id, task.revision, extra);
  };
  const std::string id = std::to_string(task.id.value);
  struct Case {
    std::string arguments;
    std::string_view sentence;
  };
  // Most texts have more than one thing wrong, so the sentence shows which check comes first. With
  // task_id alone the answer is about the action, not the missing revision; with action and
  // task_id it is about the revision, not the missing field. A move that lacks its title gets
  // through to the last check.
  const Case cases[] = {
      {"[]", "deskloom_task_field expects an object"},
      {R"({"task_id":1})", "Supply action"},
      {field("reinline", "-1", ""), "Supply task_id"},
      {field("reinline", "\"7\"", ""), "Supply task_id"},
      {R"({"action":"reinline","task_id":1})", "Supply expected_task_revision"},
      {fmt::format(R"({{"action":"reinline","task_id":{},"expected_task_revision":1,"field":"title"}})", id),
       "Choose description or acceptance_criteria"},
      {field("reinline", "999", ""), "Task not found in this workspace"},
      {field("shuffle", id, ""), "Choose move_to_plan or reinline"},
      {field("move_to_plan", id, ""), "Supply a collision-safe new plan title"},
  };
  for (const Case& c : cases) expect_refused(manager_id, "deskloom_task_field", c.arguments, c.sentence);
  EXPECT_TRUE(place.moves.empty());

  auto moved = run(manager_id, "deskloom_task_field", field("move_to_plan", id, R"(,"title":"Parser notes")"), "f-1");
  ASSERT_TRUE(moved) << moved.error();
  // The file name is made from the title: "Parser notes" becomes parser-notes.
  const fs::path plan = root / "loom" / "plans" / "parser-notes.md";
  auto written = base::fs::read_bounded(plan, 1 << 20);
  ASSERT_TRUE(written);
  // The file begins with a journal line that records the task, its revision before the move and
  // the field, and the moved text follows on the next line. The text is the "d" that create()
  // gives as description.
  EXPECT_EQ(*written, manager_runtime::field_journal_line(task.id, task.revision, manager::TaskField::Description, "d") + "\nd");
  // The revision reported is a hash of the whole file, journal line included, and not of the moved
  // text alone.
  EXPECT_EQ(*moved, json(fmt::format(R"({{"detail":"Moved task field to plans/parser-notes.md at revision {}","status":"applied"}})",
                                     manager::ManagerSnapshot::fnv64(*written))));
  ASSERT_EQ(place.moves.size(), 1u);
  EXPECT_EQ(place.moves[0].task, task.id);
  EXPECT_EQ(place.moves[0].plan_title, "Parser notes");
  // Taken after the move for two uses: its revision is the fence of the re-inline, and the whole
  // copy is what the task must equal again once that has been taken back.
  const manager::ManagedTask after_move = *host.state().find_task(task.id);
  ASSERT_TRUE(after_move.description_ref);
  EXPECT_EQ(after_move.description_ref->name, "parser-notes");
  // The host's own refusal is the answer, with its failed receipt.
  expect_refused(manager_id, "deskloom_task_field", field("move_to_plan", id, R"(,"title":"Other")"),
                 "Task revision changed; nothing was written");

  // The re-inline's own change of the host is taken back when its receipt cannot be stored; the
  // plan file stays.
  fault_after_effect();
  // Written out in full, as the helper would send the revision from before the move and be
  // refused.
  const std::string back = fmt::format(R"({{"action":"reinline","task_id":{},"expected_task_revision":{},"field":"description"}})",
                                       id, after_move.revision);
  auto lost = run(manager_id, "deskloom_task_field", back, "f-2");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().rfind("uncertain, effect may exist: task field operation completed but its durable receipt was "
                               "not committed; an orphan plan may require recovery: ", 0),
            0u)
      << lost.error();
  // The host had already changed the task when storage failed, since the hook runs after a move
  // that succeeded. Comparing the whole task, and not just the reference, shows that text,
  // revision and reference were all put back.
  EXPECT_EQ(*host.state().find_task(task.id), after_move);
  EXPECT_TRUE(fs::exists(plan));
}

}  // namespace

namespace {

// Checks how waiting peer messages are added to a tool's answer. An object keeps its own keys and
// gains one more, while a text or an array has no place for a key and is put under "tool_result"
// of a new object.
TEST(PeerInboxAnswers, MessagesJoinAnObjectOrWrapAnyOtherResult) {
  base::json::Object content;
  content.emplace("messages", base::json::Array{});
  // Both sides are compared as parsed values, so the order in which the keys are written in the
  // expected text does not matter.
  EXPECT_EQ(manager_tools::append_inbox(json(R"({"status":"applied"})"), content),
            json(R"({"incoming_peer_messages":{"messages":[]},"status":"applied"})"));
  EXPECT_EQ(manager_tools::append_inbox(json(R"("done")"), content),
            json(R"({"incoming_peer_messages":{"messages":[]},"tool_result":"done"})"));
  EXPECT_EQ(manager_tools::append_inbox(json("[1]"), content),
            json(R"({"incoming_peer_messages":{"messages":[]},"tool_result":[1]})"));
}

}  // namespace

}  // namespace manager_tools_test
