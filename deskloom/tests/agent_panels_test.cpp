// The smaller panels of a structured agent's inspector: the background task rows (labels, detail
// lines, summary lines and the expansion kept to running tasks), the diagnostics state and the
// session details' telemetry note and timeline, and the provider controls record with its JSON
// form and the flags its buttons set.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <functional>

#include <boost/json.hpp>

#include "base/json/codec.hpp"
#include "conversation_view/background_tasks.hpp"
#include "conversation_view/diagnostics.hpp"
#include "conversation_view/panel.hpp"
#include "gui/headless.hpp"
#include "frame_picture.hpp"
#include "layout_probe.hpp"
#include "agent_card/agent_card.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace agent_panels_test {

namespace {

using namespace std::chrono_literals;
using conversation_view::DiagnosticsState;

acp::ProviderTask task(std::string id, std::string kind) {
  acp::ProviderTask made;
  made.id = std::move(id);
  made.kind = std::move(kind);
  made.description = "Explore the repo";
  return made;
}

TEST(BackgroundTasks, LabelsDetailLinesAndSummaryLines) {
  const base::MonoTime start{};
  struct Case {
    std::string kind;
    std::optional<std::string> subagent;
    std::string label;
  };
  for (const Case& c : {Case{"local_bash", std::nullopt, "Shell"}, Case{"local_agent", std::nullopt, "Subagent"},
                        Case{"remote_thing", std::nullopt, "remote_thing"}, Case{"local_agent", "Explore", "Explore"}}) {
    acp::ProviderTask made = task("t", c.kind);
    made.subagent_type = c.subagent;
    EXPECT_EQ(conversation_view::task_label(made), c.label) << c.kind;
  }

  acp::ProviderTask running = task("t1", "local_bash");
  running.started = start;
  EXPECT_EQ(conversation_view::task_detail(running, start + 999ms), "0s") << "0 seconds in the first second";
  EXPECT_EQ(conversation_view::task_detail(running, start + 2500ms), "2s");
  running.duration_ms = 61'999;
  running.total_tokens = 1200;
  running.tool_uses = 3;
  running.backgrounded = true;
  EXPECT_EQ(conversation_view::task_detail(running, start + 2500ms), "61s · 1200 tokens · 3 tool calls · background");

  struct Summary {
    std::optional<std::string> summary;
    std::optional<std::string> last_tool;
    std::optional<std::string> line;
  };
  for (const Summary& c : {Summary{std::nullopt, "Read", std::nullopt}, Summary{"  \n\t\r\n", std::nullopt, std::nullopt},
                           Summary{"\n   \n  Reading files  \nmore", std::nullopt, "  Reading files  "},
                           Summary{"line\r\nnext", "Read", "Read · line"}}) {
    acp::ProviderTask made = task("t", "local_bash");
    made.summary = c.summary;
    made.last_tool = c.last_tool;
    EXPECT_EQ(conversation_view::task_summary_line(made), c.line) << c.summary.value_or("(none)");
  }
}

// Only running tasks are listed; an expanded task that ends leaves the set, so a task that later
// takes its id starts closed.
TEST(BackgroundTasks, ExpansionIsKeptOnlyForRunningTasks) {
  acp::State state;
  state.tasks = {task("a", "local_bash"), task("b", "local_agent"), task("c", "local_bash")};
  state.tasks[1].status = acp::TaskStatus::Completed;
  const auto running = conversation_view::running_tasks(state);
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0].id, "a");
  EXPECT_EQ(running[1].id, "c");
  std::set<std::string> expanded = {"a", "b", "gone"};
  conversation_view::keep_running_expanded(expanded, running);
  EXPECT_EQ(expanded, (std::set<std::string>{"a"}));
  conversation_view::keep_running_expanded(expanded, {});
  EXPECT_TRUE(expanded.empty());
}

TEST(Diagnostics, TheStateTheTelemetryNoteAndTheTimeline) {
  struct Case {
    std::string error;
    std::string diagnostics;
    DiagnosticsState state;
  };
  for (const Case& c : {Case{"broken", "", DiagnosticsState::ErrorReported},
                        Case{"", " \n\t\n ", DiagnosticsState::NothingReceived},
                        Case{"", "warning: x", DiagnosticsState::OutputAvailable},
                        Case{"boom", "warning: x", DiagnosticsState::ErrorReported}}) {
    EXPECT_EQ(conversation_view::diagnostics_state(c.error, c.diagnostics), c.state) << c.error << c.diagnostics;
  }
  EXPECT_EQ(conversation_view::diagnostics_heading(DiagnosticsState::ErrorReported),
            "Private provider diagnostics · error reported");
  EXPECT_EQ(conversation_view::diagnostics_word(DiagnosticsState::NothingReceived), "nothing received yet");

  acp::State state;
  EXPECT_TRUE(conversation_view::shows_telemetry_note(state));
  state.context_used = 100;
  EXPECT_TRUE(conversation_view::shows_telemetry_note(state)) << "the used tokens alone are not enough";
  state.context_size = 1000;
  EXPECT_FALSE(conversation_view::shows_telemetry_note(state));
  state.context_used.reset();
  state.context_size.reset();
  state.context_percent = 12.5;
  EXPECT_FALSE(conversation_view::shows_telemetry_note(state)) << "a percentage alone is enough";

  std::deque<std::string> timeline;
  for (int i = 1; i <= 25; ++i) timeline.push_back(std::to_string(i));
  const auto entries = conversation_view::timeline_entries(timeline);
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries.front(), "25");
  EXPECT_EQ(entries.back(), "6");
}

