// The manager command's JSON form: every entry form of the reader over one table of inputs (a
// command that reads is compared by its canonical text), the array form, the enumeration and item
// forms, and the canonical writer's bytes and round trips.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/json/codec.hpp"
#include "manager_state/command.hpp"
#include "plans/names.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_command_test {

namespace {

using base::json::Value;
using manager::CommandEntry;
using manager::ManagerCommand;

// Bits that select which readers a case runs through. The sum of all three is 7; 3 is value and
// nested without flattened, for inputs that are not objects, which the flattened reader cannot be
// handed, or whose result differs there.
enum Forms : unsigned { by_value = 1, nested = 2, flattened = 4, all_forms = 7, with_array = 3 };

// The sentence without the position that readers of text add.
std::string without_position(std::string sentence) {
  // Cuts at the first match, so a test input whose error quotes these words itself would lose part
  // of its sentence.
  const auto at = sentence.find(" at line ");
  if (at != std::string::npos) sentence.resize(at);
  return sentence;
}

// Folds a result into one string: the error with its prefix, or the command written again in
// canonical form. A case can then state either outcome as plain text, and a command that reads but
// cannot be written is told apart from a reading error.
std::string outcome(const base::Result<ManagerCommand>& command) {
  if (!command) return "error: " + command.error();
  auto text = base::json::to_compact(*command);
  return text ? *text : "unwritable: " + text.error();
}

// A tool argument: parsed as peer text (a repeated key keeps its last value), read as a value.
std::string read_as_value(const std::string& text) {
  base::json::ReadLimits limits;
  // With this set, repeated keys are already resolved when the command reader gets the value, so
  // it cannot report them as duplicates.
  limits.peer_text = true;
  auto parsed = base::json::parse(text, limits);
  if (!parsed) return "error: " + without_position(parsed.error());
  return outcome(manager::read_command_value(*parsed));
}

// The "command" of a stored document, read with the document.
std::string read_as_nested(const std::string& text) {
  // Reads straight from the text with no value in between, so the command reader sees keys in
  // document order and sees repeated ones too.
  auto command = base::json::read<ManagerCommand>(text);
  if (!command) return "error: " + without_position(command.error());
  return outcome(command);
}

// A decision entry: the command's keys beside an "id", which the decision reader takes.
std::string read_as_flattened(const std::string& text) {
  // Parsed with default limits, unlike the tool argument. Repeated keys survive the parse, so the
  // command reader can answer "duplicate field".
  auto parsed = base::json::parse(text);
  if (!parsed) return "error: " + without_position(parsed.error());
  // This text lacks the "error: " prefix on purpose of comparison: an array or bare string run
  // through this form by mistake matches no expected sentence and the case fails visibly.
  if (!parsed->is_object()) return "not an entry";
  return outcome(manager::read_command_flattened(parsed->get_object(), "id"));
}

// One input with one expected outcome. Where the entry forms give different outcomes, the same
// input appears in several cases, each limited to the forms that share a result.
struct Case {
  const char* what;
  std::string input;
  std::string expected;  // "error: <sentence>" or the canonical text of the command read
  // A case that leaves this out must give the same outcome in all three forms.
  unsigned forms = all_forms;
};

// Runs each case through the forms its bits name. A mask of nested and flattened is 6, which has
// no bit in common with by_value, so the value reader is skipped. Failures do not stop the loop,
// and the message names both the case and the form.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    if (c.forms & by_value) {
      EXPECT_EQ(read_as_value(c.input), c.expected) << c.what << " (value)";
    }
    if (c.forms & nested) {
      EXPECT_EQ(read_as_nested(c.input), c.expected) << c.what << " (nested)";
    }
    if (c.forms & flattened) {
      EXPECT_EQ(read_as_flattened(c.input), c.expected) << c.what << " (flattened)";
    }
  }
}

// Already in canonical form, with keys in table order and no spaces, so it serves both as an input
// and as the expected output of other spellings.
const std::string assign = R"({"op":"assign_task","task_id":1,"expected_task_revision":2,"agent_id":3})";
// The order is part of the contract: an operation given by number counts through this list from 0,
// so 1 is `assign_task` and 11 is `plan_status`. Moving a name would change what the numbers mean.
const std::string twelve_ops =
    "one of `create_task`, `assign_task`, `launch_worker`, `send_message`, `submit_result`, `review_result`, "
    "`request_help`, `cancel_task`, `amend_task`, `task_lifecycle`, `plan_link`, `plan_status`";
// The canonical text of a task with no optional value. The writer puts out null for each optional
// key instead of leaving it out, so inputs with null and inputs without the key both end here.
const std::string create_none =
    R"({"op":"create_task","title":"t","description":"d","acceptance_criteria":"a","group_id":4,)"
    R"("reviewer_id":null,"parent_task_id":null,"expected_parent_revision":null,"dependencies":[]})";

