// The runtime dispatcher of `deskloom_plan`: reading its arguments, the shape check, and its
// answers over real plan files.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/fs/temp_folder.hpp"
#include "base/json/codec.hpp"
#include "coordination/plan.hpp"
#include "plans/plans.hpp"
#include "plans_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace coordination_plan_test {

namespace {

using coordination::Plan;

using plans_test::slurp;

// Both stages report through the one Result: text that does not parse as JSON fails with the
// parser's error, and JSON that does not fit Plan fails with the reader's error. It does not run
// validate(), so a plan returned here may still break the shape rules.
base::Result<Plan> plan_of(std::string_view json) {
  auto value = base::json::parse(json);
  if (!value) return base::fail(value.error());
  return base::json::from_value<Plan>(*value);
}

// The compact text of an answer, keys as the dispatcher ordered them.
std::string call(const std::string& folder, bool may_write, std::string_view json) {
  // A request that cannot be read and one the dispatcher turns down both become "refused: " plus
  // the error, so each expectation compares a single string. The shape check is not called here;
  // its sentences still appear in refusals because they come back from the dispatcher.
  auto plan = plan_of(json);
  if (!plan) return "refused: " + plan.error();
  auto answer = coordination::plan_dispatch(folder, may_write, *plan);
  if (!answer) return "refused: " + answer.error();
  return base::json::to_compact(*answer).value();
}

// Compares each message in full, so the wording of the reader's errors is part of what is tested.
// Adding or reordering a Plan field changes the list in the unknown field message as well.
TEST(PlanRequest, ArgumentsAreReadStrictly) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // Null is not treated alike everywhere: limit accepts it as not given, while name and offset
  // refuse it. An empty name reads, since the reader looks at types and leaves emptiness to the
  // shape check. A JSON array of values in field order is refused too; only an object will do.
  const Case cases[] = {
      {R"({"operation":"list","limit":null,"offset":0,"name":""})", ""},
      {R"({"name":"a"})", "missing field `operation`"},
      {R"({"operation":"read","name":"a","page":2})",
       "unknown field `page`, expected one of `operation`, `name`, `title`, `content`, `expected_revision`, `offset`, "
       "`limit`"},
      {R"({"operation":"read","name":null})", "invalid type: null, expected a string"},
      {R"({"operation":"read","name":"a","offset":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"operation":"read","name":"a","offset":null})", "invalid type: null, expected u64"},
      {R"({"operation":"read","name":"a","limit":"5"})", "invalid type: string \"5\", expected u64"},
      {R"(["read","a"])", "invalid type: sequence, expected struct Plan"},
      {R"("list")", "invalid type: string \"list\", expected struct Plan"},
  };
  for (const auto& c : cases) {
    auto plan = plan_of(c.json);
    // The else belongs to the outer if because the gtest macros are built to prevent a dangling
    // else. The streamed plan.error() is evaluated only when the expectation fails, that is, when
    // an error exists.
    if (c.error.empty()) EXPECT_TRUE(plan.has_value()) << plan.error();
    else EXPECT_EQ(plan.error(), c.error) << c.json;
  }
  // The repeated key is read straight from text with base::json::read instead of through a parsed
  // value as in plan_of. Only the start of the message is fixed here.
  auto duplicate = base::json::read<Plan>(R"({"operation":"list","operation":"read"})");
  EXPECT_TRUE(duplicate.error().starts_with("duplicate field `operation`")) << duplicate.error();
}

