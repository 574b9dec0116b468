// The drawing kit driven through headless frames: colours, hit rules and what each state
// paints.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <webp/encode.h>

#include "gui/headless.hpp"
#include "theme/chrome.hpp"
#include "theme/controls.hpp"
#include "theme/gradients.hpp"
#include "theme/navigation.hpp"
#include "theme/panels.hpp"
#include "theme/provider_marks.hpp"
#include "theme/roster.hpp"
#include "theme/rows.hpp"
#include "theme/shadows.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace theme_kit_test {

namespace {

using theme::Color;
using theme::rgb;

// Takes the four bytes exactly as a Color stores them, with red, green and blue already multiplied
// by alpha.
constexpr Color bytes(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) { return Color{r, g, b, a}; }

std::string hex(Color c) {
  // Four pairs of digits, three blanks and the closing zero need 12 bytes. Comparing this text
  // makes a failed test print readable colours.
  char out[16];
  std::snprintf(out, sizeof out, "%02X %02X %02X %02X", c.r, c.g, c.b, c.a);
  return out;
}

// True when any vertex of the frame's draw data carries exactly this colour.
bool painted(gui::HeadlessHost& host, Color colour) {
  // Compares packed vertex colours for equality, before any blending on the screen. A translucent
  // colour must therefore be given in its stored form, and a shade that arises only between two
  // vertices is not found.
  const ImU32 wanted = theme::to_im(colour);
  ImDrawData* data = host.draw_data();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (const ImDrawVert& v : list->VtxBuffer) {
      if (v.col == wanted) return true;
    }
  }
  return false;
}

// The base class has created its context by the time this constructor runs, so the theme is in
// place before a test draws its first frame.
struct ThemedHost : gui::HeadlessHost {
  ThemedHost() { theme::apply(context().imgui()); }
};

TEST(ThemeColour, MixAndScaleGiveTheDocumentedBytes) {
  struct Case {
    Color got;
    Color want;
  };
  // A mix amount outside 0 to 1 is held at the nearer end, as the rows with -1 and 2 show. Scaling
  // multiplies all four bytes: white at 0.75 gives 191.25, stored as 0xBF. In the row with 0x80
  // the amount is 0, yet the colour bytes change, because 0x80 times 0x80 / 255 is about 64, or
  // 0x40.
  const Case cases[] = {
      {theme::mix(rgb(0x000000), rgb(0xFFFFFF), 0.5f), rgb(0x808080)},  // 127.5 rounds up
      {theme::mix(rgb(0x123456), rgb(0xFFFFFF), -1.0f), rgb(0x123456)},
      {theme::mix(rgb(0x123456), rgb(0xFFFFFF), 2.0f), rgb(0xFFFFFF)},
      {theme::mix(theme::EDGE, theme::CYAN, 0.4f), rgb(0x1F7E88)},
      {theme::mix(theme::PRESSED, theme::CYAN, 0.3f), rgb(0x1C636B)},
      {theme::mix(theme::HOVER, theme::ROSE, 0.55f), rgb(0x9A485B)},
      {theme::mix(theme::PRESSED, theme::PINK, 0.22f), rgb(0x572F4D)},
      {theme::mix(theme::BASE, theme::CYAN, 0.04f), rgb(0x081113)},
      {theme::mix(theme::CYAN, theme::TRANSPARENT, 1.0f), bytes(0, 0, 0, 0)},
      // Stored bytes are blended as they are and premultiplied again by the blended alpha.
      {theme::mix(bytes(0x80, 0x80, 0x80, 0x80), theme::WHITE, 0.0f), bytes(0x40, 0x40, 0x40, 0x80)},
      {theme::scaled(theme::CYAN, 0.55f), bytes(0x00, 0x82, 0x8C, 0x8C)},
      {theme::scaled(theme::VIOLET, 0.42f), bytes(0x4C, 0x23, 0x6B, 0x6B)},
      {theme::scaled(theme::PINK, 0.8f), bytes(0xCC, 0x3B, 0x9D, 0xCC)},
      {theme::scaled(theme::VIOLET, 0.75f), bytes(0x89, 0x3E, 0xBF, 0xBF)},
      {theme::scaled(theme::VIOLET, 0.16f), bytes(0x1D, 0x0D, 0x29, 0x29)},
      {theme::scaled(theme::HOVER, 0.95f), bytes(0x1D, 0x1D, 0x1F, 0xF2)},
      {theme::scaled(theme::RAISED, 0.4f), bytes(0x07, 0x07, 0x08, 0x66)},
      {theme::scaled(theme::WHITE, 0.75f), bytes(0xBF, 0xBF, 0xBF, 0xBF)},
      {theme::scaled(theme::TEXT_DIM, 0.45f), bytes(0x48, 0x48, 0x4D, 0x73)},
      {theme::scaled(theme::HAIRLINE, 0.55f), bytes(0x12, 0x12, 0x14, 0x8C)},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), hex(c.want));
  // Two opaque colours always blend to an opaque colour.
  for (float t : {0.1f, 0.33f, 0.5f, 0.9f}) EXPECT_EQ(theme::mix(theme::AMBER, theme::VIOLET, t).a, 255);
}

