// The JSON form of the workspace action vocabulary: one golden line per variant and nested
// variant, read and written back byte for byte, and the reading rules with their exact refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.hpp"
#include "manager_state/remote_command.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_actions_test {

namespace {

namespace wc = workspace_commands;

// Every variant and nested variant with every key, in writing order.
const std::vector<std::string> golden_lines = {
    R"({"operation":"agent_specialties","agent":7,"roles":["planner","reviewer"],"expected_revision":"r"})",
    R"({"operation":"agent_placement","agent":7,"group":10,"x":65535,"y":0,"expected_revision":"r"})",
    R"({"operation":"collaboration","expected_revision":"r","graph":{"specialties":{},"links":[],"rules":[],"positions":{}}})",
    R"({"operation":"account_policy","agent":7,"generation":2,"expected_revision":"r","automatic":true,"allow_paid":false,"eligible":[3,1],"reset_attempts":true})",
    R"({"operation":"agent_startup","agent":7,"expected_profile":"p","enabled":true})",
    R"({"operation":"saved_agent","agent":7,"expected_profile":"p","remove":false})",
    R"({"operation":"forget_terminal_profile","name":"shell","expected_profile":"p"})",
    R"({"operation":"provider_session","agent":7,"generation":2,"expected_revision":"r","action":{"action":"acp_create"}})",
    R"({"operation":"provider_session","agent":7,"generation":2,"expected_revision":"r","action":{"action":"acp_retry"}})",
    R"({"operation":"provider_session","agent":7,"generation":2,"expected_revision":"r","action":{"action":"retry_resume"}})",
    R"({"operation":"provider_session","agent":7,"generation":2,"expected_revision":"r","action":{"action":"create","model":"m","allow_edits":true,"coordination":false}})",
    R"({"operation":"provider_session","agent":7,"generation":2,"expected_revision":"r","action":{"action":"disable_coordination"}})",
    R"({"operation":"delete_workspace","expected_revision":"r"})",
    R"({"operation":"agent_presentation","agent":7,"generation":2,"expected_name":"a","name":"b","expected_group":10,"group":11})",
    R"({"operation":"archive_completed"})",
    R"({"operation":"recover_field_plan","name":"notes","plan_revision":"0123456789abcdef","relink":true})",
    R"({"operation":"link_existing_plan","task":5,"expected_revision":2,"name":"notes","role":"deliverable","requirement":"supporting"})",
    R"({"operation":"task_field","task":5,"expected_revision":2,"field":"acceptance_criteria","title":null})",
    R"({"operation":"task_field","task":5,"expected_revision":2,"field":"description","title":"Draft"})",
    R"({"operation":"pause_workspace","roles":[[100,1],[101,3]]})",
    R"({"operation":"template_from_agent","agent":7,"generation":2,"name":"builder","expected_revision":"r"})",
    R"({"operation":"register_connection","config":{"connectionId":"c","displayName":"d","workspaceId":1}})",
    R"({"operation":"switch_account","agent":7,"generation":2,"account":9})",
    R"({"operation":"provider_maintenance","agent":7,"generation":2,"restart":true})",
    R"({"operation":"enable_queued_work","agent":7,"generation":2})",
    R"({"operation":"retire_agent","agent":7,"generation":2})",
    R"({"operation":"workspace_settings","name":"w","directory":"/src/w","expected_revision":"r"})",
    R"({"operation":"start_terminal","group":10,"name":"shell","executable":"bash","args":["-l"],"save":true,"expected_revision":"r"})",
    R"({"operation":"delivery","delivery":500,"expected_state":"uncertain","expected_task_revision":null,"retry":true,"reason":""})",
    R"({"operation":"cancel_launch","launch":40})",
    R"({"operation":"resume_history","record":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})",
    R"({"operation":"start_agent","group":10,"provider":"opencode","account":null,"expected_revision":"r"})",
    R"({"operation":"connection","connection":"c","expected_revision":"r","action":{"action":"pair","endpoint":"e","token":"t","expires":null}})",
    R"({"operation":"connection","connection":"c","expected_revision":"r","action":{"action":"reconnect"}})",
    R"({"operation":"connection","connection":"c","expected_revision":"r","action":{"action":"disconnect"}})",
    R"({"operation":"connection","connection":"c","expected_revision":"r","action":{"action":"forget"}})",
    R"({"operation":"connection","connection":"c","expected_revision":"r","action":{"action":"close_session","agent":7}})",
    R"({"operation":"connection","connection":"c","expected_revision":"r","action":{"action":"deny","agent":7}})",
    R"({"operation":"connection","connection":"c","expected_revision":"r","action":{"action":"remove","agent":7}})",
    R"({"operation":"connection","connection":"c","expected_revision":"r","action":{"action":"regrant","agent":7}})",
    R"({"operation":"room","expected_revision":"r","action":{"action":"create","name":"lab"}})",
    R"({"operation":"room","expected_revision":"r","action":{"action":"rename","group":10,"name":"lab"}})",
    R"({"operation":"room","expected_revision":"r","action":{"action":"seats","group":10,"count":8}})",
    R"({"operation":"room","expected_revision":"r","action":{"action":"place","group":10,"frame":[1.5,2.0,300.0,200.0]}})",
    R"({"operation":"room","expected_revision":"r","action":{"action":"tidy"}})",
    R"({"operation":"room","expected_revision":"r","action":{"action":"delete","group":10}})",
    R"({"operation":"plan","name":"notes","expected_revision":null,"action":{"action":"write","content":"x"}})",
    R"({"operation":"plan","name":"notes","expected_revision":"0123456789abcdef","action":{"action":"append","content":"y"}})",
    R"({"operation":"plan","name":"notes","expected_revision":null,"action":{"action":"delete"}})",
    R"({"operation":"plugin_panel","plugin":3,"action":"run","form":{"a":"1","b":"2"}})",
    R"({"operation":"provider_setting","agent":7,"generation":2,"expected_revision":"r","setting":"model","value":"m"})",
    R"({"operation":"terminal","terminal":7,"action":{"action":"activity","expected":"","value":"building"}})",
    R"({"operation":"terminal","terminal":7,"action":{"action":"metadata","expected_name":"a","name":"b","expected_group":10,"group":11}})",
    R"({"operation":"terminal","terminal":7,"action":{"action":"restart"}})",
    R"({"operation":"terminal","terminal":7,"action":{"action":"remove"}})",
    R"({"operation":"terminal","terminal":7,"action":{"action":"input","bytes":[0,104,255]}})",
    R"({"operation":"terminal","terminal":7,"action":{"action":"resize","rows":40,"cols":120}})",
    R"({"operation":"terminal","terminal":7,"action":{"action":"stop"}})",
    R"({"operation":"message","agent":7,"generation":2,"text":"hello"})",
    R"({"operation":"manager","command":{"op":"cancel_task","task_id":5,"expected_task_revision":2,"reason":"r","recorded_at":0}})",
    R"({"operation":"role","scope":{"scope":"group","workspace_id":1,"group_id":11},"expected_revision":0,"agent":101,"policy":null})",
    R"({"operation":"role_running","agent":100,"expected_revision":1,"running":true})",
    R"({"operation":"agent_control","agent":7,"generation":2,"interrupt":true})",
    R"({"operation":"task_control","agent":7,"generation":2,"task":"bg-1","background":false})",
    R"({"operation":"approval","agent":7,"generation":2,"request":"req","binding":"b","choice":"accept"})",
};

// Each golden line goes text to action, back to text, and to an action again, and the digest is
// then checked against one computed here from the plain text. Golden lines therefore have to be in
// exactly the form the writer produces; a line that merely reads correctly but has its keys in
// another order fails.
TEST(WorkspaceActions, EveryVariantIsWrittenBackByteForByteWithAStableDigest) {
  // One slot per alternative of the Action variant, so an alternative added there fails the last
  // loop until it gets a golden line. Only the outer variant is tracked: dropping the `acp_retry`
  // line would go unnoticed here, because the other `provider_session` lines still set the same
  // slot.
  std::vector<bool> seen(std::variant_size_v<wc::Action>, false);
  for (const std::string& line : golden_lines) {
    // Names the golden line in the output of any check that fails in this pass, as the checks
    // below otherwise show only their own values.
    SCOPED_TRACE(line);
    auto action = wc::read_action(line);
    // The assertion ends the whole test on a refusal, since the lines below dereference the
    // action. The golden lines after it are then not tried and the coverage loop does not run.
    ASSERT_TRUE(action) << action.error();
    // The index is the alternative's position in the variant. Lines that differ only in their
    // nested action share it, as the three `plan` lines do.
    seen[action->index()] = true;
    auto written = base::json::to_compact(*action);
    ASSERT_TRUE(written);
    // Byte equality fixes the key order, the absence of spaces, nulls written out instead of left
    // off, and the form of numbers: the frame `[1.5,2.0,300.0,200.0]` has to keep its `.0`. It
    // also fixes list order where order counts, so `"eligible":[3,1]` must not come back sorted.
    EXPECT_EQ(*written, line);
    // Comparing the values as well as the text catches a field that equality looks at but that the
    // written form does not carry.
    auto again = wc::read_action(*written);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *action);
    // In the digested text below, the first four values appear as version, id, workspace and
    // incarnation, in this order, with the action last.
    wc::Command command{2, "1-a", "remote", "host", *action};
    // Two commands built separately around equal actions must agree, so the digest depends on the
    // content alone and not on which reading produced the action.
    EXPECT_EQ(*wc::digest(command), *wc::digest(wc::Command{2, "1-a", "remote", "host", *again}));
    // The digest is the SHA-256, in hex, of the command's compact JSON. The expected text is
    // joined by hand from a fixed head, the golden line as the action and a closing brace, so it
    // does not rely on the command's own writer. Renaming a key, moving one or changing a number's
    // form in the written command changes the digest and fails here, even if reading and writing
    // still agree with each other.
    EXPECT_EQ(*wc::digest(command), base::sha256_hex(R"({"version":2,"id":"1-a","workspace":"remote","incarnation":"host","action":)" +
                                                     line + "}"));
  }
  // Runs after all lines have been read, and uses a non-fatal check so that one run reports every
  // uncovered alternative by its index.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no golden line for variant " << i;
}

