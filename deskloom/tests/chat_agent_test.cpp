// The structured agent against real provider processes: the scripted Codex application server and
// the scripted ACP provider. Its start, its per-frame poll in order (session, model, effort,
// prompt), its queries and the session actions with their exact refusals.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "conversation_view/chat_agent.hpp"
#include "conversation_view/panel.hpp"
#include "gui/headless.hpp"
#include "frame_picture.hpp"
#include "layout_probe.hpp"
#include "theme/palette.hpp"
#include "usage_view/usage_view.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace chat_agent_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using conversation_view::CampusStatus;
using conversation_view::ChatAgent;
using conversation_view::EffectFailure;
using conversation_view::ProviderSessionAction;
using structured::ProviderKind;
namespace action = conversation_view::session_action;

std::string source(const std::string& path) { return std::string(build_paths::source_dir()) + "/" + path; }

providers::Command acp_fixture(const std::string& mode) {
  return {"/usr/bin/python3", {source("runtime/tests/fixture_acp_server.py"), "--mode", mode}};
}

providers::Command codex_fixture() { return {"/usr/bin/python3", {source("runtime/tests/fixture_app_server.py")}}; }

class Folder {
 public:
  Folder() {
    char pattern[] = "/tmp/loomhall-chat-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// Polls as the frame does, feeding the console, until `done` holds or 20 seconds pass.
bool poll_until(ChatAgent& agent, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    agent.poll();
    std::vector<structured::ProviderEvent> events;
    if (agent.codex()) events = agent.codex()->drain_events();
    else if (agent.acp()) events = agent.acp()->drain_events();
    for (const auto& event : events) agent.console.event(event);
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

ChatAgent acp_agent(ProviderKind provider, const std::string& mode, const Folder& folder) {
  return ChatAgent::start_acp_with_env("Agent", 0, base::GroupId(7), provider, acp_fixture(mode), folder.str(), {});
}

ChatAgent codex_agent(const Folder& folder, providers::Command command = codex_fixture()) {
  return ChatAgent::start_with_env("Codex 1", 0, base::GroupId(7), command, folder.str(), {});
}

bool has_note(const ChatAgent& agent, const std::string& text) {
  for (const auto& row : agent.console.rows()) {
    if (row.body.find(text) != std::string::npos || row.output.find(text) != std::string::npos ||
        row.title.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string refusal(const conversation_view::EffectResult& result) {
  if (result) return "success";
  return (result.error().kind == EffectFailure::Kind::Refused ? "Refused: " : "Uncertain: ") + result.error().text;
}

TEST(ChatAgentAcp, OpensItsSessionSendsTheQueuedPromptAndReadsTheReply) {
  Folder folder;
  ChatAgent agent = acp_agent(ProviderKind::Kiro, "kiro", folder);
  ASSERT_TRUE(agent.acp()) << agent.error;
  EXPECT_TRUE(agent.allow_edits);
  EXPECT_EQ(agent.activity_label(), "Connecting");
  EXPECT_EQ(agent.campus_status(), CampusStatus::Connecting) << "its handshake has not finished";
  agent.queued_prompt = "hello\nsecond line";
  ASSERT_TRUE(poll_until(agent, [&] { return agent.latest_reply() && !agent.acp()->state().busy; }))
      << agent.activity_label() << " " << agent.error;
  EXPECT_EQ(agent.latest_reply(), "Fixture reply");
  EXPECT_FALSE(agent.open_session);
  EXPECT_EQ(agent.session_id(), "fixture-session-1");
  EXPECT_EQ(agent.activity, "hello");
  EXPECT_FALSE(agent.queued_prompt);
  EXPECT_EQ(agent.activity_label(), "Ready");
  ASSERT_TRUE(poll_until(agent, [&] { return agent.console.last_outcome.has_value(); }));
  EXPECT_EQ(agent.campus_status(), CampusStatus::Complete);
  EXPECT_EQ(agent.campus_effort(), "Provider default");
  EXPECT_EQ(agent.selected_model(), "fixture-small");
}

TEST(ChatAgentAcp, LoadsTheSavedSessionInsteadOfCreatingOne) {
  Folder folder;
  ChatAgent agent = acp_agent(ProviderKind::OpenCode, "kiro", folder);
  agent.saved_session = "saved-7";
  ASSERT_TRUE(poll_until(agent, [&] { return agent.latest_reply() == "saved answer"; })) << agent.error;
  EXPECT_FALSE(agent.open_session);
  EXPECT_NE(agent.session_id(), "fixture-session-1");
}

TEST(ChatAgentAcp, APausedAgentKeepsItsPromptAndACodexAgentSendsAnyway) {
  Folder folder;
  ChatAgent acp = acp_agent(ProviderKind::Cursor, "kiro", folder);
  ChatAgent codex = codex_agent(folder);
  for (ChatAgent* agent : {&acp, &codex}) {
    agent->paused = true;
    agent->queued_prompt = "hello";
  }
  ASSERT_TRUE(poll_until(acp, [&] { return acp.session_id().has_value(); }));
  for (int frame = 0; frame < 20; ++frame) acp.poll();
  EXPECT_EQ(acp.queued_prompt, "hello");
  EXPECT_FALSE(acp.latest_reply());
  ASSERT_TRUE(poll_until(codex, [&] { return codex.latest_reply().has_value(); })) << codex.error;
  EXPECT_FALSE(codex.queued_prompt);
  EXPECT_EQ(codex.runtime_label, "Local · linux");
}

TEST(ChatAgentAcp, AnAmbiguousEffortPausesTheAgentAndHoldsItsPrompt) {
  Folder folder;
  ChatAgent agent = acp_agent(ProviderKind::OpenCode, "kiro", folder);
  ASSERT_TRUE(poll_until(agent, [&] { return agent.session_id() && !agent.acp()->state().busy; }));
  // Both are effort options by their category; the second is spelled as a person would type it.
  agent.acp()->state().config_options = {
      {"effort", "Effort", "effort", "low", {{"low", "Low", ""}, {"high", "High", ""}}},
      {"thinking", "Thinking", "Thought_Level", "low", {{"high", "High", ""}}}};
  agent.effort = "high";
  agent.handoff = "handoff";
  agent.queued_prompt = "hello";
  for (int frame = 0; frame < 5; ++frame) agent.poll();
  EXPECT_EQ(agent.error, "Provider does not advertise an unambiguous reasoning-effort setting for high");
  EXPECT_TRUE(agent.paused);
  EXPECT_TRUE(agent.effort_applied);
  EXPECT_FALSE(agent.handoff);
  EXPECT_EQ(agent.queued_prompt, "hello");
}

TEST(ChatAgentAcp, KiroAsksForItsEffortThroughItsOwnRequest) {
  Folder folder;
  ChatAgent agent = acp_agent(ProviderKind::Kiro, "kiro", folder);
  agent.effort = "high";
  EXPECT_EQ(agent.campus_effort(), "high · pending");
  ASSERT_TRUE(poll_until(agent, [&] { return has_note(agent, "Effort set to high."); })) << agent.error;
  EXPECT_EQ(agent.effort, "high");
  EXPECT_TRUE(agent.effort_applied);
  EXPECT_EQ(agent.campus_effort(), "high");
  EXPECT_TRUE(agent.error.empty()) << agent.error;
}

TEST(ChatAgentAcp, AProviderThatExitsLeavesTheAgentStoppedAndListed) {
  Folder folder;
  ChatAgent agent = acp_agent(ProviderKind::OpenCode, "stream-end", folder);
  agent.queued_prompt = "hello";
  ASSERT_TRUE(poll_until(agent, [&] { return agent.stopped; })) << agent.activity_label();
  EXPECT_TRUE(agent.effort_applied);
  EXPECT_EQ(agent.activity_label(), "Stopped");
  EXPECT_EQ(agent.campus_status(), CampusStatus::Offline);
  EXPECT_TRUE(agent.launch_setup_error().has_value());
}

TEST(ChatAgentAcp, AStartThatFailsKeepsTheAgentStoppedWithItsSentence) {
  Folder folder;
  ChatAgent agent = ChatAgent::start_acp_with_env("Agent", 0, base::GroupId(7), ProviderKind::Claude,
                                                  {"/nonexistent/claude", {}}, folder.str(), {});
  EXPECT_TRUE(agent.stopped);
  EXPECT_FALSE(agent.acp());
  EXPECT_FALSE(agent.error.empty());
  EXPECT_EQ(agent.activity_label(), "Stopped");
  EXPECT_EQ(agent.campus_status(), CampusStatus::Offline);
  EXPECT_EQ(agent.launch_setup_error(), agent.error);
  EXPECT_EQ(agent.handoff_text(), std::string(conversation_view::handoff_preamble) + "\n\n");
  EXPECT_FALSE(agent.latest_reply());
}

TEST(ChatAgentCodex, AFailedStartReadsStoppedAfterThePollThatSawIt) {
  Folder folder;
  ChatAgent agent = codex_agent(folder, {"/nonexistent/codex", {}});
  EXPECT_EQ(agent.activity_label(), "Starting");
  EXPECT_EQ(agent.campus_status(), CampusStatus::Connecting);
  EXPECT_EQ(agent.send_task("hello").error(), "Agent is starting");
  ASSERT_TRUE(poll_until(agent, [&] { return !agent.starting(); }));
  EXPECT_TRUE(agent.stopped);
  EXPECT_FALSE(agent.codex());
  EXPECT_FALSE(agent.error.empty());
  EXPECT_EQ(agent.activity_label(), "Stopped");
}

// The turn interrupt of the seam reaches each protocol's own request and ends the waiting turn;
// before the provider is live it changes nothing and says so.
TEST(ChatAgentSeam, InterruptingTheTurnEndsItInEitherProtocol) {
  Folder folder;
  ChatAgent acp = acp_agent(ProviderKind::OpenCode, "permission", folder);
  ASSERT_TRUE(acp.live()) << acp.error;
  EXPECT_FALSE(acp.dynamic_tools()) << "an ACP provider reaches the tools over MCP";
  acp.queued_prompt = "wait";
  ASSERT_TRUE(poll_until(acp, [&] { return acp.conversation->awaiting_decision(); })) << acp.error;
  auto cancelled = acp.conversation->interrupt_turn();
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(*cancelled, "Cancel sent to the ACP turn");
  EXPECT_TRUE(poll_until(acp, [&] { return !acp.conversation->working(); })) << acp.activity_label();

  ChatAgent starting = codex_agent(folder, {"/nonexistent/codex", {}});
  EXPECT_FALSE(starting.live());
  EXPECT_EQ(starting.conversation->interrupt_turn().error(), "Provider not connected");

  ChatAgent codex = codex_agent(folder);
  codex.queued_prompt = "hang";
  ASSERT_TRUE(poll_until(codex, [&] { return codex.codex() && codex.codex()->chat().turn_id; })) << codex.error;
  EXPECT_TRUE(codex.live());
  EXPECT_TRUE(codex.dynamic_tools());
  auto interrupted = codex.conversation->interrupt_turn();
  ASSERT_TRUE(interrupted) << interrupted.error();
  EXPECT_EQ(*interrupted, "Interrupt sent to the Codex turn");
  EXPECT_TRUE(poll_until(codex, [&] { return codex.conversation->idle(); })) << codex.activity_label();
}

TEST(ChatAgentActions, EveryRefusalIsItsSentenceAndChangesNothing) {
  Folder folder;
  ChatAgent stopped = ChatAgent::start_acp_with_env("Gone", 0, base::GroupId(7), ProviderKind::Kiro,
                                                    {"/nonexistent/kiro", {}}, folder.str(), {});
  ChatAgent starting = codex_agent(folder, {"/bin/sleep", {"30"}});
  ChatAgent idle = acp_agent(ProviderKind::Kiro, "handshake-only", folder);
  idle.open_session = false;
  ASSERT_TRUE(poll_until(idle, [&] { return idle.acp()->state().initialized; }));

  struct Case {
    ChatAgent* agent;
    ProviderSessionAction action;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {&stopped, action::AcpCreate{}, "Refused: Agent is stopped"},
      {&stopped, action::AcpRetry{}, "Refused: Agent is stopped"},
      {&stopped, action::RetryResume{}, "Refused: Agent is stopped"},
      {&stopped, action::Create{}, "Refused: Agent is stopped"},
      {&stopped, action::DisableCoordination{}, "Refused: Agent is stopped"},
      {&starting, action::AcpCreate{}, "Refused: Provider is not an ACP session"},
      {&starting, action::AcpRetry{}, "Refused: Provider is not an ACP session"},
      {&starting, action::RetryResume{}, "Refused: This provider does not use Codex session setup"},
      {&idle, action::Create{"m", true, true}, "Refused: This provider does not use Codex session setup"},
      {&idle, action::DisableCoordination{}, "Refused: This provider does not use Codex session setup"},
      {&idle, action::AcpRetry{}, "Refused: No saved session to retry"},
  };
  for (const Case& c : cases) {
    const bool open = c.agent->open_session;
    EXPECT_EQ(refusal(c.agent->apply_session_action(c.action)), c.expected) << c.agent->name;
    EXPECT_EQ(c.agent->open_session, open);
  }
  idle.saved_session = "saved-1";
  EXPECT_EQ(refusal(idle.apply_session_action(action::AcpCreate{})), "Refused: Retry the original saved session first");
  EXPECT_EQ(refusal(idle.apply_session_action(action::AcpRetry{})), "success");

  // The remote setters check the mode's exact spelling before anything else.
  EXPECT_EQ(starting.set_session_permissions("Read_only").error(), "Unknown Codex permissions mode");
  EXPECT_EQ(starting.set_session_permissions("read_only").error(), "Provider is not ready");
  EXPECT_EQ(starting.set_session_model("gpt").error(), "Provider is not ready");
  EXPECT_EQ(starting.set_session_effort("high").error(), "Provider is not ready");
  EXPECT_FALSE(starting.permissions);
}

TEST(ChatAgentActions, AnAcpAgentInASessionIsNoLongerReadyForSetup) {
  Folder folder;
  ChatAgent agent = acp_agent(ProviderKind::Kiro, "kiro", folder);
  ASSERT_TRUE(poll_until(agent, [&] { return agent.session_id() && !agent.acp()->state().busy; }));
  EXPECT_EQ(refusal(agent.apply_session_action(action::AcpCreate{})),
            "Refused: Provider is no longer ready for session setup");
}

TEST(ChatAgentActions, CodexSetupCreatesOneConversationWithItsPermissions) {
  Folder folder;
  struct Case {
    std::optional<codex::Permissions> before;
    bool allow_edits;
    std::optional<codex::Permissions> after;
  };
  const std::vector<Case> cases = {
      {codex::Permissions::Workspace, false, codex::Permissions::ReadOnly},
      {codex::Permissions::ReadOnly, true, codex::Permissions::Workspace},
      {std::nullopt, true, std::nullopt},
  };
  std::vector<ChatAgent> agents;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    agents.push_back(codex_agent(folder));
    agents.back().open_session = false;
    agents.back().permissions = cases[i].before;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ChatAgent& agent = agents[i];
    ASSERT_TRUE(poll_until(agent, [&] { return agent.codex() && agent.codex()->chat().ready; })) << agent.error;
    EXPECT_EQ(refusal(agent.apply_session_action(action::RetryResume{})),
              "Refused: Saved session is no longer ready for retry");
    EXPECT_EQ(refusal(agent.apply_session_action(action::DisableCoordination{})),
              "Refused: Workspace coordination is not enabled for this session");
    EXPECT_EQ(refusal(agent.apply_session_action(action::Create{"no-such-model", true, false})),
              "Refused: Model is not advertised by this provider");
    EXPECT_EQ(agent.permissions, cases[i].before);
    EXPECT_EQ(refusal(agent.apply_session_action(action::Create{"", cases[i].allow_edits, true})), "success");
    EXPECT_EQ(agent.permissions, cases[i].after) << i;
    EXPECT_EQ(agent.allow_edits, cases[i].allow_edits);
    ASSERT_TRUE(poll_until(agent, [&] { return agent.session_id().has_value(); }));
    EXPECT_EQ(refusal(agent.apply_session_action(action::Create{"", true, false})),
              "Refused: Provider is no longer ready to create a conversation");
  }
  ChatAgent& agent = agents.front();
  EXPECT_EQ(refusal(agent.apply_session_action(action::DisableCoordination{})), "success");
  EXPECT_FALSE(agent.coordination);
  EXPECT_EQ(refusal(agent.apply_session_action(action::DisableCoordination{})),
            "Refused: Workspace coordination is not enabled for this session");
  EXPECT_EQ(agent.set_session_permissions("full_access").has_value(), true);
  EXPECT_EQ(agent.permissions, codex::Permissions::FullAccess);
  EXPECT_TRUE(agent.allow_edits);
}

TEST(ChatAgentQueries, LatestReplyAndHandoffKeepTheirBounds) {
  Folder folder;
  ChatAgent agent = acp_agent(ProviderKind::Kiro, "silent", folder);
  auto& messages = agent.acp()->state().messages;
  messages.push_back({"Kiro", std::string(3000, 'k'), std::nullopt, false});
  messages.push_back({"You", "later question", std::nullopt, false});
  EXPECT_EQ(agent.latest_reply(), std::string(2000, 'k'));

  const std::string preamble = std::string(conversation_view::handoff_preamble) + "\n\n";
  EXPECT_EQ(agent.handoff_text(), preamble + "Kiro: " + std::string(3000, 'k') + "\n\nYou: later question");
  // The newest message alone is over the bound: nothing of the transcript is handed over.
  messages.push_back({"Kiro", std::string(24000, 'x'), std::nullopt, false});
  EXPECT_EQ(agent.handoff_text(), preamble);
  messages.back().text = std::string(24000 - 4 - 4 - 14 - 3, 'x');  // with "You"+question and 4 between
  EXPECT_EQ(agent.handoff_text(), preamble + "You: later question\n\nKiro: " + messages.back().text);
}

TEST(ChatAgentQueries, EffortOptionsAreRecognisedByCategoryThenIdentifier) {
  struct Case {
    std::string id;
    std::string category;
    bool effort;
  };
  const std::vector<Case> cases = {
      {"x", "Reasoning", true},      {"thinking_level", "", true},   {"x", "reasoningeffort", true},
      {"x", "reasoning-effort", false}, {"reasoning-effort", "", false}, {"model", "model", false},
      {"kiro-effort", "thought_level", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conversation_view::acp_option_is_effort({c.id, "", c.category, "", {}}), c.effort) << c.id << c.category;
  }
}

TEST(ChatAgentQueries, ActivitySummaryTakesTheFirstNonBlankLine) {
  EXPECT_EQ(conversation_view::activity_summary("\n   \n  fix the build  \nlater"), "fix the build");
  EXPECT_FALSE(conversation_view::activity_summary(" \n\t\n"));
  EXPECT_EQ(conversation_view::activity_summary(std::string(130, 'a')), std::string(120, 'a'));
}

TEST(QuestionForm, AnswersFollowTheOptionsOrderAndTrimTypedText) {
  const boost::json::value payload = boost::json::parse(R"({"questions": [
      {"id": "pick", "question": "Which?", "options": [{"label": "A"}, {"label": "B"}]},
      {"id": "many", "multiSelect": true, "options": [{"label": "A"}, {"label": "B"}, {"label": "C"}]},
      {"id": "blank", "multiSelect": true, "options": [{"label": "A"}]},
      {"id": "none"},
      {"question": "no id"}]})");
  std::map<std::string, std::string> drafts = {
      {"f:pick", "  B and more  "}, {"f:many:C", "1"}, {"f:many:A", "1"}, {"f:many", "word"}, {"f:blank", "   "},
      {"g:pick", "other form"}};
  const boost::json::value answers = conversation_view::question_answers("f", payload, drafts);
  EXPECT_EQ(answers, boost::json::parse(R"({"pick": {"answers": ["B and more"]},
      "many": {"answers": ["A", "C", "word"]}, "blank": {"answers": [""]}, "none": {"answers": [""]}})"));
  EXPECT_EQ(conversation_view::question_answers("f", boost::json::parse(R"({"questions": []})"), drafts),
            boost::json::object{});
}

// The options of a question form clicked in headless frames: a chosen option is drawn on another
// fill than the options not chosen, at rest and under the pointer, for a single choice (a second
// option takes the choice over) and for a multiple one (a second click unchooses).
TEST(QuestionForm, AChosenOptionLooksChosenAtRestAndUnderThePointer) {
  const boost::json::value payload = boost::json::parse(R"({"questions": [
      {"id": "one", "question": "Which colour?", "options": [{"label": "Red"}, {"label": "Blue"}, {"label": "Green"}]},
      {"id": "many", "question": "Which sizes?", "multiSelect": true,
       "options": [{"label": "Small"}, {"label": "Large"}]}]})");
  gui::HeadlessHost host(640, 480);
  theme::apply(host.context().imgui());
  std::map<std::string, std::string> drafts;
  auto draw = [&] {
    ImGui::SetCursorPos(ImVec2(20, 20));
    (void)conversation_view::question_form("form", payload, drafts);
  };
  // Each option's rectangle and the fill it is drawn on.
  const auto options = [&] {
    layout_probe::start();
    host.frame(draw);
    const layout_probe::Recording r = layout_probe::stop();
    std::map<std::string, std::pair<ImRect, ImU32>> found;
    for (const layout_probe::Item& item : r.items) {
      if (item.id == 0) continue;
      if (auto fill = layout_probe::fill_under(item.window->DrawList, item.rect.GetCenter()))
        found[item.label] = {item.rect, *fill};
    }
    return found;
  };
  const auto click = [&](const std::string& label) {
    const ImRect rect = options()[label].first;
    host.click(rect.GetCenter().x, rect.GetCenter().y, draw);
  };
  struct Case {
    const char* clicked;
    std::vector<std::string> chosen, not_chosen;
  };
  const Case cases[] = {
      {"Blue", {"Blue"}, {"Red", "Green", "Small", "Large"}},
      {"Green", {"Green"}, {"Red", "Blue", "Small", "Large"}},
      {"Small", {"Green", "Small"}, {"Red", "Blue", "Large"}},
      {"Large", {"Green", "Small", "Large"}, {"Red", "Blue"}},
      {"Small", {"Green", "Large"}, {"Red", "Blue", "Small"}},
  };
  for (const Case& c : cases) {
    click(c.clicked);
    for (const bool pointed : {true, false}) {
      if (!pointed) host.move_mouse(-10, -10);
      const auto shown = options();
      const std::string when = std::string("after a click on ") + c.clicked + (pointed ? ", under the pointer" : "");
      // A chosen option takes none of a plain button's fills, resting, under the pointer or held;
      // one not chosen rests on the plain fill, or the hover fill under the pointer.
      const ImU32 plain_looks[] = {theme::to_im(theme::RAISED), theme::to_im(theme::HOVER), theme::to_im(theme::PRESSED)};
      for (const std::string& label : c.chosen) {
        for (const ImU32 plain : plain_looks) EXPECT_NE(shown.at(label).second, plain) << label << " " << when;
      }
      for (const std::string& label : c.not_chosen) {
        const bool hovered = pointed && label == c.clicked;
        EXPECT_EQ(shown.at(label).second, theme::to_im(hovered ? theme::HOVER : theme::RAISED)) << label << " " << when;
      }
    }
  }
  EXPECT_EQ(drafts.at("form:one"), "Green");
  EXPECT_TRUE(drafts.contains("form:many:Large"));
  EXPECT_FALSE(drafts.contains("form:many:Small"));
}

TEST(RequestCards, SummariesAndKindsFollowTheRequest) {
  EXPECT_EQ(conversation_view::request_summary(boost::json::parse(R"({"command": "make\r\nmake install"})")), "make");
  EXPECT_EQ(conversation_view::request_summary(boost::json::parse(R"({"cwd": 4, "reason": "edit\nmore"})")), "edit");
  EXPECT_FALSE(conversation_view::request_summary(boost::json::parse(R"({"cwd": 4})")));
  EXPECT_EQ(conversation_view::request_kind("item/commandExecution/requestApproval"), "Run a command");
  EXPECT_EQ(conversation_view::request_kind("item/fileChange/requestApproval"), "Change files");
  EXPECT_EQ(conversation_view::request_kind("item/tool/requestUserInput"), "Answer the agent");
}

}  // namespace

