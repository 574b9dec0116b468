// The interactive transcript: the scroll area that lays out and paints the rows, the rule that
// keeps the view on the newest output or on the reader's place (an anchor, not a pixel offset,
// because rows change height all the time), find, selection copy and the rail controls.
// One frame of the transcript runs: find bar, placement (layout and the scroll target), the
// scroll area with its pointer, then what the user's scroll and keys decided.

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include <SDL_keycode.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "clipboard_events/clipboard_events.hpp"
#include "gui/context.hpp"
#include "gui/key_presses.hpp"
#include "gui/touch_events.hpp"
#include "structured_console/console.hpp"
#include "structured_console/console_view.hpp"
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

// The wrap width of the layout in an area `available` wide (infinity: no wrapping).
float wrap_width_of(const Console& console, float available) {
  if (console.layout == ConsoleLayout::Assistant) return std::clamp(available - 40, 40.0f, 760.0f);
  if (console.layout == ConsoleLayout::Chat) return std::max((available - 24) * 0.78f, 60.0f);
  if (console.wrap) return std::max(available - 24, 60.0f);
  return std::numeric_limits<float>::infinity();
}

// The scroll area's least height: a few rows of the layout.
float smallest_history(const Console& console) { return console.layout == ConsoleLayout::Assistant ? 48.0f : 36.0f; }

const char* layout_name(ConsoleLayout layout) {
  switch (layout) {
    case ConsoleLayout::Console: return "Console";
    case ConsoleLayout::Chat: return "Chat";
    case ConsoleLayout::Assistant: return "Assistant";
  }
  return "Console";
}

}  // namespace

// Ctrl+F over the view opens the find bar (it never closes it); the bar's steps and the
// newest-output chip ask for a row to show. The field takes the keyboard as the bar opens and at
// each Ctrl+F, so that what is typed next is the query.
std::optional<std::size_t> ConsoleView::find_bar(gui::Context& ui, Console& console, float available_width) {
  std::optional<std::size_t> jump;
  if (jump_to_end) {
    jump_to_end = false;
    jump = console.rows().empty() ? 0 : console.rows().size() - 1;
  }
  if (!find_open) return jump;
  int enter_step = 0;
  ImGui::PushOverrideID(console_scope(console.console_id));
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
    if (std::exchange(focus_find_, false)) ImGui::SetKeyboardFocusHere();
    if (ImGui::InputTextWithHint("##find", "Find in this console", &console.find_query)) console.find_cursor = 0;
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
    if (auto match = console.find_step(next || enter_step > 0)) jump = match;
  }
  return jump;
}

// A scroll the user makes in this frame wins over the anchor: the place is then taken again where
// the user leaves it. The toolkit applies the wheel to the window under the pointer as the frame
// begins, as a scroll target that the area's own target would replace, and the scrollbar moves
// the area while it is held.
bool ConsoleView::user_scrolls() const {
  ImGuiWindow* window = scroll_window_ != 0 ? ImGui::FindWindowByID(scroll_window_) : nullptr;
  if (!window) return false;
  const ImGuiID active = ImGui::GetActiveID();
  const bool bar_held = active != 0 && (active == ImGui::GetWindowScrollbarID(window, ImGuiAxis_Y) ||
                                        active == ImGui::GetWindowScrollbarID(window, ImGuiAxis_X));
  return bar_held || window->ScrollTarget.y < FLT_MAX;
}

std::optional<float> ConsoleView::user_step() const {
  ImGuiWindow* window = scroll_window_ != 0 ? ImGui::FindWindowByID(scroll_window_) : nullptr;
  if (!window || window->ScrollTarget.y >= FLT_MAX) return std::nullopt;
  const ImGuiID active = ImGui::GetActiveID();
  if (active != 0 && active == ImGui::GetWindowScrollbarID(window, ImGuiAxis_Y)) return std::nullopt;
  return window->ScrollTarget.y - window->Scroll.y;
}

