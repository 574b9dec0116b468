// The control decision gate: the parser's steps in order over one table of replies (each row at a
// bound, one past it, and the precedence between steps), realistic model replies from fixture
// files, and the decision schema: its golden bytes, its form, and python3-jsonschema's verdicts
// set beside the reader's on the same samples.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs/fd.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "file_test_support.hpp"
#include "manager_control/decision.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_control_test {

namespace {

using file_test::read_file;
using file_test::write_file;
using base::json::Value;
using manager_control::ControlDecision;
using manager_control::DecisionNext;
using manager_control::parse_decision;

// Ends in a slash because file names are appended to it directly, as in "replies/" plus
// "pretty.json".
const std::string fixtures = std::string(build_paths::source_dir()) + "/runtime/tests/fixtures/manager_control/";

// The open turn that most rows are read against. Parts repeats both values as JSON text, so a
// default decision is accepted, and changing one side without the other turns the accepted rows
// into mismatches.
constexpr std::string_view active = "decision-42";
constexpr std::uint64_t role_revision = 7;

// A decision's members as JSON texts, in the order they are written.
struct Parts {
  // Each member holds raw JSON, so a string value carries its own quotes. That lets a row put a
  // wrong type, an overlong number or broken text in one place and leave the rest well formed.
  std::string version = "1";
  std::string decision_id = R"("decision-42")";
  std::string role_revision = "7";
  std::string summary = R"("Staff the export work.")";
  std::string commands = "[]";
  std::string next = R"("wait")";
};

// Writes the members with no whitespace between them, so the expected columns can be counted by
// hand. With the defaults the version value is at column 12, the role revision at 58, the
// summary's opening quote at 70, the value of next at 116, and the whole text is 122 bytes long.
// Changing a default or the spacing moves the columns in the rows below.
std::string decision(const Parts& p) {
  return R"({"version":)" + p.version + R"(,"decision_id":)" + p.decision_id + R"(,"role_revision":)" +
         p.role_revision + R"(,"summary":)" + p.summary + R"(,"commands":)" + p.commands + R"(,"next":)" + p.next +
         "}";
}

// Adds quotes and escapes nothing. The text must already be valid inside a JSON string, and a
// caller can pass an escape through: "\\t" in C++ reaches the parser as the two characters \t and
// is decoded there to a tab.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A request_help command in its smallest form. The tests use it wherever the operation itself does
// not matter and only the id, the reason or the number of commands does.
std::string help(const std::string& id, const std::string& reason = "Blocked on the signing key") {
  return R"({"id":)" + quoted(id) + R"(,"op":"request_help","task_id":5,"reason":)" + quoted(reason) + "}";
}

// `count` help requests with the identities c1, c2, ...
std::string helps(std::size_t count) {
  // The comma goes before each item but the first, so a count of zero would give "[]". The ids
  // differ, which keeps the duplicate check out of the rows that test the count.
  std::string list = "[";
  for (std::size_t i = 1; i <= count; ++i) list += (i > 1 ? "," : "") + help("c" + std::to_string(i));
  return list + "]";
}

// Reduces a reading to one string, so acceptance and refusal fit the same table column. A reply
// with several things wrong shows only the sentence of the step that refused it first, which is
// what the precedence rows rely on.
std::string outcome(std::string_view reply) {
  auto decision = parse_decision(reply, active, role_revision);
  if (!decision) return decision.error();
  return "accepted";
}

// Prefix of the refusals that come from reading the JSON. The rows add the reader's own message
// with its line and column.
const std::string invalid = "Invalid manager decision JSON: ";
const std::string mismatch = "Manager decision does not match the active version, decision, or role revision";
// The dash between the numbers is U+2013, not a hyphen, and the comparison is byte for byte. The
// same holds for the command id sentence.
const std::string summary_bound = "Decision summary must contain 1\u20134096 bytes";
const std::string too_many = "Manager decision contains more than 16 commands";
const std::string id_bound = "Command ID must contain 1\u2013128 bytes";
const std::string duplicate_ids = "Manager decision contains duplicate command IDs";
const std::string empty_field = "Manager command contains an empty or oversized field";

struct Row {
  const char* what;
  std::string reply;
  std::string expected;  // "accepted" or the refusal sentence
};

// Uses EXPECT, not ASSERT, so one failing row does not hide those after it; the row's label is
// printed to tell them apart.
void expect_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) EXPECT_EQ(outcome(row.reply), row.expected) << row.what;
}