namespace {

bool has_row_status(const ChatAgent& agent, const std::string& body, const std::string& status) {
  for (const auto& row : agent.console.rows()) {
    if (row.body == body && row.status == status) return true;
  }
  return false;
}

TEST(ComposerSubmissions, CodexEffortCommandsStayLocalAndOtherTextWaitsToBeSent) {
  Folder folder;
  ChatAgent agent = codex_agent(folder);
  ASSERT_TRUE(poll_until(agent, [&] { return agent.session_id().has_value(); })) << agent.error;
  conversation_view::codex_submission(agent, "/effort");
  EXPECT_TRUE(has_note(agent, "Reasoning effort:"));
  EXPECT_FALSE(agent.outgoing_message);
  conversation_view::codex_submission(agent, "/effort no-such-level");
  EXPECT_FALSE(agent.outgoing_message);
  const auto efforts = agent.codex()->effort_options();
  if (!efforts.empty()) {
    conversation_view::codex_submission(agent, "/effort " + efforts.front().first);
    EXPECT_TRUE(has_note(agent, "It applies to the next turn you send."));
    EXPECT_EQ(agent.effort, efforts.front().first);
  }
  conversation_view::codex_submission(agent, "hello");
  EXPECT_EQ(agent.outgoing_message, "hello");
  conversation_view::codex_submission(agent, "second");
  EXPECT_EQ(agent.outgoing_message, "hello") << "a waiting message is never replaced";
}

TEST(ComposerSubmissions, AcpEffortWithTooManyWordsIsNotSent) {
  Folder folder;
  ChatAgent agent = acp_agent(ProviderKind::Kiro, "kiro", folder);
  ASSERT_TRUE(poll_until(agent, [&] {
    return agent.session_id() && !agent.acp()->state().busy && agent.acp()->pending().empty();
  }));
  conversation_view::acp_submission(agent, "/effort high now");
  EXPECT_TRUE(has_note(agent, "Use /effort or /effort <level>"));
  EXPECT_EQ(agent.console.draft, "/effort high now") << "the typed text comes back";
  EXPECT_FALSE(agent.outgoing_message);
  conversation_view::acp_submission(agent, "/effort");
  EXPECT_TRUE(has_note(agent, "Checking effort options…"));
  conversation_view::acp_submission(agent, "plain words");
  EXPECT_EQ(agent.outgoing_message, "plain words");
}

// The identity card's tracks: a Codex agent shows its account limits; Claude Code shows the
// usage windows it reports as plan limits once it has reported them; an ACP agent, which reports
// none, shows no tracks.
TEST(IdentityCardLimits, EachProviderShowsTheLimitsItReports) {
  Folder folder;
  ChatAgent claude = acp_agent(ProviderKind::Claude, "claude-usage", folder);
  ASSERT_TRUE(poll_until(claude, [&] { return claude.acp()->state().usage.is_object(); })) << claude.error;
  const conversation_view::UsageLimits plan = conversation_view::usage_limits(claude);
  EXPECT_FALSE(plan.account);
  ASSERT_TRUE(plan.plan);
  std::vector<std::string> labels;
  for (const auto& track : usage_view::compact_plan_rows(*plan.plan)) labels.push_back(track.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"5H", "WEEK"}));

  ChatAgent kiro = acp_agent(ProviderKind::Kiro, "kiro", folder);
  ASSERT_TRUE(poll_until(kiro, [&] { return kiro.session_id().has_value(); })) << kiro.error;
  EXPECT_FALSE(conversation_view::usage_limits(kiro).plan);
  EXPECT_FALSE(conversation_view::usage_limits(kiro).account);

  ChatAgent codex = codex_agent(folder);
  ASSERT_TRUE(poll_until(codex, [&] { return codex.codex() != nullptr; })) << codex.error;
  EXPECT_TRUE(conversation_view::usage_limits(codex).account);
  EXPECT_FALSE(conversation_view::usage_limits(codex).plan);
}

