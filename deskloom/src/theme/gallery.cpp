/*
 * Draws a page of sample widgets from fixed demonstration data and wraps it in an app with its own
 * title bar. Each `update` draws the title bar, the page below it and then the resize handles. The
 * page is a navigation strip and brand bar over three child regions side by side, each filled by
 * one column function. The columns read and write one shared `GalleryState`, so a click shows in
 * whatever is drawn after it and in the rest from the next frame.
 */
#include "theme/gallery.hpp"

#include <optional>
#include <string>

#include "theme/chrome.hpp"
#include "theme/controls.hpp"
#include "theme/panels.hpp"
#include "theme/provider_marks.hpp"
#include "theme/roster.hpp"
#include "theme/gradients.hpp"
#include "theme/navigation.hpp"
#include "theme/rows.hpp"
#include "theme/widgets.hpp"

namespace theme {
namespace {

struct GalleryState {
  // Also takes the ids 100 and 101 of the two extra entries that `draw_gallery` hands to the
  // navigation.
  int view = VIEW_CAMPUS;
  int selected_row = 0;
  int chip = 0;
  float progress = 0.62f;
  // One flag for each agent card; the card loop in `rows_column` indexes it with 0 to 3.
  bool startup[4] = {true, false, true, false};
  std::optional<int> menu_choice;
  bool notify = true;
  // Index into the five names given to the combo, not into the six-name tile list of
  // `controls_column`.
  int provider = 0;
  std::string brief = "Parse the manifest";
};

// Built on the first call and kept until the process ends, so direct calls of `draw_gallery` and
// any gallery app share the same selections.
GalleryState& state() {
  static GalleryState s;
  return s;
}

class GalleryApp final : public gui::App {
 public:
  void update(gui::Context& context) override {
    title_bar(context, ImGui::GetIO().DisplaySize.x);
    // The y comes from where the title bar left the cursor, so the bar has to be drawn first. The
    // group then keeps later lines at x 24; without it they would return to the window's own left
    // edge.
    ImGui::SetCursorPos(ImVec2(24, ImGui::GetCursorPosY() + 8));
    ImGui::BeginGroup();
    draw_gallery();
    ImGui::EndGroup();
    window_resize_handles();
  }

 private:
  void title_bar(gui::Context& context, float width) {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    context.shell().add_drag_region(gui::Rect{origin.x, origin.y, origin.x + width, origin.y + 40});
    verlith_header_logo(origin);
    // With no horizontal spacing, `SameLine` sets the window buttons edge to edge. They start
    // three 34-wide places from the right: at x 898 in a window 1000 wide.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 6));
    ImGui::SetCursorScreenPos(ImVec2(origin.x + width - 3 * 34, origin.y));
    if (window_control(WindowControl::minimise()).clicked) context.shell().minimise();
    ImGui::SameLine();
    if (window_control(WindowControl::maximise(context.shell().is_maximised())).clicked) {
      context.shell().toggle_maximise();
    }
    ImGui::SameLine();
    if (window_control(WindowControl::close()).clicked) context.shell().close();
    ImGui::PopStyleVar();
    header_divider();
  }
};

}  // namespace

namespace {

void rows_column(GalleryState& s) {
  section_label("Workspaces");
  const char* titles[3] = {"Loomhall", "A workspace with a name that is far too long to fit in the row", "Scratch"};
  for (int i = 0; i < 3; ++i) {
    ImGui::PushID(i);
    Response row = flat_row(s.selected_row == i, CYAN, [&] {
      // The menu's width is held back before the label is laid out, and the same two values place
      // the menu afterwards. Change them together, or a long title can run under the menu.
      const float reserve = reserve_at_right(row_overflow_menu_width, flat_row_margin);
      // `flat_row` was given the old selection before this body ran, so a clicked row gets its
      // selected ground in the next frame.
      if (row_label(titles[i], std::nullopt, reserve, s.selected_row == i).clicked) s.selected_row = i;
      same_line_at_right(row_overflow_menu_width, flat_row_margin);
      row_overflow_menu(s.menu_choice);
    });
    (void)row;
    ImGui::PopID();
  }
  ImGui::PushID("session");
  nav_row("Refactor the parser", "Codex · 9f2c41", false, CYAN);
  ImGui::PopID();

  section_label("Agents");
  const char* states[4] = {"Working", "Needs input", "Ready", "Stopped"};
  for (int i = 0; i < 4; ++i) {
    // Starts at 100 to stay clear of the ids 0 to 2 that the workspace rows push in the same
    // window.
    ImGui::PushID(100 + i);
    roster_card(i == 0, PINK, 0, [&] {
      roster_state_mark(states[i]);
      ImGui::SameLine();
      row_label(i == 0 ? "Forge" : i == 1 ? "Prism" : i == 2 ? "Scout" : "Lens", states[i], 26, i == 0);
      ImGui::SameLine();
      if (startup_toggle(s.startup[i]).clicked) s.startup[i] = !s.startup[i];
    });
    ImGui::PopID();
  }
}

void controls_column(GalleryState& s) {
  tron_rule("progress", VIOLET);
  rail([&] {
    const char* chips[4] = {"details", "diagnostics", "WSL", "disabled"};
    for (int i = 0; i < 4; ++i) {
      rail_item(ImGui::CalcTextSize(chips[i]).x + 4);
      if (ghost(chips[i], CYAN, s.chip == i, i != 3).clicked) s.chip = i;
    }
  });
  meter("snapshot", "Manager snapshot: 612 / 1000 bytes", 0.612f);
  progress_rail("gallery-rail", CYAN, s.progress);
  ImGui::Dummy(ImVec2(0, 4));

  ImDrawList* list = ImGui::GetWindowDrawList();
  for (int i = 0; i < 2; ++i) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Cards are placed by offset from the cursor, 168 wide at steps of 180, which leaves a gap of
    // 12.
    const ImRect card(at.x + i * 180.0f, at.y, at.x + i * 180.0f + 168, at.y + 64);
    // Taken before the text and marks are drawn, so that the card painted last can lie beneath
    // them.
    TaskCardSlots slots(list);
    const gui::TextLayout text = line(i == 0 ? "Write the parser" : "Review the tests", gui::Family::Proportional, 13.5f, TEXT);
    text.paint(list, card.Min.x + 12, card.Min.y + 12);
    for (int k = 0; k < 5; ++k) {
      const Color colours[5] = {TEXT_DIM, CYAN, GREEN, rgb(0x8A6AFF), AMBER};
      const float x = card.Min.x + 12 + k * 18.0f;
      // `k` picks both glyph and colour, so the colours must stay in the order of the `StepGlyph`
      // values 0 to 4.
      paint_step_mark(list, ImRect(x, card.Min.y + 38, x + 12, card.Min.y + 50), static_cast<StepGlyph>(k), colours[k]);
    }
    paint_task_card(list, slots, card, i == 0 ? CYAN : PINK, i == 0, false, 0.0f);
  }
  // Takes the layout space of both cards: 180 + 168 = 348 wide, and 64 high with 12 below.
  ImGui::Dummy(ImVec2(348, 76));

