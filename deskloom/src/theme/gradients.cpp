/*
 * Writes coloured vertices straight into the toolkit's draw list and builds the theme's
 * decorations from them. `gradient_quad` is the base, and the renderer blends between its four
 * corner colours. `brand_bar` only paints into a given rectangle, while `tron_rule` and
 * `header_divider` also take layout space and move the cursor.
 */
#include "theme/gradients.hpp"

#include <algorithm>
#include <cmath>

namespace theme {

namespace {

// The renderer blends straight colours, so a fully transparent corner takes the colour of a
// neighbour at alpha 0: the ramp then fades in opacity instead of darkening through black.
void add_vertex_beside(ImDrawList* list, ImVec2 pos, Color colour, Color neighbour) {
  list->_VtxWritePtr->pos = pos;
  list->_VtxWritePtr->uv = list->_Data->TexUvWhitePixel;
  // Keeps the neighbour's red, green and blue and clears its alpha. Where both are transparent
  // there is no ramp to protect, and the colour is used as it is.
  list->_VtxWritePtr->col = colour.a == 0 && neighbour.a != 0 ? (col(neighbour) & ~IM_COL32_A_MASK) : col(colour);
  list->_VtxWritePtr++;
}

}  // namespace

// The caller must have reserved room with `PrimReserve` and must advance `_VtxCurrentIdx` itself.
void add_vertex(ImDrawList* list, ImVec2 pos, Color colour) { add_vertex_beside(list, pos, colour, colour); }

void gradient_quad(ImDrawList* list, const ImRect& r, Color tl, Color tr, Color bl, Color br) {
  // Prefers the corner beside it and falls back to the one above or below. In the divider's glow
  // both bottom corners are transparent, so each borrows from the top.
  auto beside = [](Color partner, Color other) { return partner.a != 0 ? partner : other; };
  list->PrimReserve(6, 4);
  // Read after `PrimReserve`, which can restart the index count when 16-bit indices run out.
  const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
  add_vertex_beside(list, r.Min, tl, beside(tr, bl));
  add_vertex_beside(list, ImVec2(r.Max.x, r.Min.y), tr, beside(tl, br));
  add_vertex_beside(list, ImVec2(r.Min.x, r.Max.y), bl, beside(br, tl));
  add_vertex_beside(list, r.Max, br, beside(bl, tr));
  const ImDrawIdx idx[6] = {0, 1, 2, 2, 1, 3};
  for (ImDrawIdx i : idx) *list->_IdxWritePtr++ = static_cast<ImDrawIdx>(base + i);
  list->_VtxCurrentIdx += 4;
}

// Spreads 24 slices over the four spans between five stops. Edge 9 gives t = 1.5, halfway from
// stop 1 to stop 2. Edge 24 gives t = 4, which has no next stop, so it returns the last colour.
// `edge` must not be negative.
Color brand_edge_colour(int edge) {
  float t = std::min(static_cast<float>(edge) / 24.0f, 1.0f) * 4.0f;
  int k = static_cast<int>(std::floor(t));
  if (k + 1 <= 4) return mix(BRAND_STOPS[k], BRAND_STOPS[k + 1], t - static_cast<float>(k));
  return PINK;
}

void brand_bar(ImDrawList* list, const ImRect& rect) {
  const float w = rect.GetWidth() / 24.0f;
  for (int i = 0; i < 24; ++i) {
    const float x = rect.Min.x + w * static_cast<float>(i);
    const Color left = brand_edge_colour(i), right = brand_edge_colour(i + 1);
    // Each slice runs 0.6 into the next so that no seam shows between them; the last one passes
    // the rectangle's right edge by as much.
    gradient_quad(list, ImRect(x, rect.Min.y, x + w + 0.6f, rect.Max.y), left, right, left, right);
  }
}

void tron_rule(std::string_view label, Color accent) {
  // The toolkit adds the item spacing after this, so the whole gap is 20; the closing `Dummy`
  // makes 6 in the same way.
  ImGui::Dummy(ImVec2(0, 20 - ImGui::GetStyle().ItemSpacing.y));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(12, ImGui::GetStyle().ItemSpacing.y));
  const gui::TextLayout text = line(spaced(label), gui::Family::Monospace, 10.5f, TEXT);
  const float row_height = std::max(18.0f, text.height);
  Response label_space = allocate(ImVec2(text.width, row_height), Sense::Hover);
  ImDrawList* list = ImGui::GetWindowDrawList();
  text.paint(list, label_space.rect.Min.x, label_space.rect.Min.y + (row_height - text.height) / 2);
  ImGui::SameLine();
  const float available = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  // Centres the 8-high strip on the label's row: 5 down in a row of 18.
  ImGui::SetCursorScreenPos(ImVec2(cursor.x, cursor.y + (row_height - 8) / 2));
  Response rule = allocate(ImVec2(available, 8), Sense::Hover);
  const float top = (rule.rect.Min.y + rule.rect.Max.y) / 2 - 0.5f;
  const Color start = scaled(accent, 0.85f);
  gradient_quad(list, ImRect(rule.rect.Min.x, top, rule.rect.Min.x + available, top + 1), start, TRANSPARENT, start,
                TRANSPARENT);
  ImGui::PopStyleVar();
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
}

ImRect header_divider() {
  ImGuiStyle& style = ImGui::GetStyle();
  const float gap = std::round(style.ItemSpacing.y * 32.0f) / 32.0f;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Sit directly under the previous widget: take back the spacing that followed it, unless
  // the previous widget was a divider, which already added none.
  const ImGuiID after_divider = window->GetID("##header-divider-end");
  // Holds the y where this window's last divider ended. The pointer is good only until the storage
  // gains an entry, so the write below looks it up again.
  float* end_y = window->StateStorage.GetFloatRef(after_divider, -1.0f);
  if (*end_y != window->DC.CursorPos.y) window->DC.CursorPos.y -= gap;
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect line_rect(pos, ImVec2(pos.x + width, pos.y + 1));
  ImGui::ItemSize(ImVec2(width, 1));
  ImGui::ItemAdd(line_rect, 0);
  window->DC.CursorPos.y -= style.ItemSpacing.y;  // the divider adds no spacing below it
  *window->StateStorage.GetFloatRef(after_divider, -1.0f) = window->DC.CursorPos.y;
  ImDrawList* list = window->DrawList;
  const Color glow = scaled(VIOLET, 0.16f);
  // Painted without taking layout space, so the content that follows is drawn over the glow.
  gradient_quad(list, ImRect(pos.x, pos.y + 1.2f, pos.x + width, pos.y + 11.2f), glow, glow, TRANSPARENT, TRANSPARENT);
  list->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + 1.2f), col(scaled(VIOLET, 0.75f)));
  return line_rect;
}

}  // namespace theme
