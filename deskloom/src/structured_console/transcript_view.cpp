// The interactive transcript: the scroll area that lays out and paints the rows, the rule that
// keeps the view on the newest output or on the reader's place (an anchor, not a pixel offset,
// because rows change height all the time), find, selection copy and the rail controls.

#include <algorithm>
#include <bit>
#include <cmath>

#include <SDL_keycode.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "clipboard_events.hpp"
#include "gui/context.hpp"
#include "gui/key_presses.hpp"
#include "structured_console/console.hpp"
#include "structured_console/host_measure.hpp"
#include "structured_console/view_support.hpp"
#include "theme/controls.hpp"
#include "theme/kit.hpp"

namespace structured_console {
namespace {

using namespace view;

constexpr float kBottomTolerance = 3.0f;

bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Takes a press of `key` with Ctrl held out of the frame's events.
bool take_ctrl_key(gui::InputEvents& events, int key) {
  bool taken = false;
  for (auto& e : events.all()) {
    if (e.kind == gui::EventKind::Key && e.pressed && !e.consumed && e.key == key && (e.modifiers & gui::kCtrl)) {
      e.consumed = true;
      taken = true;
    }
  }
  return taken;
}

const char* layout_name(ConsoleLayout layout) {
  switch (layout) {
    case ConsoleLayout::Console: return "Console";
    case ConsoleLayout::Chat: return "Chat";
    case ConsoleLayout::Assistant: return "Assistant";
  }
  return "Console";
}

}  // namespace

void Console::history_ui(gui::Context& ui, float height) {
  HostMeasure measure(ui.fonts());
  ImGuiIO& io = ImGui::GetIO();
  const ImGuiID scope = console_scope(console_id);
  const bool assistant = layout == ConsoleLayout::Assistant;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float available_width = ImGui::GetContentRegionAvail().x;
  const ImRect area(origin, ImVec2(origin.x + available_width, origin.y + std::max(height, 0.0f)));

  // 1. Ctrl+F over the view opens the find bar (it never closes it).
  if (ImGui::IsMouseHoveringRect(area.Min, area.Max) && take_ctrl_key(ui.events(), SDLK_f)) find_open = true;

  // 2. A jump to the newest row, asked for by the newest-output chip.
  std::optional<std::size_t> jump;
  if (jump_to_end) {
    jump_to_end = false;
    jump = rows_.empty() ? 0 : rows_.size() - 1;
  }

  const float top_before = ImGui::GetCursorPosY();
  if (trimmed) {
    theme::line("Older display history trimmed; provider context unchanged.", gui::Family::Proportional, 10.5f, kMuted)
        .paint(ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y);
    ImGui::Dummy(ImVec2(1, 14));
  }
  if (find_open) {
    int enter_step = 0;
    ImGui::PushOverrideID(scope);
    ImDrawList* list = ImGui::GetWindowDrawList();
    theme::Slots ground(list, 1);
    const ImRect frame = theme::frame(theme::Margin{6, 6, 4, 4}, 0, [&] {
      ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
      ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
      ImGui::SetNextItemWidth(std::max(available_width - 160, 60.0f));
      // Enter in the field steps to the next match (Shift+Enter to the previous one) and the
      // field keeps the focus for the next step.
      if (ImGui::GetActiveID() == ImGui::GetID("##find") &&
          gui::take_key_presses(ui.events(), ImGuiKey_Enter, [](std::uint16_t) { return true; })) {
        enter_step = (gui::held_modifiers() & gui::kShift) ? -1 : 1;
      }
      if (ImGui::InputTextWithHint("##find", "Find in this console", &find_query)) find_cursor = 0;
      ImGui::PopStyleVar();
      ImGui::PopStyleColor();
    });
    ground.paint(0);
    list->AddRectFilled(frame.Min, frame.Max, theme::col(kWell));
    theme::stroke_inside(list, frame, 0, 1, theme::mix(kWell, kViolet, 0.2f));
    ground.finish();
    ImGui::SameLine();
    const bool next = ImGui::SmallButton("Next");
    ImGui::SameLine();
    const bool previous = ImGui::SmallButton("Previous");
    ImGui::PopID();
    if (next || previous || enter_step != 0) {
      if (auto match = find_step(next || enter_step > 0)) jump = match;
    }
  }
  float H = std::max(height - (ImGui::GetCursorPosY() - top_before), 0.0f) - ImGui::GetStyle().ItemSpacing.y;

  // 6. The wrap width of this layout.
  float wrap_width = std::numeric_limits<float>::infinity();
  if (assistant) wrap_width = std::clamp(available_width - 40, 40.0f, 760.0f);
  else if (layout == ConsoleLayout::Chat) wrap_width = std::max((available_width - 24) * 0.78f, 60.0f);
  else if (wrap) wrap_width = std::max(available_width - 24, 60.0f);
  if (!same_bits(wrap_width, layout_width)) layout_width = wrap_width;

  apply_pending_keys();
  if (jump && *jump < rows_.size()) {
    expanded.insert(rows_[*jump].id);
    if (is_special_tool(rows_[*jump])) expanded.insert(rows_[group_head(*jump)].id);
  }
  relayout(measure, std::nullopt, layout_width);
  if (scroll_anchor) {
    if (auto anchored = find_row(scroll_anchor->first.id)) relayout(measure, VisibleRange{*anchored, *anchored}, layout_width);
  }
  std::optional<float> target;
  if (jump) target = *jump + 1 < tops_.size() ? tops_[*jump] : 0.0f;
  else if (!follow) target = resolve_anchor();

  const float smallest = assistant ? 48.0f : 36.0f;
  if (!(H >= smallest)) H = smallest;
  {
    const float base = target ? *target : scroll_offset;
    const std::size_t first = row_at(base);
    const std::size_t last = std::max(row_at(base + H), first);
    relayout(measure, VisibleRange{first, last}, layout_width);
  }
  if (!jump && !follow) {
    if (auto again = resolve_anchor()) target = again;
  }
  const float glyph = std::max(measure.glyph_width(BodyFont{gui::Family::Monospace, 13.0f}, U'M'), 1.0f);

  // 16. The scroll area.
  const bool horizontal = layout == ConsoleLayout::Console && !wrap;
  const float inner_width = std::max(available_width - ImGui::GetStyle().ScrollbarSize, 1.0f);
  auto content_width = [&](float available) {
    return horizontal ? std::max(available, static_cast<float>(content_chars) * glyph + 24) : std::max(available, 60.0f);
  };
  const bool wheel_over_area = (io.MouseWheel != 0 || io.MouseWheelH != 0) && ImGui::IsMouseHoveringRect(area.Min, area.Max);
  ImGui::SetNextWindowContentSize(
      ImVec2(horizontal ? content_width(inner_width) : 0.0f, std::max(tops_.empty() ? 0.0f : tops_.back(), 64.0f)));
  if (target) ImGui::SetNextWindowScroll(ImVec2(-1.0f, std::max(*target, 0.0f)));
  else if (follow && !wheel_over_area) ImGui::SetNextWindowScroll(ImVec2(-1.0f, std::max(tops_.empty() ? 0.0f : tops_.back(), 64.0f)));
  ImGuiWindowFlags flags = ImGuiWindowFlags_AlwaysVerticalScrollbar | ImGuiWindowFlags_NoNavInputs;
  if (horizontal) flags |= ImGuiWindowFlags_HorizontalScrollbar;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  const ImGuiID scroll_id = ImHashStr("structured-transcript-scroll", 0, scope);
  ImGui::BeginChild(scroll_id, ImVec2(available_width, H), false, flags);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();

  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImRect visible = window->InnerRect;
  const float scroll_y = ImGui::GetScrollY();
  const float visible_height = visible.GetHeight();
  std::size_t first = row_at(std::max(scroll_y, 0.0f));
  std::size_t last = std::max(row_at(std::max(scroll_y + visible_height, 0.0f)), first);
  for (int pass = 0; pass < 3; ++pass) {
    if (!relayout(measure, VisibleRange{first, last}, layout_width)) break;
    ui.request_repaint();
    first = row_at(std::max(scroll_y, 0.0f));
    last = std::max(row_at(std::max(scroll_y + visible_height, 0.0f)), first);
  }
  const ImVec2 content_origin = ImGui::GetCursorScreenPos();
  const float width = content_width(ImGui::GetContentRegionAvail().x);
  const float total = tops_.empty() ? 0.0f : tops_.back();
  const ImRect content(content_origin, ImVec2(content_origin.x + width, content_origin.y + std::max(total, 1.0f)));
  ImGui::ItemSize(ImVec2(width, std::max(total, 64.0f)));
  const ImGuiID transcript_id = ImHashStr("structured-transcript", 0, scope);
  TranscriptResponse response;
  // The pointer is read as the terminal view reads it: the press, whether the button is still
  // down and the release, straight from the frame's input. The transcript holds the toolkit's
  // active item itself for as long as a press that began on it lasts, so a drag keeps selecting
  // whatever else happens between two pointer movements.
  const bool item_shown = ImGui::ItemAdd(content, transcript_id);
  {
    const bool hovered = item_shown && ImGui::ItemHoverable(content, transcript_id);
    const bool was_dragging = dragging_;
    response.hovered = hovered;
    response.pressed = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    if (response.pressed) {
      dragging_ = true;
      ImGui::SetFocusID(transcript_id, window);
      ImGui::FocusWindow(window);
    }
    const bool released = dragging_ && !io.MouseDown[ImGuiMouseButton_Left];
    if (released) {
      dragging_ = false;
      response.clicked = hovered && was_dragging && ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
                         io.MouseDragMaxDistanceSqr[0] < 16.0f;
      if (ImGui::GetActiveID() == transcript_id) ImGui::ClearActiveID();
    }
    if (dragging_) ImGui::SetActiveID(transcript_id, window);
    // Row controls painted over the transcript (the copy buttons) still take the pointer.
    if (item_shown) ImGui::SetItemAllowOverlap();
    // The release frame still extends the selection: on a busy frame the whole movement and the
    // release arrive together, and the drag ends where the button came up.
    response.held = dragging_ || released;
    response.focused = item_shown && ImGui::IsItemFocused();
  }
  paint(ui, response, first, last, content_origin.x, content_origin.y, width);
  scroll_offset = ImGui::GetScrollY();
  const bool scrollbar_active =
      ImGui::GetActiveID() == ImGui::GetWindowScrollbarID(window, ImGuiAxis_Y);
  const bool pointer_in_view = ImGui::IsMouseHoveringRect(visible.Min, visible.Max, false);
  const float content_height = std::max(total, 64.0f);
  ImGui::EndChild();

  // 18. A scroll by the user decides whether the view follows the newest output.
  if ((pointer_in_view && (io.MouseWheel != 0 || io.MouseWheelH != 0)) || scrollbar_active) {
    follow = scroll_offset + visible_height >= content_height - kBottomTolerance;
  }
  if (follow) unseen = 0;
  else capture_anchor();

  // 20. Escape clears the selection while the transcript has (or just had) focus.
  if (transcript_focused || response.focused) {
    if (gui::take_key_presses(ui.events(), ImGuiKey_Escape, [](std::uint16_t) { return true; })) selection.reset();
  }
  transcript_focused = response.focused;

  // 21. Ctrl+C belongs to this console only when it owns the selection and the composer has
  // none of its own.
  if (selection) {
    const auto* owner = ui.memory().find<std::uint64_t>(kCopyOwnerKey);
    const ImGuiInputTextState* field = ImGui::GetInputTextState(composer_id(console_id));
    const bool composer_selects = field && field->HasSelection();
    if ((!owner || *owner == console_id) && !composer_selects &&
        (response.hovered || response.focused || pointer_in_view)) {
      if (clipboard_events::take_copy_request(ui.events().all())) ui.shell().copy_text(selected_text());
    }
  }
}

void Console::rail_controls(gui::Context& ui) {
  ImGui::PushOverrideID(console_scope(console_id));
  ImGui::SetNextItemWidth(100);
  if (ImGui::BeginCombo("##conversation-layout", layout_name(layout))) {
    for (ConsoleLayout choice : {ConsoleLayout::Console, ConsoleLayout::Chat, ConsoleLayout::Assistant}) {
      if (ImGui::Selectable(layout_name(choice), choice == layout)) choose_layout(choice);
    }
    ImGui::EndCombo();
  }
  const theme::Color accent = layout == ConsoleLayout::Assistant ? kMuted : kCyan;
  if (layout != ConsoleLayout::Assistant) {
    ImGui::SameLine();
    theme::Response chip = theme::ghost("wrap", kCyan, wrap, true);
    if (chip.hovered) ImGui::SetTooltip("Wrap long lines to the panel width");
    if (chip.clicked) toggle_wrap();
  }
  ImGui::SameLine();
  theme::Response find = theme::ghost("find", accent, find_open, true);
  if (find.hovered) ImGui::SetTooltip("Find in this console (Ctrl+F)");
  if (find.clicked) find_open = !find_open;
  ImGui::SameLine();
  theme::Response copy = theme::ghost("copy", accent, false, selection.has_value());
  if (copy.hovered) ImGui::SetTooltip("Copy the selected transcript text (Ctrl+C)");
  if (copy.clicked) ui.shell().copy_text(selected_text());
  ImGui::SameLine();
  theme::Response newest = theme::ghost(newest_chip_label(), unseen > 0 ? kPink : accent, follow, true);
  if (newest.hovered) ImGui::SetTooltip("Return to the newest output");
  if (newest.clicked) {
    follow = true;
    unseen = 0;
    scroll_anchor.reset();
    jump_to_end = true;
  }
  ImGui::PopID();
}

}  // namespace structured_console