// The operation is settled first, wherever its key stands. Keys are then checked as they come, and
// only after them are missing ones reported, in table order. So `assign_task` with an unknown
// `title` complains about `title` although two required keys are absent too, and one with just
// `agent_id` names `task_id`, the first gap.
TEST(ManagerCommandReader, FrameOfEveryOperation) {
  // Optional keys may be null or absent, but `dependencies` must be present even when empty, and a
  // null title is a wrong type, not a missing field. The key "id" is dropped in a decision entry
  // and is an unknown field anywhere else. Empty texts and an id of 0 do pass: reading checks
  // types, while bounds are left to validate_shape.
  expect_cases({
      {"op first", assign, assign},
      {"op last", R"({"task_id":1,"expected_task_revision":2,"agent_id":3,"op":"assign_task"})", assign},
      {"a bad op ends the reading before the other keys are looked at", R"({"title":5,"op":"make_task"})",
       "error: unknown variant `make_task`, expected " + twelve_ops},
      {"names compare byte for byte", R"({"op":"CREATE_TASK"})",
       "error: unknown variant `CREATE_TASK`, expected " + twelve_ops},
      {"camel case", R"({"op":"createTask"})", "error: unknown variant `createTask`, expected " + twelve_ops},
      {"empty object", "{}", "error: missing field `op`"},
      {"op of another type", R"({"op":true})", "error: invalid type: boolean `true`, expected variant identifier"},
      {"negative op", R"({"op":-1})", "error: invalid type: integer `-1`, expected variant identifier",
       nested | flattened},
      {"op null", R"({"op":null})", "error: invalid type: unit value, expected variant identifier"},
      {"a bare string", R"("create_task")",
       "error: invalid type: string \"create_task\", expected internally tagged enum ManagerCommand", with_array},
      {"null", "null", "error: invalid type: unit value, expected internally tagged enum ManagerCommand",
       with_array},
      {"a key of another operation", R"({"op":"assign_task","title":"x","task_id":1})",
       "error: unknown field `title`, expected one of `task_id`, `expected_task_revision`, `agent_id`"},
      {"only op: the first required key", R"({"op":"create_task"})", "error: missing field `title`"},
      {"absent keys in table order after all present ones", R"({"op":"assign_task","agent_id":3})",
       "error: missing field `task_id`"},
      {"request_help", R"({"op":"request_help","task_id":1,"reason":"r"})",
       R"({"op":"request_help","task_id":1,"reason":"r"})"},
      {"request_help without reason", R"({"op":"request_help","task_id":1})", "error: missing field `reason`"},
      {"an id outside a decision", R"({"op":"request_help","task_id":1,"reason":"r","id":"c1"})",
       "error: unknown field `id`, expected `task_id` or `reason`", with_array},
      {"an id inside a decision", R"({"id":"c1","op":"request_help","task_id":1,"reason":"r"})",
       R"({"op":"request_help","task_id":1,"reason":"r"})", flattened},
      {"null title", R"({"op":"create_task","title":null})",
       "error: invalid type: unit value, expected a string"},
      {"optional keys null or absent", create_none, create_none},
      {"optional keys absent",
       R"({"op":"create_task","title":"t","description":"d","acceptance_criteria":"a","group_id":4,)"
       R"("dependencies":[]})",
       create_none},
      {"no dependencies",
       R"({"op":"create_task","title":"t","description":"d","acceptance_criteria":"a","group_id":4})",
       "error: missing field `dependencies`"},
      {"a string among the dependencies",
       R"({"op":"create_task","title":"","description":"","acceptance_criteria":"","group_id":0,)"
       R"("dependencies":[1,"2"]})",
       "error: invalid type: string \"2\", expected u64"},
      {"empty texts are read", R"({"op":"request_help","task_id":0,"reason":""})",
       R"({"op":"request_help","task_id":0,"reason":""})"},
  });
}

TEST(ManagerCommandReader, ValueKindsAndWidths) {
  // Left open after a comma, so that each case adds its last key and the closing brace.
  const std::string message = R"({"op":"send_message","target_agent_id":2,"text":"hi","causal_chain_id":"c",)";
  // Here `attempt` is added after `evidence`, while the canonical text puts it second, so these
  // cases also show that the output order does not depend on the input order.
  const std::string submit = R"({"op":"submit_result","task_id":1,"expected_task_revision":2,"summary":"s",)";
  // Ends at the colon: a case supplies the bare value and the brace, as in 7.0 followed by a
  // closing brace.
  const std::string help = R"({"op":"request_help","reason":"r","task_id":)";
  // Two kinds of refusal are kept apart. A whole number outside the range is an invalid value: 256
  // for u8, 4294967296 for u32, -1 for u64. Anything not held as an integer is an invalid type,
  // which includes 7.0 and 7e0 although they equal 7. One past the top of u64 no longer fits an
  // integer and becomes floating point, so it is reported as a type error with a rounded number.
  expect_cases({
      {"hop count 255", message + R"("hop_count":255})",
       R"({"op":"send_message","target_agent_id":2,"related_task_id":null,"text":"hi","causal_chain_id":"c",)"
       R"("hop_count":255,"reply_to_delivery_id":null})"},
      {"hop count 256", message + R"("hop_count":256})", "error: invalid value: integer `256`, expected u8"},
      {"attempt at 2^32 - 1", submit + R"("evidence":[],"attempt":4294967295})",
       R"({"op":"submit_result","task_id":1,"attempt":4294967295,"expected_task_revision":2,"summary":"s",)"
       R"("evidence":[]})"},
      {"attempt at 2^32", submit + R"("evidence":[],"attempt":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"u64 at its top", help + "18446744073709551615}",
       R"({"op":"request_help","task_id":18446744073709551615,"reason":"r"})"},
      {"beyond u64", help + "18446744073709551616}",
       "error: invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"a fraction", help + "7.0}", "error: invalid type: floating point `7.0`, expected u64"},
      {"an exponent", help + "7e0}", "error: invalid type: floating point `7.0`, expected u64"},
      {"a small fraction in plain decimal", help + "1.5e-7}",
       "error: invalid type: floating point `0.00000015`, expected u64"},
      {"a quoted integer", help + R"("7"})", "error: invalid type: string \"7\", expected u64"},
      {"a negative integer", help + "-1}", "error: invalid value: integer `-1`, expected u64"},
      {"a quoted boolean", R"({"op":"review_result","task_id":1,"expected_task_revision":1,"accept":"true"})",
       "error: invalid type: string \"true\", expected a boolean"},
      {"quotes and backslashes in a described string", help + R"("a\"b\\c"})",
       R"(error: invalid type: string "a\"b\\c", expected u64)"},
      {"a list that is a map", R"({"op":"create_task","dependencies":{}})",
       "error: invalid type: map, expected a sequence"},
  });
}

