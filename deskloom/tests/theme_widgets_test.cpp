// Plain widgets in the look's widget states and the floating scroll bars, driven through
// headless frames and read back from the frame's draw data.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/headless.hpp"
#include "theme/controls.hpp"
#include "theme/palette.hpp"
#include "theme/scroll_bars.hpp"
#include "theme/widgets.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace theme_widgets_test {

namespace {

using theme::Color;

bool painted(gui::HeadlessHost& host, Color colour) {
  const ImU32 wanted = theme::to_im(colour);
  ImDrawData* data = host.draw_data();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      if (v.col == wanted) return true;
    }
  }
  return false;
}

struct ThemedHost : gui::HeadlessHost {
  ThemedHost() : gui::HeadlessHost(640, 400) { theme::apply(context().imgui()); }
};

const Color kHoverBorder = theme::scaled(theme::CYAN, 0.55f);
const Color kPressBorder = theme::scaled(theme::PINK, 0.8f);
const Color kOpenBorder = theme::scaled(theme::VIOLET, 0.75f);

struct Look {
  Color fill;
  Color border;
};

// Which of the table's fills and borders the frame shows; exactly one pair is expected.
void expect_look(gui::HeadlessHost& host, Look want, const char* when) {
  const Look all[] = {{theme::RAISED, theme::HAIRLINE},
                      {theme::HOVER, kHoverBorder},
                      {theme::PRESSED, kPressBorder},
                      {theme::PRESSED, kOpenBorder},
                      {theme::WELL, theme::HAIRLINE},
                      {theme::WELL, theme::PINK}};
  EXPECT_TRUE(painted(host, want.fill)) << when;
  EXPECT_TRUE(painted(host, want.border)) << when;
  for (const Look& other : all) {
    if (other.border != want.border) {
      EXPECT_FALSE(painted(host, other.border)) << when;
    }
  }
  EXPECT_TRUE(painted(host, theme::TEXT)) << when << ": text keeps the text colour";
}

TEST(ThemeWidgets, ButtonsShowRestingHoveredAndPressedStates) {
  ThemedHost host;
  int clicks = 0;
  auto draw = [&] {
    ImGui::SetCursorPos(ImVec2(40, 40));
    if (theme::button("Run", ImVec2(100, 30))) ++clicks;
  };
  host.frame(draw);
  expect_look(host, {theme::RAISED, theme::HAIRLINE}, "resting");
  host.move_mouse(80, 55);
  host.frame(draw);
  expect_look(host, {theme::HOVER, kHoverBorder}, "hovered");
  host.mouse_down(true);
  host.frame(draw);
  expect_look(host, {theme::PRESSED, kPressBorder}, "pressed");
  host.mouse_down(false);
  host.frame(draw);
  EXPECT_EQ(clicks, 1);
  // Expansion 0: the hovered button covers exactly its own rectangle.
  ImGui::SetCurrentContext(host.context().imgui());
  EXPECT_EQ(theme::widget_visuals(theme::WidgetState::Hovered).expansion, 0);
}

// A choice button, chosen or not, at rest, under the pointer and held: a chosen one keeps the
// violet fill and border in every state, and one not chosen takes the plain button's looks. A
// chosen colour pushed over a plain button was once painted over by the button's own.
TEST(ThemeWidgets, AChosenChoiceKeepsItsLookAtRestUnderThePointerAndHeld) {
  struct State {
    const char* name;
    bool pointed, held;
    Look plain;
    Look chosen;
  };
  const Color violet_light = theme::mix(theme::VIOLET, theme::WHITE, 0.35f);
  const State states[] = {
      {"at rest", false, false, {theme::RAISED, theme::HAIRLINE}, {theme::mix(theme::BASE, theme::VIOLET, 0.45f), theme::VIOLET}},
      {"under the pointer", true, false, {theme::HOVER, kHoverBorder}, {theme::mix(theme::BASE, theme::VIOLET, 0.58f), violet_light}},
      {"held", true, true, {theme::PRESSED, kPressBorder}, {theme::mix(theme::BASE, theme::VIOLET, 0.34f), theme::VIOLET}},
  };
  for (const bool chosen : {false, true}) {
    for (const State& state : states) {
      const std::string when = std::string(chosen ? "chosen, " : "not chosen, ") + state.name;
      ThemedHost host;
      auto draw = [&] {
        ImGui::SetCursorPos(ImVec2(40, 40));
        theme::choice_button("Blue", chosen, ImVec2(100, 30));
      };
      host.move_mouse(state.pointed ? 80 : 500, state.pointed ? 55 : 300);
      host.frame(draw);
      if (state.held) host.mouse_down(true);
      host.frame(draw);
      const Look want = chosen ? state.chosen : state.plain;
      const Look other = chosen ? state.plain : state.chosen;
      EXPECT_TRUE(painted(host, want.fill)) << when;
      EXPECT_TRUE(painted(host, want.border)) << when;
      EXPECT_FALSE(painted(host, other.fill)) << when;
      EXPECT_FALSE(painted(host, other.border)) << when;
    }
  }
}

