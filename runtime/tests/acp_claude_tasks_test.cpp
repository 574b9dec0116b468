// Claude Code's background tasks and subagents, driven by the scripted fixture speaking the real
// stream-JSON wire: a prompt carries the frames the fixture plays back.

#include <algorithm>

#include <gtest/gtest.h>

#include "acp_claude/claude.hpp"
#include "acp_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace acp_claude_tasks_test {

namespace {

namespace json = boost::json;
using acp::ProviderTask;
using acp::TaskStatus;
using acp_test::Events;
using acp_test::poll_until;
using acp_test::ScriptedClaude;

// Type and subtype are written last, so they win over members of the same name in the object
// passed in.
json::object system_frame(std::string_view subtype, json::object members) {
  members["type"] = "system";
  members["subtype"] = subtype;
  return members;
}

TEST(AcpClaudeTasks, StatusWordsAndTheBoundedLog) {
  // Unknown words and the empty string count as Completed, so a word that is not recognised cannot
  // leave a task running for good.
  const std::vector<std::pair<std::string, TaskStatus>> words = {
      {"failed", TaskStatus::Failed},     {"stopped", TaskStatus::Stopped},   {"cancelled", TaskStatus::Stopped},
      {"running", TaskStatus::Running},   {"pending", TaskStatus::Running},   {"started", TaskStatus::Running},
      {"completed", TaskStatus::Completed}, {"whatever", TaskStatus::Completed}, {"", TaskStatus::Completed}};
  for (const auto& [word, status] : words) EXPECT_EQ(acp::claude::task_status(word), status) << word;

  ProviderTask task;
  // Item 49 goes one past the limit of 48: "0" is dropped from the front and the log runs from "1"
  // to "48".
  for (int i = 0; i < 49; ++i)
    acp::claude::push_task_item(task, {acp::TaskItemKind::Text, "", std::to_string(i), acp::TaskItemStatus::Completed, std::nullopt});
  ASSERT_EQ(task.items.size(), acp::max_task_items);
  EXPECT_EQ(task.items.front().text, "1");
  EXPECT_EQ(task.items.back().text, "48");
}

TEST(AcpClaudeTasks, ElapsedRunsWithTheClockUntilTheEndReading) {
  // Time moves only when the test advances this clock, so the readings can be compared exactly.
  base::TestClock clock;
  ProviderTask task;
  task.started = clock.now_mono();
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(task.elapsed_ms(clock.now_mono()), 1500u);
  clock.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(task.elapsed_ms(clock.now_mono()), 1750u);
  task.ended = clock.now_mono();
  // Once an end reading is set, the current time no longer matters: ten more seconds leave 1750
  // unchanged.
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(task.elapsed_ms(clock.now_mono()), 1750u);
  // An end before the start gives 0; the result is unsigned, so a plain subtraction would turn
  // into a huge number.
  task.ended = task.started - std::chrono::seconds(1);
  EXPECT_EQ(task.elapsed_ms(clock.now_mono()), 0u);
}

TEST(AcpClaudeTasks, TaskFramesKeepOneRecordPerTask) {
  ScriptedClaude claude;
  std::string accented;
  // The letter takes two bytes in UTF-8, so this makes 5000 bytes, enough to pass the 4096-byte
  // limit on summaries.
  for (int i = 0; i < 2500; ++i) accented += "é";
  claude.play(json::array{
      system_frame("task_started", {{"task_id", "t1"}, {"description", "Explore the repo"}, {"task_type", "local_agent"},
                                    {"subagent_type", "Explore"}, {"tool_use_id", "tu1"}}),
      system_frame("task_started", {{"task_id", "t2"}}),
      system_frame("task_started", {{"description", "no id"}}),
      system_frame("task_progress", {{"task_id", "t1"}, {"last_tool_name", "Read"}, {"summary", "   "},
                                     {"description", "ignored"}}),
      system_frame("task_progress", {{"task_id", "t1"}, {"description", "Reading files"},
                                     {"usage", {{"total_tokens", 10}, {"tool_uses", -1}, {"duration_ms", 7}}}}),
      system_frame("task_progress", {{"task_id", "t1"}, {"summary", "   "}, {"description", "still ignored"}}),
      system_frame("task_updated", {{"task_id", "t1"}, {"patch", {{"is_backgrounded", true}}}}),
      system_frame("task_notification", {{"task_id", "ghost"}, {"status", "failed"}}),
      system_frame("task_notification", {{"status", "failed"}}),
      system_frame("task_notification", {{"task_id", "t1"}, {"status", "cancelled"}, {"summary", accented},
                                         {"usage", {{"tool_uses", 3}}}}),
  });
  const auto& tasks = claude.conversation.state().tasks;
  // Only the two starts with an id make a record. A start without one, and notifications for an
  // unknown task or for none, add nothing.
  ASSERT_EQ(tasks.size(), 2u);

  const ProviderTask* first = claude.task("t1");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->status, TaskStatus::Stopped);
  EXPECT_TRUE(first->backgrounded);
  EXPECT_TRUE(first->ended.has_value());
  EXPECT_EQ(first->last_tool, "Read");
  EXPECT_EQ(first->total_tokens, 10u);
  // Usage is merged member by member: the -1 is ignored and the final report sets 3, while the
  // tokens and duration from the earlier progress frame survive because that report leaves them
  // out.
  EXPECT_EQ(first->tool_uses, 3u);
  EXPECT_EQ(first->duration_ms, 7u);
  ASSERT_TRUE(first->summary);
  // The limit counts bytes and the ellipsis comes on top: 2048 whole letters make 4096 bytes, then
  // the mark is added.
  EXPECT_EQ(first->summary->size(), 4096u + std::string("…").size());
  EXPECT_TRUE(first->summary->ends_with("é…"));
  EXPECT_TRUE(claude.has_activity("Task started · Explore · Explore the repo"));
  EXPECT_TRUE(claude.has_activity("Task stopped · Explore · Explore the repo"));
  EXPECT_TRUE(claude.has_activity("Task started · Task"));

