/*
 * Draws the strip of slanted tabs that picks a workspace view, and reads the pointer and keys for
 * it. workspace_navigation sets the name plate, the four fixed tabs and the page tabs edge to
 * edge, and returns the view of the last tab activated in the frame. Every tab passes through
 * nav_button, which measures, registers the item, tests the pointer against the slanted shape and
 * then paints. The caller passes the current view in and stores the choice that comes back. The
 * 40-point height and 7-point slant recur in the tabs, the hit test and the plate, and must change
 * together.
 */
#include "theme/navigation.hpp"

#include <algorithm>

#include "theme/gradients.hpp"

namespace theme {
namespace {

constexpr Color kFill = rgb(0x2A2A2D);
constexpr Color kFillHovered = rgb(0x2C2C30);
constexpr Color kFillSelected = rgb(0x2C3031);
constexpr Color kStripIdle = rgb(0x414148);
constexpr Color kIconIdle = rgb(0xD4D4DA);

// Draws inside b, which nav_button makes 15 by 15 points; cy is its vertical middle. Some measures
// scale with the box and others are fixed points, so a different box size would need the fixed
// ones adjusted.
void draw_icon(ImDrawList* list, NavIcon icon, const ImRect& b, float cy, ImU32 c) {
  const float bx0 = b.Min.x, by0 = b.Min.y, bx1 = b.Max.x, by1 = b.Max.y;
  const float w = b.GetWidth(), h = b.GetHeight();
  switch (icon) {
    case NavIcon::Campus:
      // Four squares of 6 points at offsets 0 and 9 span the box exactly, since 9 + 6 = 15.
      for (float dx : {0.0f, 9.0f})
        for (float dy : {0.0f, 9.0f}) list->AddRectFilled(ImVec2(bx0 + dx, by0 + dy), ImVec2(bx0 + dx + 6, by0 + dy + 6), c, 1);
      break;
    case NavIcon::Tasks: {
      const float s = 0.62f * h;
      const ImRect box(bx0, cy - s / 2, bx0 + s, cy + s / 2);
      // The inset of 0.75 is half the 1.5 stroke, so the stroke's outer edge lies on the box.
      list->AddRect(ImVec2(box.Min.x + 0.75f, box.Min.y + 0.75f), ImVec2(box.Max.x - 0.75f, box.Max.y - 0.75f), c, 0.25f, 0, 1.5f);
      const float t = 0.22f * s;
      const float left = bx0 + t, right = bx0 + s - t, top = box.Min.y + t, bottom = box.Max.y - t;
      const float mid = (left + right) / 2 - 0.5f;
      list->AddLine(ImVec2(left, (top + bottom) / 2), ImVec2(mid, bottom), c, 1.6f);
      list->AddLine(ImVec2(mid, bottom), ImVec2(right, top), c, 1.6f);
      for (float y : {by0 + 0.28f * h, by0 + 0.72f * h}) list->AddLine(ImVec2(bx0 + s + 3, y), ImVec2(bx1, y), c, 1.4f);
      break;
    }
    case NavIcon::Managers: {
      const float cx = (bx0 + bx1) / 2;
      list->AddCircleFilled(ImVec2(cx, by0 + 0.24f * w + 0.5f), 0.24f * w, c, 16);
      list->AddTriangleFilled(ImVec2(cx, by0 + 0.6f * h), ImVec2(bx1 - 0.14f * w, by1), ImVec2(bx0 + 0.14f * w, by1), c);
      break;
    }
    case NavIcon::Plans: {
      const float f = 0.34f * w;
      // The outline cuts across the top right corner, 0.34 * 15 = 5.1 points in from each side.
      const ImVec2 outline[5] = {{bx0 + 1, by0}, {bx1 - 1 - f, by0}, {bx1 - 1, by0 + f}, {bx1 - 1, by1}, {bx0 + 1, by1}};
      list->AddPolyline(outline, 5, c, ImDrawFlags_Closed, 1.5f);
      list->AddLine(ImVec2(bx1 - 1 - f, by0), ImVec2(bx1 - 1, by0 + f), c, 1.2f);
      for (float y : {by0 + 0.58f * h, by0 + 0.79f * h}) list->AddLine(ImVec2(bx0 + 3.5f, y), ImVec2(bx1 - 3.5f, y), c, 1.3f);
      break;
    }
    case NavIcon::None:
      break;
    case NavIcon::Page:
      list->AddRectFilled(ImVec2(bx0 + 0.36f * w, by0 + 0.18f * h), ImVec2(bx1 - 0.18f * w, by1 - 0.18f * h), c, 2);
      for (float y : {by0 + 0.36f * h, by0 + 0.64f * h}) list->AddLine(ImVec2(bx0, y), ImVec2(bx0 + 0.36f * w, y), c, 1.8f);
      list->AddLine(ImVec2(bx1 - 0.18f * w, cy), ImVec2(bx1, cy), c, 1.5f);
      break;
  }
}

}  // namespace

// The left edge leans: it starts 7 points in at the top and reaches rect.Min.x at the bottom, so
// halfway up a 40-point tab it lies at x0 + 3.5. The right edge is the same line moved by the
// width. Taking the left edge in and leaving the right edge out keeps a point on the seam of two
// adjoining tabs from belonging to both.
bool nav_button_contains(const ImRect& rect, ImVec2 p) {
  const float x0 = rect.Min.x, y0 = rect.Min.y, y1 = rect.Max.y, w = rect.GetWidth();
  if (p.y < y0 || p.y > y1) return false;
  const float xl = x0 + 7 * std::clamp((y1 - p.y) / 40.0f, 0.0f, 1.0f);
  return p.x >= xl && p.x < xl + w;
}

// A compact tab: the icon with the same margins as a labelled tab's.
constexpr float compact_nav_width = 43;

namespace {

// The icon and its margins need more room than bare words. In a labelled tab the text starts at
// 40.5, so 51 leaves 10.5 points after it.
float furniture(NavIcon icon) { return icon == NavIcon::None ? NAV_WORDS_FURNITURE : NAV_BUTTON_FURNITURE; }

}  // namespace

// Has to agree with the width W in nav_button when max_width sets no limit, because callers can
// use it to plan a strip before drawing. A compact tab has one width whatever its label or icon.
float nav_button_width(std::string_view label, bool compact, NavIcon icon) {
  return compact ? compact_nav_width : line(label, gui::Family::Proportional, 12.5f, TEXT).width + furniture(icon);
}

NavButtonResult nav_button(std::string_view label, NavIcon icon, Color accent, bool selected, bool compact,
                           float max_width) {
  // A max_width smaller than the furniture gives the label zero room instead of a negative width.
  // The default of infinity stays infinite after the subtraction, so the label is not cut.
  const gui::TextLayout text =
      fitted_line(label, gui::Family::Proportional, 12.5f, TEXT, std::max(max_width - furniture(icon), 0.0f));
  const float W = compact ? compact_nav_width : text.width + furniture(icon);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // The icon seeds the id, so equal labels under different icons stay distinct. Tabs that share
  // both icon and label need an id pushed by the caller, as the page tabs do.
  ImGui::PushID(static_cast<int>(icon));
  const ImGuiID id = window->GetID(label.data(), label.data() + label.size());
  ImGui::PopID();
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect rect(pos, ImVec2(pos.x + W, pos.y + 40));
  ImGui::ItemSize(rect.GetSize());
  NavButtonResult result;
  result.response.rect = rect;
  result.response.id = id;
  // A clipped tab has already taken its place through ItemSize, so the layout holds; it returns
  // its rectangle and id without input or painting.
  if (!ImGui::ItemAdd(rect, id)) return result;

  // The toolkit knows only rectangles: press and hover count only inside the slanted shape.
  const ImGuiIO& io = ImGui::GetIO();
  const bool inside = ImGui::IsMousePosValid(&io.MousePos) && nav_button_contains(rect, io.MousePos);
  // ItemHoverable also records the item as the hovered one, so it is asked only after the slanted
  // test has passed.
  const bool hovered = inside && ImGui::ItemHoverable(rect, id);
  if (hovered && ImGui::IsMouseClicked(0)) {
    ImGui::SetActiveID(id, window);
    ImGui::SetFocusID(id, window);
    ImGui::FocusWindow(window);
  }
  ImGuiContext& g = *GImGui;
  // The active id was taken by hand at the press, so it must be given back by hand once the button
  // is up, or other items would stay blocked.
  if (g.ActiveId == id && !io.MouseDown[0]) ImGui::ClearActiveID();
  const bool pressed = hovered && io.MouseDown[0];
  const bool focused = has_keyboard_focus(id);
  result.response.hovered = hovered;
  result.response.held = pressed;
  result.response.focused = focused;
  // The false argument turns key repeat off, so holding a key down activates the tab once.
  const bool key_activation =
      focused && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                  ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false) ||
                  ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false));
  // The mouse activates on the press, not on the release.
  result.activated = (hovered && ImGui::IsMouseClicked(0)) || key_activation;
  result.response.clicked = result.activated;

  // Selection wins over hover and press, so the selected tab keeps one fill under the pointer.
  const Color fill = selected ? kFillSelected : hovered ? (pressed ? HOVER : kFillHovered) : kFill;
  ImDrawList* list = window->DrawList;
  const float x0 = rect.Min.x, y0 = rect.Min.y, y1 = rect.Max.y;
  list->PrimReserve(12, 6);
  // Read after PrimReserve, which may begin a new vertex range and restart the index count.
  const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
  const ImU32 fill_im = col(fill);
  // Keeps the fill's colour and drops its alpha alone, so the fade along the left edge does not
  // darken on its way to clear.
  const ImU32 clear = fill_im & ~IM_COL32_A_MASK;
  // The top row is 0 to 2 and the bottom row 3 to 5. Columns 0 and 1 lie 1.25 points either side
  // of the slanted edge and make a soft 2.5-point border; the rest is solid fill.
  const ImVec2 v[6] = {{x0 + 7 - 1.25f, y0}, {x0 + 7 + 1.25f, y0}, {x0 + 7 + W, y0},
                       {x0 - 1.25f, y1},     {x0 + 1.25f, y1},     {x0 + W, y1}};
  const ImU32 c[6] = {clear, fill_im, fill_im, clear, fill_im, fill_im};
  for (int i = 0; i < 6; ++i) {
    list->_VtxWritePtr->pos = v[i];
    list->_VtxWritePtr->uv = list->_Data->TexUvWhitePixel;
    list->_VtxWritePtr->col = c[i];
    list->_VtxWritePtr++;
  }
  const ImDrawIdx idx[12] = {0, 1, 3, 1, 3, 4, 1, 2, 4, 2, 4, 5};
  for (ImDrawIdx i : idx) *list->_IdxWritePtr++ = static_cast<ImDrawIdx>(base + i);
  // Writing through the raw pointers does not move this counter. Without the step of 6, the next
  // shape's indices would point at these vertices.
  list->_VtxCurrentIdx += 6;

  const float s = selected ? 2.0f : 1.0f;
  list->AddQuadFilled(ImVec2(x0 + 7, y0), ImVec2(x0 + 7 + W, y0), ImVec2(x0 + 7 + W, y0 + s), ImVec2(x0 + 7, y0 + s),
                      col(selected ? accent : kStripIdle));
  if (focused) {
    // The floor of 4 keeps the focus outline from collapsing or turning inside out on a very
    // narrow tab.
    const float wp = std::max(W - 6, 4.0f);
    const ImVec2 outline[4] = {{x0 + 10, y1 - 43}, {x0 + 10 + wp, y1 - 43}, {x0 + 3 + wp, y1 - 3}, {x0 + 3, y1 - 3}};
    list->AddPolyline(outline, 4, col(CYAN), ImDrawFlags_Closed, 1.0f);
  }
  const float cy = (y0 + y1) / 2;
  // At middle height the slanted edges lie at x0 + 3.5 and x0 + 3.5 + W. With the compact width of
  // 43 that leaves 14 points on both sides of the icon.
  const ImRect b(x0 + 17.5f, cy - 7.5f, x0 + 32.5f, cy + 7.5f);
  draw_icon(list, icon, b, cy, col(selected || hovered ? TEXT : kIconIdle));
  if (compact) {
    // The label is a view that need not end in a zero byte, so its length goes in as the
    // precision.
    if (hovered) ImGui::SetTooltip("%.*s", static_cast<int>(label.size()), label.data());
    return result;
  }
  if (text.elided && hovered) ImGui::SetTooltip("%.*s", static_cast<int>(label.size()), label.data());
  // Words alone stand in the middle of the slanted shape.
  const float left = icon == NavIcon::None ? x0 + 3.5f + (W - text.width) / 2 : b.Max.x + 8;
  // For words alone, left includes 3.5, half the slant, because the middle of the shape lies that
  // far right of the rectangle's middle.
  text.paint(list, left, cy - text.height / 2);
  // A second pass half a point to the right thickens the selected label without changing its
  // measured width.
  if (selected) text.paint(list, left + 0.5f, cy - text.height / 2);
  return result;
}