// Whether any vertex has the colour's red, green and blue at whatever alpha (the toolkit fades
// disabled widgets).
bool painted_rgb(gui::HeadlessHost& host, Color colour) {
  const ImU32 wanted = theme::to_im(colour) & ~IM_COL32_A_MASK;
  ImDrawData* data = host.draw_data();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      if ((v.col & ~IM_COL32_A_MASK) == wanted) return true;
    }
  }
  return false;
}

TEST(ThemeWidgets, DisabledButtonsTakeTheNonInteractiveLookAndIgnoreClicks) {
  ThemedHost host;
  int clicks = 0;
  auto draw = [&] {
    ImGui::SetCursorPos(ImVec2(40, 40));
    ImGui::BeginDisabled();
    if (theme::button("Run", ImVec2(100, 30))) ++clicks;
    ImGui::EndDisabled();
  };
  host.move_mouse(80, 55);
  host.frame(draw);
  host.mouse_down(true);
  host.frame(draw);
  EXPECT_TRUE(painted_rgb(host, theme::BASE));
  EXPECT_TRUE(painted_rgb(host, theme::HAIRLINE));
  EXPECT_TRUE(painted_rgb(host, theme::TEXT_DIM)) << "the label is dimmed";
  for (Color other : {theme::RAISED, theme::HOVER, theme::PRESSED, kHoverBorder, kPressBorder, theme::TEXT}) {
    EXPECT_FALSE(painted_rgb(host, other));
  }
  host.mouse_down(false);
  host.frame(draw);
  EXPECT_EQ(clicks, 0);
}

TEST(ThemeWidgets, OpenComboShowsTheVioletBorderAndChecksTheirStroke) {
  ThemedHost host;
  int choice = 0;
  bool on = true;
  const std::vector<std::string> items{"Codex", "Claude Code"};
  auto draw = [&] {
    ImGui::SetCursorPos(ImVec2(40, 40));
    ImGui::SetNextItemWidth(160);
    theme::combo("##provider", &choice, items);
  };
  host.frame(draw);
  expect_look(host, {theme::RAISED, theme::HAIRLINE}, "closed combo");
  host.click(80, 50, draw);
  expect_look(host, {theme::PRESSED, kOpenBorder}, "open combo");

  auto box = [&] {
    ImGui::SetCursorPos(ImVec2(40, 40));
    theme::checkbox("Start with the application", &on);
  };
  host.move_mouse(600, 380);
  host.frame(box);
  EXPECT_TRUE(painted(host, theme::TEXT));
  EXPECT_FALSE(painted(host, theme::WHITE)) << "a resting check mark is drawn in the text colour";
  host.move_mouse(48, 50);
  host.frame(box);
  EXPECT_TRUE(painted(host, theme::WHITE)) << "a hovered check mark is white";
}