// Clicking the chip opens the panel and clicking again closes it; its text follows.
TEST(Diagnostics, TheChipTogglesThePanel) {
  gui::HeadlessHost host(600, 400);
  theme::apply(host.context().imgui());
  bool open = false;
  ImRect chip;
  auto draw = [&] {
    if (conversation_view::diagnostics_chip(DiagnosticsState::OutputAvailable, open)) open = !open;
    chip = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  };
  host.frame(draw);
  host.frame(draw);
  const float closed_width = chip.GetWidth();
  host.click(chip.GetCenter().x, chip.GetCenter().y, draw);
  EXPECT_TRUE(open);
  host.click(chip.GetCenter().x, chip.GetCenter().y, draw);
  EXPECT_FALSE(open);
  EXPECT_GT(closed_width, 20.0f);
}

// The diagnostics are one selectable text: a press in it, Ctrl+A and Ctrl+C copy what it says,
// and a line wider than the frame wraps inside it rather than running past its edge.
TEST(Diagnostics, TheTextIsSelectableAndWraps) {
  const std::string wide =
      "warning: the provider could not read its configuration file and fell back to the defaults it was built with, "
      "which leave every optional feature switched off";
  for (const std::string& text : {std::string("warning: first line\nerror: second line"), wide}) {
    SCOPED_TRACE(text);
    gui::HeadlessHost host(420, 400);
    theme::apply(host.context().imgui());
    auto draw = [&] {
      conversation_view::diagnostics_frame(host.context(), DiagnosticsState::OutputAvailable, text, "diagnostics");
    };
    host.frame(draw);
    layout_probe::start();
    host.frame(draw);
    const layout_probe::Recording drawn = layout_probe::stop();
    const layout_probe::Text* shown = nullptr;
    for (const layout_probe::Text& t : drawn.texts) {
      if (t.text.starts_with("warning:")) shown = &t;
    }
    ASSERT_NE(shown, nullptr);
    EXPECT_LE(shown->rect.Max.x, 420.0f) << "the text wraps inside the frame";
    host.click(shown->rect.Min.x + 8, shown->rect.Min.y + 4, draw);
    host.tap(gui::Key::A, draw, gui::kCtrl);
    host.tap(gui::Key::C, draw, gui::kCtrl);
    ASSERT_FALSE(host.shell().copied.empty()) << "nothing was copied";
    const auto words = [](std::string s) {
      std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
      return s;
    };
    EXPECT_EQ(words(host.shell().copied.back()), words(text));
    if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS"))
      frame_picture::write(host, std::string(shots) + "/diagnostics-" + std::to_string(text.size()) + ".png");
  }
}