TEST(ThemeColour, BrandGradientRunsFromBlueThroughIndigoToPink) {
  // The argument is an edge between segments, not a segment: the bar has 24 segments and so the
  // edges 0 to 24. Indigo sits at a quarter and violet at half of the way.
  EXPECT_EQ(theme::brand_edge_colour(0), theme::BLUE);
  EXPECT_EQ(theme::brand_edge_colour(6), theme::INDIGO);
  EXPECT_EQ(theme::brand_edge_colour(12), theme::VIOLET);
  EXPECT_EQ(theme::brand_edge_colour(24), theme::PINK);
}

TEST(ThemeText, SpacedCapitalsUseFullCaseMapping) {
  // The blanks go between the characters only, so a single letter stays without one and an empty
  // text stays empty.
  EXPECT_EQ(theme::spaced("Plans"), "P L A N S");
  EXPECT_EQ(theme::spaced("agents"), "A G E N T S");
  EXPECT_EQ(theme::spaced(""), "");
  EXPECT_EQ(theme::spaced("x"), "X");
  // The text is turned into capitals first and spaced afterwards: ß becomes SS and then "S S". In
  // the other order the two letters would stick together.
  EXPECT_EQ(theme::spaced("ß"), "S S");
  EXPECT_EQ(theme::upper("Straße"), "STRASSE");
  EXPECT_EQ(theme::upper("Agents"), "AGENTS");
  // Every character of an expansion is spaced on its own.
  EXPECT_EQ(theme::spaced("ﬓx"), "Մ Ն X");
  EXPECT_EQ(theme::spaced("ᾳ"), "Α Ι");
}

TEST(ThemeApply, PlainWidgetsTakeThePaletteAndTextStylesTheirSizes) {
  ThemedHost host;
  // GetStyle reads the current context, so the host's own has to be made current first.
  ImGui::SetCurrentContext(host.context().imgui());
  const ImGuiStyle& style = ImGui::GetStyle();
  // ImGui keeps style colours as floats. Packing them back into bytes allows an exact comparison
  // with the palette.
  auto packed = [&](ImGuiCol c) { return ImGui::ColorConvertFloat4ToU32(style.Colors[c]); };
  EXPECT_EQ(packed(ImGuiCol_Button), theme::to_im(theme::RAISED));
  EXPECT_EQ(packed(ImGuiCol_ButtonHovered), theme::to_im(theme::HOVER));
  EXPECT_EQ(packed(ImGuiCol_ButtonActive), theme::to_im(theme::PRESSED));
  EXPECT_EQ(packed(ImGuiCol_Text), theme::to_im(theme::TEXT));
  EXPECT_EQ(packed(ImGuiCol_WindowBg), theme::to_im(theme::BASE));
  EXPECT_EQ(packed(ImGuiCol_TextSelectedBg), theme::to_im(theme::scaled(theme::VIOLET, 0.42f)));
  EXPECT_EQ(style.ItemSpacing.x, 8);
  EXPECT_EQ(style.ItemSpacing.y, 6);
  EXPECT_EQ(style.FramePadding.x, 9);
  EXPECT_EQ(style.WindowPadding.x, 14);
  EXPECT_EQ(style.IndentSpacing, 18);
  host.frame([] {
    EXPECT_FLOAT_EQ(theme::style_font(theme::TextStyle::Body).size, 14.5f);
    EXPECT_FLOAT_EQ(theme::style_font(theme::TextStyle::Monospace).size, 13.0f);
    EXPECT_FLOAT_EQ(theme::style_font(theme::TextStyle::Heading).size, 24.0f);
    // The font itself must have been made at 24 points; a smaller one stretched to that size would
    // pass the check above but not this one.
    EXPECT_FLOAT_EQ(theme::style_font(theme::TextStyle::Heading).font->FontSize, 24.0f);
    EXPECT_NE(theme::style_font(theme::TextStyle::Monospace).font, theme::style_font(theme::TextStyle::Small).font);
  });
}