// Pins down the places where the three forms disagree on the same input, so that a change meant to
// unify the readers shows up here.
TEST(ManagerCommandReader, EntryFormsDifferWhereTheyMust) {
  // A number for `op` works only when read from a document or a decision. There are twelve
  // operations, so 12 is out of range, while 11 is accepted as `plan_status` and the reading goes
  // on to its first required key, `action`. For a tool argument the repeated `task_id` is 1, the
  // later value; the other two forms refuse it.
  expect_cases({
      {"op by position", R"({"op":1,"task_id":1,"expected_task_revision":2,"agent_id":3})", assign,
       nested | flattened},
      {"op by position in a tool argument", R"({"op":1,"task_id":1,"expected_task_revision":2,"agent_id":3})",
       "error: invalid type: integer `1`, expected variant identifier", by_value},
      {"op position 12", R"({"op":12})", "error: invalid value: integer `12`, expected variant index 0 <= i < 12",
       nested | flattened},
      {"op position 11", R"({"op":11})", "error: missing field `action`", nested | flattened},
      // Several faults: a tool argument's keys arrive in byte order, so the key that sorts first decides.
      {"first fault in document order", R"({"op":"assign_task","task_id":"x","agent_id":"y"})",
       "error: invalid type: string \"x\", expected u64", nested | flattened},
      {"first fault in byte order", R"({"op":"assign_task","task_id":"x","agent_id":"y"})",
       "error: invalid type: string \"y\", expected u64", by_value},
      {"a repeated key in a tool argument keeps its last value",
       R"({"op":"assign_task","task_id":9,"expected_task_revision":2,"agent_id":3,"task_id":1})", assign,
       by_value},
      {"a repeated key in a document",
       R"({"op":"assign_task","task_id":9,"expected_task_revision":2,"agent_id":3,"task_id":1})",
       "error: duplicate field `task_id`", nested | flattened},
  });
}

// Hands the reader a list of entries directly. Such a list can hold a key twice even where a
// parsed tool argument could not, so the reader must find repeats by itself.
TEST(ManagerCommandReader, RepeatedKeysAmongHandedEntries) {
  // The entries below hold pointers to these values, which therefore have to live until the loop
  // is done.
  const Value op("assign_task"), one(1), two(2);
  // The last case has a repeated `task_id` and no `op`. The missing operation wins, because
  // without it the reader does not know which fields to expect.
  const std::vector<std::pair<std::vector<CommandEntry>, std::string>> cases = {
      {{{"op", &op}, {"task_id", &one}, {"op", &op}}, "duplicate field `op`"},
      {{{"op", &op}, {"task_id", &one}, {"task_id", &two}}, "duplicate field `task_id`"},
      {{{"task_id", &one}, {"task_id", &two}}, "missing field `op`"},
  };
  for (const auto& [entries, sentence] : cases) {
    auto command = manager::read_command_entries(entries);
    // Asserted, not expected, because asking a successful result for its error on the next line
    // would make no sense.
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error(), sentence);
  }
}

// In the array form the operation comes first and its fields follow in the same order as in the
// canonical text. Lengths in the error sentences count the fields without the operation, so
// `assign_task` with two values is "length 2" of 3.
TEST(ManagerCommandReader, ArrayForm) {
  // Nothing can be skipped by position. Leaving out one null from the `create_task` array moves
  // the empty list into the place of `expected_parent_revision`, which then fails as a sequence
  // where a u64 is expected. Values are checked while they are read, so a quoted id at the first
  // place is reported before the array is found too short. An operation by number works in the
  // nested form and is refused in a tool argument, as with objects.
  expect_cases({
      {"every position", R"(["assign_task",1,2,3])", assign, with_array},
      {"too few", R"(["assign_task",1,2])",
       "error: invalid length 2, expected struct variant ManagerCommand::AssignTask with 3 elements", with_array},
      {"too many", R"(["assign_task",1,2,3,4])", "error: invalid length 4, expected 3 elements in sequence",
       with_array},
      {"empty", "[]", "error: missing field `op`", with_array},
      {"op by position", R"([1,1,2,3])", assign, nested},
      {"op by position in a tool argument", R"([1,1,2,3])",
       "error: invalid type: integer `1`, expected variant identifier", by_value},
      {"an optional position given as null",
       R"(["create_task","t","d","a",4,null,null,null,[]])", create_none, with_array},
      {"an optional position left out", R"(["create_task","t","d","a",4,null,null,[]])",
       "error: invalid type: sequence, expected u64", with_array},
      {"a bad value before the count", R"(["assign_task","1"])", "error: invalid type: string \"1\", expected u64",
       with_array},
      {"cancel_task too few", R"(["cancel_task",1,2,"r"])",
       "error: invalid length 3, expected struct variant ManagerCommand::CancelTask with 4 elements", with_array},
      {"amend_task too few", R"(["amend_task",1,2])",
       "error: invalid length 2, expected struct variant ManagerCommand::AmendTask with 6 elements", with_array},
      {"task_lifecycle too few", R"(["task_lifecycle","reopen"])",
       "error: invalid length 1, expected struct variant ManagerCommand::TaskLifecycle with 5 elements",
       with_array},
      {"plan_link too few", R"(["plan_link"])",
       "error: invalid length 0, expected struct variant ManagerCommand::PlanLink with 9 elements", with_array},
      {"plan_status too few", R"(["plan_status","complete"])",
       "error: invalid length 1, expected struct variant ManagerCommand::PlanStatus with 10 elements", with_array},
      {"plan_status by position",
       R"(["plan_status","set_owner",3,"plan","0123456789abcdef",2,"","",[],null,9])",
       R"({"op":"plan_status","action":"set_owner","workspace_id":3,"name":"plan",)"
       R"("expected_content_revision":"0123456789abcdef","expected_metadata_revision":2,"note":"","reason":"",)"
       R"("waivers":[],"owner_group_id":null,"recorded_at":9})",
       with_array},
  });
}