// The tinted cards of the bottom block glow in their accent: the request card in amber, the
// background tasks in cyan and the retire confirmation in rose. The glow is a soft halo of low
// alpha around the card's stroke, as far out above as below (no offset), never stronger than 41.
TEST(TintedCards, GlowInTheirAccentAllRound) {
  struct Case {
    const char* name;
    theme::Color accent;
    std::function<void()> draw;
  };
  const Case cases[] = {
      {"request", theme::AMBER,
       [] { conversation_view::request_frame(theme::AMBER, [] { ImGui::TextUnformatted("Approval required"); }); }},
      {"tasks", theme::CYAN,
       [] {
         conversation_view::request_frame(theme::CYAN, [] { ImGui::TextUnformatted("1 background task"); }, true);
       }},
      {"retire", theme::rgb(0xFF6A8A), [] { inspector_card::retire_confirmation("Forge"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gui::HeadlessHost host(480, 320);
    theme::apply(host.context().imgui());
    auto draw = [&] {
      ImGui::SetCursorPos(ImVec2(60, 60));
      ImGui::BeginGroup();
      ImGui::PushItemWidth(300);
      ImGui::BeginChild("card", ImVec2(340, 200));
      c.draw();
      ImGui::EndChild();
      ImGui::PopItemWidth();
      ImGui::EndGroup();
    };
    host.frame(draw);
    host.frame(draw);
    // The stroke is the accent at alpha 217; the glow the accent's hue at an alpha of at most 41.
    ImRect stroke(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX), glow = stroke;
    int strongest = 0;
    ImDrawData* data = host.draw_data();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        const int r = static_cast<int>((v.col >> IM_COL32_R_SHIFT) & 0xFF);
        const int g = static_cast<int>((v.col >> IM_COL32_G_SHIFT) & 0xFF);
        const int b = static_cast<int>((v.col >> IM_COL32_B_SHIFT) & 0xFF);
        const int a = static_cast<int>((v.col >> IM_COL32_A_SHIFT) & 0xFF);
        if (std::abs(r - c.accent.r) > 2 || std::abs(g - c.accent.g) > 2 || std::abs(b - c.accent.b) > 2) continue;
        if (std::abs(a - 217) <= 1) {
          stroke.Add(v.pos);
        } else if (a > 0 && a < 100) {
          glow.Add(v.pos);
          strongest = std::max(strongest, a);
        }
      }
    }
    ASSERT_LT(stroke.Min.x, stroke.Max.x) << "no stroke in the accent";
    ASSERT_LT(glow.Min.x, glow.Max.x) << "no glow in the accent";
    EXPECT_LE(strongest, 41);
    const float above = stroke.Min.y - glow.Min.y, below = glow.Max.y - stroke.Max.y;
    const float left = stroke.Min.x - glow.Min.x, right = glow.Max.x - stroke.Max.x;
    for (const float reach : {above, below, left, right}) {
      EXPECT_GT(reach, 6.0f);
      EXPECT_LT(reach, 18.0f);
    }
    EXPECT_NEAR(above, below, 1.0f);
    EXPECT_NEAR(left, right, 1.0f);
    if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS"))
      frame_picture::write(host, std::string(shots) + "/glow-" + c.name + ".png");
  }
}

TEST(ProviderControls, TheJsonFormHoldsTheEightStateMembersInOrder) {
  inspector_card::ProviderControls controls;
  controls.status = "codex 1.2.0 · update 1.3.0 available\nUpdated in Local.";
  controls.output = "npm install…";
  controls.updating = true;
  controls.can_cancel = true;
  controls.update_label = "Update CLI";
  controls.restart_required = true;
  controls.update_requested = true;
  controls.cancel_requested = true;
  const auto text = base::json::to_compact(controls);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"status\":\"codex 1.2.0 · update 1.3.0 available\\nUpdated in Local.\",\"output\":\"npm install…\","
            "\"updating\":true,\"can_cancel\":true,\"can_update\":false,\"update_label\":\"Update CLI\","
            "\"restart_required\":true,\"can_restart\":false}");
  const boost::json::value value = boost::json::parse(*text);
  inspector_card::ProviderControls back = inspector_card::provider_controls_from(&value);
  controls.update_requested = false;
  controls.cancel_requested = false;
  EXPECT_EQ(back, controls) << "read back unchanged, the request flags false";

  boost::json::value missing = value;
  missing.as_object().erase("can_restart");
  EXPECT_EQ(inspector_card::provider_controls_from(&missing), inspector_card::ProviderControls{});
  EXPECT_EQ(inspector_card::provider_controls_from(nullptr), inspector_card::ProviderControls{});
  boost::json::value extra = value;
  extra.as_object()["other"] = 1;
  EXPECT_EQ(inspector_card::provider_controls_from(&extra), back) << "other members are ignored";
}

// A disabled update button reports no click; an enabled one sets the request for that frame.
TEST(ProviderControls, TheUpdateButtonSetsItsRequestOnlyWhenEnabled) {
  for (bool enabled : {false, true}) {
    gui::HeadlessHost host(900, 600);
    theme::apply(host.context().imgui());
    inspector_card::ProviderControls controls;
    controls.update_label = enabled ? "Update CLI" : "Checking…";
    controls.can_update = enabled;
    bool requested = false;
    ImRect card_rect;
    auto draw = [&] {
      inspector_card::HeaderCard card;
      card.provider = "Codex";
      card.name = "Codex 1";
      card.controls = &controls;
      (void)inspector_card::identity_card(card, nullptr);
      requested |= controls.update_requested;
    };
    host.frame(draw);
    host.frame(draw);
    // The status row (second line of the name column) holds "Interrupt" (76 wide) and then the
    // update button, 6 points apart, after the status glyph and word.
    bool found = false;
    for (float x = 14 + 58 + 60; x < 14 + 58 + 400 && !found; x += 8) {
      host.click(x, 14 + 30 + 14, draw);
      found = requested;
    }
    EXPECT_EQ(requested, enabled);
  }
}

}  // namespace

}  // namespace agent_panels_test
