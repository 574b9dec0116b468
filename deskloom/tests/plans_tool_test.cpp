// The desktop side of `deskloom_plan` and the plan summaries, over a real workspace folder and
// a manager host that holds a real plan index.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/fs/temp_folder.hpp"
#include "base/json/codec.hpp"
#include "plans_test_host.hpp"
#include "plans_view/plan_tool.hpp"
#include "../../runtime/tests/plans_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plans_tool_test {

namespace {

using plans_test::link;
using plans_test::task;
using plans_test::TestHost;

using plans_test::slurp;

// Each test gets a new fixture, and so its own folder, index and page state. The workspace has id
// 7 and sits at position 0.
struct ToolFixture : ::testing::Test {
  base::fs::TempFolder temp = base::fs::TempFolder::create("plan-tool").value();
  std::vector<storage::Workspace> workspaces;
  TestHost host;
  // Handed to every tool call, so a test can see whether the call cleared `last_refresh`.
  plans_view::PlansUi page;

  ToolFixture() {
    storage::Workspace w;
    w.id = base::WorkspaceId(7);
    w.directory = temp.path().string();
    workspaces.push_back(w);
  }

  // Returns the reply as compact JSON, or the error after "refused: ", so one string comparison
  // covers both outcomes. `position` picks the workspace by its place in `workspaces`, not by its
  // id.
  std::string call(std::string_view arguments, bool may_edit = true, std::size_t position = 0) {
    auto value = base::json::parse(arguments);
    EXPECT_TRUE(value) << arguments;
    auto reply = plans_view::plan_tool_call(workspaces, position, may_edit, *value, host, page);
    if (!reply) return "refused: " + reply.error();
    return base::json::to_compact(*reply).value();
  }