TEST(ManagerCommandReader, LifecycleAndPlanOperations) {
  // Complete and canonical, so it must come back unchanged. The empty reason is fine for the
  // reader, although validate_shape turns down a blank one.
  const std::string cancel = R"({"op":"cancel_task","task_id":1,"expected_task_revision":2,"reason":"","recorded_at":0})";
  // Starts with a comma and closes the object, so a case writes only the beginning up to the
  // action.
  const std::string lifecycle_tail = R"(,"task_id":1,"expected_task_revision":2,"reason":"r","recorded_at":5})";
  const std::string reopened = R"({"op":"task_lifecycle","action":"reopen")" + lifecycle_tail;
  // Has no requirement and no closing brace; the cases add one or both.
  const std::string link = R"({"op":"plan_link","action":"add","task_id":1,"expected_task_revision":2,"name":"p",)"
                           R"("role":"deliverable","expected_content_revision":"c","expected_metadata_revision":1,)"
                           R"("recorded_at":3)";
  // What the open text above reads to when the requirement is absent or null: the writer always
  // puts the key there, between role and content revision.
  const std::string linked =
      R"({"op":"plan_link","action":"add","task_id":1,"expected_task_revision":2,"name":"p","role":"deliverable",)"
      R"("requirement":null,"expected_content_revision":"c","expected_metadata_revision":1,"recorded_at":3})";
  // Leaves out `note`, `reason` and `waivers`, which are required, and `owner_group_id`, which is
  // not. The cases add them in varying sets.
  const std::string status = R"({"op":"plan_status","action":"set_owner","workspace_id":3,"name":"p",)"
                             R"("expected_content_revision":"c","expected_metadata_revision":1,"recorded_at":4)";
  // The expected text when the owner is null or absent; both are written as null.
  const std::string owned =
      R"({"op":"plan_status","action":"set_owner","workspace_id":3,"name":"p","expected_content_revision":"c",)"
      R"("expected_metadata_revision":1,"note":"","reason":"","waivers":[],"owner_group_id":null,"recorded_at":4})";
  const std::string amend = R"({"op":"amend_task","task_id":1,"expected_task_revision":2,"reason":"r","recorded_at":3)";
  // An action, role or other enumeration may be a string or a map with exactly one key whose value
  // is null or an empty map, and both spellings are written back as the string. Maps with no key
  // or with two are refused, as is a number. Null and empty text stay distinct: an amendment with
  // a description of "" keeps it, while null means no description was given. A null `waivers` is
  // an error, since that list is required. With both `name` and `note` missing, `name` is reported
  // because it comes first in the table.
  expect_cases({
      {"cancel with an empty reason at time 0", cancel, cancel},
      {"cancel with an actor", cancel.substr(0, cancel.size() - 1) + R"(,"actor":"me"})",
       "error: unknown field `actor`, expected one of `task_id`, `expected_task_revision`, `reason`, `recorded_at`"},
      {"amend with a null description and no criteria", amend + R"(,"description":null})",
       R"({"op":"amend_task","task_id":1,"expected_task_revision":2,"description":null,"acceptance_criteria":null,)"
       R"("reason":"r","recorded_at":3})"},
      {"amend with an empty description", amend + R"(,"description":""})",
       R"({"op":"amend_task","task_id":1,"expected_task_revision":2,"description":"","acceptance_criteria":null,)"
       R"("reason":"r","recorded_at":3})"},
      {"set_owner without note", status + R"(,"reason":"","waivers":[]})", "error: missing field `note`"},
      {"set_owner with empty texts and no room", status + R"(,"note":"","reason":"","waivers":[]})", owned},
      {"owner null", status + R"(,"note":"","reason":"","waivers":[],"owner_group_id":null})", owned},
      {"neither name nor note",
       R"({"op":"plan_status","action":"complete","workspace_id":3,"expected_content_revision":"c",)"
       R"("expected_metadata_revision":1,"reason":"","waivers":[],"recorded_at":4})",
       "error: missing field `name`"},
      {"waivers null", status + R"(,"note":"","reason":"","waivers":null})",
       "error: invalid type: unit value, expected a sequence"},
      {"reopen as a string", reopened, reopened},
      {"reopen as a map to null", R"({"op":"task_lifecycle","action":{"reopen":null})" + lifecycle_tail, reopened},
      {"reopen as a map to an empty map", R"({"op":"task_lifecycle","action":{"reopen":{}})" + lifecycle_tail,
       reopened},
      {"Reopen", R"({"op":"task_lifecycle","action":"Reopen")" + lifecycle_tail,
       "error: unknown variant `Reopen`, expected `reopen`"},
      {"reopen with a value", R"({"op":"task_lifecycle","action":{"reopen":1})" + lifecycle_tail,
       "error: invalid type: integer `1`, expected unit"},
      {"reopen with a non-empty map", R"({"op":"task_lifecycle","action":{"reopen":{"a":1}})" + lifecycle_tail,
       "error: invalid type: map, expected unit"},
      {"two spellings", R"({"op":"task_lifecycle","action":{"reopen":null,"close":null})" + lifecycle_tail,
       "error: invalid value: map, expected map with a single key"},
      {"an empty map", R"({"op":"task_lifecycle","action":{})" + lifecycle_tail,
       "error: invalid value: map, expected map with a single key"},
      {"an unknown spelling in a map", R"({"op":"task_lifecycle","action":{"close":null})" + lifecycle_tail,
       "error: unknown variant `close`, expected `reopen`"},
      {"an action by number", R"({"op":"task_lifecycle","action":0)" + lifecycle_tail,
       "error: invalid type: integer `0`, expected string or map"},
      {"plan link without requirement", link + "}", linked},
      {"plan link with a null requirement", link + R"(,"requirement":null})", linked},
      {"plan link with requirement optional", link + R"(,"requirement":"optional"})",
       "error: unknown variant `optional`, expected `required` or `supporting`"},
      {"plan link set_requirement supporting",
       R"({"op":"plan_link","action":{"set_requirement":{}},"task_id":1,"expected_task_revision":2,"name":"p",)"
       R"("role":{"evidence":null},"requirement":"supporting","expected_content_revision":"c",)"
       R"("expected_metadata_revision":1,"recorded_at":3})",
       R"({"op":"plan_link","action":"set_requirement","task_id":1,"expected_task_revision":2,"name":"p",)"
       R"("role":"evidence","requirement":"supporting","expected_content_revision":"c",)"
       R"("expected_metadata_revision":1,"recorded_at":3})"},
      {"a plan link action of plan status", R"({"op":"plan_link","action":"complete"})",
       "error: unknown variant `complete`, expected one of `add`, `remove`, `set_requirement`"},
  });
}