// An action's text with what reading it gives: the compact text written back, or the refusal's
// beginning.
struct Case {
  // Either form of an action, the object or the tag-first array; both go through the same reader.
  std::string text;
  // An accepted text is compared with this in full, a refusal only by its beginning. A case may
  // therefore leave off the tail of a message, such as its position or a long list of variants. An
  // empty string here would match any refusal.
  std::string result;
};

// A case does not say separately whether it expects success. The outcome picks the comparison, and
// a wrong outcome still fails: a refusal message does not begin with the expected JSON, and
// written JSON does not equal a message. The checks are non-fatal, so one failing case does not
// hide the next.
void expect_reads(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto action = wc::read_action(c.text);
    if (action) {
      EXPECT_EQ(*base::json::to_compact(*action), c.result);
    } else {
      // Searching backwards from position 0 can match only at the very start, so the result is 0
      // for a prefix and npos otherwise. The full message is printed because the case holds just
      // its beginning.
      EXPECT_EQ(action.error().rfind(c.result, 0), 0u) << action.error();
    }
  }
}

// Positions in the messages count columns from 1 and point at the last character of what was
// refused. In the `note` case, column 59 is the closing quote of the key `"note"`; for `rewrite`,
// column 63 is the closing quote of the value; for the missing `plugin`, column 53 is the object's
// final brace. Editing the text of such a case moves its column.
TEST(WorkspaceActions, ReadingRulesAndTheirRefusals) {
  // Unknown keys are refused where a variant has fields, but dropped where it has none, as in
  // `archive_completed` and the nested `delete`. The tag may stand anywhere in the object. A
  // nullable field that is absent is written as null, and an absent `action` or `form` of
  // `plugin_panel` becomes an empty string or object. Other absent fields are refused, the first
  // in writing order being named: the `delivery` case lacks `expected_task_revision` too, yet
  // `retry` is reported because the former may be null.
  const std::vector<Case> cases = {
      {R"({"operation":"archive_completed","note":1})", R"({"operation":"archive_completed"})"},
      {R"({"operation":"retire_agent","agent":1,"generation":2,"note":1})",
       "unknown field `note`, expected `agent` or `generation` at line 1 column 59"},
      {R"({"agent":1,"generation":2,"operation":"retire_agent"})",
       R"({"operation":"retire_agent","agent":1,"generation":2})"},
      {R"({"operation":"plan","name":"notes","action":{"action":"delete"}})",
       R"({"operation":"plan","name":"notes","expected_revision":null,"action":{"action":"delete"}})"},
      {R"({"operation":"plan","name":"notes","action":{"x":1,"action":"delete"}})",
       R"({"operation":"plan","name":"notes","expected_revision":null,"action":{"action":"delete"}})"},
      {R"({"operation":"plan","name":"notes","action":{"action":"rewrite"}})",
       "unknown variant `rewrite`, expected one of `write`, `append`, `delete` at line 1 column 63"},
      {R"({"operation":"plugin_panel","plugin":3})", R"({"operation":"plugin_panel","plugin":3,"action":"","form":{}})"},
      {R"({"operation":"plugin_panel","form":{"b":"2","a":"1"}})", "missing field `plugin` at line 1 column 53"},
      {R"({"operation":"plugin_panel","plugin":3,"form":{"b":"2","a":"1"}})",
       R"({"operation":"plugin_panel","plugin":3,"action":"","form":{"a":"1","b":"2"}})"},
      {R"({"operation":"plugin_panel","plugin":3,"form":{"a":"1","b":"x","a":"2"}})",
       R"({"operation":"plugin_panel","plugin":3,"action":"","form":{"a":"2","b":"x"}})"},
      {R"({"operation":"plugin_panel","plugin":3,"action":"a","action":"b"})", "duplicate field `action`"},
      {R"({"operation":"Message","agent":1,"generation":1,"text":""})", "unknown variant `Message`, expected one of"},
      {R"({"operation":"agent_placement","agent":1,"group":1,"x":65536,"y":0,"expected_revision":""})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"operation":"retire_agent","agent":-1,"generation":2})", "invalid value: integer `-1`, expected u64"},
      {R"({"operation":"retire_agent","agent":1.0,"generation":2})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"operation":"start_agent","group":1,"provider":"codex","expected_revision":""})",
       R"({"operation":"start_agent","group":1,"provider":"codex","account":null,"expected_revision":""})"},
      {R"({"operation":"start_agent","group":1,"provider":"codex","account":"3","expected_revision":""})",
       "invalid type: string \"3\", expected u64"},
      {R"({"operation":"start_agent","group":1,"provider":"Codex","expected_revision":""})",
       "unknown variant `Codex`, expected one of `codex`, `kiro`, `cursor`, `opencode`, `claude`"},
      {R"({"operation":"forget_terminal_profile","name":"a"})", "missing field `expected_profile`"},
      {R"({"operation":"forget_terminal_profile","Name":"a","expected_profile":""})",
       "unknown field `Name`, expected `name` or `expected_profile`"},
      {R"({"operation":"start_agent","Name":"a"})",
       "unknown field `Name`, expected one of `group`, `provider`, `account`, `expected_revision`"},
      {R"({"operation":"connection","connection":"c","expected_revision":"","action":{"action":"deny","Name":1}})",
       "unknown field `Name`, expected `agent`"},
      {R"({"operation":"approval"})", "missing field `agent`"},
      {R"({"operation":"delivery","delivery":1,"expected_state":"queued","reason":""})", "missing field `retry`"},
      {R"({"operation":"message","agent":1,"generation":1,"text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"operation":"terminal","terminal":1,"action":{"action":"input","bytes":[]}})",
       R"({"operation":"terminal","terminal":1,"action":{"action":"input","bytes":[]}})"},
      {R"({"operation":"terminal","terminal":1,"action":{"action":"input","bytes":[256]}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"operation":"terminal","terminal":1,"action":{"action":"input","bytes":"abc"}})",
       "invalid type: string \"abc\", expected a sequence"},
      {R"({"operation":"task_field","task":1,"expected_revision":1,"field":"title"})",
       "unknown variant `title`, expected `description` or `acceptance_criteria`"},
      {R"({"operation":"agent_specialties","agent":1,"roles":["reviewer","planner","reviewer"],"expected_revision":""})",
       R"({"operation":"agent_specialties","agent":1,"roles":["planner","reviewer"],"expected_revision":""})"},
      {R"({"operation":"register_connection","config":{"z":{"b":1,"a":[{"d":1,"c":2}]},"workspaceId":1}})",
       R"({"operation":"register_connection","config":{"workspaceId":1,"z":{"a":[{"c":2,"d":1}],"b":1}}})"},
      {R"({"operation":"message","operation":"message","agent":1,"generation":1,"text":""})",
       "duplicate field `operation`"},
      {R"({"agent":1})", "missing field `operation`"},
  };
  // Repeated keys are treated in two ways among these cases: a repeated field of an action is
  // refused, while a repeated key inside `form` keeps its last value, so `a` ends as `"2"`.
  // Written output is also put in order: `roles` comes back sorted without duplicates, and the
  // keys of `config` are sorted at every depth while its arrays keep their order.
  expect_reads(cases);
}

