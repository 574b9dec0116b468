/*
 * Builds the sidebar's rows from the text outwards: a title and subtitle become one text layout,
 * the layout becomes a clickable label, and the label sits on a ground painted behind it. The
 * small width helpers let a label leave room for the items that are then pushed to the right edge
 * of its line. The overflow menu is such an item and hands the picked index back to its caller.
 */
#include "theme/rows.hpp"

#include <algorithm>
#include <string>

#include "theme/gradients.hpp"

namespace theme {

gui::TextLayout row_text(std::string_view title, std::optional<std::string_view> subtitle, bool selected, float wrap) {
  const gui::TextSection heading{std::string(title), gui::Family::Proportional, 14.0f, col(selected ? WHITE : TEXT)};
  const auto small = [&](std::string text) {
    return gui::TextSection{std::move(text), gui::Family::Proportional, 11.0f,
                            col(selected ? scaled(WHITE, 0.75f) : TEXT_DIM)};
  };
  gui::LayoutOptions options;
  options.wrap_width = wrap;
  options.max_rows = 1;
  // An empty title still goes through one joint layout: the line feed before the subtitle keeps
  // the title's line in place, hence two rows.
  if (!subtitle || title.empty()) {
    options.max_rows = subtitle ? 2 : 1;
    return subtitle ? layout({heading, small("\n" + std::string(*subtitle))}, options) : layout({heading}, options);
  }
  // The title keeps to its line, cut with "…" where it is longer, so that the subtitle under it
  // always shows.
  gui::TextLayout text = layout({heading}, options);
  // Laid out with the same one-row limit, so title and subtitle are each cut on their own.
  const gui::TextLayout below = layout({small(std::string(*subtitle))}, options);
  for (gui::TextRun run : below.runs) {
    // Moves the subtitle under the title. This needs the title's height alone, so the loop must
    // run before the height grows below.
    run.y += text.height;
    text.runs.push_back(std::move(run));
  }
  text.width = std::max(text.width, below.width);
  text.height += below.height;
  text.rows += below.rows;
  text.row_chars.insert(text.row_chars.end(), below.row_chars.begin(), below.row_chars.end());
  text.elided = text.elided || below.elided;
  return text;
}

Response row_label(std::string_view title, std::optional<std::string_view> subtitle, float reserve, bool selected) {
  // Never under 48 points: 200 available with 60 reserved gives 140, but 70 available with 60
  // reserved gives 48, not 10, and the label then runs into the reserved part.
  const float wrap = std::max(ImGui::GetContentRegionAvail().x - reserve, 48.0f);
  const gui::TextLayout text = row_text(title, subtitle, selected, wrap);
  const bool blank = title.empty() && !subtitle;
  const float height = std::max(blank ? 0.0f : text.height, 20.0f);
  // The title is part of the identity, so rows with equal titles need an ID scope of their own
  // around them.
  ImGui::PushID(title.data(), title.data() + title.size());
  Response r = allocate(ImVec2(wrap, height), Sense::Click, ImGui::GetID("row-label"));
  ImGui::PopID();
  if (!blank && !text.empty()) text.paint(ImGui::GetWindowDrawList(), r.rect.Min.x, r.rect.Min.y);
  // A title cut with "…" shows whole on hover: names alike at their beginnings are told apart.
  if (text.elided && r.hovered) ImGui::SetTooltip("%.*s", static_cast<int>(title.size()), title.data());
  return r;
}

Response flat_row(bool selected, Color accent, const std::function<void()>& content) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  Slots slots(list, 2);
  const float available = ImGui::GetContentRegionAvail().x;
  const ImRect f = frame(Margin{4, 4, 9, 9}, std::max(available - 8.0f, 0.0f), content);
  // The ground and the hover area reach 14 points past the frame on both sides, while the response
  // carries the frame's own rectangle.
  const ImRect r(f.Min.x - 14, f.Min.y, f.Max.x + 14, f.Max.y);
  const bool hovered = pointer_over(r);
  if (!painter_invisible()) {
    slots.paint(0);
    if (selected) {
      const Color left = mix(PRESSED, accent, 0.3f), right = mix(BASE, accent, 0.04f);
      gradient_quad(list, r, left, right, left, right);
    } else {
      const Color left = hovered ? scaled(HOVER, 0.95f) : scaled(RAISED, 0.4f);
      gradient_quad(list, r, left, TRANSPARENT, left, TRANSPARENT);
    }
    slots.paint(1);
    list->AddRectFilled(ImVec2(r.Min.x, f.Max.y - 1), ImVec2(r.Max.x, f.Max.y),
                        col(selected ? scaled(accent, 0.55f) : scaled(HAIRLINE, 0.55f)));
  }
  slots.finish();
  Response response;
  response.rect = f;
  response.hovered = hovered;
  return response;
}

// Returns the label's response, not the row's, so a click counts on the label and not on the
// margins around it.
Response nav_row(std::string_view title, std::optional<std::string_view> subtitle, bool selected, Color accent) {
  Response label;
  flat_row(selected, accent, [&] { label = row_label(title, subtitle, 0, selected); });
  return label;
}

void same_line_at_right(float width, float margin) {
  ImGui::SameLine();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Cursor plus remaining width gives the right edge whatever came before: at 100 with 200 left
  // the edge is 300, and an item 24 wide with margin 4 starts at 272.
  const float right = at.x + ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(right - margin - width, at.y));
}

float reserve_at_right(float width, float margin) { return width + margin + ImGui::GetStyle().ItemSpacing.x; }

float side_by_side(float first, float second) { return first + ImGui::GetStyle().ItemSpacing.x + second; }

float small_button_width(const char* label) {
  // The true leaves out what follows "##" in a label, which the button does not show either.
  return ImGui::CalcTextSize(label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2;
}

bool row_overflow_menu(std::optional<int>& slot) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiID id = window->GetID("row-overflow");
  Response r = allocate(ImVec2(row_overflow_menu_width, 22), Sense::Click, id);
  ImDrawList* list = window->DrawList;
  Color dots = TEXT_DIM;
  if (r.hovered) {
    list->AddRectFilled(r.rect.Min, r.rect.Max, col(HOVER), 6);
    stroke_inside(list, r.rect, 6, 1, mix(EDGE, CYAN, 0.4f));
    dots = WHITE;
  }
  const ImVec2 c = r.rect.GetCenter();
  for (float dx : {-5.0f, 0.0f, 5.0f}) list->AddCircleFilled(ImVec2(c.x + dx, c.y), 1.6f, col(dots), 12);

  const char* popup = "row-overflow-menu";
  if (r.clicked) {
    if (ImGui::IsPopupOpen(popup)) ImGui::CloseCurrentPopup();
    else ImGui::OpenPopup(popup);
  }
  // Position and padding must be set before BeginPopup, which reads them as it opens the window.
  ImGui::SetNextWindowPos(ImVec2(r.rect.Min.x, r.rect.Max.y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
  const bool shown = ImGui::BeginPopup(popup);
  ImGui::PopStyleVar();
  if (shown) {
    for (int i = 0; i < 3; ++i) {
      if (ImGui::MenuItem(WORKSPACE_MENU_ITEMS[i])) {
        // An index into WORKSPACE_MENU_ITEMS. The slot is left as it was when nothing is picked,
        // so the caller has to clear it.
        slot = i;
        ImGui::CloseCurrentPopup();
      }
    }
    ImGui::EndPopup();
  }
  return shown;
}

}  // namespace theme