TEST(ComposerSubmissions, AMessageDuringARunningClaudeTurnIsSteeredIntoIt) {
  Folder folder;
  ChatAgent agent = acp_agent(ProviderKind::Claude, "claude-script", folder);
  ASSERT_TRUE(poll_until(agent, [&] { return agent.session_id() && !agent.acp()->state().busy; })) << agent.error;
  ASSERT_TRUE(agent.acp()->send_prompt(
      R"({"frames": [{"type": "system", "subtype": "status", "status": "working"}], "open": true})"));
  ASSERT_TRUE(poll_until(agent, [&] { return conversation_view::accepts_steering(*agent.acp()); }));
  conversation_view::acp_submission(agent, "also check the tests");
  EXPECT_FALSE(agent.outgoing_message);
  EXPECT_TRUE(has_row_status(agent, "also check the tests", "queued · read after the current tool call"));
  EXPECT_EQ(agent.steered_rows.size(), 1u);
}

}  // namespace

namespace {

// The self-tests start a Codex agent, whose conversation starts on its own thread, and at once an
// ACP agent on this thread: both must answer.
TEST(ChatAgentCodex, StartsBesideAnAcpAgentStartedAtTheSameTime) {
  Folder folder;
  // Kept in a list as the application keeps them: the second start moves the first agent.
  std::vector<ChatAgent> agents;
  agents.push_back(codex_agent(folder));
  agents.push_back(acp_agent(ProviderKind::Kiro, "kiro", folder));
  ChatAgent& codex = agents[0];
  ChatAgent& acp = agents[1];
  codex.queued_prompt = "hello";
  acp.queued_prompt = "hello";
  const bool both = poll_until(codex, [&] {
    acp.poll();
    (void)acp.acp()->drain_events();
    return codex.latest_reply() && acp.latest_reply();
  });
  EXPECT_TRUE(both) << codex.activity_label() << " / " << acp.activity_label() << "\n"
                    << (codex.codex() ? codex.codex()->diagnostics() + " " + codex.codex()->chat().last_error : codex.error);
}

}  // namespace