// A touch that begins on the area scrolls it while it lasts, as a scroll of the user's; the press
// that the window system makes of the same touch selects nothing meanwhile.
void ConsoleView::touch_scroll(gui::Context& ui) {
  ImGuiWindow* window = scroll_window_ != 0 ? ImGui::FindWindowByID(scroll_window_) : nullptr;
  if (!window) {
    touch_.reset();
    return;
  }
  for (const gui::TouchEvent& event : gui::touch_events(ui)) {
    const bool same = touch_ && touch_->device == event.device && touch_->finger == event.finger;
    if (event.phase == gui::TouchPhase::Start) {
      if (!touch_ && window->InnerRect.Contains(ImVec2(event.x, event.y)))
        touch_ = Touch{event.device, event.finger, event.y};
    } else if (same && event.phase == gui::TouchPhase::Move) {
      const float from = window->ScrollTarget.y < FLT_MAX ? window->ScrollTarget.y : window->Scroll.y;
      ImGui::SetScrollY(window, std::clamp(from - (event.y - touch_->y), 0.0f, window->ScrollMax.y));
      touch_->y = event.y;
    } else if (same) {
      touch_.reset();
    }
  }
}

// Lays out what the frame will show and decides where the scroll area goes: to the jump, to the
// reader's anchor, to the anchor moved by the user's `step`, or (none) wherever it is, follows or
// the user drags its scrollbar. A step is taken from the anchor, not from the pixel offset: rows
// measured exactly in this frame above the reader's place (those a step up brings into view)
// would otherwise move everything below them, and the step would move the text by more or less
// than it goes.
std::optional<float> ConsoleView::place(Console& console, HostMeasure& measure, std::optional<std::size_t> jump,
                                        bool user_scroll, std::optional<float> step, float available_width,
                                        float height) {
  const float wrap_width = wrap_width_of(console, available_width);
  if (!same_bits(wrap_width, console.layout_width)) console.layout_width = wrap_width;
  const auto& rows = console.rows();
  console.apply_pending_keys();
  if (jump && *jump < rows.size()) {
    console.expanded.insert(rows[*jump].id);
    if (is_special_tool(rows[*jump])) console.expanded.insert(rows[console.group_head(*jump)].id);
  }
  console.relayout(measure, std::nullopt, console.layout_width);
  if (console.scroll_anchor) {
    if (auto anchored = console.find_row(console.scroll_anchor->first.id))
      console.relayout(measure, VisibleRange{*anchored, *anchored}, console.layout_width);
  }
  const auto& tops = console.tops();
  std::optional<float> target;
  // The reader's place, moved by the user's step.
  const bool anchored = !jump && (step || (!console.follow && !user_scroll));
  const auto from_anchor = [&]() -> std::optional<float> {
    const std::optional<float> at = console.resolve_anchor();
    if (!at) return std::nullopt;
    return *at + step.value_or(0.0f);
  };
  if (jump) target = *jump + 1 < tops.size() ? tops[*jump] : 0.0f;
  else if (anchored) target = from_anchor();
  {
    const float base = target ? *target : console.scroll_offset + step.value_or(0.0f);
    const std::size_t first = console.row_at(base);
    const std::size_t last = std::max(console.row_at(base + height), first);
    console.relayout(measure, VisibleRange{first, last}, console.layout_width);
  }
  if (anchored) {
    if (auto again = from_anchor()) target = again;
  }
  return target;
}

// The pointer is read as the terminal view reads it: the press, whether the button is still
// down and the release, straight from the frame's input. The transcript holds the toolkit's
// active item itself for as long as a press that began on it lasts, so a drag keeps selecting
// whatever else happens between two pointer movements.
TranscriptResponse ConsoleView::sense_pointer(const ImRect& content, ImGuiID transcript_id) {
  ImGuiIO& io = ImGui::GetIO();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  TranscriptResponse response;
  const bool item_shown = ImGui::ItemAdd(content, transcript_id);
  const bool hovered = item_shown && ImGui::ItemHoverable(content, transcript_id);
  const bool was_dragging = dragging_;
  response.hovered = hovered;
  response.pressed = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !touch_;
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
  return response;
}