TEST(ThemeDecorations, DividersStackWithoutGapsAndRulesKeepTheirSpace) {
  ThemedHost host;
  host.frame([] {
    // A real item above the divider gives it an edge to attach to. The style's vertical spacing is
    // 6, so a divider that kept the normal gap would miss the tolerance of 1.
    ImGui::Button("above");
    const float bottom = ImGui::GetItemRectMax().y;
    const ImRect first = theme::header_divider();
    const ImRect second = theme::header_divider();
    EXPECT_NEAR(first.Min.y, bottom, 1.0);  // the layout cursor sits on whole points
    EXPECT_FLOAT_EQ(second.Min.y, first.Max.y);

    // Leaves 10 points up to the right edge, too little for the label. The rule still has to move
    // the cursor down, or the next item would be drawn over it.
    ImGui::SetCursorPosX(ImGui::GetIO().DisplaySize.x - 10);  // narrower than the label
    const float before = ImGui::GetCursorPosY();
    theme::tron_rule("transcription", theme::TRANSPARENT);
    EXPECT_GT(ImGui::GetCursorPosY(), before + 20);

    ImDrawList* list = ImGui::GetWindowDrawList();
    // The window's list already holds earlier drawing, so only the growth is counted. The bar is 0
    // points wide here and must still give its 24 segments of four vertices.
    const int vertices = list->VtxBuffer.Size;
    theme::brand_bar(list, ImRect(50, 50, 50, 53));
    EXPECT_EQ(list->VtxBuffer.Size - vertices, 24 * 4);
    EXPECT_FLOAT_EQ(list->VtxBuffer[list->VtxBuffer.Size - 1].pos.x, 50.6f);  // 0.6 past the right edge
  });
}

TEST(ThemeShadows, AWindowsShadowLiesDirectlyBeneathIt) {
  ThemedHost host;
  auto draw = [] {
    ImGui::SetNextWindowPos(ImVec2(200, 200));
    ImGui::SetNextWindowSize(ImVec2(300, 150));
    ImGui::Begin("Stop agents and exit?");
    // Taken between Begin and End, the only span in which this window is the current one. The
    // shadow is asked for after End, so that it becomes a window of its own.
    ImGuiWindow* dialog = ImGui::GetCurrentWindow();
    ImGui::End();
    theme::shadow_behind(dialog, theme::WINDOW_SHADOW);
  };
  host.raw_frame(draw);
  host.raw_frame(draw);
  ImGui::SetCurrentContext(host.context().imgui());
  ImGuiContext& g = *GImGui;
  int dialog = -1, shadow = -1;
  // ImGui keeps this list in display order from back to front, so the place directly beneath the
  // dialog is the index just before it.
  for (int i = 0; i < g.Windows.Size; ++i) {
    if (std::string(g.Windows[i]->Name) == "Stop agents and exit?") dialog = i;
    if (std::string(g.Windows[i]->Name).starts_with("##shadow-")) shadow = i;
  }
  ASSERT_GE(dialog, 0);
  EXPECT_EQ(shadow, dialog - 1);
  // It reaches below the window by the offset and the blur.
  const ImGuiWindow* layer = g.Windows[shadow];
  // The window's lower edge is at 200 + 150; the shadow must reach more than 12 points below that.
  EXPECT_GT(layer->Pos.y + layer->Size.y, 200 + 150 + 12);
}

TEST(ThemeRoster, CardsAnswerSelectionAndGrowToTheirContent) {
  ThemedHost host;
  theme::Response card;
  host.frame([&] {
    // The 5000 asks for far more room than there is, which leaves nothing for the label. The card
    // must then take the width its content really needs, at least the label's smallest width of 48
    // plus what stands beside it.
    card = theme::roster_card(true, theme::PINK, 5000, [] {
      theme::roster_state_mark("Working");
      ImGui::SameLine();
      theme::row_label("Forge", "Working", 26, true);
    });
  });
  // This is the pressed colour mixed with 22% pink, worked out in the colour test above, and so
  // the fill of a selected card with a pink accent.
  EXPECT_TRUE(painted(host, rgb(0x572F4D)));
  EXPECT_TRUE(painted(host, theme::PINK));
  EXPECT_GE(card.rect.GetWidth(), 48 + 9 + 16);  // the reserve leaves width 0; the content still fits
}