// A create_task whose description pads the decision to exactly `size` bytes.
std::string decision_of_size(std::size_t size) {
  // Builds the whole decision around a given description, so the same code both measures the frame
  // and fills it.
  const auto with = [](const std::string& description) {
    return decision({.commands = R"([{"id":"big","op":"create_task","title":"Import","description":")" +
                                 description +
                                 R"(","acceptance_criteria":"Imports","group_id":1,"dependencies":[]}])"});
  };
  // The size of everything but the description. Each 'd' then adds exactly one byte, since it
  // needs no escape. The requested size must not be below the frame, because the unsigned
  // subtraction would wrap to a huge length.
  const std::size_t frame = with("").size();
  return with(std::string(size - frame, 'd'));
}

TEST(ManagerDecisionParser, BoundsTheReplyBeforeReadingIt) {
  // Deeply nested input at the size limit. At 65536 bytes it passes the size check and the reader
  // stops it at column 129, far from its end; one bracket more and the size sentence comes
  // instead, which shows that size is checked before anything is read.
  const std::string brackets(65536, '[');
  expect_rows({
      {"exactly 64 KiB", decision_of_size(65536), "accepted"},
      {"one byte more, valid all the same", decision_of_size(65537), "Manager decision exceeds 64 KiB"},
      {"64 KiB of brackets", brackets, invalid + "recursion limit exceeded at line 1 column 129"},
      {"64 KiB and one of brackets", brackets + "[", "Manager decision exceeds 64 KiB"},
      {"empty reply", "", invalid + "EOF while parsing a value at line 1 column 0"},
  });
}