// Several rows break more than one rule, and the expected sentence shows which rule comes first.
// Moving a check inside validate() can therefore fail a row even when every rule is still present.
TEST(PlanRequest, TheShapeCheckRunsItsRulesInOrder) {
  // Twenty characters is longer than the 16 that the refusal sentence names, yet the row using it
  // expects the check to pass. Such a value is left to the comparison with the stored plan, which
  // answers with a conflict.
  const std::string revision20(20, 'a');
  struct Case {
    std::string json;
    std::string error;  // empty: passes
  };
  // The list row with a 33-character revision gets the revision sentence and not "List takes no
  // other arguments", so the length rule runs before the rules of each operation. For list, offset
  // 0 and an empty name count as not given, but limit 0 counts as given and is refused. Operation
  // names are case sensitive.
  const Case cases[] = {
      {R"({"operation":"delete","name":"a"})", "Choose operation list, read, write, append, status or links"},
      {R"({"operation":"LIST"})", "Choose operation list, read, write, append, status or links"},
      {R"({"operation":"list","expected_revision":"012345678901234567890123456789012"})",
       "expected_revision is a 16-character revision from list, read or write"},
      {R"({"operation":"list","offset":0,"name":""})", ""},
      {R"({"operation":"list","limit":0})", "List takes no other arguments"},
      {R"({"operation":"list","offset":1})", "List takes no other arguments"},
      {R"({"operation":"read"})", "Supply the plan name to read; call list first"},
      {R"({"operation":"read","name":"a","title":"T"})", "Read takes name, offset and limit only"},
      {R"({"operation":"read","name":"a","expected_revision":"x","limit":0})", ""},
      {R"({"operation":"write","name":"a","title":"T","content":"x"})",
       "Supply title to create a new plan, or name to write an existing one"},
      {R"({"operation":"write","content":"x"})", "Supply title to create a new plan, or name to write an existing one"},
      {R"({"operation":"write","title":"T","content":"   "})", "Supply the plan content"},
      {R"({"operation":"write","title":"T","content":"x","expected_revision":"0123456789abcdef"})",
       "Creating from a title cannot carry expected_revision; use name to replace"},
      {R"({"operation":"write","name":"a","content":"x","limit":5})", "Write takes no offset or limit"},
      {R"({"operation":"write","name":"a","content":"x","expected_revision":")" + revision20 + R"("})", ""},
      {R"({"operation":"append","content":"x"})", "Supply the plan name to append to"},
      {R"({"operation":"append","name":"a","content":"\n"})", "Supply the text to append"},
      {R"({"operation":"append","name":"a","content":"x"})",
       "Append requires expected_revision; read the plan to obtain it"},
      {R"({"operation":"append","name":"a","content":"x","expected_revision":"r","offset":3})",
       "Append takes name, content and expected_revision only"},
      {R"({"operation":"status"})", "Supply the plan name; call list first"},
      {R"({"operation":"links","name":"a","offset":2})", "Status and links take only a plan name"},
  };
  for (const auto& c : cases) {
    auto plan = plan_of(c.json);
    // Each row has to get past the reader first, otherwise its refusal would say nothing about
    // validate(). The assertion ends the test at the first row that does not read.
    ASSERT_TRUE(plan) << plan.error();
    auto valid = plan->validate();
    if (c.error.empty()) EXPECT_TRUE(valid) << c.json << ": " << valid.error();
    else EXPECT_EQ(valid.error(), c.error) << c.json;
  }
}