TEST(ThemeNavButton, OnlyTheSlantedShapeIsHitAndKeysActivateIt) {
  ThemedHost host;
  theme::NavButtonResult last;
  int activations = 0;
  // Keeps the latest response and counts activations over all frames, because one click or key tap
  // can take several frames.
  auto draw = [&] {
    last = theme::nav_button("tasks", theme::NavIcon::Tasks, theme::CYAN, false);
    if (last.activated) ++activations;
    ImGui::SameLine();
    theme::nav_button("plans", theme::NavIcon::Plans, theme::CYAN, false);
  };
  host.frame(draw);
  const ImRect r = last.response.rect;
  ASSERT_NEAR(r.GetHeight(), 40, 0.01);
  EXPECT_GT(r.GetWidth(), 51);

  // Left of the slanted edge near the top: inside the rectangle, outside the tab.
  host.click(r.Min.x + 1, r.Min.y + 2, draw);
  EXPECT_FALSE(last.response.hovered);
  EXPECT_EQ(activations, 0);
  // The tab's top-right corner that lies beyond the allocated rectangle.
  EXPECT_TRUE(theme::nav_button_contains(r, ImVec2(r.Max.x + 3, r.Min.y + 2)));
  // The shape alone accepts this point, but it lies 3 points outside the rectangle the layout gave
  // the button. A hit needs both, so the button must not react.
  host.move_mouse(r.Max.x + 3, r.Min.y + 2);
  host.frame(draw);
  EXPECT_FALSE(last.response.hovered);
  // Inside the shape: one click, one activation.
  host.click(r.GetCenter().x, r.GetCenter().y, draw);
  EXPECT_EQ(activations, 1);
  EXPECT_TRUE(painted(host, rgb(0x2C2C30)));  // hovered fill

  // Keyboard: move the focus onto the button with the arrow keys, then Space and Enter.
  host.move_mouse(-1000, -1000);
  // The number of key presses until the focus arrives is not fixed. The loop stops as soon as it
  // does, and the assertion below catches the case where four are not enough. The pointer was
  // moved away first, so hovering cannot add to what is painted.
  for (int i = 0; i < 4 && !last.response.focused; ++i) host.tap(gui::Key::Left, draw);
  ASSERT_TRUE(last.response.focused);
  EXPECT_TRUE(painted(host, theme::CYAN));  // the focus outline
  host.tap(gui::Key::Space, draw);
  EXPECT_EQ(activations, 2);
  host.tap(gui::Key::Enter, draw);
  EXPECT_EQ(activations, 3);
}

TEST(ThemeNavButton, SelectedTabKeepsItsFillAndWorkspaceStripReportsTheChoice) {
  ThemedHost host;
  theme::NavigationChoice choice;
  const std::vector<theme::PageTabItem> tabs = {{100, "Notes"}};
  // The view passed is the tasks view, but the false says that the main area is not showing it.
  // The selected look needs both, while clicks are reported either way.
  auto draw = [&] { choice = theme::workspace_navigation("Workspace", false, theme::VIEW_TASKS, tabs); };
  host.frame(draw);
  // The settings page covers the main area: nothing is drawn selected.
  EXPECT_FALSE(painted(host, rgb(0x2C3031)));
  // The "tasks" tab follows the header and "campus"; clicking it still reports its view.
  float tasks_x = 0;
  host.frame([&] {
    // Measures the same words in the same fonts in a frame of its own, so the click below finds
    // the tab whatever widths the font gives.
    tasks_x = theme::line("Workspace", gui::Family::Proportional, 13.5f, theme::TEXT).width + 22 +
              theme::line("campus", gui::Family::Proportional, 12.5f, theme::TEXT).width + 51;
  });
  std::vector<theme::NavigationChoice> choices;
  // A click runs the drawing more than once. Collecting only the activated choices shows that it
  // reports exactly one.
  auto collect = [&] {
    draw();
    if (choice.activated) choices.push_back(choice);
  };
  host.click(tasks_x + 30, 20, collect);
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0].view, theme::VIEW_TASKS);
  // Here the main area is showing and the view equals the page tab's id of 100, so that tab is
  // drawn selected.
  host.frame([&] {
    choice = theme::workspace_navigation("Workspace", true, 100, tabs);
  });
  EXPECT_TRUE(painted(host, rgb(0x2C3031)));  // the page tab equal to the current view
  EXPECT_TRUE(painted(host, theme::PINK));    // with the magenta strip
}