TEST(ManagerCommandReader, EvidenceAndWaiverItems) {
  // Ends inside the evidence list, so a case gives the items and then closes both the list and the
  // object.
  const std::string submit =
      R"({"op":"submit_result","task_id":1,"attempt":1,"expected_task_revision":2,"summary":"s","evidence":[)";
  // Map and array items must both lead to this text, in which an item is written as a map with its
  // keys in table order.
  const std::string submitted =
      R"({"op":"submit_result","task_id":1,"attempt":1,"expected_task_revision":2,"summary":"s","evidence":[)"
      R"({"label":"log","reference":"r","verified":true}]})";
  // Puts `recorded_at` before the waivers so that the list can stay open at the end; the canonical
  // text has the waivers earlier.
  const std::string status = R"({"op":"plan_status","action":"complete","workspace_id":3,"name":"p",)"
                             R"("expected_content_revision":"c","expected_metadata_revision":1,"note":"n",)"
                             R"("reason":"","recorded_at":4,"waivers":[)";
  // The time 4 appears twice: once inside the waiver and once for the command itself. Both are
  // read from the input separately.
  const std::string waived =
      R"({"op":"plan_status","action":"complete","workspace_id":3,"name":"p","expected_content_revision":"c",)"
      R"("expected_metadata_revision":1,"note":"n","reason":"","waivers":[{"task_id":7,"role":"deliverable",)"
      R"("reason":"w","actor":"user","recorded_at":4}],"owner_group_id":null,"recorded_at":4})";
  // List items follow the same rules as commands: a map with known keys, or an array with every
  // place filled. Here the array has no operation in front, so the length in the sentence is
  // simply its size. The waiver array also gives its role as a map, which shows that enumerations
  // keep both spellings inside an item. One bad item fails the whole command, as when a good first
  // item is followed by null.
  expect_cases({
      {"evidence as a map", submit + R"({"verified":true,"label":"log","reference":"r"}]})", submitted},
      {"evidence as an array", submit + R"(["log","r",true]]})", submitted},
      {"verified as a string", submit + R"({"label":"log","reference":"r","verified":"true"}]})",
       "error: invalid type: string \"true\", expected a boolean"},
      {"an unknown evidence key", submit + R"({"label":"log","url":"u"}]})",
       "error: unknown field `url`, expected one of `label`, `reference`, `verified`"},
      {"a missing evidence key", submit + R"({"verified":true,"label":"log"}]})",
       "error: missing field `reference`"},
      {"evidence array too short", submit + R"(["log","r"]]})",
       "error: invalid length 2, expected struct EvidenceReference with 3 elements"},
      {"evidence array too long", submit + R"(["log","r",true,1]]})",
       "error: invalid length 4, expected 3 elements in sequence"},
      {"evidence of another type", submit + R"(5]})", "error: invalid type: integer `5`, expected struct EvidenceReference"},
      {"the second item decides", submit + R"(["log","r",true],null]})",
       "error: invalid type: unit value, expected struct EvidenceReference"},
      {"a waiver as a map", status + R"({"task_id":7,"role":"deliverable","reason":"w","actor":"user","recorded_at":4}]})",
       waived},
      {"a waiver as an array", status + R"([7,{"deliverable":{}},"w","user",4]]})", waived},
      {"a waiver with an unknown role", status + R"({"task_id":7,"role":"blueprint","reason":"w","actor":"u","recorded_at":4}]})",
       "error: unknown variant `blueprint`, expected one of `implementation_spec`, `deliverable`, `evidence`"},
      {"a waiver array too short", status + R"([7,"deliverable","w","user"]]})",
       "error: invalid length 4, expected struct PlanWaiver with 5 elements"},
      {"a waiver array too long", status + R"([7,"deliverable","w","user",4,5]]})",
       "error: invalid length 6, expected 5 elements in sequence"},
      {"a waiver of another type", status + R"("w"]})", "error: invalid type: string \"w\", expected struct PlanWaiver"},
  });
}

