// The manager tool handlers against the manager host with a real store in a temporary folder:
// each refusal is its sentence and changes nothing but the failed receipt the dispatcher records;
// successes store their receipt and outcome in the same transaction as their effect.

#include <gtest/gtest.h>

#include <filesystem>

#include "agent_status/agent_status.hpp"
#include "manager_tools/tool_call.hpp"

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using manager::AgentId;
using manager_tools::Caller;
using manager_tools::ToolCallRef;

Value json(std::string_view text) {
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Value();
}

class ManagerTools : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/loomhall-tools-XXXXXX";
    root = mkdtemp(pattern);
    host = manager_runtime::Managers::load_from(root / "manager-state.json", true);
    ASSERT_TRUE(host.storage_healthy()) << host.storage_error();
    host.sync_groups({{backend, workspace, "Backend"}, {qa, workspace, "QA"}, {qa_lower, workspace, "qa"}});
    std::vector<agent_status::AgentObservation> seen;
    for (auto [id, name] : {std::pair{manager_id, "Lead"}, {worker_id, "Ada"}, {twin_a, "Twin"}, {twin_b, "Twin"}}) {
      agent_status::AgentObservation& o = seen.emplace_back();
      o.agent_id = id;
      o.display_name = name;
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
    host.sync_with_retained(seen, {});
    auto role = host.edit([&](manager::ManagerEngine& engine) -> base::Status {
      if (auto set = engine.set_manager(manager::WorkspaceScope{workspace}, manager_id, std::nullopt); !set) return set;
      return engine.set_manager_running(manager_id, true);
    });
    ASSERT_TRUE(role) << role.error() << " " << host.state().agents.size() << " " << host.storage_error();
    context.installed = [](std::string_view provider) { return provider == "codex"; };
    context.now = [] { return std::uint64_t{1'900'000'000}; };
  }
  void TearDown() override {
    host.wait_for_saves(std::chrono::seconds(5));
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  Caller caller(AgentId id) const { return Caller{id, workspace, false, "session-" + std::to_string(id.value), true}; }

  // One call as the dispatcher makes it: the handler, then the failed receipt of a refusal.
  manager_tools::ToolResult run(AgentId who, std::string_view tool, std::string_view arguments, std::string call_id) {
    const Value args = json(arguments);
    const ToolCallRef call{call_id, tool, args};
    auto result = manager_tools::manager_tool_call(host, caller(who), call, context);
    if (!result) manager_tools::record_failed_tool_receipt(host, caller(who), call, result.error());
    return result;
  }

  std::string create(std::string_view title, std::uint64_t room) const {
    return fmt::format(
        R"({{"command":{{"op":"create_task","title":"{}","description":"d","acceptance_criteria":"a","group_id":{},"dependencies":[]}}}})",
        title, room);
  }

  fs::path root;
  manager_runtime::Managers host;
  manager_tools::CallContext context;
  manager::WorkspaceId workspace{3};
  manager::GroupId backend{11}, qa{12}, qa_lower{13};
  AgentId manager_id{21}, worker_id{22}, twin_a{23}, twin_b{24};
};

TEST_F(ManagerTools, RefusalsAreTheirSentenceAndChangeNothingButTheFailedReceipt) {
  struct Case {
    AgentId who;
    std::string_view tool;
    std::string arguments;
    std::string_view sentence;  // a prefix of the refusal
  };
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
    const std::string id = "refused-" + std::to_string(n++);
    const std::size_t tasks = host.state().tasks.size();
    const std::size_t launches = host.state().launches.size();
    const std::size_t templates = host.state().templates.size();
    const std::size_t outcomes = host.state().outcomes.size();
    auto result = run(c.who, c.tool, c.arguments, id);
    ASSERT_FALSE(result) << c.tool << " " << c.arguments;
    EXPECT_EQ(result.error().rfind(c.sentence, 0), 0u) << result.error();
    EXPECT_EQ(host.state().tasks.size(), tasks);
    EXPECT_EQ(host.state().launches.size(), launches);
    EXPECT_EQ(host.state().templates.size(), templates) << c.arguments;
    EXPECT_EQ(host.state().outcomes.size(), outcomes);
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

TEST_F(ManagerTools, SessionAndRoleChecksComeFirst) {
  Caller stopped = caller(manager_id);
  stopped.stopped = true;
  Caller no_session = caller(manager_id);
  no_session.session.reset();
  Caller fresh = caller(manager_id);
  fresh.session = "a-session-never-observed";
  const Value args = json("{}");
  const ToolCallRef call{"c", "deskloom_result", args};
  EXPECT_EQ(manager_tools::manager_tool_call(host, stopped, call, context).error(), "Agent session is stopped");
  EXPECT_EQ(manager_tools::manager_tool_call(host, no_session, call, context).error(), "Agent session is not ready");
  EXPECT_EQ(manager_tools::manager_tool_call(host, fresh, call, context).error(),
            "Durable receipt namespace is initializing; retry after manager state is saved");
  auto paused = host.edit([&](manager::ManagerEngine& engine) { return engine.set_manager_running(manager_id, false); });
  ASSERT_TRUE(paused) << paused.error();
  auto refused = run(manager_id, "deskloom_task", create("Held", 11), "paused-1");
  EXPECT_EQ(refused.error(), "Manager is paused; resume it before performing actions");
}

TEST_F(ManagerTools, ALaunchIsAllOrNothingAndReusesItsTemplate) {
  auto launched = run(manager_id, "deskloom_launch", R"({"group":"backend","task":"Build it","name":"Scout","count":2})", "l-1");
  ASSERT_TRUE(launched) << launched.error();
  ASSERT_EQ(launched->at("agents").as_array().size(), 2u);
  EXPECT_EQ(launched->at("agents").as_array()[1].at("name"), "Scout 2");
  EXPECT_EQ(launched->at("status"), "queued");
  ASSERT_EQ(host.state().templates.size(), 1u);
  EXPECT_EQ(host.state().templates[0].name, "codex · backend · manager launch");
  EXPECT_EQ(host.state().launches.back().initial_prompt, "Build it");
  auto second = run(manager_id, "deskloom_launch", R"({"group":"Backend","task":"More","name":"Other"})", "l-2");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(host.state().templates.size(), 1u);
  // A repeat is the first answer, from the receipt; nothing is launched again.
  const std::size_t launches = host.state().launches.size();
  auto repeated = run(manager_id, "deskloom_launch", R"({"group":"backend","task":"Build it","name":"Scout","count":2})", "l-1");
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(*repeated, *launched);
  EXPECT_EQ(host.state().launches.size(), launches);
  EXPECT_LE(host.state().outcomes.size(), manager_tools::manager_outcome_limit);
}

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

TEST_F(ManagerTools, AWorkersReportIsCheckedAgainstItsOwnAssignment) {
  auto created = run(manager_id, "deskloom_task", create("Report me", 11), "t-1");
  ASSERT_TRUE(created) << created.error();
  const manager::ManagedTask& task = host.state().tasks.back();
  const std::uint64_t task_id = task.id.value;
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
  int n = 0;
  for (const Case& c : cases) {
    auto refused = run(c.who, "deskloom_report", c.arguments, "r-" + std::to_string(n++));
    ASSERT_FALSE(refused) << c.arguments;
    EXPECT_EQ(refused.error().rfind(c.sentence, 0), 0u) << refused.error();
  }
  // A submission goes through the engine's own checks; its refusal is recorded as failed.
  const manager::ManagedTask* current = host.state().find_task(manager::ManagedTaskId(task_id));
  ASSERT_TRUE(current);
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
  EXPECT_FALSE(host.state().receipt(worker_id, *name, "r-3").found());
  EXPECT_TRUE(host.state().receipt(worker_id, *name, "r-1").found());
}

}  // namespace

namespace {

TEST_F(ManagerTools, AWorkerWritesToWhoeverOwnsItsWork) {
  auto sent = run(worker_id, "deskloom_message", R"({"agent":"Lead","text":"Done with the parser","correlation_id":"x-1"})", "w-1");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->at("correlation_id"), "x-1");
  EXPECT_EQ(sent->at("receipt_class"), "applied");
  struct Case {
    std::string arguments;
    std::string_view sentence;
  };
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
}

}  // namespace