// The scroll area: the rows inside it laid out exactly, the pointer sensed and the rows painted.
ConsoleView::ScrollOutcome ConsoleView::scroll_area(gui::Context& ui, Console& console, HostMeasure& measure,
                                                    const ImRect& area, std::optional<float> target,
                                                    bool user_scroll, float height) {
  const ImGuiID scope = console_scope(console.console_id);
  const float available_width = area.GetWidth();
  const auto& tops = console.tops();
  const float glyph = std::max(measure.glyph_width(BodyFont{gui::Family::Monospace, 13.0f}, U'M'), 1.0f);
  const bool horizontal = console.layout == ConsoleLayout::Console && !console.wrap;
  const float inner_width = std::max(available_width - ImGui::GetStyle().ScrollbarSize, 1.0f);
  auto content_width = [&](float available) {
    return horizontal ? std::max(available, static_cast<float>(console.content_chars) * glyph + 24)
                      : std::max(available, 60.0f);
  };
  const float bottom = std::max(tops.empty() ? 0.0f : tops.back(), 64.0f);
  ImGui::SetNextWindowContentSize(ImVec2(horizontal ? content_width(inner_width) : 0.0f, bottom));
  if (target) ImGui::SetNextWindowScroll(ImVec2(-1.0f, std::max(*target, 0.0f)));
  else if (console.follow && !user_scroll) ImGui::SetNextWindowScroll(ImVec2(-1.0f, bottom));
  ImGuiWindowFlags flags = ImGuiWindowFlags_AlwaysVerticalScrollbar | ImGuiWindowFlags_NoNavInputs;
  if (horizontal) flags |= ImGuiWindowFlags_HorizontalScrollbar;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  ImGui::BeginChild(ImHashStr("structured-transcript-scroll", 0, scope), ImVec2(available_width, height), false,
                    flags);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();

  ImGuiWindow* window = ImGui::GetCurrentWindow();
  scroll_window_ = window->ID;
  const ImRect visible = window->InnerRect;
  const float scroll_y = ImGui::GetScrollY();
  const float visible_height = visible.GetHeight();
  std::size_t first = console.row_at(std::max(scroll_y, 0.0f));
  std::size_t last = std::max(console.row_at(std::max(scroll_y + visible_height, 0.0f)), first);
  for (int pass = 0; pass < 3; ++pass) {
    if (!console.relayout(measure, VisibleRange{first, last}, console.layout_width)) break;
    ui.request_repaint();
    first = console.row_at(std::max(scroll_y, 0.0f));
    last = std::max(console.row_at(std::max(scroll_y + visible_height, 0.0f)), first);
  }
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = content_width(ImGui::GetContentRegionAvail().x);
  const float total = tops.empty() ? 0.0f : tops.back();
  const ImRect content(origin, ImVec2(origin.x + width, origin.y + std::max(total, 1.0f)));
  ImGui::ItemSize(ImVec2(width, std::max(total, 64.0f)));
  ScrollOutcome outcome;
  outcome.response = sense_pointer(content, ImHashStr("structured-transcript", 0, scope));
  paint(ui, console, outcome.response, first, last, origin.x, origin.y, width);
  console.scroll_offset = ImGui::GetScrollY();
  const bool scrollbar_active = ImGui::GetActiveID() == ImGui::GetWindowScrollbarID(window, ImGuiAxis_Y);
  outcome.pointer_in_view = ImGui::IsMouseHoveringRect(visible.Min, visible.Max, false);
  ImGui::EndChild();
  // A scroll by the user decides whether the view follows the newest output.
  if (user_scroll || scrollbar_active)
    console.follow = console.scroll_offset + visible_height >= std::max(total, 64.0f) - kBottomTolerance;
  return outcome;
}

// After the scroll area: the reading position, Escape and Ctrl+C.
void ConsoleView::after_scroll(gui::Context& ui, Console& console, const ScrollOutcome& outcome) {
  const TranscriptResponse& response = outcome.response;
  // The place is kept while the view follows too: a step up from the newest output is taken from it.
  if (console.follow) console.unseen = 0;
  console.capture_anchor();

  // Escape clears the selection while the transcript has (or just had) focus.
  if (transcript_focused_ || response.focused) {
    if (gui::take_key_presses(ui.events(), ImGuiKey_Escape, [](std::uint16_t) { return true; }))
      console.selection.reset();
  }
  transcript_focused_ = response.focused;

  // Ctrl+C belongs to this console only when it owns the selection and the composer has none of
  // its own.
  if (!console.selection) return;
  const auto* owner = ui.memory().find<std::uint64_t>(kCopyOwnerKey);
  const ImGuiInputTextState* field = ImGui::GetInputTextState(composer_id(console.console_id));
  const bool composer_selects = field && field->HasSelection();
  if ((!owner || *owner == console.console_id) && !composer_selects &&
      (response.hovered || response.focused || outcome.pointer_in_view)) {
    if (clipboard_events::take_copy_request(ui.events().all())) ui.shell().copy_text(console.selected_text());
  }
}