  // Writes to disk without going through the tool, so the index knows nothing of the plan until
  // something observes it. Returns the content's revision for use in links and expectations.
  std::string write(const std::string& name, const std::string& content) {
    auto written = plans::write(workspaces[0].directory, name, content, std::nullopt);
    EXPECT_TRUE(written) << written.error();
    return plans::revision(content);
  }
};

TEST_F(ToolFixture, ANameWithItsSuffixCannotEditACompletePlan) {
  const std::string rev = write("x", "# X\n");
  ASSERT_TRUE(host.index.observe(base::WorkspaceId(7), "x", "X", rev));
  // The first observation gave metadata revision 1, which is the revision completion has to name
  // here.
  ASSERT_TRUE(host.index.complete(base::WorkspaceId(7), "x", 1, rev, rev, "user", 1, "", {}, {}));
  const std::string guard = "refused: This plan is complete; reopen it before editing content";
  for (std::string name : {"x", "x.md"}) {
    // The expected revision is the right one, so the refusal can only come from the completed
    // status and not from a content conflict.
    EXPECT_EQ(call(R"({"operation":"write","name":")" + name + R"(","content":"changed","expected_revision":")" + rev +
                   R"("})"),
              guard);
    // The guard comes before the dispatcher's own argument checks.
    EXPECT_EQ(call(R"({"operation":"append","name":")" + name + R"(","content":""})"), guard);
  }
  // Proves that none of the four refused calls touched the file.
  EXPECT_EQ(slurp(temp.path() / "plans" / "x.md"), "# X\n");
  // Reading stays open, and a status lookup by "x.md" finds the entry of "x" but echoes "x.md".
  EXPECT_NE(call(R"({"operation":"read","name":"x.md"})").find(R"("content":"# X\n")"), std::string::npos);
  EXPECT_NE(call(R"({"operation":"status","name":"x.md"})").find(R"("name":"x.md","orphaned":false,"owner_group_id":null,"status":"complete")"),
            std::string::npos);
}

TEST_F(ToolFixture, WritesAreRecordedAndTheListingRefreshed) {
  // Set to a time first, so that the check below can tell a cleared value from one that was never
  // set.
  page.last_refresh = base::mono_now();
  const std::string created = call(R"({"operation":"write","title":"Release Plan","content":"# Release\n"})");
  EXPECT_NE(created.find(R"("status":"created")"), std::string::npos) << created;
  // The file name comes from the `title` argument ("Release Plan" gives "release-plan"), while the
  // recorded title comes from the heading in the content, "Release".
  const auto* entry = host.index.get(base::WorkspaceId(7), "release-plan");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->last_seen_title, "Release");
  EXPECT_FALSE(page.last_refresh);

  // A conflict still records the plan as it is on disk.
  write("other", "# Other\n");
  page.last_refresh = base::mono_now();
  // The given revision does not match the file, so nothing is written. The entry for "other" can
  // only come from this call, since the fixture's write bypasses the index.
  const std::string conflict = call(R"({"operation":"write","name":"other","content":"x","expected_revision":"0000000000000000"})");
  EXPECT_NE(conflict.find(R"("status":"conflict")"), std::string::npos) << conflict;
  ASSERT_TRUE(host.index.get(base::WorkspaceId(7), "other"));
  EXPECT_FALSE(page.last_refresh);

  // Refusals change nothing and record nothing.
  page.last_refresh = base::mono_now();
  // With `may_edit` false the refusal comes before any effect: the refresh time stays and no entry
  // for "third" appears.
  EXPECT_EQ(call(R"({"operation":"write","title":"Third","content":"x"})", false),
            "refused: This conversation is read-only; plans can be read but not written. Ask the user to enable "
            "workspace edits.");
  EXPECT_TRUE(page.last_refresh);
  EXPECT_FALSE(host.index.get(base::WorkspaceId(7), "third"));
  EXPECT_EQ(call(R"({"operation":"list","page":1})"),
            "refused: unknown field `page`, expected one of `operation`, `name`, `title`, `content`, "
            "`expected_revision`, `offset`, `limit`");
  // Position 1 is past the only workspace, so even a listing is refused.
  EXPECT_EQ(call(R"({"operation":"list"})", true, 1), "refused: This conversation's workspace no longer exists");
}

TEST_F(ToolFixture, StatusAnswersFromTheIndexOnceThePlanIsRecorded) {
  const std::string rev = write("design", "# Design\n");
  host.ready = false;  // a manager save in flight: the plan cannot be recorded
  // The content revision still comes from the file, while metadata revision 0 and `tracked` false
  // say that the index has no entry.
  EXPECT_EQ(call(R"({"operation":"status","name":"design"})"),
            R"({"content_revision":")" + rev +
                R"(","detail":"Lifecycle metadata could not be persisted yet; wait for manager saving before mutating )"
                R"(status.","metadata_revision":0,"name":"design","status":"active","tracked":false})");
  // The same question now records the plan as a side effect, which is why the metadata revision
  // goes from 0 to 1.
  host.ready = true;
  // Other arguments are not checked for status.
  EXPECT_EQ(call(R"({"operation":"status","name":"design","offset":3,"content":"x"})"),
            R"({"completion":null,"completion_state":"active","content_revision":")" + rev +
                R"(","metadata_revision":1,"name":"design","orphaned":false,"owner_group_id":null,"status":"active"})");
  EXPECT_EQ(call(R"({"operation":"status"})"),
            "refused: Plan names use lowercase letters, digits and hyphens, start with a letter or digit, and are at "
            "most 64 characters: got \"\"");

  // Relies on the status call above having recorded the plan at metadata revision 1; without an
  // entry there would be nothing to complete.
  ASSERT_TRUE(host.index.complete(base::WorkspaceId(7), "design", 1, rev, rev, "user", 1700000000, "ok", {}, {}));
  // "design" is the only plan in the index, so it is entry 0. The group shows up as 3 where the
  // earlier reply had null.
  host.index.plans[0].owner_group_id = base::GroupId(3);
  const std::string text = call(R"({"operation":"status","name":"design"})");
  EXPECT_NE(text.find(R"("completion":{"actor":"user","completed_at":1700000000,"content_revision":")" + rev +
                      R"(","invalidated":null,"note":"ok","waivers":[]},"completion_state":"complete")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("owner_group_id":3)"), std::string::npos);
}