TEST(ManagerDecisionParser, ReadsStrictlyWithLineAndColumn) {
  // The valid 122-byte decision that the first rows surround with other text. JSON whitespace on
  // either side is accepted, while a fence, a remark, a byte-order mark or a NUL is not; the NUL
  // appended to it is therefore reported at column 123.
  const std::string good = decision({});
  // Columns count bytes from 1. A wrong scalar is reported at its last byte, a wrong object or
  // array at its opening bracket: version "1" fills columns 12 to 14 and is reported at 14, while
  // an object given for next is reported at 116. A version of -0 gets through the reader and is
  // refused only by the comparison with the open turn, so its row expects the mismatch sentence.
  expect_rows({
      {"blank lines around", "\n\n  " + good + "\r\n\t\n", "accepted"},
      {"code fence before", "```json\n" + good + "\n```", invalid + "expected value at line 1 column 1"},
      {"prose after", good + "\nDone.", invalid + "trailing characters at line 2 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF" + good, invalid + "expected value at line 1 column 1"},
      {"NUL after the document", good + std::string(1, '\0'), invalid + "trailing characters at line 1 column 123"},
      {"NUL inside a string", decision({.summary = std::string("\"a\0b\"", 5)}),
       invalid + "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 72"},
      {"invalid UTF-8", decision({.summary = "\"caf\xC3\""}), invalid + "invalid unicode code point at line 1 column 74"},
      {"a member given twice", R"({"version":1,"version":1})", invalid + "duplicate field `version` at line 1 column 22"},
      {"a member unknown", decision({}).insert(1, R"("mood":"calm",)"),
       invalid + "unknown field `mood`, expected one of `version`, `decision_id`, `role_revision`, `summary`, "
                 "`commands`, `next` at line 1 column 7"},
      {"commands left out", R"({"version":1,"decision_id":"decision-42","role_revision":7,"summary":"s","next":"wait"})",
       invalid + "missing field `commands` at line 1 column 87"},
      {"the decision as an array", R"([1,"decision-42",7,"Staff.",[],"wait"])",
       invalid + "invalid type: sequence, expected struct ControlDecision at line 1 column 1"},
      {"version as a string", decision({.version = R"("1")"}),
       invalid + "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {"version past 32 bits", decision({.version = "4294967296"}),
       invalid + "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"version -0", decision({.version = "-0"}), mismatch},
      {"revision 1e400", decision({.role_revision = "1e400"}), invalid + "number out of range at line 1 column 62"},
      {"revision 2^64", decision({.role_revision = "18446744073709551616"}),
       invalid + "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 77"},
      {"revision -1", decision({.role_revision = "-1"}),
       invalid + "invalid value: integer `-1`, expected u64 at line 1 column 59"},
      {"next outside the two", decision({.next = R"("later")"}),
       invalid + "unknown variant `later`, expected `wait` or `request_review` at line 1 column 122"},
      {"next as an object", decision({.next = R"({"wait":null})"}),
       invalid + "invalid type: map, expected enum DecisionNext at line 1 column 116"},
      {"a command without id", decision({.commands = R"([{"op":"request_help","task_id":5,"reason":"r"}])"}),
       invalid + "missing field `id` at line 1 column 152"},
      {"a command id as a number", decision({.commands = R"([{"id":1,"op":"request_help","task_id":5,"reason":"r"}])"}),
       invalid + "invalid type: integer `1`, expected a string at line 1 column 113"},
      {"a command with a foreign member", decision({.commands = R"([{"id":"a","op":"request_help","task_id":5,"reason":"r","why":1}])"}),
       invalid + "unknown field `why`, expected `task_id` or `reason` at line 1 column 166"},
      {"a command member given twice", decision({.commands = R"([{"id":"a","id":"b","op":"request_help","task_id":5,"reason":"r"}])"}),
       invalid + "duplicate field `id` at line 1 column 120"},
      {"a command whose field has the wrong type", decision({.commands = R"([{"id":"a","op":"request_help","task_id":"5","reason":"r"}])"}),
       invalid + "invalid type: string \"5\", expected u64 at line 1 column 149"},
      {"a command of an unknown operation", decision({.commands = R"([{"id":"a","op":"dance"}])"}),
       invalid + "unknown variant `dance`, expected one of `create_task`, `assign_task`, `launch_worker`, "
                 "`send_message`, `submit_result`, `review_result`, `request_help`, `cancel_task`, `amend_task`, "
                 "`task_lifecycle`, `plan_link`, `plan_status` at line 1 column 128"},
      {"a command as a string", decision({.commands = R"(["request_help"])"}),
       invalid + "invalid type: string \"request_help\", expected struct DecisionCommand at line 1 column 120"},
  });
}

// The version, the identity and the role revision share one refusal sentence. The identity must
// match exactly, so another case or a trailing space is a mismatch. The last row has both a wrong
// version and a blank summary, and the mismatch has to win.
TEST(ManagerDecisionParser, MatchesTheOpenTurn) {
  expect_rows({
      {"version 2", decision({.version = "2"}), mismatch},
      {"version 0", decision({.version = "0"}), mismatch},
      {"identity in another case", decision({.decision_id = R"("Decision-42")"}), mismatch},
      {"identity with a trailing space", decision({.decision_id = R"("decision-42 ")"}), mismatch},
      {"identity of an older turn", decision({.decision_id = R"("decision-41")"}), mismatch},
      {"an older role revision", decision({.role_revision = "6"}), mismatch},
      {"mismatch before a blank summary", decision({.version = "2", .summary = R"("  ")"}), mismatch},
  });
}

TEST(ManagerDecisionParser, BoundsSummaryCountAndCommandsInOrder) {
  // 128 one-byte letters, exactly at the bound for a command id; one more x makes 129 and is
  // refused.
  const std::string two_byte_id(128, 'x');
  std::string wide_id;
  // Each of these characters takes two bytes in UTF-8, so 64 of them fill the 128 bytes. With one
  // x added the id has only 65 characters but 129 bytes, and its refusal proves that the bound
  // counts bytes.
  for (int i = 0; i < 64; ++i) wide_id += "\u00e9";
  // Sixteen commands: the third repeats the first and the second fails its shape check.
  std::string sixteen = "[" + help("c1") + "," + help("c2", " ") + "," + help("c1");
  // Adds commands 4 to 16, which brings the list to sixteen, the largest count allowed, so that
  // the count check does not answer first. The expected refusal is the one for the second
  // command's blank reason: commands are checked one after another, and the repeated id in the
  // third is not reached.
  for (int i = 4; i <= 16; ++i) sixteen += "," + help("c" + std::to_string(i));
  sixteen += "]";
  // The steps run in the order summary, number of commands, then the commands themselves. Length
  // is taken before trimming, so one letter and 4096 spaces are 4097 bytes and too long, yet a
  // text made only of whitespace, Unicode spaces included, is refused as empty. Ids are compared
  // untrimmed, so "a" and "a " are two ids. In the row with a blank first command, substr(1) drops
  // the bracket of the sixteen-item list so that it can follow that command, making seventeen.
  expect_rows({
      {"summary of 4096 bytes", decision({.summary = quoted(std::string(4096, 's'))}), "accepted"},
      {"summary of 4097 bytes, mostly spaces", decision({.summary = quoted("s" + std::string(4096, ' '))}),
       summary_bound},
      {"summary of spaces and line breaks", decision({.summary = R"("  \n \r\n")"}), summary_bound},
      {"summary of Unicode spaces", decision({.summary = quoted("\u3000\u00a0\u2028")}), summary_bound},
      {"summary empty", decision({.summary = R"("")"}), summary_bound},
      {"summary blank before 17 commands", decision({.summary = R"("")", .commands = helps(17)}), summary_bound},
      {"no commands", decision({.commands = "[]"}), "accepted"},
      {"16 commands", decision({.commands = helps(16)}), "accepted"},
      {"17 commands", decision({.commands = helps(17)}), too_many},
      {"17 commands, the first blank", decision({.commands = "[" + help("  ") + "," + helps(16).substr(1)}), too_many},
      {"id of 128 bytes", decision({.commands = "[" + help(two_byte_id) + "]"}), "accepted"},
      {"id of 129 bytes", decision({.commands = "[" + help(two_byte_id + "x") + "]"}), id_bound},
      {"id of 64 two-byte characters and one byte", decision({.commands = "[" + help(wide_id + "x") + "]"}), id_bound},
      {"id of three spaces", decision({.commands = "[" + help("   ") + "]"}), id_bound},
      {"id empty", decision({.commands = "[" + help("") + "]"}), id_bound},
      {"an id and the same with a space", decision({.commands = "[" + help("a") + "," + help("a ") + "]"}),
       "accepted"},
      {"an id repeated", decision({.commands = "[" + help("a") + "," + help("b") + "," + help("a") + "]"}),
       duplicate_ids},
      {"a blank id after a repeated one", decision({.commands = "[" + help("a") + "," + help("a") + "," + help(" ") + "]"}),
       duplicate_ids},
      {"a shape refusal", decision({.commands = "[" + help("a", "\\t") + "]"}), empty_field},
      {"a shape refusal before a later repeat", decision({.commands = sixteen}), empty_field},
      {"a plan name refusal, unchanged",
       decision({.commands = R"([{"id":"p","op":"plan_link","action":"add","task_id":1,"expected_task_revision":1,)"
                             R"("name":"Big Plan","role":"evidence","expected_content_revision":"0123456789abcdef",)"
                             R"("expected_metadata_revision":1,"recorded_at":1}])"}),
       "Plan names use lowercase letters, digits and hyphens, start with a letter or digit, and are at most 64 "
       "characters: got \"Big Plan\""},
  });
}

TEST(ManagerDecisionParser, ReturnsTheDecisionAsWritten) {
  // The spaces around the summary and after the first id are deliberate input: the parser must
  // hand them back untouched, although it looks past whitespace when it decides whether a text is
  // blank.
  const std::string reply = decision({.summary = R"("  Two helpers, in order. ")",
                                      .commands = "[" + help("second ", "Needs the key") + "," + help("first") + "]",
                                      .next = R"("request_review")"});
  auto read = parse_decision(reply, active, role_revision);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version, 1u);
  EXPECT_EQ(read->decision_id, active);
  EXPECT_EQ(read->role_revision, role_revision);
  EXPECT_EQ(read->summary, "  Two helpers, in order. ");
  // Stops the test on a wrong count, because the lines below index both commands.
  ASSERT_EQ(read->commands.size(), 2u);
  EXPECT_EQ(read->commands[0].id, "second ");
  EXPECT_EQ(read->commands[1].id, "first");
  // Yields a null pointer when the command holds another operation, hence the assertion before it
  // is used. The pointer refers into the decision that was read and is valid only as long as that
  // is.
  const auto* first = read->commands[0].command.get_if<manager::ManagerCommand::RequestHelp>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->reason, "Needs the key");
  EXPECT_EQ(read->next, DecisionNext::RequestReview);

  // Written back, the decision reads to itself: the command's "id" leads its members.
  auto written = base::json::to_compact(*read);
  ASSERT_TRUE(written) << written.error();
  const std::string start =
      R"({"version":1,"decision_id":"decision-42","role_revision":7,"summary":"  Two helpers, in order. ",)"
      R"("commands":[{"id":"second ","op":"request_help","task_id":5,)";
  // Compares only the beginning, enough to fix the order of the top-level members and to show that
  // id comes before op. The rest is covered by reading the text again and comparing whole
  // decisions.
  EXPECT_EQ(written->substr(0, start.size()), start);
  auto again = parse_decision(*written, active, role_revision);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *read);
}

