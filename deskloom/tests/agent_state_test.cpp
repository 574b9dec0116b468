// One state per structured agent and the word each place takes from it: the table of states
// against the sidebar, the office and the inspector, and the same states reached by real agents
// against the scripted ACP provider, read back from headless frames.

#include <imgui.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "base/build_paths.hpp"
#include "conversation_view/panel.hpp"
#include "deskloom_test_support.hpp"
#include "screen_text.hpp"
#include "shell/shell.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace agent_state_test {

namespace {

using namespace std::chrono_literals;
using conversation_view::AgentState;
using conversation_view::CampusStatus;
using conversation_view::StateFacts;
using theme::inspector::InspectorStatus;

struct Words {
  const char* sidebar;
  const char* office;
  const char* inspector;
};

TEST(AgentStateTable, EveryPlaceTakesItsWordFromTheOneState) {
  StateFacts idle;
  idle.conversation = true;
  idle.connected = true;
  idle.session = true;
  auto with = [&](auto change) {
    StateFacts facts = idle;
    change(facts);
    return facts;
  };
  struct Case {
    const char* name;
    StateFacts facts;
    AgentState state;
    Words words;
    InspectorStatus chip;
  };
  const Case cases[] = {
      {"stopped, with an error and a decision", with([](StateFacts& f) { f.stopped = f.error = f.awaiting_decision = true; }),
       AgentState::Stopped, {"Stopped", "Offline", "Stopped"}, InspectorStatus::Stopped},
      {"no conversation yet", with([](StateFacts& f) { f.conversation = f.connected = false; }), AgentState::Starting,
       {"Starting", "Connecting", "Starting"}, InspectorStatus::Connecting},
      {"handshake running, a request in flight", with([](StateFacts& f) { f.connected = false, f.working = true; }),
       AgentState::Connecting, {"Connecting", "Connecting", "Connecting"}, InspectorStatus::Connecting},
      {"handshake failed", with([](StateFacts& f) { f.connected = false, f.error = true; }), AgentState::Error,
       {"Error", "Error", "Provider error — open inspector"}, InspectorStatus::Error},
      {"usage limit", with([](StateFacts& f) { f.usage_limited = f.awaiting_decision = true; }), AgentState::Quota,
       {"Account limit", "Quota", "Account limit"}, InspectorStatus::Idle},
      {"approval while a turn runs", with([](StateFacts& f) { f.awaiting_decision = f.working = true; }),
       AgentState::NeedsInput, {"Needs input", "Approval", "Awaiting command approval"}, InspectorStatus::Running},
      {"turn running over an old error", with([](StateFacts& f) { f.working = f.error = true; }), AgentState::Working,
       {"Working", "Working", "Running tests"}, InspectorStatus::Running},
      {"provider error", with([](StateFacts& f) { f.error = f.paused = true; }), AgentState::Error,
       {"Error", "Error", "Provider error — open inspector"}, InspectorStatus::Error},
      {"session being resumed", with([](StateFacts& f) { f.opening = f.paused = true; }), AgentState::Opening,
       {"Connecting", "Connecting", "Connecting"}, InspectorStatus::Connecting},
      {"no session", with([](StateFacts& f) { f.session = false; }), AgentState::Setup,
       {"Setup", "Connecting", "Setup"}, InspectorStatus::Idle},
      {"held after a restart", with([](StateFacts& f) { f.paused = true; }), AgentState::Paused,
       {"Paused", "Paused", "Paused"}, InspectorStatus::Idle},
      {"last turn cancelled", with([](StateFacts& f) { f.last_outcome = structured::TurnOutcome::Cancelled; }),
       AgentState::Paused, {"Paused", "Paused", "Paused"}, InspectorStatus::Idle},
      {"last turn failed", with([](StateFacts& f) { f.last_outcome = structured::TurnOutcome::Failed; }),
       AgentState::Error, {"Error", "Error", "Provider error — open inspector"}, InspectorStatus::Error},
      {"last turn hit the limit", with([](StateFacts& f) { f.last_outcome = structured::TurnOutcome::LimitReached; }),
       AgentState::Quota, {"Account limit", "Quota", "Account limit"}, InspectorStatus::Idle},
      {"last turn completed", with([](StateFacts& f) { f.last_outcome = structured::TurnOutcome::Completed; }),
       AgentState::Complete, {"Ready", "Complete", "Ready"}, InspectorStatus::Idle},
      {"idle", idle, AgentState::Ready, {"Ready", "Ready", "Ready"}, InspectorStatus::Idle},
  };
  for (const Case& c : cases) {
    const AgentState state = conversation_view::agent_state(c.facts);
    EXPECT_EQ(state, c.state) << c.name;
    EXPECT_EQ(conversation_view::sidebar_word(state), c.words.sidebar) << c.name;
    EXPECT_EQ(conversation_view::campus_status_name(conversation_view::campus_status_of(state)), c.words.office)
        << c.name;
    EXPECT_EQ(conversation_view::inspector_word(state, "Awaiting command approval", "Running tests"),
              c.words.inspector)
        << c.name;
    EXPECT_EQ(conversation_view::inspector_status(state), c.chip) << c.name;
  }
  EXPECT_EQ(conversation_view::inspector_word(AgentState::Working, "", ""), "Waiting for provider activity");
}

// Real agents against the scripted provider, one at a time in the first room of the first
// workspace and selected, so that the sidebar, the office and the inspector all show it.
class AgentStateFrames : public deskloom_test::AppTest {
 protected:
  struct Run {
    std::string text;
    float x0 = 0;
  };