TEST(ThemeRows, OverhangHighlightsWithoutClickingAndLabelsAreCut) {
  ThemedHost host;
  theme::Response label, row;
  int clicks = 0;
  auto draw = [&] {
    ImGui::SetCursorPos(ImVec2(14, 10));
    ImGui::BeginChild("column", ImVec2(300, 200));
    row = theme::flat_row(false, theme::CYAN, [&] {
      label = theme::row_label("Loomhall", std::nullopt, 0, false);
      if (label.clicked) ++clicks;
    });
    ImGui::EndChild();
  };
  host.frame(draw);
  // The child window clips at its own edge, so the overhang is probed on the inner side of a
  // wider column below; here the frame and label geometry are checked.
  EXPECT_NEAR(label.rect.Min.x - row.rect.Min.x, 4, 0.01);
  // The label sits 4 points to the right of the row's frame and 9 below its top. That margin
  // belongs to the row but not to the label, which matters for the clicks below.
  EXPECT_NEAR(label.rect.Min.y - row.rect.Min.y, 9, 0.01);

  // Starts at x = 40 and uses a group, which does not clip, so the 14 points of overhang to the
  // left stay within reach of the pointer.
  auto draw_wide = [&] {
    ImGui::SetCursorPos(ImVec2(40, 10));
    ImGui::PushItemWidth(200);
    ImGui::BeginGroup();
    row = theme::flat_row(false, theme::CYAN, [&] {
      label = theme::row_label("Loomhall", std::nullopt, 0, false);
      if (label.clicked) ++clicks;
    });
    ImGui::EndGroup();
    ImGui::PopItemWidth();
  };
  host.frame(draw_wide);
  const float y = row.rect.GetCenter().y;
  // Seven points is halfway into the overhang.
  host.move_mouse(row.rect.Min.x - 7, y);  // in the 14-point overhang left of the frame
  host.frame(draw_wide);
  EXPECT_TRUE(row.hovered);
  EXPECT_TRUE(painted(host, theme::scaled(theme::HOVER, 0.95f)));
  host.click(row.rect.Min.x - 7, y, draw_wide);
  EXPECT_EQ(clicks, 0);
  host.click(row.rect.Min.x + 2, y, draw_wide);  // the frame's margin is not clickable either
  EXPECT_EQ(clicks, 0);
  // Only the label's own rectangle counts as a click; the two clicks before it touched the
  // overhang and the margin and left the count at 0.
  host.click(label.rect.Min.x + 5, label.rect.GetCenter().y, draw_wide);
  EXPECT_EQ(clicks, 1);

  host.frame([&] {
    const std::string long_title = "A workspace whose name is much longer than the row is wide";
    auto one = theme::row_text(long_title, std::nullopt, false, 160);
    EXPECT_EQ(one.rows, 1);
    EXPECT_TRUE(one.text().ends_with("…")) << one.text();
    // A title longer than its line is cut there; the subtitle keeps its own line under it.
    auto two = theme::row_text(long_title, "Codex · 9f2c41", false, 160);
    EXPECT_EQ(two.rows, 2);
    EXPECT_TRUE(two.elided);
    EXPECT_TRUE(two.text().ends_with("…\nCodex · 9f2c41")) << two.text();
    // What stands before the ellipsis must be an unchanged beginning of the title, so the cut
    // removes only its end.
    EXPECT_TRUE(long_title.starts_with(two.text().substr(0, two.text().find("…")))) << two.text();
    auto fits = theme::row_text("Short", "Codex · 9f2c41", false, 160);
    EXPECT_EQ(fits.text(), "Short\nCodex · 9f2c41");
    // The label never gets narrower than 48 points, however large the reserve.
    auto narrow = theme::row_label("x", std::nullopt, 5000, false);
    // The reserve of 5000 is larger than the row, so without the lower limit the width would fall
    // to nothing or below.
    EXPECT_NEAR(narrow.rect.GetWidth(), 48, 0.01);
    auto blank = theme::row_label("", std::nullopt, 0, false);
    // An empty title keeps its height, so a row does not collapse while it has no name.
    EXPECT_NEAR(blank.rect.GetHeight(), 20, 0.01);
  });
}

TEST(ThemeRows, OverflowMenuWritesThePickedItem) {
  ThemedHost host;
  // Stays empty until an item is picked and then holds its index, counted from 0. The menu writes
  // to it only on a pick.
  std::optional<int> slot;
  bool shown = false;
  theme::Response button;
  auto draw = [&] {
    ImGui::SetCursorPos(ImVec2(100, 100));
    shown = theme::row_overflow_menu(slot);
    button.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  };
  host.frame(draw);
  host.click(110, 110, draw);
  // The click only asks for the menu; one more frame is drawn before the test looks whether it is
  // shown.
  host.frame(draw);
  ASSERT_TRUE(shown);
  // Escape closes the menu and leaves the slot untouched.
  host.tap(gui::Key::Escape, draw);
  host.frame(draw);
  EXPECT_FALSE(shown);
  EXPECT_FALSE(slot.has_value());
  // Reopened, the third item ("Delete…") is picked with the keyboard.
  host.click(110, 110, draw);
  host.frame(draw);
  ASSERT_TRUE(shown);
  // Two steps down lead from the first item to the third, index 2. Each tap gets a frame of its
  // own to take effect before the next one.
  for (int i = 0; i < 2; ++i) {
    host.tap(gui::Key::Down, draw);
    host.frame(draw);
  }
  host.tap(gui::Key::Space, draw);
  host.frame(draw);
  EXPECT_EQ(slot, std::optional<int>(2));
  EXPECT_FALSE(shown);
}