// The 22 points are 14.5 before the name and 7.5 after it, and match what workspace_plate
// allocates.
float workspace_plate_width(std::string_view name) {
  return line(name, gui::Family::Proportional, 13.5f, TEXT).width + 22;
}

void workspace_plate(std::string_view name, float max_width) {
  const gui::TextLayout text = fitted_line(name, gui::Family::Proportional, 13.5f, TEXT, max_width - 22);
  Response header = allocate(ImVec2(text.width + 22, 40), Sense::Hover);
  if (text.elided && pointer_over(header.rect)) ImGui::SetTooltip("%.*s", static_cast<int>(name.size()), name.data());
  const ImRect& r = header.rect;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const Color left = rgb(0x2C2730), right = rgb(0x262629);
  list->PrimReserve(6, 4);
  const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
  add_vertex(list, r.Min, left);
  // The top right corner reaches 7 points past the allocated rectangle, to meet the slanted left
  // edge of the tab that follows. The plate's own left edge stays upright.
  add_vertex(list, ImVec2(r.Max.x + 7, r.Min.y), right);
  add_vertex(list, ImVec2(r.Min.x, r.Max.y), left);
  add_vertex(list, r.Max, right);
  const ImDrawIdx idx[6] = {0, 1, 2, 2, 1, 3};
  for (ImDrawIdx i : idx) *list->_IdxWritePtr++ = static_cast<ImDrawIdx>(base + i);
  list->_VtxCurrentIdx += 4;
  if (!name.empty()) text.paint(list, r.Min.x + 14.5f, r.Min.y + (40 - text.height) / 2);
}