// The tag-first array form of an action's object: the tag, then the values in writing order; a
// nested action (an object tagged by "action") becomes its own array form as well.
base::json::Value array_form(const base::json::Value& object) {
  // Keys are dropped and only positions remain, so
  // `{"operation":"message","agent":7,"generation":2,"text":"hello"}` becomes
  // `["message",7,2,"hello"]`. An object without members gives an empty array.
  base::json::Array out;
  // The iteration order decides which value lands in which position, so the object passed in has
  // to hold its tag first and its fields in writing order, as the golden lines do.
  for (const auto& member : object.get_object()) {
    const base::json::Value& v = member.value();
    // Only the first key is looked at, after the check that there is one. Other objects stay as
    // they are: `graph`, `config`, `form`, the manager's `command` tagged by `op`, and the role's
    // `scope`. The `action` of `plugin_panel` is a plain string, so it is copied too.
    const bool nested = v.is_object() && !v.get_object().empty() && v.get_object().begin()->key() == "action";
    // The `write` line of `plan` thus ends as `["plan","notes",null,["write","x"]]`, its null
    // still holding a place.
    out.push_back(nested ? array_form(v) : v);
  }
  return out;
}

// Reuses the golden lines, so a new variant is tried in array form without a second list. The
// cases after the loop cover what the array form adds: counting elements, and mixing both forms in
// one text.
TEST(WorkspaceActions, TheTagFirstArrayFormReadsLikeTheObjectAndIsNeverWritten) {
  for (const std::string& line : golden_lines) {
    SCOPED_TRACE(line);
    const std::string array = *base::json::to_compact(array_form(*base::json::parse(line)));
    auto action = wc::read_action(array);
    ASSERT_TRUE(action) << array << ": " << action.error();
    // Comparing with the action read from the object shows that each value reached the right
    // field; two neighbouring numbers swapped would still read without a refusal.
    EXPECT_EQ(*action, *wc::read_action(line));
    // The array form is accepted as input only, so an action read from it is written with its
    // keys, and is byte for byte the golden line.
    EXPECT_EQ(*base::json::to_compact(*action), line) << "written in the object form";
  }

  // Lengths leave out the tag: `["message",7,3]` has length 2. Elements are read in order, so a
  // wrong type is reported before a shortage, as in `["message",7,"3"]`. Nothing may be skipped,
  // not even a nullable value: in `["start_agent",1,"codex",""]` the empty string lands in the
  // place of `account` and is refused as a number. An empty array lacks its tag, which is reported
  // as a missing `operation` outside and a missing `action` inside.
  const std::vector<Case> cases = {
      {R"(["message",7,3,"hi"])", R"({"operation":"message","agent":7,"generation":3,"text":"hi"})"},
      {R"(["message",7,3])", "invalid length 2, expected struct variant Action::Message with 3 elements"},
      {R"(["message",7,3,"hi",true])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["message",-1,3,"hi"])", "invalid value: integer `-1`, expected u64"},
      {R"(["message",7,"3"])", "invalid type: string \"3\", expected u64"},
      {R"(["start_agent",1,"codex",null,""])",
       R"({"operation":"start_agent","group":1,"provider":"codex","account":null,"expected_revision":""})"},
      {R"(["start_agent",1,"codex",""])", "invalid type: string \"\", expected u64"},
      {R"(["start_agent",1,"codex"])", "invalid length 2, expected struct variant Action::StartAgent with 4 elements"},
      {R"(["archive_completed"])", R"({"operation":"archive_completed"})"},
      {R"(["archive_completed",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"([])", "missing field `operation`"},
      {R"([7])", "invalid type: integer `7`, expected a variant name"},
      {R"(["Message",7,3,"hi"])", "unknown variant `Message`, expected one of `agent_specialties`"},
      {R"(["plan","notes",null,["delete"]])",
       R"({"operation":"plan","name":"notes","expected_revision":null,"action":{"action":"delete"}})"},
      {R"(["plan","notes",null,[]])", "missing field `action`"},
      {R"(["plan","notes",null,["rewrite"]])", "unknown variant `rewrite`, expected one of `write`, `append`, `delete`"},
      {R"(["terminal",1,["input",[]]])", R"({"operation":"terminal","terminal":1,"action":{"action":"input","bytes":[]}})"},
      {R"(["terminal",1,["input",[1],2]])", "invalid length 2, expected 1 element in sequence"},
      {R"(["connection","c","",["deny"]])",
       "invalid length 0, expected struct variant ConnectionAction::Deny with 1 element"},
      {R"(["terminal",1,["input"]])", "invalid length 0, expected struct variant TerminalAction::Input with 1 element"},
      {R"(["provider_session",7,2,"r",["create","m",true]])",
       "invalid length 2, expected struct variant ProviderSessionAction::Create with 3 elements"},
      {R"({"operation":"terminal","terminal":1,"action":["stop"]})",
       R"({"operation":"terminal","terminal":1,"action":{"action":"stop"}})"},
  };
  // An array with the tag alone names what the variant needs.
  const std::vector<std::pair<std::string, std::string>> short_texts = {
      {"collaboration", "Collaboration with 2 elements"},
      {"saved_agent", "SavedAgent with 3 elements"},
      {"forget_terminal_profile", "ForgetTerminalProfile with 2 elements"},
      {"recover_field_plan", "RecoverFieldPlan with 3 elements"},
      {"template_from_agent", "TemplateFromAgent with 4 elements"},
      {"delivery", "Delivery with 5 elements"},
      {"start_agent", "StartAgent with 4 elements"},
      {"room", "Room with 2 elements"},
      {"terminal", "Terminal with 2 elements"},
      {"message", "Message with 3 elements"},
      {"approval", "Approval with 5 elements"},
  };
  // The generated cases are added to a copy of the written ones, so both kinds pass through the
  // same comparison.
  std::vector<Case> all = cases;
  // With no values after the tag the reported length is 0. The pair for `room` becomes the text
  // `["room"]` and expects `invalid length 0, expected struct variant Action::Room with 2
  // elements`. The count is the number of the variant's fields, nullable ones included, so adding
  // a field to one of these variants means changing its entry.
  for (const auto& [tag, text] : short_texts)
    all.push_back({"[\"" + tag + "\"]", "invalid length 0, expected struct variant Action::" + text});
  expect_reads(all);
}

}  // namespace

}  // namespace workspace_actions_test
