/*
 * Draws the sidebar's cards and the small marks that show a status. A card lays out its content
 * first and paints its ground and outline afterwards, because their size and hover colour depend
 * on the finished rectangle. A mark takes the status text through two steps, text to glyph and
 * glyph to colour, and then picks its shape by the same glyph, so shape and colour agree.
 */
#include "theme/roster.hpp"

#include <algorithm>

namespace theme {

Response roster_card(bool selected, Color accent, float reserve, const std::function<void()>& content) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Reserved before the content runs and filled after it, so that the ground can lie under content
  // that is already drawn.
  Slots slots(list, 2);
  // With 200 points available and a reserve of 30 the card is 170 wide; a negative reserve counts
  // as 0, and one beyond the available width leaves 0.
  const float width = std::max(ImGui::GetContentRegionAvail().x - std::max(reserve, 0.0f), 0.0f);
  // Outer margin 2 above and below; the card's rectangle includes it.
  const ImRect k = frame(Margin{0, 0, 2, 2}, width, [&] {
    // The 16 is the two side margins of 8, so the content and its margins together fill the card's
    // width.
    frame(Margin{8, 8, 7, 7}, std::max(width - 16, 0.0f), [&] { with_item_spacing(ImVec2(8, ImGui::GetStyle().ItemSpacing.y), content); });
  });
  const bool hovered = pointer_over(k);
  if (!painter_invisible()) {
    slots.paint(0);
    // Selection wins over hover: a selected card looks the same under the pointer.
    const Color fill = selected ? mix(PRESSED, accent, 0.22f) : hovered ? scaled(HOVER, 0.9f) : scaled(RAISED, 0.55f);
    list->AddRectFilled(k.Min, k.Max, col(fill), 2);
    slots.paint(1);
    stroke_inside(list, k, 2, 1, selected ? accent : HAIRLINE);
  }
  slots.finish();
  Response r;
  r.rect = k;
  r.hovered = hovered;
  return r;
}

// Text that matches no word, the empty text included, falls through to Unknown.
StateGlyph state_glyph(std::string_view s) {
  if (s == "Working") return StateGlyph::Working;
  if (s == "Needs input") return StateGlyph::NeedsInput;
  if (s == "Ready" || s == "Running") return StateGlyph::Ready;
  if (s == "Setup") return StateGlyph::Setup;
  if (s == "Connecting") return StateGlyph::Connecting;
  if (s == "Starting") return StateGlyph::Starting;
  if (s == "Exited" || s == "Stopped") return StateGlyph::Stopped;
  return StateGlyph::Unknown;
}

// Glyphs share colours, amber for both Working and NeedsInput, so only the shape tells those two
// apart.
Color state_colour(StateGlyph glyph) {
  switch (glyph) {
    case StateGlyph::Working: case StateGlyph::NeedsInput: return AMBER;
    case StateGlyph::Ready: return GREEN;
    case StateGlyph::Setup: case StateGlyph::Connecting: case StateGlyph::Starting: return CYAN;
    case StateGlyph::Stopped: case StateGlyph::Unknown: return SLATE;
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new glyph is not handled.
  return SLATE;
}

void roster_state_mark(std::string_view state) {
  // The item is 9 by 9 for every glyph, so a change of state does not shift what follows.
  Response r = allocate(ImVec2(9, 9), Sense::Hover);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 c = r.rect.GetCenter();
  const float R = 4.5f;
  const StateGlyph glyph = state_glyph(state);
  const ImU32 k = col(state_colour(glyph));
  switch (glyph) {
    case StateGlyph::Working:
      list->AddCircleFilled(c, 0.78f * R, k, 16);
      // The upper-right quarter is blacked out; the ring drawn last keeps the outline whole.
      list->PushClipRect(ImVec2(c.x, c.y - R), ImVec2(c.x + R, c.y), true);
      list->AddRectFilled(ImVec2(c.x, c.y - R), ImVec2(c.x + R, c.y), col(VOID));
      list->PopClipRect();
      list->AddCircle(c, 0.78f * R, k, 16, 1);
      break;
    case StateGlyph::NeedsInput:
      list->AddTriangleFilled(ImVec2(c.x, c.y - 0.9f * R), ImVec2(c.x + 0.9f * R, c.y + 0.7f * R),
                              ImVec2(c.x - 0.9f * R, c.y + 0.7f * R), k);
      break;
    case StateGlyph::Ready:
      list->AddCircleFilled(c, 0.72f * R, k, 16);
      break;
    case StateGlyph::Setup:
      list->AddCircle(c, 0.75f * R, k, 16, 1.2f);
      list->AddCircleFilled(c, 0.28f * R, k, 8);
      break;
    case StateGlyph::Connecting:
      list->AddCircle(c, 0.75f * R, k, 16, 1.2f);
      break;
    case StateGlyph::Starting:
      list->AddLine(ImVec2(c.x, c.y - 0.45f * R), ImVec2(c.x, c.y - 0.95f * R), k, 1.2f);
      list->AddLine(ImVec2(c.x + 0.45f * R, c.y), ImVec2(c.x + 0.95f * R, c.y), k, 1.2f);
      list->AddLine(ImVec2(c.x, c.y + 0.45f * R), ImVec2(c.x, c.y + 0.95f * R), k, 1.2f);
      list->AddLine(ImVec2(c.x - 0.45f * R, c.y), ImVec2(c.x - 0.95f * R, c.y), k, 1.2f);
      break;
    case StateGlyph::Stopped: {
      const float h = 1.25f * R / 2;
      list->AddRectFilled(ImVec2(c.x - h, c.y - h), ImVec2(c.x + h, c.y + h), k, 1);
      break;
    }
    case StateGlyph::Unknown: {
      const float h = 1.25f * R / 2;
      // Same square as Stopped, but hollow. The colour is named directly and matches what
      // state_colour gives for Unknown; change both together.
      stroke_inside(list, ImRect(c.x - h, c.y - h, c.x + h, c.y + h), 1, 1.2f, SLATE);
      break;
    }
  }
}

}  // namespace theme