TEST(ThemeChrome, CloseButtonByPointerAndKeyboard) {
  ThemedHost host;
  theme::Response close;
  auto draw = [&] {
    // With no spacing the three buttons touch. The pop at the end of the same call must match this
    // push, since the function runs again in each frame.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    theme::window_control(theme::WindowControl::minimise());
    ImGui::SameLine();
    theme::window_control(theme::WindowControl::maximise(false));
    ImGui::SameLine();
    close = theme::window_control(theme::WindowControl::close());
    // The button only reports the click; closing is up to the caller. The host counts the calls,
    // which is how the test sees that pointer, Enter and Space each close once.
    if (close.clicked) gui::current().shell().close();
    ImGui::PopStyleVar();
  };
  host.frame(draw);
  EXPECT_NEAR(close.rect.GetWidth(), 34, 0.01);
  EXPECT_NEAR(close.rect.GetHeight(), 40, 0.01);
  host.move_mouse(close.rect.GetCenter().x, close.rect.GetCenter().y);
  host.frame(draw);
  // The hover colour mixed with 55% rose, as worked out in the colour test.
  EXPECT_TRUE(painted(host, rgb(0x9A485B)));
  host.click(close.rect.GetCenter().x, close.rect.GetCenter().y, draw);
  EXPECT_EQ(host.shell().closes, 1);

  host.move_mouse(-1000, -1000);
  // Moves right until the close button, the last of the three, has the focus; the limit of six
  // keeps the loop from running on.
  for (int i = 0; i < 6 && !close.focused; ++i) host.tap(gui::Key::Right, draw);
  ASSERT_TRUE(close.focused);
  EXPECT_FALSE(close.hovered);
  EXPECT_TRUE(painted(host, theme::CYAN));  // the inset focus ring without hovering
  host.tap(gui::Key::Enter, draw);
  EXPECT_EQ(host.shell().closes, 2);
  host.tap(gui::Key::Space, draw);
  EXPECT_EQ(host.shell().closes, 3);
}

TEST(ThemeChrome, ResizeHandlesFollowTheWindowAndStartOneResize) {
  // The size is fixed because the expected edges follow from it: the corner handles are 14 points
  // wide, so the right-hand one starts at 1000 - 14 = 986 and the east edge ends at 700 - 14 =
  // 686.
  gui::HeadlessHost host(1000, 700);
  theme::apply(host.context().imgui());
  auto draw = [] { theme::window_resize_handles(); };
  host.raw_frame(draw);
  ASSERT_EQ(host.shell().resize_regions.size(), 8u);
  const auto ne = host.shell().resize_regions[1];
  EXPECT_EQ(ne.first, gui::ResizeDirection::NorthEast);
  EXPECT_FLOAT_EQ(ne.second.x0, 986);
  EXPECT_FLOAT_EQ(ne.second.x1, 1000);
  const auto east = host.shell().resize_regions[7];
  EXPECT_FLOAT_EQ(east.second.y0, 14);
  EXPECT_FLOAT_EQ(east.second.y1, 686);

  host.move_mouse(995, 5);
  host.raw_frame(draw);
  // The button stays down for four frames while the pointer moves. The cursor shape must hold
  // throughout, but the resize may start only once, which the single entry at the end proves.
  host.mouse_down(true);
  for (int i = 0; i < 4; ++i) {
    host.move_mouse(995 + static_cast<float>(i), 5);
    host.raw_frame(draw);
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_ResizeNESW);
  }
  host.mouse_down(false);
  host.raw_frame(draw);
  EXPECT_EQ(host.shell().resizes, std::vector<gui::ResizeDirection>{gui::ResizeDirection::NorthEast});
}

TEST(ThemeChrome, WordmarkTextureHasThePixelSizeItIsDrawnAt) {
  EXPECT_EQ(theme::wordmark_pixel_size(1).x, 190);
  EXPECT_EQ(theme::wordmark_pixel_size(1).y, 39);
  EXPECT_EQ(theme::wordmark_pixel_size(2).x, 380);
  EXPECT_EQ(theme::wordmark_pixel_size(2).y, 78);
  // All bytes are 200, so each output byte must be 200 too. That holds only if the filter's
  // weights add up to one everywhere, also at the borders where part of the filter falls outside
  // the picture.
  gui::Image flat{40, 10, std::vector<std::uint8_t>(40 * 10 * 4, 200)};
  gui::Image smaller = theme::resample_lanczos3(flat, 13, 7);
  ASSERT_EQ(smaller.rgba.size(), 13u * 7 * 4);
  EXPECT_TRUE(std::all_of(smaller.rgba.begin(), smaller.rgba.end(), [](std::uint8_t v) { return v == 200; }));

  ThemedHost host;
  host.frame([] { theme::verlith_header_logo(ImVec2(0, 0)); });
  host.frame([] { theme::verlith_header_logo(ImVec2(0, 0)); });
  // Two frames drew the logo but only one texture was made, so the second frame reused it.
  EXPECT_EQ(host.context().textures().created(), 1u);
}