// A box whose label a narrower line cuts is the same box at both widths: one held while a resize
// crosses the cut still takes its release as a click, and the focus stays on it.
TEST(ThemeWidgets, ACheckBoxHeldOrFocusedAcrossTheWidthThatCutsItsLabelStaysTheSameBox) {
  ThemedHost host;
  bool on = false;
  float room = 600;
  ImGuiID id = 0, named = 0;
  ImRect box;
  auto draw = [&] {
    ImGui::SetCursorPos(ImVec2(40, 40));
    ImGui::BeginChild("line", ImVec2(room, 40));
    theme::checkbox("Start with the application when the session begins", &on);
    id = ImGui::GetItemID();
    named = theme::checkbox_id("Start with the application when the session begins");
    box = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ImGui::EndChild();
  };
  host.frame(draw);
  const ImGuiID whole = id;
  const float whole_width = box.GetWidth();
  host.move_mouse(box.Min.x + 6, box.GetCenter().y);
  host.frame(draw);
  host.mouse_down(true);
  host.frame(draw);
  ASSERT_EQ(ImGui::GetActiveID(), whole);
  room = 150;  // the label is cut now
  // The toolkit lets a press go once a frame has passed without its item.
  host.frame(draw);
  host.frame(draw);
  EXPECT_LT(box.GetWidth(), whole_width / 2) << "the narrow line cuts the label";
  EXPECT_EQ(id, whole);
  EXPECT_EQ(named, whole);
  EXPECT_EQ(ImGui::GetActiveID(), id) << "the press is still held";
  host.mouse_down(false);
  host.frame(draw);
  EXPECT_TRUE(on) << "the release over the box is its click";
  EXPECT_EQ(ImGui::GetFocusID(), id) << "the clicked box has the focus";
  room = 600;  // whole again
  host.frame(draw);
  host.frame(draw);
  EXPECT_EQ(id, whole);
  EXPECT_EQ(ImGui::GetFocusID(), id) << "the focus stays on the box";
}

TEST(ThemeWidgets, TextFieldsLieInTheWellAndTurnPinkWhileEdited) {
  ThemedHost host;
  std::string text = "brief";
  auto draw = [&] {
    ImGui::SetCursorPos(ImVec2(40, 40));
    ImGui::SetNextItemWidth(200);
    theme::input_text("##brief", &text);
  };
  host.frame(draw);
  expect_look(host, {theme::WELL, theme::HAIRLINE}, "resting field");
  host.move_mouse(100, 50);
  host.frame(draw);
  expect_look(host, {theme::WELL, kHoverBorder}, "hovered field");
  host.click(100, 50, draw);
  expect_look(host, {theme::WELL, theme::PINK}, "edited field");

  std::string notes(400, 'x');
  auto multi = [&] {
    ImGui::SetCursorPos(ImVec2(40, 120));
    theme::input_text_multiline("##notes", &notes, ImVec2(200, 80));
  };
  host.move_mouse(600, 380);
  host.frame(multi);
  expect_look(host, {theme::WELL, theme::HAIRLINE}, "resting multi-line field");
}

// A child window of 200 by 100 points holding 40 rows, a button at its right edge.
struct ScrollFixture {
  int clicks = 0;
  float avail = 0;
  ImGuiWindow* child = nullptr;
  void draw() {
    ImGui::SetCursorPos(ImVec2(100, 100));
    ImGui::BeginChild("list", ImVec2(200, 100));
    child = ImGui::GetCurrentWindow();
    avail = ImGui::GetContentRegionAvail().x;
    for (int i = 0; i < 40; ++i) {
      ImGui::PushID(i);
      if (ImGui::Button("row", ImVec2(-1, 0))) ++clicks;
      ImGui::PopID();
    }
    ImGui::EndChild();
  }
};

