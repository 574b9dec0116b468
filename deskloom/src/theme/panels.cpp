/*
 * Paints task cards, step marks and a framed panel, and lays out wrapping rows and small labels.
 * Grounds whose size is known after their content has run go into draw slots reserved beforehand:
 * the slots are filled back to front, then closed with finish(). Rails share a per-thread stack:
 * rail() pushes an entry, its content calls rail_item() just before submitting an item, and the
 * entry goes once the content returns.
 */
#include "theme/panels.hpp"

#include <algorithm>
#include <string>

#include "theme/gradients.hpp"

namespace theme {

// Selection counts as full lift, whatever `lift` says. At rest the shadow is 6 down at alpha 120
// and the strip 2 tall; selected gives 10, 190 and 3. The accent's share of the body top runs from
// 0.07 to 0.15, plus 0.05 on hover.
TaskCardLook task_card_look(Color accent, bool selected, bool hovered, float lift) {
  const float t = std::clamp(lift, 0.0f, 1.0f);
  const float d = selected ? 1.0f : t;
  const float m = 0.08f * d + 0.07f + (hovered ? 0.05f : 0.0f);
  TaskCardLook look;
  look.shadow_offset = 4 * d + 6;
  look.shadow_alpha = static_cast<std::uint8_t>(std::clamp(70 * d + 120, 0.0f, 255.0f));
  look.body_top = mix(rgb(0x343437), accent, m);
  look.body_bottom = mix(rgb(0x222224), accent, 0.4f * m);
  look.strip_height = 2 + d;
  look.strip = selected ? mix(EDGE, accent, 1) : mix(EDGE, accent, 0.4f + 0.6f * t);
  return look;
}

void paint_task_card(ImDrawList* list, TaskCardSlots& card_slots, const ImRect& card, Color accent, bool selected,
                     bool hovered, float lift) {
  Slots& slots = card_slots.slots();
  if (!painter_invisible()) {
    const TaskCardLook look = task_card_look(accent, selected, hovered, lift);
    slots.paint(0);
    list->AddRectFilled(ImVec2(card.Min.x, card.Min.y + look.shadow_offset),
                        ImVec2(card.Max.x, card.Max.y + look.shadow_offset), IM_COL32(0, 0, 0, look.shadow_alpha), 7);
    slots.paint(1);
    gradient_quad(list, card, look.body_top, look.body_top, look.body_bottom, look.body_bottom);
    slots.paint(2);
    list->AddRectFilled(card.Min, ImVec2(card.Max.x, card.Min.y + look.strip_height), col(look.strip), 7,
                        ImDrawFlags_RoundCornersTop);
  }
  // Runs even when nothing was painted, so the reserved slots are closed on both paths.
  slots.finish();
}

void paint_step_mark(ImDrawList* list, const ImRect& rect, StepGlyph glyph, Color colour) {
  const ImVec2 c = rect.GetCenter();
  const float h = std::min(rect.GetWidth(), rect.GetHeight()) / 2;
  const ImU32 k = col(colour);
  // Offsets are in units of half the shorter side, so a glyph keeps its proportions in an oblong
  // rect: 16 by 20 gives h = 8. Positive dy points down.
  auto at = [&](float dx, float dy) { return ImVec2(c.x + dx * h, c.y + dy * h); };
  switch (glyph) {
    case StepGlyph::Ring: list->AddCircle(c, 0.6f * h, k, 16, 1.3f); break;
    case StepGlyph::Play: list->AddTriangleFilled(at(-0.5f, -0.75f), at(0.8f, 0), at(-0.5f, 0.75f), k); break;
    case StepGlyph::Check:
      list->AddLine(at(-0.7f, 0), at(-0.1f, 0.6f), k, 1.6f);
      list->AddLine(at(-0.1f, 0.6f), at(0.8f, -0.7f), k, 1.6f);
      break;
    case StepGlyph::Cross:
      list->AddLine(at(-0.6f, -0.6f), at(0.6f, 0.6f), k, 1.6f);
      list->AddLine(at(0.6f, -0.6f), at(-0.6f, 0.6f), k, 1.6f);
      break;
    case StepGlyph::Dash: list->AddLine(at(-0.7f, 0), at(0.7f, 0), k, 1.6f); break;
  }
}

// Starts 2 below the top and repeats each 3 points: 0..10 gives 2, 5 and 8. A span of 2 or less
// gives none.
std::vector<float> scan_line_tops(float y0, float y1) {
  std::vector<float> tops;
  for (float y = y0 + 2; y < y1; y += 3) tops.push_back(y);
  return tops;
}

ImRect tron_panel(Color accent, const std::function<void()>& content) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Reserved before the content draws, because the frame's rectangle is known only afterwards yet
  // its ground must lie beneath the text.
  Slots slots(list, 3);
  const ImRect p = frame(Margin{16, 16, 12, 12}, 0, content);
  if (!painter_invisible()) {
    slots.paint(0);
    gradient_quad(list, p, mix(RAISED, accent, 0.035f), mix(RAISED, accent, 0.015f), WELL, WELL);
    slots.paint(1);
    const ImU32 scan = col(scaled(accent, 0.035f));
    for (float y : scan_line_tops(p.Min.y, p.Max.y)) list->AddRectFilled(ImVec2(p.Min.x, y), ImVec2(p.Max.x, y + 1), scan);
    slots.paint(2);
    // Three bands from the same top edge, each shorter and stronger than the last, add up to a
    // glow that fades downwards.
    list->AddRectFilled(p.Min, ImVec2(p.Max.x, p.Min.y + 6), col(scaled(accent, 0.1f)));
    list->AddRectFilled(p.Min, ImVec2(p.Max.x, p.Min.y + 3), col(scaled(accent, 0.18f)));
    list->AddRectFilled(p.Min, ImVec2(p.Max.x, p.Min.y + 1.4f), col(accent));
    stroke_inside(list, p, 2, 1, scaled(accent, 0.45f));
  }
  slots.finish();
  return p;
}

