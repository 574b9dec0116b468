/*
 * Draws the texts, buttons, inputs and cards of the plans page through ImGui and notes each of
 * them in one shared frame record. render() empties that record before drawing, the helpers append
 * to it in drawing order, and last_frame() exposes the same object for lookup. card() sets a wrap
 * position that text() and selectable() read back, which keeps nested content inside the card's
 * right edge.
 */
#include "plans_view/widgets.hpp"

#include <algorithm>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "gui/context.hpp"
#include "gui/shadow.hpp"
#include "theme/widgets.hpp"

namespace plans_view {

// Matches the whole label and returns the first hit in drawing order, so a label drawn in several
// cards finds the topmost one. The pointer leads into the vector and goes stale once the record
// grows or is reset.
const DrawnControl* FrameRecord::control(std::string_view label) const {
  for (const DrawnControl& c : controls)
    if (c.label == label) return &c;
  return nullptr;
}

const DrawnText* FrameRecord::text(std::string_view needle) const {
  for (const DrawnText& t : texts)
    if (t.text.find(needle) != std::string::npos) return &t;
  return nullptr;
}

const FrameRecord& last_frame() { return widgets::record(); }

namespace widgets {
namespace {

constexpr gui::Shadow CARD_SHADOW{0, 3, 10, 0, 120};
constexpr float CARD_ROUNDING = 6.0f;

// Reads the rectangle of the last submitted item, so it has to run before anything else is
// submitted.
void remember(const char* label, bool enabled, const char* disabled_hint = nullptr) {
  record().controls.push_back(DrawnControl{label, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()), enabled,
                                           !enabled && disabled_hint ? disabled_hint : ""});
}

// The visible part of a label: ImGui hides what follows "##".
std::string visible(const char* label) {
  std::string_view s(label);
  return std::string(s.substr(0, s.find("##")));
}

}  // namespace

FrameRecord& record() {
  // One record for the whole process; it outlives the frame, so it can still be searched after
  // drawing ends.
  static FrameRecord frame;
  return frame;
}

void text(std::string_view s, float size, theme::Color colour) {
  gui::LayoutOptions options;
  float wrap = ImGui::GetContentRegionAvail().x;
  // Inside a card the wrap position set by the card is the right edge.
  const ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->DC.TextWrapPos > 0) wrap = std::min(wrap, ImGui::CalcWrapWidthForPos(window->DC.CursorPos, window->DC.TextWrapPos));
  options.wrap_width = std::max(wrap, 40.0f);
  const gui::TextLayout layout =
      theme::layout({gui::TextSection{std::string(s), gui::Family::Proportional, size, theme::col(colour)}}, options);
  // The position is taken before Dummy moves the cursor. Painting into the draw list reserves no
  // room, so Dummy claims it, at least one line of `size` high even for empty text.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(std::max(layout.width, 1.0f), std::max(layout.height, size)));
  layout.paint(ImGui::GetWindowDrawList(), at.x, at.y);
  record().texts.push_back(DrawnText{std::string(s), size, colour});
}

void small(std::string_view s) { text(s, SMALL, theme::TEXT_DIM); }

namespace {

void centred_line(std::string_view s, float size, theme::Color colour, float line_height) {
  const gui::TextLayout layout = theme::line(s, gui::Family::Proportional, size, colour);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(layout.width, line_height));
  // With a row 20 high and text 14 high, the text starts 3 below the top.
  layout.paint(ImGui::GetWindowDrawList(), at.x, at.y + (line_height - layout.height) / 2);
  record().texts.push_back(DrawnText{std::string(s), size, colour});
}

}  // namespace

void row_text(std::string_view s, float size, theme::Color colour, bool small_buttons) {
  centred_line(s, size, colour, small_buttons ? ImGui::GetTextLineHeight() : ImGui::GetFrameHeight());
}

void inline_text(std::string_view s, float size, theme::Color colour) {
  const float width = theme::line(s, gui::Family::Proportional, size, colour).width;
  // This may move the cursor up to the previous item's line, so the room left is measured again
  // afterwards to choose between one line and wrapping.
  theme::same_line_if_fits(width);
  // Wider than a whole line: wrapped on lines of its own.
  if (ImGui::GetContentRegionAvail().x < width) text(s, size, colour);
  else centred_line(s, size, colour, ImGui::GetFrameHeight());
}

bool button(const char* label, bool enabled, const char* disabled_hint) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button(label);
  ImGui::EndDisabled();
  remember(visible(label).c_str(), enabled, disabled_hint);
  // ImGui reports a disabled item as not hovered unless this flag is given. Callers may pass a
  // hint at all times, since it shows only while the button is disabled.
  if (!enabled && disabled_hint && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", disabled_hint);
  return clicked && enabled;
}

bool small_button(const char* label, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::SmallButton(label);
  ImGui::EndDisabled();
  remember(visible(label).c_str(), enabled);
  return clicked && enabled;
}

bool selectable(const std::string& label, bool selected, theme::Color colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  // Inside a card the selection ends at the card's inner edge.
  float width = 0;
  const ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Outside a card the width stays 0, which lets ImGui stretch the item over the available room.
  if (window->DC.TextWrapPos > 0) width = ImGui::CalcWrapWidthForPos(window->DC.CursorPos, window->DC.TextWrapPos);
  const bool clicked = ImGui::Selectable(label.c_str(), selected, 0, ImVec2(width, 0));
  ImGui::PopStyleColor();
  remember(visible(label.c_str()).c_str(), true);
  return clicked;
}

void input(const char* id, const char* hint, std::string& value, float width) {
  ImGui::SetNextItemWidth(width);
  ImGui::InputTextWithHint(id, hint, &value);
  remember((std::string("input:") + hint).c_str(), true);
}

void card(const char* id, const std::function<void()>& content) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  theme::Slots slots(list, 1);
  ImGui::PushID(id);
  // The 20 is the left and right margin of 10 each: 300 available gives 280 inside.
  const float inner = std::max(ImGui::GetContentRegionAvail().x - 20.0f, 40.0f);
  // Wrap positions count from the window's left: a cursor at 8 with 280 inside gives 8 + 10 + 280
  // = 298, the inner right edge.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner + 10.0f);
  const ImRect rect = theme::frame(theme::Margin{10, 10, 8, 8}, inner, content);
  ImGui::PopTextWrapPos();
  ImGui::PopID();
  // The card's size is known only once its content has been laid out, so the shadow, fill and
  // outline are drawn last but into the slot set aside earlier; drawn on top, the fill would cover
  // the content.
  slots.paint(0);
  gui::soft_shadow(list, rect.Min.x, rect.Min.y, rect.Max.x, rect.Max.y, CARD_ROUNDING, CARD_SHADOW);
  list->AddRectFilled(rect.Min, rect.Max, theme::col(theme::BASE), CARD_ROUNDING);
  theme::stroke_inside(list, rect, CARD_ROUNDING, 1.0f, theme::HAIRLINE);
  slots.finish();
  ImGui::Dummy(ImVec2(0, 2));
}

void copy_to_clipboard(const std::string& text) {
  if (gui::has_current()) gui::current().shell().copy_text(text);
}

}  // namespace widgets
}  // namespace plans_view