NavigationChoice workspace_navigation(std::string_view name, bool active, int current_view,
                                      const std::vector<PageTabItem>& page_tabs) {
  NavigationChoice choice;
  // SameLine takes its gap from this spacing. At zero, each tab's slant meets the one before it;
  // the vertical spacing is kept.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, ImGui::GetStyle().ItemSpacing.y));
  workspace_plate(name);

  struct Fixed {
    const char* label;
    NavIcon icon;
    int view;
  };
  const Fixed fixed[4] = {{"campus", NavIcon::Campus, VIEW_CAMPUS},
                          {"tasks", NavIcon::Tasks, VIEW_TASKS},
                          {"managers", NavIcon::Managers, VIEW_MANAGERS},
                          {"plans", NavIcon::Plans, VIEW_PLANS}};
  for (const auto& f : fixed) {
    ImGui::SameLine();
    // With active false no tab is shown as selected, yet each can still be chosen. Pressing the
    // tab of the current view reports a choice too.
    if (nav_button(f.label, f.icon, CYAN, active && current_view == f.view).activated) choice = {true, f.view};
  }
  for (std::size_t i = 0; i < page_tabs.size(); ++i) {
    ImGui::SameLine();
    // Page tabs share one icon and may share a label, so the index tells them apart. A tab's id
    // therefore follows its position, not its view.
    ImGui::PushID(static_cast<int>(i));
    const auto& tab = page_tabs[i];
    if (nav_button(tab.label, NavIcon::Page, PINK, active && current_view == tab.view).activated) {
      choice = {true, tab.view};
    }
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
  return choice;
}

}  // namespace theme