namespace {
struct RailState {
  bool first = true;
  float right = 0;
};
// A stack, so a rail inside another one measures against its own right edge and the outer entry is
// intact afterwards.
thread_local std::vector<RailState> g_rails;
}  // namespace

void rail_item(float width) {
  if (g_rails.empty()) return;
  RailState& rail = g_rails.back();
  // Measures from the last submitted item. With the edge at 300 and that item ending at 200, a
  // width of 91 still fits (200 + 9 + 91) and 92 wraps. The first item never joins the line of
  // whatever preceded the rail.
  if (!rail.first && ImGui::GetItemRectMax().x + 9 + width <= rail.right) ImGui::SameLine(0, 9);
  rail.first = false;
}

void rail(const std::function<void()>& content) {
  const float width = ImGui::GetContentRegionAvail().x;
  // The right edge is taken in screen coordinates before the frame opens, to match the item
  // rectangles rail_item() compares it with.
  g_rails.push_back(RailState{true, ImGui::GetCursorScreenPos().x + width});
  const ImRect f = frame(Margin{0, 0, 4, 4}, width, [&] { with_item_spacing(ImVec2(9, 4), content); });
  g_rails.pop_back();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(f.Min.x, f.Max.y - 0.5f), ImVec2(f.Max.x, f.Max.y - 0.5f), col(HAIRLINE), 1);
}

void section_label(std::string_view text) {
  with_item_spacing(ImVec2(6, ImGui::GetStyle().ItemSpacing.y), [&] {
    const gui::TextLayout label = line(upper(text), gui::Family::Monospace, 10.5f, TEXT_DIM);
    // The row is at least 18 tall, and the text is centred in it by its own height.
    Response r = allocate(ImVec2(label.width, std::max(label.height, 18.0f)), Sense::Hover);
    label.paint(ImGui::GetWindowDrawList(), r.rect.Min.x, r.rect.GetCenter().y - label.height / 2);
  });
}

}  // namespace theme