  const ProviderTask* second = claude.task("t2");
  ASSERT_NE(second, nullptr);
  // This is a real time reading, so it is checked only for being set and then copied into the
  // expected object.
  EXPECT_GT(second->started_at_ms, 0u);
  // Fields that were never reported are written as null instead of being left out, and a start
  // with nothing but an id gets the description "Task" and the kind "task".
  json::value expected = {{"backgrounded", false}, {"description", "Task"},       {"duration_ms", nullptr},
                          {"id", "t2"},            {"items", json::array{}},      {"kind", "task"},
                          {"last_tool", nullptr},  {"started_at_ms", second->started_at_ms},
                          {"status", "running"},   {"subagent_type", nullptr},    {"summary", nullptr},
                          {"tool_use_id", nullptr}, {"tool_uses", nullptr},       {"total_tokens", nullptr}};
  EXPECT_EQ(second->to_json(), expected);
}

TEST(AcpClaudeTasks, ProgressWithoutSummaryUsesTheDescriptionAndNotificationsDefaultToCompleted) {
  ScriptedClaude claude;
  claude.play(json::array{
      system_frame("task_started", {{"task_id", "a"}}),
      system_frame("task_started", {{"task_id", "b"}, {"subagent_type", "Plan"}}),
      system_frame("task_progress", {{"task_id", "a"}, {"description", std::string(300, 'd')}}),
      system_frame("task_notification", {{"task_id", "a"}}),
      system_frame("task_notification", {{"task_id", "b"}, {"status", "unheard-of"}}),
  });
  const ProviderTask* a = claude.task("a");
  const ProviderTask* b = claude.task("b");
  ASSERT_TRUE(a && b);
  // The progress text is cut to 160 characters, and the notification without a summary leaves it
  // standing.
  EXPECT_EQ(a->summary, std::string(160, 'd'));
  EXPECT_EQ(a->status, TaskStatus::Completed);
  EXPECT_EQ(b->status, TaskStatus::Completed);
  // Without a subagent type the kind "task" fills its place at the end of a task, followed by the
  // default description.
  EXPECT_TRUE(claude.has_activity("Task completed · task · Task"));
  EXPECT_TRUE(claude.has_activity("Task completed · Plan · Task"));
}