TEST_F(ToolFixture, LinksListThisWorkspacesTasksWithTheirLinkStates) {
  const std::string rev = write("design", "# Design\n");
  // The task also links "other", and the reply must show only its link to "design".
  host.all_tasks.push_back({base::WorkspaceId(7), task(12, "Parser", {link("design", rev), link("other", rev)})});
  // This pin differs from the file's revision, so the link's state becomes "drifted", with the
  // current content and metadata revisions in its text.
  host.all_tasks.push_back({base::WorkspaceId(7), task(14, "Docs", {link("design", "0123456789abcdef",
                                                                          plans_index::PlanLinkRole::Evidence,
                                                                          plans_index::PlanLinkRequirement::Supporting)},
                                                       true)});
  // Belongs to workspace 8, so it must not appear although it links a plan of the same name.
  host.all_tasks.push_back({base::WorkspaceId(8), task(20, "Elsewhere", {link("design", rev)})});
  // The links are stored under "design" and still match "design.md", but the reply echoes the name
  // as it was asked.
  EXPECT_EQ(call(R"({"operation":"links","name":"design.md"})"),
            R"({"content_revision":")" + rev + R"(","links":[)"
            R"({"pinned_content_revision":")" + rev + R"(","pinned_metadata_revision":1,"requirement":"required",)"
            R"("role":"implementation_spec","state":"current","task_id":12,"task_state":"running","task_title":"Parser"},)"
            R"({"pinned_content_revision":"0123456789abcdef","pinned_metadata_revision":1,"requirement":"supporting",)"
            R"("role":"evidence","state":"drifted { current_content_revision: \")" + rev +
                R"(\", current_metadata_revision: 1 }","task_id":14,"task_state":"done","task_title":"Docs"}],)"
                R"("name":"design.md"})");
  write("lonely", "x");
  EXPECT_EQ(call(R"({"operation":"links","name":"lonely"})"),
            R"({"content_revision":")" + plans::revision("x") + R"(","links":[],"name":"lonely"})");
}

TEST_F(ToolFixture, SummariesReadNoContentAndStayBounded) {
  EXPECT_EQ(base::json::to_compact(plans_view::plans_summary(workspaces, 0, host)).value(),
            R"({"count":0,"detail":"Durable Markdown plans for this workspace. Names and sizes only; use deskloom_plan )"
            R"(list for titles and revisions, read for content.","folder":"plans","plans":[],"truncated":false})");
  // A position past the end gives an error object here, where the tool call would give a refusal.
  EXPECT_EQ(base::json::to_compact(plans_view::plans_summary(workspaces, 3, host)).value(),
            R"({"error":"Workspace no longer exists","folder":"plans"})");
  // 250 plans exceed both limits checked below: `count` stops at 200 with `truncated` set, and
  // only 16 plans are listed. The padded numbers make p000 and p001 the first two by name.
  for (int i = 0; i < 250; ++i) write(fmt::format("p{:03}", i), "# P\n");
  // Only p001 gets an entry. The nulls expected for p000 show that a summary does not record the
  // plans it lists.
  ASSERT_TRUE(host.index.observe(base::WorkspaceId(7), "p001", "P", plans::revision("# P\n")));
  host.all_tasks.push_back({base::WorkspaceId(7), task(1, "A", {link("p001", plans::revision("x"))})});
  host.all_tasks.push_back({base::WorkspaceId(7), task(2, "B", {link("p001", plans::revision("x")), link("p002", plans::revision("x"))})});
  // Three tasks link p001, but this one is in workspace 9, so the expected count is 2.
  host.all_tasks.push_back({base::WorkspaceId(9), task(3, "C", {link("p001", plans::revision("x"))})});
  auto summary = plans_view::plans_summary(workspaces, 0, host);
  EXPECT_EQ(summary.at("count").as_uint64(), 200u);
  EXPECT_TRUE(summary.at("truncated").as_bool());
  const auto& listed = summary.at("plans").as_array();
  ASSERT_EQ(listed.size(), 16u);
  const std::string second = base::json::to_compact(listed[1]).value();
  // The prefix ends before the value of `updated`, which differs from run to run.
  EXPECT_TRUE(second.starts_with(R"({"bytes":4,"linked_tasks":2,"metadata_revision":1,"name":"p001","status":"active","updated":)"))
      << second;
  EXPECT_TRUE(base::json::to_compact(listed[0]).value().starts_with(
      R"({"bytes":4,"linked_tasks":0,"metadata_revision":null,"name":"p000","status":null,)"));
  // A workspace folder that is gone gives the listing's sentence.
  workspaces[0].directory = (temp.path() / "gone").string();
  EXPECT_EQ(base::json::to_compact(plans_view::plans_summary(workspaces, 0, host)).value(),
            R"({"error":"The workspace folder )" + workspaces[0].directory +
                R"( is not an existing directory","folder":"plans"})");
}