// One command of every operation, with given and not-given optional values.
std::vector<ManagerCommand> samples() {
  using C = ManagerCommand;
  // Positions matter to the exact text test, which takes indexes 0, 1 and 2 and the last element.
  // A new sample belongs after the third one and before the `plan_status` at the end.
  std::vector<ManagerCommand> out;
  // The title gathers the characters a writer may get wrong: a quote, a backslash, a newline, a
  // tab, a control character without a short escape, and a letter outside ASCII.
  out.push_back(C::CreateTask{"Title \"q\" \\ \n\t\x01 é", "d", "", base::GroupId{4}, base::AgentId{5},
                              std::nullopt, 7, {base::ManagedTaskId{1}, base::ManagedTaskId{2}}});
  // The same task as the canonical text with all optional values null, which the exact text test
  // compares it with.
  out.push_back(C::CreateTask{"t", "d", "a", base::GroupId{4}, std::nullopt, std::nullopt, std::nullopt, {}});
  out.push_back(C::AssignTask{base::ManagedTaskId{7}, 3, base::AgentId{12}});
  out.push_back(C::LaunchWorker{9, base::GroupId{2}, "Worker", base::ManagedTaskId{3}});
  // Both numbers are the top of their types, u8 and u64, so a writer or reader that went through a
  // narrower or floating type would change them. A hop count of 255 can be read and written
  // although validate_shape stops at 8.
  out.push_back(C::SendMessage{base::AgentId{2}, std::nullopt, "text", "chain", 255, 18446744073709551615ull});
  // The attempt is the top of u32. The second evidence item is all empty texts and false, which
  // must not be dropped or taken for absent.
  out.push_back(C::SubmitResult{base::ManagedTaskId{1}, 4294967295u, 2, "sum",
                                {{"log", "ref", true}, {"", "", false}}});
  out.push_back(C::ReviewResult{base::ManagedTaskId{1}, 2, false, "why"});
  out.push_back(C::RequestHelp{base::ManagedTaskId{1}, "help"});
  out.push_back(C::CancelTask{base::ManagedTaskId{1}, 2, "", 0});
  // Description not given and criteria given as empty text: the round trip has to keep null and ""
  // apart.
  out.push_back(C::AmendTask{base::ManagedTaskId{1}, 2, std::nullopt, "", "r", 3});
  out.push_back(C::TaskLifecycle{manager::TaskLifecycleAction::Reopen, base::ManagedTaskId{1}, 2, "r", 3});
  out.push_back(C::PlanLink{manager::PlanLinkAction::SetRequirement, base::ManagedTaskId{1}, 2, "plan.md",
                            plans_index::PlanLinkRole::Evidence, plans_index::PlanLinkRequirement::Supporting,
                            "0123456789abcdef", 1, 3});
  // Holds a filled waiver and a given owner, the nested values that the reader tests cover in part
  // with null or an empty list.
  out.push_back(C::PlanStatus{manager::PlanStatusAction::Complete,
                              base::WorkspaceId{3},
                              "plan",
                              "0123456789abcdef",
                              2,
                              "note",
                              "",
                              {{base::ManagedTaskId{7}, plans_index::PlanLinkRole::ImplementationSpec, "w", "user", 4}},
                              base::GroupId{8},
                              4});
  return out;
}

TEST(ManagerCommandWriter, CanonicalBytesAndRoundTrips) {
  // Nothing here names an expected text. The first writing of each sample is the reference, so
  // this shows that forms agree with each other; the exact bytes are pinned in the next test.
  for (const ManagerCommand& command : samples()) {
    auto compact = manager::write_command_compact(command);
    ASSERT_TRUE(compact) << compact.error();
    // Adds the command's text to any failure below, since the loop has no other label for the
    // sample.
    SCOPED_TRACE(*compact);
    // Read back in every entry form and written again: the same command, the same bytes.
    auto parsed = base::json::parse(*compact);
    ASSERT_TRUE(parsed);
    // Four ways in: the parsed value, the nested reader, the flattened one and the text itself.
    // The flattened reader is told to skip "id" although the text has no such key, so that key
    // need not be there.
    for (auto again : {manager::read_command_value(*parsed), manager::read_command_nested(*parsed),
                       manager::read_command_flattened(parsed->get_object(), "id"),
                       base::json::read<ManagerCommand>(*compact)}) {
      ASSERT_TRUE(again) << again.error();
      // Equality of the commands is checked besides equality of the texts, because a field that
      // both writer and reader ignored would leave the texts equal.
      EXPECT_EQ(*again, command);
      EXPECT_EQ(manager::write_command_compact(*again).value(), *compact);
    }
    // The indented form holds the same members and reads to the same command.
    auto pretty = base::json::to_pretty(command);
    ASSERT_TRUE(pretty);
    // If the indented form were the same as the compact one, the reading below would only repeat
    // the check above.
    EXPECT_NE(*pretty, *compact);
    auto from_pretty = base::json::read<ManagerCommand>(*pretty);
    ASSERT_TRUE(from_pretty) << from_pretty.error();
    EXPECT_EQ(*from_pretty, command);
    // The value built in memory writes the same bytes.
    EXPECT_EQ(base::json::to_compact(base::json::to_value(command)).value(), *compact);
  }
}