namespace {

// The inspector panel of one structured agent drawn in headless frames, the agent polled before
// each frame as the frame loop polls it.
class PanelFrames {
 public:
  explicit PanelFrames(ChatAgent& agent) : agent_(agent), host_(720, 960) {
    theme::apply(host_.context().imgui());
    draw_ = [this] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(720, 960));
      ImGui::Begin("inspector", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      agent_.show(host_.context());
      ImGui::End();
    };
  }
  gui::HeadlessHost& host() { return host_; }
  // A few frames, the last one recorded.
  const layout_probe::Recording& frames(int count = 3) {
    for (int i = 1; i < count; ++i) step([&] { host_.frame(draw_); });
    layout_probe::start();
    step([&] { host_.frame(draw_); });
    last_ = layout_probe::stop();
    return last_;
  }
  // The last text of the last recorded frame that reads `text` exactly (a list's row is drawn
  // after the field it opens from).
  const layout_probe::Text* text(const std::string& text) const {
    const layout_probe::Text* found = nullptr;
    for (const layout_probe::Text& t : last_.texts) {
      if (t.text == text) found = &t;
    }
    return found;
  }
  bool shows(const std::string& text) const { return this->text(text) != nullptr; }
  // A click on the last frame's text that reads `text`; false when the frame drew none.
  bool click(const std::string& text) {
    const layout_probe::Text* found = this->text(text);
    if (!found) return false;
    const ImVec2 at = found->rect.GetCenter();
    step([&] { host_.click(at.x, at.y, draw_); });
    frames();
    return true;
  }
  void hover(const std::string& text) {
    if (const layout_probe::Text* found = this->text(text)) {
      const ImVec2 at = found->rect.GetCenter();
      host_.move_mouse(at.x, at.y);
    }
    frames();
  }
  std::string drawn() const {
    std::string all;
    for (const layout_probe::Text& t : last_.texts) all += t.text + "\n";
    return all;
  }