float ConsoleView::least_history_height(const Console& console) const {
  return history_above_ + smallest_history(console) + ImGui::GetStyle().ItemSpacing.y;
}

void ConsoleView::history_ui(gui::Context& ui, Console& console, float height) {
  HostMeasure measure(ui.fonts());
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float available_width = ImGui::GetContentRegionAvail().x;
  const ImRect area(origin, ImVec2(origin.x + available_width, origin.y + std::max(height, 0.0f)));
  if (ImGui::IsMouseHoveringRect(area.Min, area.Max) && take_ctrl_key(ui.events(), SDLK_f)) {
    find_open = true;
    focus_find_ = true;
  }

  const float top_before = ImGui::GetCursorPosY();
  if (console.trimmed) {
    theme::line("Older display history trimmed; provider context unchanged.", gui::Family::Proportional, 10.5f, kMuted)
        .paint(ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y);
    ImGui::Dummy(ImVec2(1, 14));
  }
  const std::optional<std::size_t> jump = find_bar(ui, console, available_width);
  history_above_ = ImGui::GetCursorPosY() - top_before;
  // Never taller than it is given, so that nothing it is laid beside lies under it.
  float H = std::max(height - history_above_ - ImGui::GetStyle().ItemSpacing.y, 1.0f);
  touch_scroll(ui);
  const bool user_scroll = user_scrolls();
  const std::optional<float> target = place(console, measure, jump, user_scroll, user_step(), available_width, H);
  after_scroll(ui, console, scroll_area(ui, console, measure, area, target, user_scroll, H));
}

void ConsoleView::rail_controls(gui::Context& ui, Console& console) {
  ImGui::PushOverrideID(console_scope(console.console_id));
  ImGui::SetNextItemWidth(100);
  if (ImGui::BeginCombo("##conversation-layout", layout_name(console.layout))) {
    for (ConsoleLayout choice : {ConsoleLayout::Console, ConsoleLayout::Chat, ConsoleLayout::Assistant}) {
      if (ImGui::Selectable(layout_name(choice), choice == console.layout)) console.choose_layout(choice);
    }
    ImGui::EndCombo();
  }
  const theme::Color accent = console.layout == ConsoleLayout::Assistant ? kMuted : kCyan;
  if (console.layout != ConsoleLayout::Assistant) {
    ImGui::SameLine();
    theme::Response chip = theme::ghost("wrap", kCyan, console.wrap, true);
    if (chip.hovered) ImGui::SetTooltip("Wrap long lines to the panel width");
    if (chip.clicked) console.toggle_wrap();
  }
  ImGui::SameLine();
  theme::Response find = theme::ghost("find", accent, find_open, true);
  if (find.hovered) ImGui::SetTooltip("Find in this console (Ctrl+F)");
  if (find.clicked) {
    find_open = !find_open;
    focus_find_ = find_open;
  }
  ImGui::SameLine();
  theme::Response copy = theme::ghost("copy", accent, false, console.selection.has_value());
  if (copy.hovered) ImGui::SetTooltip("Copy the selected transcript text (Ctrl+C)");
  if (copy.clicked) ui.shell().copy_text(console.selected_text());
  ImGui::SameLine();
  theme::Response newest =
      theme::ghost(console.newest_chip_label(), console.unseen > 0 ? kPink : accent, console.follow, true);
  if (newest.hovered) ImGui::SetTooltip("Return to the newest output");
  if (newest.clicked) {
    console.follow = true;
    console.unseen = 0;
    console.scroll_anchor.reset();
    jump_to_end = true;
  }
  ImGui::PopID();
}

}  // namespace structured_console