TEST(PlanDispatch, AnswersWithKeysInAscendingOrder) {
  auto temp = base::fs::TempFolder::create("plan-dispatch").value();
  const std::string ws = temp.path().string();
  // A workspace without plans answers with an empty array and not with a refusal.
  EXPECT_EQ(call(ws, true, R"({"operation":"list"})"),
            R"({"detail":"Plans live at plans/<name>.md relative to this workspace folder.","folder":"plans",)"
            R"("plans":[],"truncated":false})");

  // The name is derived from the title: "Release Plan" becomes release-plan. Inside the raw string
  // the \n is a JSON escape, so the stored content is nine characters and one newline, the 10
  // bytes reported below.
  const std::string created = call(ws, true, R"({"operation":"write","title":"Release Plan","content":"# Release\n"})");
  // Computed from the content alone and from the same function the plans code offers, so the
  // expectations do not depend on a literal hash. Here \n is a real newline, matching the decoded
  // JSON.
  const std::string rev = plans::revision("# Release\n");
  EXPECT_EQ(created, R"({"detail":"Created plans/release-plan.md","name":"release-plan","revision":")" + rev +
                         R"(","status":"created"})");
  const std::string listed = call(ws, true, R"({"operation":"list"})");
  // The title listed is "Release", as in the heading of the content, and not the "Release Plan"
  // given on creation. The search text stops after the updated key because its value is left open.
  EXPECT_NE(listed.find(R"("plans":[{"bytes":10,"name":"release-plan","revision":")" + rev +
                        R"(","title":"Release","updated":)"),
            std::string::npos)
      << listed;

  // A limit of 0 is raised to 4, so the first page is the 4 bytes "# Re" and next_offset is 0 + 4.
  // The .md suffix is dropped from the name, and the revision "x" matches nothing yet does not
  // hinder a read. Reading works with may_write false.
  EXPECT_EQ(call(ws, false, R"({"operation":"read","name":"release-plan.md","limit":0,"expected_revision":"x"})"),
            R"({"bytes":10,"content":"# Re","detail":"Pass next_offset to continue; restart at 0 if revision changes.",)"
            R"("effective_limit":4,"eof":false,"name":"release-plan","next_offset":4,"offset":0,"revision":")" +
                rev + R"(","title":"Release"})");
  // Continues where the last page stopped: the remaining 6 bytes bring next_offset to 4 + 6 = 10,
  // equal to bytes, which makes eof true. Without a limit the page size is 32768.
  EXPECT_EQ(call(ws, false, R"({"operation":"read","name":"release-plan","offset":4})"),
            R"({"bytes":10,"content":"lease\n","detail":"Complete.","effective_limit":32768,"eof":true,)"
            R"("name":"release-plan","next_offset":10,"offset":4,"revision":")" +
                rev + R"(","title":"Release"})");
  EXPECT_EQ(call(ws, false, R"({"operation":"read","name":"absent"})"), "refused: No such file or directory");
  // The request has a valid shape, so this refusal comes from the dispatcher itself, which does
  // not serve status from the workspace folder alone.
  EXPECT_EQ(call(ws, true, R"({"operation":"status","name":"release-plan"})"),
            "refused: Plan lifecycle status and task links require the Deskloom owner context");
}