TEST(ManagerCommandWriter, ExactTexts) {
  const auto all = samples();
  const std::string assign_text = manager::write_command_compact(all[2]).value();
  EXPECT_EQ(assign_text, R"({"op":"assign_task","task_id":7,"expected_task_revision":3,"agent_id":12})");
  // The length is fixed as well, so an added space or key is noticed even if someone updates the
  // text without thought.
  EXPECT_EQ(assign_text.size(), 73u);
  auto read_back = manager::read_command_value(base::json::parse(assign_text).value());
  ASSERT_TRUE(read_back);
  EXPECT_EQ(manager::write_command_compact(*read_back).value(), assign_text);

  EXPECT_EQ(manager::write_command_compact(all[0]).value(),
            "{\"op\":\"create_task\",\"title\":\"Title \\\"q\\\" \\\\ \\n\\t\\u0001 é\",\"description\":\"d\","
            "\"acceptance_criteria\":\"\",\"group_id\":4,\"reviewer_id\":5,\"parent_task_id\":null,"
            "\"expected_parent_revision\":7,\"dependencies\":[1,2]}");
  // Ties the reader tests' constant to the writer, so the two cannot drift apart.
  EXPECT_EQ(manager::write_command_compact(all[1]).value(), create_none);
  EXPECT_EQ(all[0].op(), "create_task");
  EXPECT_EQ(all.back().op(), "plan_status");

  // Text that is not UTF-8 is refused by the writer rather than written as something else.
  ManagerCommand broken = ManagerCommand::RequestHelp{base::ManagedTaskId{1}, "\xff"};
  // The byte 0xff never occurs in UTF-8, so this reason cannot be put into JSON text.
  EXPECT_FALSE(manager::write_command_compact(broken));
}

}  // namespace