// Replies as models write them: pretty or compact, padded with blank lines, fenced, followed by a
// remark, or cut off in the middle of a string.
TEST(ManagerDecisionParser, RealisticReplies) {
  // The file is relative to the replies folder, and each one was written for the turn
  // "decision-12" at role revision 3, not for the constants used by the tables above.
  struct Reply {
    const char* file;
    std::string expected;
  };
  const std::vector<Reply> replies = {
      {"pretty.json", "accepted"},
      {"compact.json", "accepted"},
      {"padded.txt", "accepted"},
      {"fenced.md", invalid + "expected value at line 1 column 1"},
      {"prose.txt", invalid + "trailing characters at line 9 column 1"},
      {"cut_in_string.txt", invalid + "EOF while parsing a string at line 39 column 35"},
  };
  for (const Reply& reply : replies) {
    const std::string text = read_file(fixtures + "replies/" + reply.file);
    // An empty text would otherwise show up only as an unexpected end-of-input refusal; this names
    // the fixture instead.
    ASSERT_FALSE(text.empty()) << reply.file;
    auto read = parse_decision(text, "decision-12", 3);
    EXPECT_EQ(read ? std::string("accepted") : read.error(), reply.expected) << reply.file;
  }
  auto pretty = parse_decision(read_file(fixtures + "replies/pretty.json"), "decision-12", 3);
  auto compact = parse_decision(read_file(fixtures + "replies/compact.json"), "decision-12", 3);
  // Both must have been read before either is dereferenced below.
  ASSERT_TRUE(pretty && compact);
  EXPECT_EQ(*pretty, *compact);
  ASSERT_EQ(pretty->commands.size(), 12u);
  // The fixture has to list its commands in the order of manager_command_ops(), one of each
  // operation. A new operation needs an entry at the same position in both JSON files, and the
  // count of 12 raised.
  for (std::size_t i = 0; i < 12; ++i)
    EXPECT_EQ(pretty->commands[i].command.op(), manager::manager_command_ops()[i]);
  // Ties compact.json to the writer byte for byte, so the file cannot be reformatted by hand
  // without failing here.
  EXPECT_EQ(base::json::to_compact(*pretty).value(), read_file(fixtures + "replies/compact.json"));
}