TEST(ThemeControls, ChipsTogglesAndRails) {
  ThemedHost host;
  theme::Response chip;
  int clicks = 0;
  bool enabled = false;
  // Reads the enabled flag by reference, so the same drawing serves first the disabled and then
  // the enabled chip.
  auto draw = [&] {
    chip = theme::ghost("details", theme::CYAN, false, enabled);
    if (chip.clicked) ++clicks;
  };
  host.frame(draw);
  host.click(chip.rect.GetCenter().x, chip.rect.GetCenter().y, draw);
  EXPECT_EQ(clicks, 0);  // a disabled chip ignores clicks
  // The pointer is still on the chip, so this also shows that a disabled chip does not light up
  // when hovered.
  EXPECT_FALSE(painted(host, theme::WHITE));
  enabled = true;
  host.click(chip.rect.GetCenter().x, chip.rect.GetCenter().y, draw);
  EXPECT_EQ(clicks, 1);
  EXPECT_NEAR(chip.rect.GetHeight(), 18, 0.01);

  float shown = 0;
  float target = 0.2f;
  auto rail = [&] { shown = theme::progress_rail("rail", theme::CYAN, target); };
  host.frame(rail);
  EXPECT_FLOAT_EQ(shown, 0.2f);  // the first target shows at once
  target = 0.8f;
  // The rail learns of a new target only when it is drawn, so this frame starts the movement and
  // the time advanced afterwards counts from here.
  host.frame(rail);
  host.advance_time(0.225);
  host.frame(rail);
  // After 0.225 s the value is near 0.5, the middle between 0.2 and 0.8; half a second later it
  // has arrived.
  EXPECT_GT(shown, 0.4f);
  EXPECT_LT(shown, 0.6f);
  EXPECT_TRUE(host.context().repaint().deadline().has_value());  // still moving: next frame asked for
  host.advance_time(0.5);
  host.frame(rail);
  EXPECT_FLOAT_EQ(shown, 0.8f);
  // A target above 1 is held at 1. Again one frame takes in the new target and a later one shows
  // the end of the movement.
  target = 1.5f;
  host.advance_time(1.0);
  host.frame(rail);
  host.advance_time(1.0);
  host.frame(rail);
  EXPECT_FLOAT_EQ(shown, 1.0f);
}

TEST(ThemeMarks, StateTextsAreMatchedExactly) {
  struct Case {
    const char* text;
    theme::StateGlyph glyph;
  };
  // A different case or a trailing blank is enough to make a text unknown. "Running" shares the
  // glyph of "Ready", and unknown texts still get a colour, slate.
  const Case cases[] = {{"Working", theme::StateGlyph::Working},     {"working", theme::StateGlyph::Unknown},
                        {"Ready", theme::StateGlyph::Ready},         {"Ready ", theme::StateGlyph::Unknown},
                        {"Running", theme::StateGlyph::Ready},       {"Needs input", theme::StateGlyph::NeedsInput},
                        {"Exited", theme::StateGlyph::Stopped},      {"Starting", theme::StateGlyph::Starting},
                        {"Connecting", theme::StateGlyph::Connecting}, {"Setup", theme::StateGlyph::Setup}};
  for (const auto& c : cases) EXPECT_EQ(theme::state_glyph(c.text), c.glyph) << c.text;
  EXPECT_EQ(theme::state_colour(theme::StateGlyph::Unknown), theme::SLATE);
}

TEST(ThemePanels, TaskCardLooksAndScanLines) {
  // The look is computed without drawing, so it can be checked as plain values. From rest to
  // selected the accent in the body grows from 7% to 20%, and the strip goes from a 40% mix to the
  // full accent.
  const auto rest = theme::task_card_look(theme::CYAN, false, false, 0);
  EXPECT_FLOAT_EQ(rest.shadow_offset, 6);
  EXPECT_EQ(rest.shadow_alpha, 120);
  EXPECT_FLOAT_EQ(rest.strip_height, 2);
  EXPECT_EQ(rest.strip, theme::mix(theme::EDGE, theme::CYAN, 0.4f));
  EXPECT_EQ(rest.body_top, theme::mix(rgb(0x343437), theme::CYAN, 0.07f));
  const auto selected = theme::task_card_look(theme::CYAN, true, true, 0);
  EXPECT_FLOAT_EQ(selected.shadow_offset, 10);
  EXPECT_EQ(selected.shadow_alpha, 190);
  EXPECT_FLOAT_EQ(selected.strip_height, 3);
  EXPECT_EQ(selected.strip, theme::CYAN);
  EXPECT_EQ(selected.body_top, theme::mix(rgb(0x343437), theme::CYAN, 0.2f));

  // The lines start 2 below the top and follow every 3: 2, 5, 8. The next, 11, lies beyond 10. In
  // a height of 2 even the first would fall on the end, so there are none.
  EXPECT_EQ(theme::scan_line_tops(0, 10), (std::vector<float>{2, 5, 8}));
  EXPECT_TRUE(theme::scan_line_tops(0, 2).empty());
}