TEST(AcpClaudeTasks, APatchMaySetAFinishedTaskRunningAgainKeepingItsEndReading) {
  ScriptedClaude claude;
  claude.play(json::array{
      system_frame("task_started", {{"task_id", "a"}}),
      system_frame("task_updated", {{"task_id", "a"}, {"patch", {{"status", "failed"}}}}),
      system_frame("task_updated", {{"task_id", "a"}, {"patch", {{"status", "pending"}, {"is_backgrounded", false}}}}),
  }, true);
  const ProviderTask* a = claude.task("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->status, TaskStatus::Running);
  // "pending" counts as running, yet the reading taken at the failure stays. As elapsed_ms stops
  // at that reading, the time shown does not move on for the revived task.
  EXPECT_TRUE(a->ended.has_value());
}

TEST(AcpClaudeTasks, AFullListDropsFinishedTasksFirstThenTheOldest) {
  ScriptedClaude claude;
  json::array frames;
  // These 32 starts fill the list to its limit, so the starts that follow have to push something
  // out.
  for (int i = 0; i < 32; ++i) frames.push_back(system_frame("task_started", {{"task_id", "t" + std::to_string(i)}}));
  frames.push_back(system_frame("task_notification", {{"task_id", "t5"}}));
  // t32 takes the place of t5, the only finished task, although t0 is older. With no finished task
  // left, t33 then pushes out t0.
  frames.push_back(system_frame("task_started", {{"task_id", "t32"}}));
  frames.push_back(system_frame("task_started", {{"task_id", "t33"}}));
  // A start for a known id replaces the old record and moves to the end, so no other task has to
  // go.
  frames.push_back(system_frame("task_started", {{"task_id", "t10"}, {"description", "again"}}));
  claude.play(frames, true);
  const auto& tasks = claude.conversation.state().tasks;
  ASSERT_EQ(tasks.size(), acp::max_tasks);
  EXPECT_EQ(claude.task("t5"), nullptr);
  EXPECT_EQ(claude.task("t0"), nullptr);
  EXPECT_EQ(tasks.front().id, "t1");
  EXPECT_EQ(tasks.back().id, "t10");
  EXPECT_EQ(tasks.back().description, "again");
  EXPECT_EQ(std::count_if(tasks.begin(), tasks.end(), [](const ProviderTask& task) { return task.id == "t10"; }), 1);
}

TEST(AcpClaudeTasks, SubagentFramesFillTheTaskLogAndStayOutOfTheTranscript) {
  ScriptedClaude claude;
  // The parent id "tu-a" links these frames to task a1 through its tool_use_id. The optional agent
  // id names a task directly.
  const auto subagent = [](std::string_view type, json::value content, std::optional<std::string> agent = {}) {
    json::object frame{{"type", type}, {"parent_tool_use_id", "tu-a"}, {"message", {{"content", std::move(content)}}}};
    if (agent) frame["agent_id"] = *agent;
    return frame;
  };
  // The text "lost" has the right parent but an unknown agent, and it is dropped: a given agent id
  // is not overruled by the parent. Content may also be a bare string, as in "plain words".
  claude.play(json::array{
      system_frame("task_started", {{"task_id", "a1"}, {"tool_use_id", "tu-a"}, {"subagent_type", "Explore"}}),
      subagent("assistant", json::array{{{"type", "tool_use"}, {"id", "x1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}},
                                        {{"type", "text"}, {"text", "Looking around"}},
                                        {{"type", "text"}, {"text", "  "}}}),
      subagent("user", json::array{{{"type", "tool_result"}, {"tool_use_id", "x1"}, {"content", "file.txt"}},
                                   {{"type", "text"}, {"text", "user words are not logged"}}}),
      subagent("assistant", json::array{{{"type", "text"}, {"text", "lost"}}}, "nobody"),
      subagent("assistant", "plain words", "a1"),
      subagent("assistant", json::array{{{"type", "tool_use"}, {"id", "x2"}}}),
      subagent("user", json::array{{{"type", "tool_result"}, {"tool_use_id", "x2"}, {"is_error", true}}}),
  });
  const ProviderTask* task = claude.task("a1");
  ASSERT_NE(task, nullptr);
  // A tool result completes the entry of its call, matched by id, instead of adding one, so
  // "file.txt" lands in the first item. Blank text and text in user frames leave no entry, and a
  // call without a name is shown as "tool".
  const std::vector<acp::TaskItem> expected = {
      {acp::TaskItemKind::Tool, "Tool: Bash · ls", "file.txt", acp::TaskItemStatus::Completed, "x1"},
      {acp::TaskItemKind::Text, "", "Looking around", acp::TaskItemStatus::Completed, std::nullopt},
      {acp::TaskItemKind::Text, "", "plain words", acp::TaskItemStatus::Completed, std::nullopt},
      {acp::TaskItemKind::Tool, "Tool: tool", "The tool reported an error without a message.", acp::TaskItemStatus::Failed, "x2"},
  };
  EXPECT_EQ(task->items, expected);
  EXPECT_EQ(task->last_tool, "tool");
  for (const auto& message : claude.conversation.state().messages) {
    // The user's own prompt carries the script of frames, so it contains these very words and has
    // to be passed over.
    if (message.author == "You") continue;
    EXPECT_EQ(message.text.find("Looking around"), std::string::npos);
    EXPECT_EQ(message.text.find("plain words"), std::string::npos);
  }
}

TEST(AcpClaudeTasks, BackgroundAndStopAskClaudeCodeAndFollowItsReports) {
  ScriptedClaude claude;
  claude.play(json::array{system_frame("task_started", {{"task_id", "b1"}, {"tool_use_id", "tu-b"},
                                                        {"description", "Build it"}}),
                          system_frame("task_started", {{"task_id", "b2"}, {"tool_use_id", "tu-c"},
                                                        {"description", "Lint it"}})},
              true);
  auto& conversation = claude.conversation;
  // Tasks are moved to the background by the id of their tool call, but stopped by their task id.
  // An id that matches no foreground task is refused at once.
  EXPECT_EQ(conversation.background_task(std::string("tu-none")).error(), "That task is not running in the foreground");
  ASSERT_TRUE(conversation.background_task(std::string("tu-b")));
  EXPECT_FALSE(claude.task("b1")->backgrounded);  // only Claude Code's report moves it
  ASSERT_TRUE(poll_until(conversation, claude.events, [&] { return claude.task("b1")->backgrounded; }));
  // Naming one tool call must leave the other task in the foreground; b2 is needed there for the
  // last step.
  EXPECT_FALSE(claude.task("b2")->backgrounded);
  // The acknowledgement is awaited separately, because the task's report and the answer to the
  // request are different frames.
  ASSERT_TRUE(poll_until(conversation, claude.events,
                         [&] { return claude.has_activity("Background · Build it · acknowledged"); }));
  // The request that worked before is refused now that b1 has left the foreground.
  EXPECT_EQ(conversation.background_task(std::string("tu-b")).error(), "That task is not running in the foreground");

  ASSERT_TRUE(conversation.stop_task("b1"));  // a backgrounded running task may be stopped
  ASSERT_TRUE(poll_until(conversation, claude.events, [&] { return claude.task("b1")->status == TaskStatus::Stopped; }));
  EXPECT_EQ(claude.task("b1")->summary, "stopped on request");
  // A finished task and an unknown one get the same answer.
  EXPECT_EQ(conversation.stop_task("b1").error(), "That task is not running");
  EXPECT_EQ(conversation.stop_task("nothing").error(), "That task is not running");

  // Without an id the request covers the foreground as a whole, which by now is just b2.
  ASSERT_TRUE(conversation.background_task(std::nullopt));
  ASSERT_TRUE(poll_until(conversation, claude.events, [&] {
    return claude.task("b2")->backgrounded && claude.has_activity("Background · every foreground task · acknowledged");
  }));
}

TEST(AcpClaudeTasks, AgentClientProtocolConversationsHaveNoTasks) {
  // Folder and events are declared before the conversation that uses them, so they are destroyed
  // after it.
  acp_test::TempDir folder;
  Events events;
  auto conversation = acp_test::open_session(acp_test::fixture("kiro"), folder.str(), acp::provider_code::kiro, {}, events);
  EXPECT_EQ(conversation.background_task(std::nullopt).error(), "This provider does not expose its tasks");
  EXPECT_EQ(conversation.stop_task("t1").error(), "This provider does not expose its tasks");
  EXPECT_TRUE(conversation.state().tasks.empty());
}

TEST(AcpClaudeTasks, SubagentPermissionRequestsNameTheirTask) {
  ScriptedClaude claude;
  // The agent id sits inside the request, not on the frame around it as in a subagent's messages.
  const auto ask = [](std::string id, std::optional<std::string> agent) {
    json::object request{{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", {{"command", "ls"}}}};
    if (agent) request["agent_id"] = *agent;
    return json::object{{"type", "control_request"}, {"request_id", std::move(id)}, {"request", std::move(request)}};
  };
  claude.play(json::array{system_frame("task_started", {{"task_id", "p1"}, {"subagent_type", "Plan"},
                                                        {"description", "Plan the work"}}),
                          system_frame("task_started", {{"task_id", "p2"}, {"description", std::string(200, 'w')}}),
                          ask("r1", "p1"), ask("r2", "ghost"), ask("r3", "p2")},
              true);
  ASSERT_TRUE(poll_until(claude.conversation, claude.events,
                         [&] { return claude.conversation.state().permissions.size() == 3; }));
  const auto& permissions = claude.conversation.state().permissions;
  EXPECT_EQ(permissions[0].title, "Plan · Plan the work · Tool: Bash · ls");
  // An agent that matches no task adds no prefix; the request is still shown, under the plain tool
  // title.
  EXPECT_EQ(permissions[1].title, "Tool: Bash · ls");
  // Without a subagent type the word "Subagent" stands in. The title is cut to 160 characters, not
  // bytes: 11 for the prefix and 149 of the description, which leaves no room for the tool.
  EXPECT_EQ(permissions[2].title, "Subagent · " + std::string(149, 'w'));
}

}  // namespace

}  // namespace acp_claude_tasks_test