// ---------------------------------------------------------------------------------------------
// The decision schema.

std::vector<std::string> strings(const Value& array) {
  // Keeps the order of the array, which matters for the required lists: the tests check which
  // names come last.
  std::vector<std::string> out;
  for (const Value& item : array.as_array()) out.emplace_back(item.as_string());
  return out;
}

TEST(DecisionOutputSchema, GoldenBytesAndStableValue) {
  const Value schema = manager_control::decision_output_schema();
  const std::string written = base::json::to_compact(schema).value();
  const std::string golden = read_file(fixtures + "decision_schema.json");
  // Written only when the bytes differ, so that the new schema can be compared with the golden
  // file after a deliberate change.
  if (written != golden) write_file(std::string(build_paths::binary_dir()) + "/decision_schema.json.actual", written);
  EXPECT_EQ(written, golden) << "the written schema is in the build folder as decision_schema.json.actual";
  // A second call must give an equal value and the same bytes, so nothing in the schema may depend
  // on earlier calls or on an unstable member order.
  EXPECT_EQ(manager_control::decision_output_schema(), schema);
  EXPECT_EQ(base::json::to_compact(manager_control::decision_output_schema()).value(), written);
}

TEST(DecisionOutputSchema, EveryObjectIsClosedAndCommandsEndWithIdAndOp) {
  const Value schema = manager_control::decision_output_schema();
  EXPECT_EQ(schema.at("additionalProperties"), Value(false));
  EXPECT_EQ(strings(schema.at("required")),
            (std::vector<std::string>{"version", "decision_id", "role_revision", "summary", "commands", "next"}));
  const Value& list = schema.at("properties").at("commands");
  EXPECT_EQ(list.as_object().size(), 2u) << "an array schema carries no additionalProperties";
  const Value& holder = list.at("items");
  EXPECT_EQ(holder.as_object().size(), 1u) << "the anyOf holder carries nothing else";
  const auto& commands = holder.at("anyOf").as_array();
  ASSERT_EQ(commands.size(), 12u);
  // The alternatives stand in the order of manager_command_ops(), and the fixed indexes further
  // down depend on that order. Each command requires as many names as it has properties, with id
  // and op at the end, and at least one field of its own before them.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Value& command = commands[i];
    const std::string op(manager::manager_command_ops()[i]);
    EXPECT_EQ(command.at("additionalProperties"), Value(false)) << op;
    const auto required = strings(command.at("required"));
    ASSERT_GE(required.size(), 3u) << op;
    EXPECT_EQ(required[required.size() - 2], "id") << op;
    EXPECT_EQ(required.back(), "op") << op;
    EXPECT_EQ(required.size(), command.at("properties").as_object().size()) << op;
    EXPECT_EQ(strings(command.at("properties").at("op").at("enum")), std::vector<std::string>{op});
  }
  // Index 4 is submit_result. The schema allows only false for verified, although the parser also
  // accepts true, as the validator samples at the end show.
  const Value& evidence = commands[4].at("properties").at("evidence").at("items");
  EXPECT_EQ(evidence.at("additionalProperties"), Value(false));
  EXPECT_EQ(evidence.at("properties").at("verified").at("enum"), base::json::parse("[false]").value());
  const Value& waiver = commands[11].at("properties").at("waivers").at("items");
  EXPECT_EQ(waiver.at("additionalProperties"), Value(false));
  // Index 10 is plan_link. Since every property is required, a field that may be left empty is
  // expressed by allowing null, and null then has to appear in both the type and the enum.
  EXPECT_EQ(commands[10].at("properties").at("requirement"),
            base::json::parse(R"({"enum":["required","supporting",null],"type":["string","null"]})").value());
  EXPECT_EQ(strings(commands[9].at("properties").at("action").at("enum")), std::vector<std::string>{"reopen"});

  // Shape only: no keyword but the seven, so no description, bound or pattern; a member named
  // "description" is only ever a property (of create_task and amend_task).
  const std::set<std::string> keywords = {"type", "properties", "required", "additionalProperties",
                                          "items", "enum", "anyOf"};
  std::vector<std::string> descriptions;
  // A std::function, because the lambda calls itself. The path grows only by property names, not
  // by items, anyOf or array positions, so a description inside any command is recorded at
  // "/commands", and the two that exist give that path twice.
  const std::function<void(const Value&, const std::string&)> walk = [&](const Value& schema, const std::string& at) {
    // Reached for anyOf and also for required, whose strings then end the walk at the object check
    // below.
    if (schema.is_array()) {
      for (const Value& item : schema.as_array()) walk(item, at);
      return;
    }
    if (!schema.is_object()) return;
    for (const auto& member : schema.as_object()) {
      const std::string key(member.key());
      EXPECT_TRUE(keywords.contains(key)) << key << " in " << at;
      // The names below this keyword belong to the data, so they are not held against the keyword
      // list; only their schemas are walked.
      if (key == "properties") {
        for (const auto& property : member.value().as_object()) {
          if (property.key() == "description") descriptions.push_back(at);
          walk(property.value(), at + "/" + std::string(property.key()));
        }
      } else if (key != "enum") {
        // Enum contents are values and not schemas, which is why they are left out of the walk.
        walk(member.value(), at);
      }
    }
  };
  walk(schema, "");
  EXPECT_EQ(descriptions, (std::vector<std::string>{"/commands", "/commands"}));
  EXPECT_TRUE(commands[0].at("properties").as_object().contains("description"));
  EXPECT_TRUE(commands[8].at("properties").as_object().contains("description"));
}