TEST(ThemeProviderMarks, LogosAreCachedPerNormalisedKeyAndMeasured) {
  // Letters become lower case, and blanks, punctuation and accented letters are dropped. A name
  // made only of those gives an empty key, which the lookup below has to refuse.
  EXPECT_EQ(theme::normalise_provider_key("Claude Code"), "claudecode");
  EXPECT_EQ(theme::normalise_provider_key("open-code"), "opencode");
  EXPECT_EQ(theme::normalise_provider_key("é!?"), "");

  ThemedHost host;
  host.frame([&] {
    auto a = theme::provider_artwork("Codex");
    auto b = theme::provider_artwork("codex");
    auto c = theme::provider_artwork("CODEX");
    ASSERT_TRUE(a && b && c);
    // The same texture object, not just an equal one: different spellings share one cache entry.
    EXPECT_EQ(a->texture.get(), c->texture.get());
    EXPECT_EQ(a->texture->name, "provider-logo-codex");
    const std::size_t remembered = host.context().memory().size();
    EXPECT_FALSE(theme::provider_artwork("!!").has_value());
    EXPECT_EQ(host.context().memory().size(), remembered);  // nothing stored for an empty key
    EXPECT_FALSE(theme::provider_artwork("No such tool").has_value());
    EXPECT_FALSE(theme::provider_artwork("No such tool").has_value());
  });
  // Several lookups, the failed ones among them, created a single texture.
  EXPECT_EQ(host.context().textures().created(), 1u);

  // The format comes from the bytes: a WebP picture saved under the ".png" name is shown.
  {
    const std::string data_home = ::testing::TempDir() + "logo-data-home";
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied before setenv runs, because the pointer from getenv may no longer be valid after the
    // environment changes.
    const std::string previous = saved ? saved : "";
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    // Asked for only after the variable is set, so the path lies in the temporary data folder. The
    // first candidate is the place looked at first.
    const std::filesystem::path file = theme::logo_candidates("webptool").front();
    std::filesystem::create_directories(file.parent_path());
    std::vector<std::uint8_t> pixels(6 * 4 * 4, 255);
    std::uint8_t* encoded = nullptr;
    // The encoder allocates the buffer, which must be given back with WebPFree. The 6 * 4 is the
    // length of one row in bytes.
    const std::size_t size = WebPEncodeLosslessRGBA(pixels.data(), 6, 4, 6 * 4, &encoded);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before it is loaded.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(encoded), static_cast<std::streamsize>(size));
    WebPFree(encoded);
    // A new host starts with an empty cache. "WebP tool" normalises to webptool, the name the file
    // was saved for.
    ThemedHost webp_host;
    webp_host.frame([] {
      auto artwork = theme::provider_artwork("WebP tool");
      ASSERT_TRUE(artwork.has_value());
      EXPECT_EQ(artwork->texture->width, 6);
      EXPECT_EQ(artwork->texture->height, 4);
      EXPECT_FLOAT_EQ(artwork->ink.coverage, 1.0f);
    });
    // Sets the old value again or removes the variable, so that later tests find the environment
    // as it was. An unset variable must not come back as an empty one.
    if (saved) setenv("XDG_DATA_HOME", previous.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    std::filesystem::remove(file);
    std::filesystem::remove_all(data_home);
  }

  gui::Image clear{10, 10, std::vector<std::uint8_t>(400, 0)};
  // A fully transparent logo has no ink to judge, so it gets the plate and keeps the neutral white
  // tint.
  EXPECT_EQ(theme::measure_ink(clear).coverage, 0);
  EXPECT_TRUE(theme::tile_look(theme::measure_ink(clear)).plate);
  EXPECT_EQ(theme::tile_look(theme::measure_ink(clear)).tint, theme::WHITE);
  // A 1000-pixel-wide logo is sampled every 8 pixels: ink on exactly those columns is all
  // that the samples see.
  gui::Image striped{1000, 1, std::vector<std::uint8_t>(4000, 0)};
  // Paints columns 0, 8, 16 up to 992. Looking at every pixel would give a coverage of 1/8;
  // sampling exactly these columns gives 1.
  for (int x = 0; x < 1000; x += 8) std::fill_n(&striped.rgba[x * 4], 4, 255);
  const auto ink = theme::measure_ink(striped);
  EXPECT_FLOAT_EQ(ink.coverage, 1.0f);
  EXPECT_TRUE(ink.flat);
  EXPECT_NEAR(ink.luminance, 1.0, 1e-5);
  // White, single-coloured and sparse: dark on the light plate.
  gui::Image sparse{10, 10, std::vector<std::uint8_t>(400, 0)};
  // 40 bytes are ten pixels, the first of ten rows, which makes the coverage a tenth. Untinted,
  // white ink would vanish on the light plate.
  std::fill_n(sparse.rgba.begin(), 40, 255);
  const auto look = theme::tile_look(theme::measure_ink(sparse));
  EXPECT_TRUE(look.plate);
  EXPECT_EQ(look.tint, rgb(0x18181B));
}

}  // namespace

}  // namespace theme_kit_test