 private:
  void step(const std::function<void()>& frame) {
    agent_.poll();
    std::vector<structured::ProviderEvent> events;
    if (agent_.codex()) events = agent_.codex()->drain_events();
    else if (agent_.acp()) events = agent_.acp()->drain_events();
    for (const auto& event : events) agent_.console.event(event);
    frame();
  }

  ChatAgent& agent_;
  gui::HeadlessHost host_;
  std::function<void()> draw_;
  layout_probe::Recording last_;
};

bool codex_settled(ChatAgent& agent) {
  const codex::Conversation* c = agent.codex();
  return c && c->chat().thread_id && !c->chat().busy && !c->chat().models.empty() && !c->chat().model_efforts.empty();
}

// The footer's Effort field shows the conversation's effort: after a switch to a model that does
// not offer the chosen effort, the conversation falls back to the default, and so do the field
// and the agent, instead of carrying the old effort back into the conversation.
TEST(ConversationPanel, TheEffortPickerFollowsTheConversationThroughAModelSwitch) {
  Folder folder;
  ChatAgent agent = codex_agent(folder);
  ASSERT_TRUE(poll_until(agent, [&] { return codex_settled(agent); })) << agent.error;
  PanelFrames panel(agent);
  panel.frames();
  ASSERT_TRUE(panel.click("Default")) << "the effort starts at the provider's default:\n" << panel.drawn();
  ASSERT_TRUE(panel.click("high")) << panel.drawn();
  EXPECT_EQ(agent.effort, "high");
  EXPECT_EQ(agent.codex()->effort(), "high");
  EXPECT_TRUE(panel.shows("high")) << panel.drawn();

  ASSERT_TRUE(panel.click("Fixture model")) << panel.drawn();
  ASSERT_TRUE(panel.click("Fixture small")) << panel.drawn();
  panel.frames();
  EXPECT_EQ(agent.model, "fixture-small");
  EXPECT_EQ(agent.codex()->effort(), "") << "the small model offers no \"high\"";
  EXPECT_EQ(agent.effort, "");
  EXPECT_FALSE(panel.shows("high")) << panel.drawn();
  EXPECT_TRUE(panel.shows("Default")) << panel.drawn();

  ASSERT_TRUE(panel.click("Default")) << panel.drawn();
  ASSERT_TRUE(panel.click("low")) << panel.drawn();
  EXPECT_EQ(agent.effort, "low");
  EXPECT_EQ(agent.codex()->effort(), "low");
  EXPECT_TRUE(agent.effort_applied);
}