// Runs the schema and the samples through python3-jsonschema; one verdict per sample by name.
std::map<std::string, std::string> python_verdicts(const Value& schema, const std::vector<std::string>& samples) {
  auto folder = base::fs::TempFolder::create("decision-schema");
  EXPECT_TRUE(folder) << (folder ? "" : folder.error());
  // ASSERT cannot be used here, since it returns without a value and this function returns a map.
  // A failure is recorded by EXPECT, and the empty map then makes the caller's comparisons fail
  // too.
  if (!folder) return {};
  write_file(*folder / "schema.json", base::json::to_compact(schema).value());
  base::process::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {std::string(build_paths::source_dir()) + "/runtime/tests/decision_schema_check.py",
                  (*folder / "schema.json").string()};
  // The sample's position becomes its file name, and the caller looks up the verdict under that
  // same name, so sample 0 is found as "sample0.json".
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto path = *folder / ("sample" + std::to_string(i) + ".json");
    write_file(path, samples[i]);
    options.args.push_back(path.string());
  }
  // Error output goes straight to the test's own, so a Python traceback is visible and does not
  // mix with the verdict lines on standard output.
  options.stderr_mode = base::process::Stdio::Inherit;
  auto child = base::process::spawn(options);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return {};
  // The pipe is read to its end before waiting. The other way round, a child with more output than
  // the pipe holds would block on writing while this process waits for it to exit. The limit
  // passed is 1 MiB.
  auto out = base::fs::read_to_end(child->stdout_pipe().get(), 1 << 20);
  auto status = child->wait();
  const std::string text = out ? *out : std::string();
  EXPECT_TRUE(status && status->success()) << "python3 " << (status ? status->describe() : status.error()) << ": "
                                           << text;
  std::map<std::string, std::string> verdicts;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // A line such as "sample0.json: valid" is split at the first colon followed by a space, into
    // the name and the verdict. Lines without that separator are ignored.
    const auto colon = line.find(": ");
    if (colon != std::string::npos) verdicts[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return verdicts;
}