  std::vector<Run> runs() {
    ImGui::SetCurrentContext(host->context().imgui());
    std::istringstream lines(reader.read());
    std::vector<Run> all;
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      Run run;
      std::getline(fields, run.text, '\t');
      fields >> run.x0;
      all.push_back(run);
    }
    return all;
  }

  // Whether a run reading exactly `text` starts within [left, right).
  bool shown_between(const std::string& text, float left, float right) {
    for (const Run& run : runs()) {
      if (run.text == text && run.x0 >= left && run.x0 < right) return true;
    }
    return false;
  }

  // Whether `text`, whole or cut to at least three characters and an ellipsis, starts within [left, right).
  bool shown_cut_between(const std::string& text, float left, float right) {
    static const std::string ellipsis = "\u2026";
    for (const Run& run : runs()) {
      if (run.x0 < left || run.x0 >= right) continue;
      if (run.text == text) return true;
      if (run.text.size() > ellipsis.size() + 2 && run.text.ends_with(ellipsis) &&
          text.starts_with(run.text.substr(0, run.text.size() - ellipsis.size()))) {
        return true;
      }
    }
    return false;
  }

  static providers::Command fixture(const std::string& mode) {
    return {"/usr/bin/python3",
            {std::string(build_paths::source_dir()) + "/runtime/tests/fixture_acp_server.py", "--mode", mode}};
  }

  screen_text::ScreenText reader;
};

TEST_F(AgentStateFrames, TheSidebarTheOfficeAndTheInspectorAgreeOnEveryState) {
  write_settings(two_workspaces());
  open();
  drop_discovery();
  frame();
  struct Case {
    const char* name;
    std::string mode;  // empty: a program that does not exist
    std::optional<std::string> prompt;
    bool paused;
    AgentState state;
    Words words;
  };
  const Case cases[] = {
      {"stopped", "", std::nullopt, false, AgentState::Stopped, {"Stopped", "Offline", "Stopped"}},
      {"connecting", "silent", std::nullopt, false, AgentState::Connecting, {"Connecting", "Connecting", "Connecting"}},
      {"ready", "kiro", std::nullopt, false, AgentState::Ready, {"Ready", "Ready", "Ready"}},
      // The conversation's own words know no held start: a held agent in its session reads ready.
      {"held at start", "kiro", std::nullopt, true, AgentState::Paused, {"Paused", "Paused", "Ready"}},
      {"permission", "permission", "hold", false, AgentState::NeedsInput,
       {"Needs input", "Approval", "Awaiting tool permission"}},
      {"turn running", "never-ending", "go", false, AgentState::Working,
       {"Working", "Working", "Waiting for provider activity"}},
      {"provider error", "lost-answer", "go", false, AgentState::Error,
       {"Error", "Error", "Provider error — open inspector"}},
  };
  const float width = 1380;
  for (const Case& c : cases) {
    app->fleet.chat_agents.clear();
    app->shell_state.selected_chat.reset();
    frame();
    const std::string name = std::string("Probe ") + c.name;
    conversation_view::ChatAgent agent = conversation_view::ChatAgent::start_acp_with_env(
        name, 0, app->settings().workspaces[0].group_ids[0], structured::ProviderKind::Kiro,
        c.mode.empty() ? providers::Command{"/nonexistent/provider", {}} : fixture(c.mode), (root / "project").string(),
        {});
    agent.room = 0;
    agent.paused = c.paused;
    agent.queued_prompt = c.prompt;
    app->fleet.chat_agents.push_back(std::move(agent));
    app->shell_state.selected_chat = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool reached = false;
    while (!reached && std::chrono::steady_clock::now() < deadline) {
      frame();
      // The silent provider is connecting from the first frame; give it time to prove it stays so.
      reached = app->fleet.chat_agents[0].state() == c.state && (c.state != AgentState::Connecting ||
                                                           std::chrono::steady_clock::now() > deadline - 19s);
      if (!reached) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(reached) << c.name << ": " << app->fleet.chat_agents[0].activity_label() << " " << app->fleet.chat_agents[0].error;
    frame();
    frame();
    const float inspector_left = width - app->shell_state.structured_inspector_width;
    EXPECT_TRUE(shown_between(c.words.sidebar, 0, shell::sidebar_width)) << c.name << "\n" << reader.read();
    // On the floor, fitted to show all three rooms, a desk's plate has room for a few characters
    // and cuts longer words with an ellipsis. It carries the agent's activity line, as a viewer's
    // desk does: the inspector's words (the state's caption is the table test's).
    EXPECT_TRUE(shown_cut_between(c.words.inspector, shell::sidebar_width, inspector_left)) << c.name << "\n"
                                                                                           << reader.read();
    EXPECT_TRUE(shown_between(c.words.inspector, inspector_left, width)) << c.name << "\n" << reader.read();
  }
}

}  // namespace

}  // namespace agent_state_test
