// The tool catalogue: its golden compact text, and the tables it is written from checked one
// property at a time, so that a change to a definition shows up as the rule it breaks.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/build_paths.hpp"
#include "base/fs/file.hpp"
#include "base/json/json.hpp"
#include "coordination/tools.hpp"
#include "manager_control/decision.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace coordination_tools_test {

namespace {

using base::json::Value;

// A value that cannot be written is reported and yields empty text, so the comparison that follows
// fails as well instead of ending the program.
std::string compact(const Value& v) {
  auto text = base::json::to_compact(v);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Calls tools() anew each time, which lets the golden test compare two separate builds of the
// catalogue. The definitions are joined into one array, so their order is part of the text.
std::string catalogue_text() {
  base::json::Array list;
  for (auto& tool : coordination::tools()) list.push_back(tool);
  return compact(list);
}

// Returns a reference into the caller's list, so the list must outlive it; callers keep it in a
// local variable and do not pass a temporary.
const Value& tool(const std::vector<Value>& list, std::string_view name) {
  for (const auto& t : list)
    if (t.at("name").as_string() == name) return t;
  ADD_FAILURE() << "no tool " << name;
  // Static, so that the reference returned for an unknown name still refers to a living value
  // after the call.
  static Value none;
  return none;
}

// Keeps the order of the array, so comparing the result checks the sequence as well as the
// members.
std::vector<std::string> strings(const Value& v) {
  std::vector<std::string> out;
  for (const auto& item : v.as_array()) out.emplace_back(item.as_string());
  return out;
}

// Every object at every depth has its keys in ascending byte order, and every object schema with
// "properties" closes itself with "additionalProperties" false.
void expect_sorted_and_closed(const Value& v, const std::string& where) {
  // Elements of an array keep their sequence, which has meaning, and are only searched for objects
  // inside them. They share the path of the array in failure messages.
  if (v.is_array()) {
    for (const auto& item : v.as_array()) expect_sorted_and_closed(item, where);
  } else if (v.is_object()) {
    std::string previous;
    bool first = true;
    // Each key is compared with the one before it. The comparison is strict, so a repeated key
    // fails too, and std::string orders by unsigned bytes, which puts capitals before small
    // letters.
    for (const auto& member : v.as_object()) {
      std::string key(member.key());
      if (!first) EXPECT_LT(previous, key) << where;
      previous = key;
      first = false;
      expect_sorted_and_closed(member.value(), where + "." + key);
    }
    // Both keys are asked for, because a map of properties may itself have a member called
    // properties or type without being a schema. Objects that name no properties, such as the
    // manager's policy, are not required to be closed.
    if (v.as_object().contains("properties") && v.as_object().contains("type"))
      EXPECT_EQ(v.at("additionalProperties"), Value(false)) << where;
  }
}

// Any change to a tool definition changes this text, so an intended change goes along with a new
// golden file.
TEST(CoordinationTools, CatalogueMatchesItsGoldenText) {
  // Points into the source tree and not the build folder, so an update rewrites the file that
  // belongs to the sources.
  const std::filesystem::path path =
      std::filesystem::path(build_paths::source_dir()) / "runtime/tests/fixtures/coordination/tools.json";
  const std::string text = catalogue_text();
  // Setting the variable to any value, even an empty one, rewrites the file before it is read. The
  // comparison below then runs against the new text, so an update run does not show what changed.
  // The added newline has to match the one in the comparison.
  if (std::getenv("LOOMHALL_UPDATE_GOLDEN")) ASSERT_TRUE(base::fs::write_atomic(path, text + "\n").has_value());
  // Reads with a bound of 1 << 20 = 1048576 bytes.
  auto golden = base::fs::read_bounded(path, 1 << 20);
  ASSERT_TRUE(golden.has_value()) << golden.error().sentence;
  EXPECT_EQ(text + "\n", *golden);
  // A second build in the same process must be identical; an order that varied between calls would
  // show up here.
  EXPECT_EQ(catalogue_text(), text) << "every build gives the same bytes";
}

TEST(CoordinationTools, ListHoldsTheEighteenToolsInOrderAndEveryObjectIsSortedAndClosed) {
  // The position of a tool counts as well as its presence, so a new tool needs its entry at the
  // matching place.
  const std::vector<std::string> order = {
      "deskloom_inspect",       "deskloom_launch",        "deskloom_message",      "deskloom_report",
      "deskloom_task",          "deskloom_manager",       "deskloom_collaboration", "deskloom_move_agent",
      "deskloom_agent",         "deskloom_result",        "deskloom_task_field",   "deskloom_plan",
      "deskloom_workspace",     "deskloom_plugin",        "application_connections", "application_actions",
      "application_observe",    "application_invoke"};
  auto list = coordination::tools();
  // Must stop the test on a difference, because the loop uses one index for both lists.
  ASSERT_EQ(list.size(), order.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& object = list[i].as_object();
    EXPECT_EQ(object.at("name").as_string(), order[i]);
    EXPECT_EQ(object.at("type").as_string(), "function");
    // Name, type, description and inputSchema; a further key on a tool fails here even if it is
    // well formed.
    EXPECT_EQ(object.size(), 4u);
    EXPECT_TRUE(object.at("description").is_string());
    expect_sorted_and_closed(list[i], order[i]);
  }
}

TEST(CoordinationTools, RequiredListsAndBoundsFollowTheTables) {
  auto list = coordination::tools();
  struct Row {
    std::string_view tool;
    std::vector<std::string> required;
  };
  // The lists are compared in sequence, so a required field moved within its list fails as well.
  const Row rows[] = {
      {"deskloom_launch", {"room", "provider", "prompt"}},
      {"deskloom_message", {"agent", "text"}},
      {"deskloom_task", {"command"}},
      {"deskloom_manager", {"operation", "room", "expected_revision"}},
      {"deskloom_collaboration", {"operation", "expected_revision"}},
      {"deskloom_move_agent", {"agent", "from_room", "room", "reason"}},
      {"deskloom_agent", {"operation", "agent", "reason"}},
      {"deskloom_result", {"call_id"}},
      {"deskloom_task_field", {"action", "task_id", "expected_task_revision", "field"}},
      {"deskloom_plan", {"operation"}},
      {"deskloom_plugin", {"operation"}},
      {"application_actions", {"connection_id"}},
      {"application_observe", {"connection_id"}},
      {"application_invoke", {"connection_id", "action_name", "definition_revision", "arguments"}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(strings(tool(list, row.tool).at("inputSchema").at("required")), row.required) << row.tool;
  // Tools that can be called without arguments leave the key out and do not carry an empty list.
  for (std::string_view name : {"deskloom_inspect", "deskloom_workspace", "application_connections"})
    EXPECT_FALSE(tool(list, name).at("inputSchema").as_object().contains("required")) << name;

  // A tool without arguments still has a closed object schema, so an argument sent to it is not
  // allowed by the schema.
  EXPECT_EQ(compact(tool(list, "deskloom_workspace").at("inputSchema")),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");
  const auto& inspect = tool(list, "deskloom_inspect").at("inputSchema").at("properties");
  EXPECT_EQ(strings(inspect.at("records").at("items").at("required")), std::vector<std::string>{"section"});
  EXPECT_EQ(inspect.at("records").at("maxItems"), Value(64));
  // The range 1 to 15 is the one the launch check enforces; the two have to be changed together.
  const auto& launch = tool(list, "deskloom_launch").at("inputSchema").at("properties");
  EXPECT_EQ(launch.at("count").at("minimum"), Value(1));
  EXPECT_EQ(launch.at("count").at("maximum"), Value(15));
  EXPECT_EQ(strings(launch.at("provider").at("enum")),
            (std::vector<std::string>{"codex", "kiro", "cursor", "opencode", "claude"}));
  // The same limits as in the message check, 16384 for the text and 128 for the correlation ID.
  // JSON Schema counts maxLength in characters while that check counts bytes, so text outside
  // ASCII can satisfy the schema and still be refused.
  const auto& message = tool(list, "deskloom_message").at("inputSchema").at("properties");
  EXPECT_EQ(message.at("text").at("maxLength"), Value(16384));
  EXPECT_EQ(message.at("correlation_id").at("maxLength"), Value(128));
  for (std::string_view key : {"agent", "from_room", "room", "reason"}) {
    const auto& p = tool(list, "deskloom_move_agent").at("inputSchema").at("properties").at(key);
    EXPECT_EQ(p.at("minLength"), Value(1));
    EXPECT_EQ(p.at("maxLength"), Value(1024));
  }
  const auto& agent = tool(list, "deskloom_agent").at("inputSchema").at("properties");
  EXPECT_EQ(agent.at("reason").at("maxLength"), Value(1024));
  // Reason has an upper bound only, unlike the reason of deskloom_move_agent, which also has a
  // minimum of 1.
  EXPECT_FALSE(agent.at("reason").as_object().contains("minLength"));
  const auto& task_field = tool(list, "deskloom_task_field").at("inputSchema").at("properties");
  EXPECT_EQ(task_field.at("task_id").at("minimum"), Value(1));
  const auto& plan = tool(list, "deskloom_plan");
  // The limit is stated twice, as a number here and in words in the description below, so both
  // need the same change.
  EXPECT_EQ(plan.at("inputSchema").at("properties").at("content").at("maxLength"), Value(8192));
  EXPECT_NE(std::string(plan.at("description").as_string()).find("Content is limited to 8 KiB per call;"),
            std::string::npos);
  const auto& plugin = tool(list, "deskloom_plugin").at("inputSchema").at("properties");
  EXPECT_EQ(plugin.at("name").at("maxLength"), Value(32));
  EXPECT_EQ(plugin.at("args").at("maxItems"), Value(64));
  // Here additionalProperties is a schema and not false: names of entries are free, and the bound
  // applies to each value.
  EXPECT_EQ(plugin.at("env").at("additionalProperties").at("maxLength"), Value(4096));
  EXPECT_EQ(plugin.at("tool").at("maxLength"), Value(256));
  EXPECT_EQ(plugin.at("script").at("maxLength"), Value(65536));
  EXPECT_EQ(compact(plugin.at("arguments")), R"({"type":"object"})");
  const auto& collaboration = tool(list, "deskloom_collaboration").at("inputSchema").at("properties");
  EXPECT_EQ(collaboration.at("roles").at("uniqueItems"), Value(true));
  // Null is the last enum entry, so the role may be given explicitly as none.
  EXPECT_EQ(collaboration.at("from_role").at("enum").as_array().back(), Value(nullptr));
  EXPECT_EQ(compact(collaboration.at("agent")), compact(collaboration.at("to_agent")));
  const auto& manager = tool(list, "deskloom_manager").at("inputSchema").at("properties");
  // Policy is left open on purpose of the table: neither its members nor a closing rule appear in
  // this schema.
  EXPECT_FALSE(manager.at("policy").as_object().contains("properties"));
  EXPECT_FALSE(manager.at("policy").as_object().contains("additionalProperties"));
}

// Ties two schemas together: each command offered by the tool must equal the decision command at
// the same position once the id is taken out. A command changed or moved on one side alone fails.
TEST(CoordinationTools, TaskCommandsAreTheDecisionCommandsWithoutTheirId) {
  auto list = coordination::tools();
  const auto& any_of = tool(list, "deskloom_task").at("inputSchema").at("properties").at("command").at("anyOf");
  const auto decision = manager_control::decision_output_schema();
  // A reference into decision, which is why the schema is held in a local variable and not used as
  // a temporary.
  const auto& items = decision.at("properties").at("commands").at("items").at("anyOf").as_array();
  ASSERT_EQ(any_of.as_array().size(), 12u);
  const std::vector<std::string> ops = {"create_task",   "assign_task",  "launch_worker", "send_message",
                                        "submit_result", "review_result", "request_help", "cancel_task",
                                        "amend_task",    "task_lifecycle", "plan_link",   "plan_status"};
  for (std::size_t i = 0; i < 12; ++i) {
    const auto& command = any_of.as_array()[i];
    EXPECT_EQ(command.at("properties").at("op").at("enum").as_array()[0].as_string(), ops[i]);
    EXPECT_FALSE(command.at("properties").as_object().contains("id"));
    // Op comes last in the list, and the set comparison below shows that every property is
    // required. A field without a value therefore has to be sent in some form and cannot be left
    // out.
    auto required = strings(command.at("required"));
    EXPECT_EQ(required.back(), "op");
    std::vector<std::string> names;
    for (const auto& p : command.at("properties").as_object()) names.emplace_back(p.key());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), std::set<std::string>(required.begin(), required.end()));
    // A copy, since the id is removed from it in two places: the properties and the required list.
    // Removing it from only one would leave a schema that differs from the tool's.
    Value expected = items[i];
    expected.as_object().at("properties").as_object().erase("id");
    base::json::Array kept;
    for (const auto& n : expected.at("required").as_array())
      if (n.as_string() != "id") kept.push_back(n);
    // The kept names retain their sequence, so the comparison also covers the order of the
    // required list.
    expected.as_object()["required"] = kept;
    EXPECT_EQ(command, expected) << ops[i];
  }
}

// Compares position by position, so both views must hold the same tools in the same order.
TEST(CoordinationTools, McpViewDiffersOnlyInTheReportSchema) {
  auto native = coordination::tools();
  auto mcp = coordination::tools_for();
  ASSERT_EQ(native.size(), mcp.size());
  for (std::size_t i = 0; i < native.size(); ++i) {
    if (native[i].at("name").as_string() == "deskloom_report") {
      EXPECT_EQ(native[i].at("description"), mcp[i].at("description"));
      EXPECT_EQ(native[i].at("inputSchema"), coordination::worker_report_schema());
      EXPECT_EQ(mcp[i].at("inputSchema"), coordination::worker_report_mcp_schema());
      // Without this line the test would still pass if the two report schemas became the same.
      EXPECT_NE(native[i].at("inputSchema"), mcp[i].at("inputSchema"));
    } else {
      EXPECT_EQ(native[i], mcp[i]);
    }
  }
}

// The native schema has one closed branch per operation. The other is a single flat object holding
// the properties of all four, which cannot express what each operation needs.
TEST(CoordinationTools, ReportSchemasHaveTheirTwoShapes) {
  const Value native = coordination::worker_report_schema();
  ASSERT_EQ(native.as_object().size(), 1u);
  const auto& branches = native.at("anyOf").as_array();
  const std::vector<std::string> operations = {"declare_steps", "update_step", "submit", "read_feedback"};
  // Runs parallel to operations: the entry at an index is the required list of the operation at
  // that index, and both follow the order of the branches.
  const std::vector<std::vector<std::string>> required = {
      {"operation", "task_id", "attempt", "expected_task_revision", "steps"},
      {"operation", "step_index", "state"},
      {"operation", "task_id", "attempt", "expected_task_revision", "summary"},
      {"operation", "task_id", "review_task_revision", "expected_feedback_revision"}};
  ASSERT_EQ(branches.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(compact(branches[i].at("properties").at("operation")), R"({"const":")" + operations[i] + "\"}");
    EXPECT_EQ(strings(branches[i].at("required")), required[i]);
  }
  EXPECT_TRUE(compact(branches[0]).starts_with(R"({"additionalProperties":false,"properties":)"));
  const Value mcp = coordination::worker_report_mcp_schema();
  // Only the tag can be required in the flat form, since any other field is missing from at least
  // one operation.
  EXPECT_EQ(strings(mcp.at("required")), std::vector<std::string>{"operation"});
  // The tag and 13 fields, each counted once however many operations share it: task_id, for
  // instance, occurs in all four branches but is one property here.
  EXPECT_EQ(mcp.at("properties").as_object().size(), 14u);
  std::size_t described = 0;
  // Adds 1 for each property with a description, as the bool converts to a number. Three of the 14
  // have none.
  for (const auto& p : mcp.at("properties").as_object()) described += p.value().as_object().contains("description");
  EXPECT_EQ(described, 11u);
  // Each property other than the tag has the same type and bounds as in the native branches.
  for (const auto& p : mcp.at("properties").as_object()) {
    // The tag differs by design: each native branch fixes it to one constant, which a schema
    // shared by all operations cannot do.
    if (p.key() == "operation") continue;
    for (const auto& branch : branches) {
      // Gives a null pointer if the branch lacks the property. A field used by several operations
      // is compared with each of them, so their bounds must agree among themselves too.
      const auto* same = branch.at("properties").as_object().if_contains(p.key());
      if (!same) continue;
      // Copies, because the descriptions are erased before comparing; wording may differ between
      // the two forms while types and bounds may not.
      Value a = p.value(), b = *same;
      a.as_object().erase("description");
      b.as_object().erase("description");
      EXPECT_EQ(a, b) << p.key();
    }
  }
}

}  // namespace

}  // namespace coordination_tools_test