namespace shape {

using C = ManagerCommand;
// One sentence shared by many fields for both empty and too long, so it does not tell which field
// failed. The builders below therefore keep the other fields valid, and a case spoils one thing
// unless it tests the order of checks.
const std::string field = "Manager command contains an empty or oversized field";
const std::string plan_link_sentence = "Plan link command requires content and metadata revisions";
const std::string plan_status_sentence = "Plan status command exceeds field or revision bounds";

// The dependencies are copies of one id. That is enough to test the count, since validate_shape
// accepts 128 equal ones.
C create(std::string title, std::size_t dependencies = 0) {
  C::CreateTask c{std::move(title), "d", "a", base::GroupId{1}, std::nullopt, std::nullopt, std::nullopt, {}};
  c.dependencies.assign(dependencies, base::ManagedTaskId{1});
  return c;
}
C message(std::string text, std::string chain, std::uint8_t hops) {
  return C::SendMessage{base::AgentId{1}, std::nullopt, std::move(text), std::move(chain), hops, std::nullopt};
}
// Gives the chosen lengths to the last item alone; those before it are minimal. A check that
// looked at just the first item would miss the oversized one in the cases with three items.
C submit(std::size_t count, std::size_t label = 1, std::size_t reference = 1) {
  C::SubmitResult c{base::ManagedTaskId{1}, 1, 1, "s", {}};
  c.evidence.assign(count, {"l", "r", false});
  // The guard is needed because back() on an empty list is undefined.
  if (count) c.evidence.back() = {std::string(label, 'l'), std::string(reference, 'r'), true};
  return c;
}
// An empty optional means no change to that field, while a blank text is a requested change that
// gets refused.
C amend(std::string reason, std::optional<std::string> description, std::optional<std::string> criteria) {
  return C::AmendTask{base::ManagedTaskId{1}, 1, std::move(description), std::move(criteria), std::move(reason), 0};
}
// Leaves the requirement unset, which a valid `add` link may do.
C link(std::string name, std::string content, std::uint64_t metadata) {
  return C::PlanLink{manager::PlanLinkAction::Add, base::ManagedTaskId{1}, 1, std::move(name),
                     plans_index::PlanLinkRole::Deliverable, std::nullopt, std::move(content), metadata, 0};
}
// The name comes last with a valid default, so that most cases can give just the texts and the
// number of waivers.
C status(std::string note, std::string reason, std::size_t waivers, std::string name = "plan") {
  C::PlanStatus c{manager::PlanStatusAction::Complete, base::WorkspaceId{1}, std::move(name), "0123456789abcdef", 1,
                  std::move(note), std::move(reason), {}, std::nullopt, 0};
  // Reason and actor are empty and the time is 0, yet 1000 such waivers pass: the shape check
  // bounds how many there are and does not look for blank texts in them.
  c.waivers.assign(waivers, {base::ManagedTaskId{1}, plans_index::PlanLinkRole::Deliverable, "", "", 0});
  return c;
}
// Needed for characters of several bytes, which the string constructor with a count cannot repeat.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace shape

TEST(ManagerCommandShape, BoundsAndSentencesInOrder) {
  using namespace shape;
  // Taken from the name check itself, so the expected sentence follows its wording and the test
  // shows that the command passes the error on unchanged.
  const std::string bad_name_sentence = plans::validate_name("../up").error();
  // An empty sentence means accepted. Limits are in bytes: 67 characters of three bytes make 201
  // and fail where 200 pass. Blank covers Unicode spaces as well as ASCII ones. Cases with two
  // faults fix the order: a bad field comes before too many dependencies or hops, and before an
  // amendment without change, while a bad plan name comes before bad revisions. An assignment of
  // zeros passes, so ids are not checked here. Plan status alone among these accepts an empty
  // reason and has its own sentence for its bounds.
  const std::vector<std::tuple<const char*, C, std::string>> cases = {
      {"title of 200 bytes", create(std::string(200, 't')), ""},
      {"title of 201 bytes", create(std::string(201, 't')), field},
      {"67 three-byte characters", create(repeat("\u3042", 67)), field},
      {"white space only", create(" \t\r\n\v\f"), field},
      {"no-break spaces only", create(repeat("\u00a0", 3)), field},
      {"ideographic spaces only", create(repeat("\u3000", 2)), field},
      {"one visible character", create("  x  "), ""},
      {"128 dependencies", create("t", 128), ""},
      {"129 dependencies", create("t", 129), "Task contains more than 128 dependencies"},
      {"129 dependencies and an empty title", create("", 129), field},
      {"display name of 100 bytes",
       C::LaunchWorker{1, base::GroupId{1}, std::string(100, 'n'), std::nullopt}, ""},
      {"display name of 101 bytes",
       C::LaunchWorker{1, base::GroupId{1}, std::string(101, 'n'), std::nullopt}, field},
      {"chain of 128 bytes, hop 8", message("m", std::string(128, 'c'), 8), ""},
      {"chain of 129 bytes", message("m", std::string(129, 'c'), 0), field},
      {"hop 9", message("m", "c", 9), "Peer message exceeded the maximum hop count of 8"},
      {"chain not plain ASCII", message("m", "caf\u00e9", 0), "Peer message causal_chain_id must be plain ASCII"},
      {"empty text and hop 9", message("", "c", 9), field},
      {"text of 16384 bytes", message(std::string(16384, 'm'), "c", 0), ""},
      {"text of 16385 bytes", message(std::string(16385, 'm'), "c", 0), field},
      {"128 evidence items", submit(128), ""},
      {"129 evidence items", submit(129), "Result evidence exceeds bounded limits"},
      {"a label of 257 bytes", submit(3, 257), "Result evidence exceeds bounded limits"},
      {"a reference of 4097 bytes", submit(3, 1, 4097), "Result evidence exceeds bounded limits"},
      {"a label of 256 and a reference of 4096 bytes", submit(3, 256, 4096), ""},
      {"empty label and reference", submit(1, 0, 0), ""},
      {"empty reason, no change", amend("", std::nullopt, std::nullopt), field},
      {"no change", amend("r", std::nullopt, std::nullopt), "Task amendment must request at least one field change"},
      {"criteria of white space", amend("r", std::nullopt, "  "), field},
      {"reason of 2001 bytes", amend(std::string(2001, 'r'), "d", std::nullopt), field},
      {"a new description", amend(std::string(2000, 'r'), "d", std::nullopt), ""},
      {"every assignment",
       C::AssignTask{base::ManagedTaskId{0}, 0, base::AgentId{0}}, ""},
      {"empty help reason", C::RequestHelp{base::ManagedTaskId{1}, ""}, field},
      {"empty review rationale", C::ReviewResult{base::ManagedTaskId{1}, 1, true, "\n"}, field},
      {"empty cancel reason", C::CancelTask{base::ManagedTaskId{1}, 1, " ", 0}, field},
      {"reopen with a reason of 2000 bytes",
       C::TaskLifecycle{manager::TaskLifecycleAction::Reopen, base::ManagedTaskId{1}, 1, std::string(2000, 'r'), 0},
       ""},
      {"a valid plan link", link("plan.md", "0123456789abcdef", 1), ""},
      {"content revision of 15", link("plan", "0123456789abcde", 1), plan_link_sentence},
      {"content revision of 17", link("plan", "0123456789abcdef0", 1), plan_link_sentence},
      {"metadata revision 0", link("plan", "0123456789abcdef", 0), plan_link_sentence},
      {"bad name and bad revisions", link("../up", "", 0), bad_name_sentence},
      {"plan status at its bounds", status(std::string(4000, 'n'), std::string(2000, 'r'), 1000), ""},
      {"empty note and reason", status("", "", 0), ""},
      {"note of 4001 bytes", status(std::string(4001, 'n'), "", 0), plan_status_sentence},
      {"reason of 2001 bytes", status("", std::string(2001, 'r'), 0), plan_status_sentence},
      {"1001 waivers", status("", "", 1001), plan_status_sentence},
      {"plan status with a bad name", status("", "", 0, "../up"), bad_name_sentence},
  };
  // Each command is built directly and never read from text, so a failure here points to
  // validate_shape and not to the reader.
  for (const auto& [what, command, sentence] : cases) {
    const auto checked = command.validate_shape();
    // Success is turned into an empty string, so accepted and refused commands go through the same
    // comparison.
    EXPECT_EQ(checked ? "" : checked.error(), sentence) << what;
  }
}

}  // namespace manager_command_test