// The bottom of the panel: the composer, then (Codex) the pickers row; the context usage track,
// with what the provider reported, takes the right end of the composer's hint row.
TEST(ConversationPanel, TheContextTrackFollowsTheComposerWithWhatTheProviderReported) {
  Folder folder;
  struct Case {
    const char* name;
    std::function<ChatAgent()> start;
    std::function<bool(ChatAgent&)> reported;
    std::string value, hover;
  };
  const Case cases[] = {
      {"codex", [&] { return codex_agent(folder); }, codex_settled, "\u2014", "Context \u00b7 not reported yet"},
      {"kiro",
       [&] {
         ChatAgent made = acp_agent(ProviderKind::Kiro, "kiro", folder);
         made.queued_prompt = "hello";
         return made;
       },
       [](ChatAgent& a) { return a.acp()->state().context_percent.has_value() && !a.acp()->state().busy; }, "38%",
       "Context \u00b7 37.5% used"},
      {"claude", [&] { return acp_agent(ProviderKind::Claude, "claude-usage", folder); },
       [](ChatAgent& a) { return a.acp()->state().context_size.has_value(); }, "25%",
       "Context \u00b7 50000 / 200000 tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatAgent agent = c.start();
    ASSERT_TRUE(poll_until(agent, [&] { return c.reported(agent); })) << agent.activity_label() << " " << agent.error;
    PanelFrames panel(agent);
    panel.frames();
    if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS"))
      frame_picture::write(panel.host(), std::string(shots) + "/conversation-panel-" + c.name + ".png");
    const layout_probe::Text* composer = panel.text("Message\u2026");
    const layout_probe::Text* hint = panel.text("Enter sends \u00b7 Shift+Enter newline");
    const layout_probe::Text* track = panel.text("CTX");
    const layout_probe::Text* value = panel.text(c.value);
    ASSERT_TRUE(composer && hint && track && value) << panel.drawn();
    EXPECT_GT(track->rect.Min.y, composer->rect.Max.y) << "the track is below the composer";
    EXPECT_NEAR(track->rect.GetCenter().y, hint->rect.GetCenter().y, 2.0f) << "on the hint's row, which has room";
    EXPECT_GT(track->rect.Min.x, hint->rect.Max.x) << "past the hint";
    EXPECT_NEAR(value->rect.GetCenter().y, track->rect.GetCenter().y, 2.0f) << "the value ends the track's line";
    if (agent.codex()) {
      const layout_probe::Text* model = panel.text("Fixture model");
      ASSERT_TRUE(model) << panel.drawn();
      EXPECT_GT(model->rect.Min.y, hint->rect.Max.y) << "the pickers follow the composer";
    }
    panel.hover("CTX");
    EXPECT_TRUE(panel.shows(c.hover)) << panel.drawn();
  }
}

// The status words follow the agent's own list: a conversation's error comes before its turn and
// its account limit, a held start of an agent in a session reads as ready, and a request other
// than a command or file-change approval asks for an answer.
TEST(ChatAgentQueries, TheStatusWordsFollowTheConversation) {
  Folder folder;
  struct Case {
    const char* name;
    std::function<ChatAgent()> start;
    std::function<bool(ChatAgent&)> settled;
    std::string words;
  };
  const Case cases[] = {
      {"codex idle", [&] { return codex_agent(folder); }, codex_settled, "Ready"},
      {"codex over its usage limit",
       [&] {
         ChatAgent made = codex_agent(folder);
         made.queued_prompt = "usage-limit";
         return made;
       },
       [](ChatAgent& a) { return a.codex() && a.codex()->chat().usage_limited && !a.codex()->chat().busy; },
       "Provider error \u2014 open inspector"},
      {"acp held in its session",
       [&] {
         ChatAgent made = acp_agent(ProviderKind::Kiro, "kiro", folder);
         made.paused = true;
         made.queued_prompt = "hello";
         return made;
       },
       [](ChatAgent& a) { return a.session_id().has_value() && a.acp()->pending().empty(); }, "Ready"},
  };
  for (const Case& c : cases) {
    ChatAgent agent = c.start();
    ASSERT_TRUE(poll_until(agent, [&] { return c.settled(agent); })) << c.name << ": " << agent.error;
    EXPECT_EQ(agent.activity_label(), c.words) << c.name;
  }
}

}  // namespace

}  // namespace chat_agent_test
