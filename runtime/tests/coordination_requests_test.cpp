// The tool request readers and checks: widths, null, defaults and aliases of the readers, and
// each refusal of the checks at its boundary.

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.hpp"
#include "coordination/requests.hpp"
#include "manager_ops_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace coordination_requests_test {

namespace {

using namespace coordination;

// A row with broken JSON is reported as a failure of the test with its text, and a default value
// is returned so that the caller can go on. This keeps a typing mistake in a table apart from a
// refusal by the reader under test.
base::json::Value json(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(base::json::Value());
}

// Both members are views, which is fine for the string literals used in the tables. A row built
// from a temporary std::string would leave them dangling.
struct ReadRow {
  std::string_view arguments;
  std::string_view refusal;  // empty: read
};

// The reader judges types, widths and field names, not meaning: task_id 0, an empty summary and an
// empty list of steps all read here.
TEST(CoordinationRequests, WorkerReportReaderTable) {
  // The operation may stand anywhere in the object. Null is accepted for task_id and attempt of
  // update_step, for limit and for implementation_plan, but refused for evidence and offset, which
  // may only be left out. The widths are tested at their edges: attempt takes 4294967295, the
  // largest u32, and refuses 4294967296, while task_id takes 18446744073709551615, the largest
  // u64. Each operation refuses fields that belong to another, such as summary in declare_steps.
  const ReadRow rows[] = {
      {R"({"operation":"update_step","step_index":0,"state":"done"})", ""},
      {R"({"step_index":0,"state":"done","operation":"update_step","task_id":null,"attempt":null})", ""},
      {R"({"operation":"submit","task_id":1,"attempt":1,"expected_task_revision":1,"summary":""})", ""},
      {R"({"operation":"submit","task_id":1,"attempt":1,"expected_task_revision":1,"summary":"s","evidence":null})",
       "invalid type: null"},
      {R"({"operation":"read_feedback","task_id":1,"review_task_revision":1,"expected_feedback_revision":"x"})", ""},
      {R"({"operation":"read_feedback","task_id":1,"review_task_revision":1,"expected_feedback_revision":"x","offset":null})",
       "invalid type: null"},
      {R"({"operation":"read_feedback","task_id":1,"review_task_revision":1,"expected_feedback_revision":"x","limit":null})",
       ""},
      {R"({"operation":"declare_steps","task_id":0,"attempt":1,"expected_task_revision":1,"steps":[],"implementation_plan":null})",
       ""},
      {R"({"operation":"declare_steps","task_id":1,"attempt":1,"expected_task_revision":1,"steps":[],"implementation_plan":{"expected_revision":null}})",
       "missing field `name`"},
      {R"({"operation":"declare_steps","task_id":1,"attempt":4294967295,"expected_task_revision":1,"steps":[]})", ""},
      {R"({"operation":"declare_steps","task_id":1,"attempt":4294967296,"expected_task_revision":1,"steps":[]})",
       "expected u32"},
      {R"({"operation":"declare_steps","task_id":-1,"attempt":1,"expected_task_revision":1,"steps":[]})", "expected u64"},
      {R"({"operation":"declare_steps","task_id":1.5,"attempt":1,"expected_task_revision":1,"steps":[]})", "u64"},
      {R"({"operation":"declare_steps","task_id":18446744073709551615,"attempt":1,"expected_task_revision":1,"steps":[]})",
       ""},
      {R"({"operation":"declare_steps","task_id":1,"attempt":1,"expected_task_revision":1,"steps":[{"label":"x"}],"summary":"s"})",
       "unknown field `summary`"},
      {R"({"operation":"declare_steps","task_id":1,"attempt":1,"expected_task_revision":1,"steps":[{"label":"x","task_id":1}]})",
       "unknown field `task_id`"},
      {R"({"operation":"declare_steps","attempt":1,"expected_task_revision":1,"steps":[]})", "missing field `task_id`"},
      {R"({"operation":"submit","task_id":null,"attempt":1,"expected_task_revision":1,"summary":"s"})", "null"},
      {R"({"operation":"Submit"})", "unknown variant `Submit`"},
      {R"({"task_id":1})", "missing field `operation`"},
      {R"("submit")", "internally tagged enum WorkerReport"},
      {R"({"operation":"update_step","step_index":0,"state":"Done"})", "unknown variant `Done`"},
      {R"({"operation":"submit","task_id":1,"attempt":1,"expected_task_revision":1,"summary":"s","evidence":[{"label":"a"}]})",
       "missing field `reference`"},
      {R"({"operation":"submit","task_id":1,"attempt":1,"expected_task_revision":1,"summary":"s","evidence":["a"]})",
       "struct WorkerReportEvidence"},
  };
  for (const auto& row : rows) {
    auto read = read_worker_report(json(row.arguments));
    if (row.refusal.empty()) {
      EXPECT_TRUE(read.has_value()) << row.arguments << ": " << read.error();
    } else {
      // Has to be an assertion, since the next line reads the error, which exists only when the
      // read failed.
      ASSERT_FALSE(read.has_value()) << row.arguments;
      // Searches for a part of the message, so a row fixes only the telling words and the rest of
      // the sentence may change.
      EXPECT_NE(read.error().find(row.refusal), std::string::npos) << row.arguments << ": " << read.error();
    }
  }
  // The message lists the fields of submit alone, without those of the other operations and
  // without the operation tag.
  auto unknown = read_worker_report(json(R"({"operation":"submit","task_id":1,"attempt":1,"expected_task_revision":1,"summary":"s","step_index":1})"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().find("expected one of `task_id`, `attempt`, `expected_task_revision`, `summary`, `evidence`"),
            std::string::npos)
      << unknown.error();
  auto variant = read_worker_report(json(R"({"operation":"nope"})"));
  EXPECT_NE(variant.error().find("`declare_steps`, `update_step`, `submit`, `read_feedback`"), std::string::npos);

  // The three identifiers are left out entirely, in contrast to the table row that gives two of
  // them as null.
  auto update = read_worker_report(json(R"({"operation":"update_step","step_index":2,"state":"in_progress"})"));
  ASSERT_TRUE(update.has_value());
  // A reference into update, which has to stay alive while step is used. std::get throws if
  // another alternative was read, so it also confirms the operation.
  const auto& step = std::get<UpdateStep>(*update);
  // One expectation covers three optionals: it holds only if none of them is set.
  EXPECT_FALSE(step.task_id || step.attempt || step.expected_task_revision);
  EXPECT_EQ(step.state, manager::TaskStepState::InProgress);
  auto submit = read_worker_report(json(R"({"operation":"submit","task_id":1,"attempt":1,"expected_task_revision":1,"summary":"s"})"));
  // Evidence that is left out becomes an empty list, so code using it needs no separate case for
  // absence.
  EXPECT_TRUE(std::get<Submit>(*submit).evidence.empty());
  auto feedback = read_worker_report(
      json(R"({"operation":"read_feedback","task_id":1,"review_task_revision":1,"expected_feedback_revision":"x"})"));
  EXPECT_EQ(std::get<ReadFeedback>(*feedback).offset, 0u);
  // Null for the inner expected_revision means no revision, while the plan itself is present
  // because it has a name. The table above holds the opposite case, where the name is missing and
  // the read fails.
  auto plan = read_worker_report(json(
      R"({"operation":"declare_steps","task_id":1,"attempt":1,"expected_task_revision":1,"steps":[],"implementation_plan":{"name":"p","expected_revision":null}})"));
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(std::get<DeclareSteps>(*plan).implementation_plan->expected_revision);
}

// The request calls the fields room and prompt, the struct calls them group and task, and either
// spelling reads. Only these two are required; provider, name and count fall back to the defaults
// checked below.
TEST(CoordinationRequests, LaunchReadsDefaultsAndAliases) {
  auto launch = Launch::read(json(R"({"room":"Build","prompt":"Do it"})"));
  ASSERT_TRUE(launch.has_value()) << launch.error();
  EXPECT_EQ(launch->provider, "codex");
  EXPECT_EQ(launch->name, "Worker");
  EXPECT_EQ(launch->group, "Build");
  EXPECT_EQ(launch->task, "Do it");
  EXPECT_EQ(launch->count, 1u);
  EXPECT_TRUE(launch->validate().has_value());
  // The struct's own name group is accepted in place of room, here together with task.
  EXPECT_TRUE(Launch::read(json(R"({"group":"Build","task":"x"})")).has_value());

  // Giving both spellings of one field counts as a duplicate, and messages use the struct's name
  // even if the caller wrote the alias: {"task":"x"} reports a missing group, not a missing room.
  // Null does not select the default provider.
  const ReadRow rows[] = {
      {R"({"room":"a","group":"b","task":"x"})", "duplicate field `group`"},
      {R"({"room":"a","prompt":"x","task":"y"})", "duplicate field `task`"},
      {R"({"task":"x"})", "missing field `group`"},
      {R"({"room":"a"})", "missing field `task`"},
      {R"({"room":"a","prompt":"x","provider":null})", "invalid type: null"},
      {R"({"room":"a","prompt":"x","extra":1})", "unknown field `extra`"},
      {R"({"room":"a","prompt":"x","count":-1})", "expected u64"},
  };
  for (const auto& row : rows) {
    auto read = Launch::read(json(row.arguments));
    ASSERT_FALSE(read.has_value()) << row.arguments;
    EXPECT_NE(read.error().find(row.refusal), std::string::npos) << read.error();
  }
}

// One sentence covers every bound, so the error cannot tell which one was broken. That is why the
// rows carry a description and differ from an accepted request in as little as possible.
TEST(CoordinationRequests, LaunchCheckRefusesEachBoundWithOneSentence) {
  const std::string refusal =
      "Supply a name, existing room, provider model ID (or empty default), 1–15 agents and a task up to 16 KiB";
  // The base request already has a task of the greatest length, 16 × 1024 = 16384 bytes. The row
  // that appends a single "x" therefore lands at 16385, just outside.
  Launch good;
  good.group = "Build";
  good.task = std::string(16384, 't');
  // If the base request were refused, the refusing rows below would pass without testing anything,
  // so the test stops here.
  ASSERT_TRUE(good.validate().has_value());
  struct Row {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Launch&);
    bool accepted;
  };
  // Where a limit has an accepted and a refused row, they sit side by side: name 80 and 81, model
  // 120 and 121, count 15 and 16. A count of 2 is within its range but refused together with
  // room_manager, which allows a single agent only. The provider is matched with its case.
  const Row rows[] = {
      {"provider in other case", [](Launch& l) { l.provider = "Codex"; }, false},
      {"provider claude", [](Launch& l) { l.provider = "claude"; }, true},
      {"blank name", [](Launch& l) { l.name = "  "; }, false},
      {"name of 80", [](Launch& l) { l.name = std::string(80, 'n'); }, true},
      {"name of 81", [](Launch& l) { l.name = std::string(81, 'n'); }, false},
      {"blank room", [](Launch& l) { l.group = "\t"; }, false},
      {"model of 121", [](Launch& l) { l.model = std::string(121, 'm'); }, false},
      {"model of 120", [](Launch& l) { l.model = std::string(120, 'm'); }, true},
      {"count 0", [](Launch& l) { l.count = 0; }, false},
      {"count 15", [](Launch& l) { l.count = 15; }, true},
      {"count 16", [](Launch& l) { l.count = 16; }, false},
      {"task of 16385", [](Launch& l) { l.task += "x"; }, false},
      {"blank task", [](Launch& l) { l.task = " \n"; }, false},
      {"room manager of two", [](Launch& l) { l.room_manager = true; l.count = 2; }, false},
      {"room manager of one", [](Launch& l) { l.room_manager = true; }, true},
      {"effort of 81", [](Launch& l) { l.reasoning_effort = std::string(81, 'e'); }, false},
  };
  for (const auto& row : rows) {
    // A fresh copy for each row, so that one row's change does not carry over into the next.
    Launch l = good;
    row.change(l);
    auto checked = l.validate();
    EXPECT_EQ(checked.has_value(), row.accepted) << row.what;
    if (!checked) {
      EXPECT_EQ(checked.error(), refusal);
    }
  }
}

TEST(CoordinationRequests, MessageReadAndCheck) {
  // Null and a missing field mean the same for the two optional identifiers, unlike for agent and
  // text, which are required.
  auto nulls = Message::read(json(R"({"agent":"A","text":"t","correlation_id":null,"reply_to_delivery_id":null})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->correlation_id || nulls->reply_to_delivery_id);
  EXPECT_FALSE(Message::read(json(R"({"agent":"A"})")).has_value());
  const std::string refusal = "Supply an agent, message up to 16 KiB, and optional correlation ID up to 128 bytes";
  struct Row {
    std::string agent, text;
    std::optional<std::string> correlation;
    bool accepted;
  };
  // An absent correlation ID is accepted, but an empty one is refused. The last row has only 5
  // bytes, far below 128, so it is refused for its non-ASCII character and not for its length.
  const Row rows[] = {
      {std::string(100, 'a'), "t", std::nullopt, true},     {std::string(101, 'a'), "t", std::nullopt, false},
      {"A", " ", std::nullopt, false},                     {"A", std::string(16384, 't'), std::nullopt, true},
      {"A", std::string(16385, 't'), std::nullopt, false}, {"A", "t", "", false},
      {"A", "t", std::string(128, 'c'), true},             {"A", "t", std::string(129, 'c'), false},
      {"A", "t", "caf\xc3\xa9", false},
  };
  for (const auto& row : rows) {
    // Filled by position, so the order of the members of Message matters here; the last one is
    // left unset.
    Message m{row.agent, row.text, row.correlation, std::nullopt};
    auto checked = m.validate();
    // Prints sizes and not the texts, which can be 16 KiB long.
    EXPECT_EQ(checked.has_value(), row.accepted) << row.agent.size() << " " << row.text.size();
    if (!checked) {
      EXPECT_EQ(checked.error(), refusal);
    }
  }
}

// The rules are tried in sequence: the request's own text, the caller's role, the agent, the
// rooms, and last whether the move is allowed. The staff from the support header is used as it is
// at first and altered in copies at the end.
TEST(CoordinationRequests, MoveResolvesOneLiveWorkerAndBothRooms) {
  using namespace ops_support;
  auto s = staffed();
  // Supplies a valid reason, so the rows built with it differ only in agent and rooms.
  auto move = [](std::string agent, std::string from, std::string to) { return MoveAgent{agent, from, to, "because"}; };
  // Two callers with different reach: lead may move workers from either room, foreman only those
  // of the room Build.
  const base::AgentId lead(1), foreman(2);
  const base::WorkspaceId ws(1);

  auto moved = move("Builder", "Build", "Review").resolve(s, lead, ws);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  // The outer parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments. Builder is agent 3, Build is room 10 and Review is room 11.
  EXPECT_EQ(*moved, (MoveTarget{base::AgentId(3), base::GroupId(10), base::GroupId(11)}));
  EXPECT_TRUE(move("Builder", "Build", "Review").resolve(s, foreman, ws).has_value()) << "own room's worker";
  EXPECT_TRUE(move("Builder", "Build", "Build").resolve(s, lead, ws).has_value()) << "same room is not refused here";

  struct Row {
    MoveAgent request;
    base::AgentId caller;
    std::string refusal;
  };
  // Names are compared exactly, so " Builder" with a leading space finds no one. An unknown
  // from_room and an unknown target give the same sentence. Builder with from_room Review fails
  // although both exist, because the worker is in Build; this catches a request based on an
  // outdated view. Critic can be moved by lead's rules but not by foreman, whose room it is not
  // in.
  const Row rows[] = {
      {MoveAgent{"Builder", "Build", "Review", " "}, lead, "Supply agent, from_room, room and a reason (1–1024 bytes each)"},
      {MoveAgent{std::string(1025, 'x'), "Build", "Review", "r"}, lead,
       "Supply agent, from_room, room and a reason (1–1024 bytes each)"},
      {move("Builder", "Build", "Review"), base::AgentId(3), "A running manager in this workspace is required"},
      {move(" Builder", "Build", "Review"), lead, "Agent must identify exactly one live worker in this workspace"},
      {move("Sleeper", "Build", "Review"), lead, "Agent must identify exactly one live worker in this workspace"},
      {move("Stranger", "Build", "Review"), lead, "Agent must identify exactly one live worker in this workspace"},
      {move("Foreman", "Build", "Review"), lead, "Reassign or remove the agent's manager role before moving it"},
      {move("Builder", "Nowhere", "Review"), lead, "Room name must identify exactly one room in this workspace"},
      {move("Builder", "Build", "Elsewhere"), lead, "Room name must identify exactly one room in this workspace"},
      {move("Builder", "Review", "Build"), lead, "Agent room changed; inspect and retry with its current from_room"},
      {move("Critic", "Review", "Build"), foreman, "Room managers may transfer only workers currently in their own room"},
  };
  for (const auto& row : rows) {
    auto resolved = row.request.resolve(s, row.caller, ws);
    ASSERT_FALSE(resolved.has_value()) << row.request.agent;
    EXPECT_EQ(resolved.error(), row.refusal) << row.request.agent;
  }

  // A paused role is no role; two live namesakes are ambiguous, a stopped namesake is not.
  auto paused = staffed();
  // The other roles are cleared as well, so that the paused one is all that is left to decide on.
  paused.managers.clear();
  paused.managers.push_back(role(1, WorkspaceScope{ws}, ManagerRunState::Paused));
  EXPECT_EQ(move("Builder", "Build", "Review").resolve(paused, lead, ws).error(),
            "A running manager in this workspace is required");
  auto twins = staffed();
  // The second Builder is in room 11 while the request says Build. It is still ambiguous, since
  // the name has to be unique among the live workers of the workspace and from_room does not
  // narrow the search.
  twins.agents.push_back(agent(8, 1, 11, "Builder"));
  EXPECT_FALSE(move("Builder", "Build", "Review").resolve(twins, lead, ws).has_value());
  auto ghost = staffed();
  // The same namesake in the same room, but stopped: it no longer counts as live, and the request
  // finds one Builder again.
  ghost.agents.push_back(agent(8, 1, 11, "Builder", agent_status::AgentPhase::Stopped));
  EXPECT_TRUE(move("Builder", "Build", "Review").resolve(ghost, lead, ws).has_value());
  // Never recorded canonically: the active flag decides.
  auto legacy = staffed();
  auto unrecorded = agent(9, 1, 10, "Fresh");
  // Revision 0 stands for a status that was not recorded, which makes active decide. With active
  // false the worker counts as not live, although the room names are right.
  unrecorded.status.status_revision = 0;
  unrecorded.active = false;
  legacy.agents.push_back(unrecorded);
  EXPECT_FALSE(move("Fresh", "Build", "Review").resolve(legacy, lead, ws).has_value());
}

}  // namespace

}  // namespace coordination_requests_test