TEST_F(ToolFixture, CompletingFromThePageSendsOneCommandWithGeneratedWaivers) {
  const std::string rev = write("design", "# Design\n");
  // Of the three tasks only this one blocks completion: the next is done, and the last has a
  // merely supporting link.
  host.all_tasks.push_back({base::WorkspaceId(7), task(12, "Parser", {link("design", rev)})});
  host.all_tasks.push_back({base::WorkspaceId(7), task(13, "Done task", {link("design", rev)}, true)});
  host.all_tasks.push_back({base::WorkspaceId(7), task(14, "Notes", {link("design", rev, plans_index::PlanLinkRole::Evidence,
                                                                          plans_index::PlanLinkRequirement::Supporting)})});
  // The clock counts milliseconds and the command records whole seconds: 1700000123456 becomes
  // 1700000123.
  base::TestClock clock(1'700'000'123'456ULL);
  page.lifecycle_text = "  shipped  ";
  // Nothing has observed "design" yet, so this call has to record it before sending the command;
  // the host refuses a command for a plan without an entry.
  plans_view::apply_plan_status(page, host, workspaces[0].directory, base::WorkspaceId(7), "design", false, clock);
  EXPECT_EQ(page.state.error, "Required linked tasks are unfinished: Parser (12)");
  ASSERT_EQ(host.commands.size(), 1u);
  EXPECT_TRUE(host.commands[0].waivers.empty());
  // The note is sent trimmed, but the page's own text keeps its spaces, so after a refusal the
  // user can try again without retyping.
  EXPECT_EQ(host.commands[0].note, "shipped");
  EXPECT_EQ(host.commands[0].recorded_at, 1'700'000'123u);
  EXPECT_EQ(page.lifecycle_text, "  shipped  ");

  // Waiver text makes the page generate a waiver for each blocking link, here just task 12. Its
  // actor and time are still blank because the host fills those in on its own copy.
  page.waiver_text = " covered by review ";
  plans_view::apply_plan_status(page, host, workspaces[0].directory, base::WorkspaceId(7), "design", false, clock);
  ASSERT_EQ(host.commands.size(), 2u);
  ASSERT_EQ(host.commands[1].waivers.size(), 1u);
  EXPECT_EQ(host.commands[1].waivers[0],
            (plans_index::PlanWaiver{base::ManagedTaskId(12), plans_index::PlanLinkRole::ImplementationSpec,
                                     "covered by review", "", 0}));
  // Observing gave revision 1 and the refused attempt was rolled back, so this completion makes 2.
  // The reopening below names 2 and makes 3.
  EXPECT_EQ(page.state.notice, "Updated plan design to metadata revision 2");
  EXPECT_EQ(page.state.error, "");
  EXPECT_EQ(page.lifecycle_text, "");
  EXPECT_EQ(page.waiver_text, "");

  page.lifecycle_text = "more";
  // With the flag true the plan is reopened, and the same text field is sent as the reason instead
  // of the note.
  plans_view::apply_plan_status(page, host, workspaces[0].directory, base::WorkspaceId(7), "design", true, clock);
  EXPECT_EQ(host.commands[2].reason, "more");
  EXPECT_EQ(host.commands[2].expected_metadata_revision, 2u);
  EXPECT_EQ(page.state.notice, "Updated plan design to metadata revision 3");

  // Without a host there is nothing to record the plan in.
  plans_view::NoManagerHost none;
  plans_view::apply_plan_status(page, none, workspaces[0].directory, base::WorkspaceId(7), "design", false, clock);
  EXPECT_EQ(page.state.error, "Wait for saving, or resolve the manager storage error");
  // The host is ready this time, so the error comes from the missing plan file.
  plans_view::apply_plan_status(page, host, workspaces[0].directory, base::WorkspaceId(7), "gone", false, clock);
  EXPECT_EQ(page.state.error, "No such file or directory");
}

}  // namespace

}  // namespace plans_tool_test
