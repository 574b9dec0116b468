/*
 * Wraps ImGui and theme widgets so that drawing one also leaves an entry in a single shared frame
 * record, which the lookups at the top then search. Plain text is noted by its string and colour,
 * while interactive items go through `note_control`, which reads ImGui's last-item rectangle and
 * so has to follow its widget directly. Entries pile up in drawing order until `clear` runs, and
 * no drawing step here calls it. The lookups return pointers into the record's vectors, so a
 * result is good only until the next drawing step or `clear`.
 */
#include "manager_view/draw.hpp"

#include <algorithm>

#include "gui/shadow.hpp"
#include "theme/gradients.hpp"
#include "theme/controls.hpp"
#include "theme/widgets.hpp"

namespace manager_view {

namespace {
FrameRecord g_record;
}

FrameRecord& last_frame() { return g_record; }

void FrameRecord::clear() {
  controls.clear();
  texts.clear();
  meters.clear();
  cards.clear();
  card_rects.clear();
}

// Compares the whole recorded label, including prefixes such as "input:", "check:" or "section:".
// With duplicate labels the first one drawn wins; null when none matches.
const DrawnControl* FrameRecord::control(std::string_view label) const {
  for (const DrawnControl& c : controls) {
    if (c.label == label) return &c;
  }
  return nullptr;
}

// An empty needle is found in any string, so it yields the first text recorded, or null for an
// empty record.
const DrawnText* FrameRecord::text(std::string_view needle) const {
  for (const DrawnText& t : texts) {
    if (t.text.find(needle) != std::string::npos) return &t;
  }
  return nullptr;
}

const DrawnText* FrameRecord::exact(std::string_view wanted) const {
  for (const DrawnText& t : texts) {
    if (t.text == wanted) return &t;
  }
  return nullptr;
}

namespace draw {

namespace {

// Copies the characters, because the view may point at a temporary that is gone before the record
// is read.
void note(std::string_view s, theme::Color colour) { g_record.texts.push_back({std::string(s), colour}); }

void note_control(std::string label, bool enabled, const char* hint = nullptr) {
  // A control inside a disabled area (a board that cannot be changed now) is recorded disabled.
  enabled = enabled && !(GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled);
  // The rectangle is that of the last submitted item; another item submitted between the widget
  // and this call would be recorded in its place.
  g_record.controls.push_back(
      {std::move(label), ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()), enabled, hint ? hint : ""});
}

// One line of text on a row of controls, centred on their height.
void line_text(std::string_view s, theme::Color colour, ImFont* font) {
  note(s, colour);
  // The font goes on before the alignment, which works from the current font size; in the other
  // order the line would be aligned for the previous font.
  ImGui::PushFont(font);
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

}  // namespace

void text(std::string_view s, theme::Color colour, float size) {
  note(s, colour);
  ImGui::PushFont(theme::font(gui::Family::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  // Zero wraps at the right edge of the window's content region; a negative value would turn
  // wrapping off.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void small(std::string_view s, theme::Color colour) { text(s, colour, SMALL); }

void strong(std::string_view s, float size, theme::Color colour) { text(s, colour, size); }

void next_text(std::string_view s, theme::Color colour, float size) {
  ImFont* font = theme::font(gui::Family::Proportional, size);
  // Measured with the same font and size it is drawn in, on one unwrapped line, and before
  // anything is submitted, since the choice of row has to come first.
  next_in_row(font->CalcTextSizeA(size, FLT_MAX, 0, s.data(), s.data() + s.size()).x);
  line_text(s, colour, font);
}

void same_line_text(std::string_view s, theme::Color colour, float size) {
  ImGui::SameLine();
  line_text(s, colour, theme::font(gui::Family::Proportional, size));
}

void meter(std::string_view label, std::string_view value, float fraction) {
  const std::string text = std::string(label) + " · " + std::string(value);
  note(text, GREY);
  g_record.meters.push_back({text, fraction});
  theme::meter(label, value, fraction);
}

bool button(const char* label, bool enabled, const char* disabled_hint) {
  // Begin and end run whatever `enabled` is, which keeps ImGui's disabled stack balanced. The area
  // is closed before recording, so the flag `note_control` tests then describes only an enclosing
  // disabled area.
  ImGui::BeginDisabled(!enabled);
  const bool clicked = theme::button(label);
  ImGui::EndDisabled();
  note_control(label, enabled, disabled_hint);
  // ImGui reports a disabled item as not hovered unless this flag is passed, so without it the
  // hint would never show.
  if (!enabled && disabled_hint && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("%s", disabled_hint);
  }
  return clicked && enabled;
}

bool small_button(const char* label, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::SmallButton(label);
  ImGui::EndDisabled();
  note_control(label, enabled);
  return clicked && enabled;
}

void chip(std::string_view glyph, std::string_view label, theme::Color colour, float size) {
  note(std::string(glyph) + " " + std::string(label), colour);
  ImFont* font = theme::font(gui::Family::Proportional, size);
  ImGui::PushFont(font);
  const ImVec2 g = ImGui::CalcTextSize(glyph.data(), glyph.data() + glyph.size());
  const ImVec2 t = ImGui::CalcTextSize(label.data(), label.data() + label.size());
  // Padding of 7 at both ends and a gap of 5: a glyph 10 wide and a label 40 wide give 7 + 10 + 5
  // + 40 + 7 = 69, with the label starting at 22. The height adds 3 above and 3 below the taller
  // text.
  const ImVec2 size2(7 + g.x + 5 + t.x + 7, std::max(g.y, t.y) + 6);
  // Taken before the `Dummy`, which moves the cursor on. The `Dummy` reserves the chip's space in
  // the layout, as drawing straight into the draw list takes none.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size2);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(at, ImVec2(at.x + size2.x, at.y + size2.y), theme::col(theme::mix(theme::rgb(0x28282C), colour, 0.22f)),
                      3.0f);
  list->AddText(font, ImGui::GetFontSize(), ImVec2(at.x + 7, at.y + 3), theme::col(colour), glyph.data(),
                glyph.data() + glyph.size());
  list->AddText(font, ImGui::GetFontSize(), ImVec2(at.x + 7 + g.x + 5, at.y + 3), theme::col(colour), label.data(),
                label.data() + label.size());
  ImGui::PopFont();
}

void input(const char* id, const char* hint, std::string& value, float width) {
  ImGui::SetNextItemWidth(width);
  theme::input_text_with_hint(id, hint, &value);
  // Recorded by its hint rather than its id, so fields sharing a hint share a label and `control`
  // finds the first.
  note_control(std::string("input:") + hint, true);
}

void multiline(const char* id, const char* hint, std::string& value, int rows, bool enabled, float room) {
  const float height = ImGui::GetTextLineHeight() * static_cast<float>(rows) + ImGui::GetStyle().FramePadding.y * 2;
  ImGui::BeginDisabled(!enabled);
  // A negative width is measured from the right edge, so a `room` of 60 ends the field 60 points
  // short of it. Zero would mean ImGui's default width, hence `-FLT_MIN` to fill the line.
  theme::input_text_multiline_with_hint(id, hint, &value, ImVec2(room > 0.0f ? -room : -FLT_MIN, height));
  ImGui::EndDisabled();
  note_control(std::string("input:") + hint, enabled);
}

bool checkbox(const char* label, bool& value) {
  const bool changed = theme::checkbox(label, &value);
  note_control(std::string("check:") + label, true);
  return changed;
}

bool begin_combo(const char* label, const std::string& preview, float width) {
  // The label reads before its box, so a row of boxes never seems to label the next one.
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(GREY));
  ImGui::TextUnformatted(label);
  ImGui::PopStyleColor();
  ImGui::SameLine();
  // In a narrow main area the box takes what is left of the line, its arrow kept in sight and
  // its choice cut with "…".
  constexpr float least_box = 64;
  // Measured after the label, so only the rest of the line counts. With a `width` of 200, 150
  // points left give 150, and 40 left give the minimum of 64 even though that overruns the line.
  const float box = std::max(std::min(width, ImGui::GetContentRegionAvail().x), least_box);
  ImGui::SetNextItemWidth(box);
  const std::string id = std::string("##") + label;
  const ImGuiStyle& style = ImGui::GetStyle();
  // Leaves out the arrow, a square of the frame height, and the padding on both sides: a box of
  // 150 with a frame height of 20 and padding of 4 leaves 122 for the text.
  const std::string shown = theme::fitted_text(preview, box - ImGui::GetFrameHeight() - style.FramePadding.x * 2);
  const bool open = theme::begin_combo(id.c_str(), shown.c_str());
  // Records the full preview, so a lookup does not depend on how much of it fitted.
  note_control(std::string(label) + ": " + preview, true);
  return open;
}

void end_combo() { ImGui::EndCombo(); }

// Counts the full `box`, not the narrowed one, so a caller can ask `next_in_row` for room before
// `begin_combo` has to shrink it.
float combo_width(const char* label, float box) {
  return ImGui::CalcTextSize(label).x + ImGui::GetStyle().ItemSpacing.x + box;
}

void next_in_row(float width) { theme::same_line_if_fits(width); }

float button_width(const char* label) { return theme::button_width(label); }

bool selectable(const std::string& label, bool selected) {
  const bool clicked = ImGui::Selectable(label.c_str(), selected);
  note_control(label, true);
  return clicked;
}

bool section(const char* label, bool open_at_first) {
  // The default-open flag only sets the state ImGui starts with; after that the user's own opening
  // and closing decides.
  const bool open = theme::section_header(label, open_at_first ? ImGuiTreeNodeFlags_DefaultOpen : 0);
  note_control(std::string("section:") + label, true);
  return open;
}

void rule(std::string_view title, theme::Color colour) {
  note(title, colour);
  ImGui::Dummy(ImVec2(0, 6));
  theme::tron_rule(title, colour);
}

void tinted(theme::Color accent, const std::function<void()>& content) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  // The frame's size is known only once `content` has been laid out, yet its background must lie
  // beneath. The slot set aside here lets the background be painted afterwards without covering
  // the content.
  theme::Slots slots(list, 1);
  ImGui::Dummy(ImVec2(0, 4));
  // The 24 taken off is the margin's two 12s: 300 points available give 276 for the content, and
  // the floor of 40 keeps the width positive in a very narrow area.
  const ImRect r = theme::frame(theme::Margin{12, 12, 10, 10}, std::max(ImGui::GetContentRegionAvail().x - 24, 40.0f),
                                content);
  slots.paint(0);
  // Shadow, fill and border go in this order because later shapes cover earlier ones. The alpha
  // casts truncate: 0.16 gives 40 and the border's 0.85 gives 216.
  gui::soft_shadow(list, r.Min.x, r.Min.y, r.Max.x, r.Max.y, 10.0f,
                   gui::Shadow{0, 0, 18, 1, static_cast<std::uint8_t>(0.16f * 255)});
  list->AddRectFilled(r.Min, r.Max, theme::col(theme::mix(theme::rgb(0x080809), accent, 0.08f)), 10.0f);
  list->AddRect(r.Min, r.Max, theme::col(theme::Color{accent.r, accent.g, accent.b, static_cast<std::uint8_t>(0.85f * 255)}), 10.0f, 0, 1.4f);
  slots.finish();
  ImGui::Dummy(ImVec2(0, 4));
}

}  // namespace draw

}  // namespace manager_view