TEST(ThemeScrollBars, BarsFloatOverTheContentAndBrightenWithThePointer) {
  ThemedHost host;
  ScrollFixture f;
  auto draw = [&] { f.draw(); };
  host.frame(draw);
  host.frame(draw);
  EXPECT_NEAR(f.avail, 200, 0.01) << "a floating bar takes no width";
  ASSERT_GT(f.child->ScrollMax.y, 0);

  const auto dormant = theme::scroll_bar_look(theme::ScrollBarState::Dormant, false);
  const auto over = theme::scroll_bar_look(theme::ScrollBarState::OverArea, false);
  const auto on_bar = theme::scroll_bar_look(theme::ScrollBarState::OnBar, false);
  EXPECT_EQ(dormant.handle, theme::scaled(theme::TEXT, 0.1f));
  EXPECT_EQ(dormant.background, theme::TRANSPARENT);
  EXPECT_EQ(over.background, theme::scaled(theme::WELL, 0.06f));
  EXPECT_EQ(on_bar.handle, theme::scaled(theme::WHITE, 0.5f));
  EXPECT_EQ(on_bar.background, theme::scaled(theme::WELL, 0.1f));
  EXPECT_EQ(dormant.width, 4);
  EXPECT_EQ(on_bar.width, 6);

  EXPECT_TRUE(painted(host, dormant.handle));
  host.move_mouse(150, 150);
  host.frame(draw);
  EXPECT_TRUE(painted(host, over.handle));
  EXPECT_TRUE(painted(host, over.background));
  EXPECT_FALSE(painted(host, dormant.handle));
  host.move_mouse(298, 110);
  host.frame(draw);
  EXPECT_TRUE(painted(host, on_bar.handle));

  // A press on the bar belongs to the bar, not to the row beneath; dragging to the bottom
  // scrolls to the end.
  host.mouse_down(true);
  host.frame(draw);
  host.move_mouse(298, 260);
  for (int i = 0; i < 3; ++i) host.frame(draw);
  host.mouse_down(false);
  host.frame(draw);
  EXPECT_EQ(f.clicks, 0);
  // The toolkit lays rows out on whole points, so the end moves a little with the scroll.
  EXPECT_GT(f.child->Scroll.y, 0.95f * f.child->ScrollMax.y);
  // Rows are still clicked beside the bar.
  host.click(150, 190, draw);
  EXPECT_EQ(f.clicks, 1);
}

}  // namespace

namespace {

// The clip rectangle of the draw command that paints a solid fill of `colour`, if any.
std::optional<ImVec4> clip_of_fill(gui::HeadlessHost& host, Color colour) {
  const ImU32 wanted = theme::to_im(colour);
  ImDrawData* data = host.draw_data();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList& list = *data->CmdLists[l];
    for (const ImDrawCmd& command : list.CmdBuffer) {
      for (unsigned i = 0; i < command.ElemCount; ++i) {
        if (list.VtxBuffer[list.IdxBuffer[command.IdxOffset + i] + command.VtxOffset].col == wanted) return command.ClipRect;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// A section's header is quiet at rest, brighter under the pointer, and ends where the content
// region ends instead of running into the window's padding.
TEST(ThemeWidgets, SectionHeadersBrightenUnderThePointerAndStayInsideTheContent) {
  ThemedHost host;
  float content_left = 0, content_right = 0;
  bool open = false;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(100, 100));
    ImGui::SetNextWindowSize(ImVec2(300, 200));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 14));
    ImGui::Begin("card", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::PopStyleVar();
    content_left = ImGui::GetCursorScreenPos().x;
    content_right = ImGui::GetCurrentWindow()->WorkRect.Max.x;
    open = theme::section_header("Details");
    ImGui::End();
  };
  host.raw_frame(draw);
  host.raw_frame(draw);
  const auto resting = clip_of_fill(host, theme::HOVER);
  ASSERT_TRUE(resting) << "no resting header fill";
  EXPECT_GE(resting->x, content_left);
  EXPECT_LE(resting->z, content_right);
  EXPECT_FALSE(clip_of_fill(host, theme::scaled(theme::VIOLET, 0.42f))) << "the loud selection violet";

  host.move_mouse(200, 124);
  host.raw_frame(draw);
  host.raw_frame(draw);
  EXPECT_TRUE(clip_of_fill(host, theme::PRESSED)) << "the hovered header is not brighter";
  host.mouse_down(true);
  host.raw_frame(draw);
  host.mouse_down(false);
  host.raw_frame(draw);
  EXPECT_TRUE(open);
}

}  // namespace theme_widgets_test