  tron_panel(CYAN, [] {
    ImGui::TextUnformatted("Brief");
    ImGui::TextUnformatted("Parse the manifest and report unknown keys.");
  });

  ImGui::Dummy(ImVec2(0, 6));
  const char* providers[6] = {"Codex", "Claude", "Kiro", "Cursor", "OpenCode", "Unknown tool"};
  for (int i = 0; i < 6; ++i) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImRect tile(at.x + i * 46.0f + 3, at.y + 3, at.x + i * 46.0f + 37, at.y + 37);
    provider_tile(list, tile, providers[i]);
    // The mark is 18 wide, centred under its 34-wide tile with 8 on either side. It ends 65 below
    // the cursor, within the 72 taken after the loop.
    provider_mark(list, ImRect(tile.Min.x + 8, tile.Max.y + 10, tile.Min.x + 26, tile.Max.y + 28), providers[i], PINK, 9);
  }
  ImGui::Dummy(ImVec2(6 * 46.0f, 72));
}

}  // namespace

void widgets_column(GalleryState& s) {
  section_label("Widgets");
  button("Launch");
  ImGui::SameLine();
  button("Cancel");
  checkbox("Notify when done", &s.notify);
  ImGui::SetNextItemWidth(220);
  combo("Provider", &s.provider, {"Codex", "Claude Code", "Kiro CLI", "Cursor", "OpenCode"});
  ImGui::SetNextItemWidth(220);
  input_text("Brief", &s.brief);
  section_label("Scrolled list");
  ImGui::BeginChild("scrolled", ImVec2(240, 150));
  // The space after `\xB7` ends the hex escape; without it the C of "Codex" would be read as
  // another hex digit.
  for (int i = 0; i < 30; ++i) ImGui::Text("Session %02d \xC2\xB7 Codex", i + 1);
  ImGui::EndChild();
}

void draw_gallery() {
  GalleryState& s = state();
  const NavigationChoice choice =
      workspace_navigation("Loomhall workspace", true, s.view, {{100, "Notes"}, {101, "Preview"}});
  // The view is only remembered for the navigation; the three columns below are the same for every
  // view.
  if (choice.activated) s.view = choice.view;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  brand_bar(list, ImRect(at.x, at.y, at.x + 320, at.y + 3));
  ImGui::Dummy(ImVec2(320, 3));

  ImGui::BeginChild("rows", ImVec2(348, 560), false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
  ImGui::SetCursorPosX(14);
  // Set in by 14 on both sides: 14 + 320 + 14 makes the outer 348. Each `BeginChild` needs its
  // `EndChild` whatever it returns.
  ImGui::BeginChild("rows-inner", ImVec2(320, 540), false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
  rows_column(s);
  ImGui::EndChild();
  ImGui::EndChild();
  ImGui::SameLine(0, 24);
  ImGui::BeginChild("controls", ImVec2(380, 560), false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
  controls_column(s);
  ImGui::EndChild();
  ImGui::SameLine(0, 24);
  ImGui::BeginChild("widgets", ImVec2(300, 560), false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
  widgets_column(s);
  ImGui::EndChild();
}

std::unique_ptr<gui::App> make_gallery_app() { return std::make_unique<GalleryApp>(); }

}  // namespace theme