TEST(DecisionOutputSchema, AnIndependentValidatorAgreesWhereItShouldAndDiffersWhereDocumented) {
  const std::string full = read_file(fixtures + "replies/pretty.json");
  // The variants are made by editing the first occurrence of an exact piece of text, spacing
  // included. If pretty.json is reformatted so that the piece is no longer found, find returns
  // npos and erase or replace throws std::out_of_range.
  std::string no_reviewer = full;
  no_reviewer.erase(no_reviewer.find("\"reviewer_id\": 21,"), std::string("\"reviewer_id\": 21,").size());
  std::string verified = full;
  verified.replace(verified.find("\"verified\": false"), std::string("\"verified\": false").size(), "\"verified\": true");
  std::string later = full;
  later.replace(later.find("\"next\": \"wait\""), std::string("\"next\": \"wait\"").size(), "\"next\": \"later\"");
  std::string no_id = full;
  no_id.erase(no_id.find("\"id\": \"help-92\","), std::string("\"id\": \"help-92\",").size());

  struct Sample {
    const char* what;
    std::string text;
    const char* schema;  // python3-jsonschema's verdict
    bool reader;         // whether parse_decision accepts it
  };
  // The second and third samples are where the two differ: the schema demands reviewer_id and a
  // false verified, while the parser accepts the reply without the one and with the other set to
  // true. No sample is valid for the schema and refused by the parser. The last one overrides the
  // identity and revision, because all samples are read for the turn of the fixtures.
  const std::vector<Sample> samples = {
      {"all twelve commands", full, "valid", true},
      {"create_task without reviewer_id", no_reviewer, "invalid", true},
      {"evidence verified", verified, "invalid", true},
      {"next outside the two", later, "invalid", false},
      {"a command without id", no_id, "invalid", false},
      {"no commands", decision({.decision_id = R"("decision-12")", .role_revision = "3"}), "valid", true},
  };
  std::vector<std::string> texts;
  for (const Sample& s : samples) texts.push_back(s.text);
  auto verdicts = python_verdicts(manager_control::decision_output_schema(), texts);
  EXPECT_EQ(verdicts["schema"], "ok");
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Indexing the map with an absent name gives an empty string, so a sample without a verdict
    // fails here under its label.
    EXPECT_EQ(verdicts["sample" + std::to_string(i) + ".json"], samples[i].schema) << samples[i].what;
    auto read = parse_decision(samples[i].text, "decision-12", 3);
    // The expectation can also fail when the reading succeeded, and then there is no error to
    // print, hence the choice in the message.
    EXPECT_EQ(static_cast<bool>(read), samples[i].reader) << samples[i].what << ": " << (read ? "" : read.error());
  }
}

}  // namespace

}  // namespace manager_control_test