// The steps build on each other: the file holds "a", then "b", then "b\nmore\n", and each revision
// is taken from the content the previous step should have left. A step inserted in between has to
// keep that chain.
TEST(PlanDispatch, WritesAndAppendsByCompareAndSet) {
  auto temp = base::fs::TempFolder::create("plan-dispatch").value();
  const std::string ws = temp.path().string();
  const auto file = temp.path() / "plans" / "notes.md";
  // An assertion, because everything below needs this plan to exist.
  ASSERT_NE(call(ws, true, R"({"operation":"write","title":"Notes","content":"a"})").find("created"), std::string::npos);
  const std::string rev_a = plans::revision("a");

  EXPECT_EQ(call(ws, true, R"({"operation":"write","name":"notes.md","content":"b","expected_revision":")" + rev_a +
                               R"("})"),
            R"({"detail":"Whole document replaced atomically.","name":"notes","revision":")" + plans::revision("b") +
                R"(","status":"replaced"})");
  // A stale revision, including one longer than a real revision, writes nothing.
  EXPECT_EQ(call(ws, true, R"({"operation":"write","name":"notes","content":"b","expected_revision":"aaaaaaaaaaaaaaaaaaaa"})"),
            R"({"content_matches":true,"detail":"Nothing was written. The file already contains exactly this content, )"
            R"(which does not prove this call wrote it; re-read before assuming authorship.","name":"notes",)"
            R"("revision":")" + plans::revision("b") + R"(","status":"conflict"})");
  // The same stale revision with different content gives content_matches false. The answer carries
  // the revision of the current content "b", which is what a caller needs to read and retry.
  EXPECT_EQ(call(ws, true, R"({"operation":"write","name":"notes","content":"c","expected_revision":")" + rev_a + R"("})"),
            R"({"content_matches":false,"detail":"Nothing was written. Read the plan at this revision, then retry with it.",)"
            R"("name":"notes","revision":")" + plans::revision("b") + R"(","status":"conflict"})");
  // Creating from a title does not overwrite: the title leads to the name notes, which is taken,
  // so the caller is sent to the replace path with its revision.
  EXPECT_EQ(call(ws, true, R"({"operation":"write","title":"Notes","content":"again"})"),
            "refused: A plan named notes already exists; supply its expected_revision to replace it");

  const std::string rev_b = plans::revision("b");
  // The stored "b" has no newline at its end, so append puts one before the new block and one
  // after it: "b" plus "more" becomes "b\nmore\n".
  const std::string appended = call(ws, true, R"({"operation":"append","name":"notes","content":"more","expected_revision":")" +
                                                  rev_b + R"("})");
  EXPECT_EQ(appended, R"({"detail":"Appended once. For another block, use this revision.","name":"notes","revision":")" +
                          plans::revision("b\nmore\n") + R"(","status":"appended"})");
  // Retrying with the old revision can never append twice.
  for (int i = 0; i < 2; ++i) {
    // Looks for the conflict status together with the revision of the document after one append. A
    // second append would change that revision and fail the search.
    EXPECT_NE(call(ws, true, R"({"operation":"append","name":"notes","content":"more","expected_revision":")" + rev_b +
                                 R"("})")
                  .find(R"("revision":")" + plans::revision("b\nmore\n") + R"(","status":"conflict")"),
              std::string::npos);
  }
  // Checks the file itself and not only the answers; a repeated append would have left a second
  // "more" line.
  EXPECT_EQ(slurp(file), "b\nmore\n");

  // The bound of one call: 8192 bytes are written, 8193 refused, and a read-only conversation
  // is refused for that first.
  const std::string exact(8192, 'x');
  // One byte past 8 × 1024 = 8192.
  const std::string over(8193, 'x');
  EXPECT_NE(call(ws, true, R"({"operation":"write","title":"Big","content":")" + exact + R"("})").find("created"),
            std::string::npos);
  const std::string too_long =
      "refused: Content is limited to 8 KiB per call and this request is larger. Replacing a whole document through "
      "this tool is not supported: edit plans/<name>.md with your normal file tools in this workspace folder, or ask "
      "the user to save it in the Plans editor.";
  const std::string read_only =
      "refused: This conversation is read-only; plans can be read but not written. Ask the user to enable workspace "
      "edits.";
  EXPECT_EQ(call(ws, true, R"({"operation":"write","title":"Bigger","content":")" + over + R"("})"), too_long);
  // The name and the revision "r" pass the shape check, and the size refusal is given before any
  // trouble with the name "Bad!" or a missing plan is reported.
  EXPECT_EQ(call(ws, true, R"({"operation":"append","name":"Bad!","content":")" + over + R"(","expected_revision":"r"})"),
            too_long);
  EXPECT_EQ(call(ws, false, R"({"operation":"write","title":"Bigger","content":")" + over + R"("})"), read_only);
  // The order is shape, then write permission, then size: this conversation is read-only as well,
  // yet the missing content is what gets reported.
  EXPECT_EQ(call(ws, false, R"({"operation":"write","title":"T"})"), "refused: Supply the plan content");
  EXPECT_EQ(call(ws, true, R"({"operation":"write","title":"###","content":"x"})"),
            "refused: The title contains no letters or digits to name a file with");
  // A refused write must leave nothing behind; bigger.md is the file the title "Bigger" would have
  // produced.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "plans" / "bigger.md"));
}

}  // namespace

}  // namespace coordination_plan_test
